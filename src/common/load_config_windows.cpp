// src/common/load_config_windows.cpp
// The image's load configuration. Its DependentLoadFlags send the loader to System32 alone
// for the DLLs the program imports (iphlpapi, wintrust, crypt32, ncrypt, mswsock are no
// KnownDLLs and would be looked for in the program's folder first). The linker does not point
// the image at it; cmake/pe-load-config.py does after each link, by the marker in front.
#include "common/win32.h"

extern "C" {

struct alignas(16) OstrellLoadConfig {
  char marker[16];
  IMAGE_LOAD_CONFIG_DIRECTORY64 config;
};

extern const OstrellLoadConfig ostrell_load_config;
__attribute__((used)) const OstrellLoadConfig ostrell_load_config = {
    {'O', 'S', 'T', 'R', 'E', 'L', 'L', '-', 'L', 'O', 'A', 'D', 'C', 'F', 'G', '\0'},
    {sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     // DependentLoadFlags (named Reserved1 in these headers).
     LOAD_LIBRARY_SEARCH_SYSTEM32, 0, 0, 0, 0},
};

}  // extern "C"

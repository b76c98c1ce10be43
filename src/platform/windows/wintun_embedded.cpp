// The shipped wintun.dll, carried in the executable (built only when the build ships one).
#include <cstdint>
#include <span>

#include "wintun_settings.h"

asm(".section .rdata,\"dr\"\n"
    ".balign 16\n"
    ".globl ostrell_wintun_dll_begin\n"
    "ostrell_wintun_dll_begin:\n"
    ".incbin \"" OSTRELL_WINTUN_DLL_PATH "\"\n"
    ".globl ostrell_wintun_dll_end\n"
    "ostrell_wintun_dll_end:\n"
    ".text\n");

extern "C" const std::uint8_t ostrell_wintun_dll_begin[];
extern "C" const std::uint8_t ostrell_wintun_dll_end[];

namespace platform::windows {

std::span<const std::uint8_t> embeddedWintun() {
  return {ostrell_wintun_dll_begin, ostrell_wintun_dll_end};
}

}  // namespace platform::windows

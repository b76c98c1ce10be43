// The shipped WinDivert.dll and WinDivert64.sys, carried in the executable (built only when
// the build ships them).
#include <cstdint>
#include <span>

#include "platform/windows/windivert_flows.h"
#include "windivert_settings.h"

// Places both files unchanged in read-only data. Each end label follows its file directly, before
// the next alignment, so padding is not counted as content. The closing .text returns the
// assembler to the code section.
asm(".section .rdata,\"dr\"\n"
    ".balign 16\n"
    ".globl ostrell_windivert_dll_begin\n"
    "ostrell_windivert_dll_begin:\n"
    ".incbin \"" OSTRELL_WINDIVERT_DLL_PATH "\"\n"
    ".globl ostrell_windivert_dll_end\n"
    "ostrell_windivert_dll_end:\n"
    ".balign 16\n"
    ".globl ostrell_windivert_sys_begin\n"
    "ostrell_windivert_sys_begin:\n"
    ".incbin \"" OSTRELL_WINDIVERT_SYS_PATH "\"\n"
    ".globl ostrell_windivert_sys_end\n"
    "ostrell_windivert_sys_end:\n"
    ".text\n");

// C linkage keeps these names equal to the assembler labels.
extern "C" const std::uint8_t ostrell_windivert_dll_begin[];
extern "C" const std::uint8_t ostrell_windivert_dll_end[];
extern "C" const std::uint8_t ostrell_windivert_sys_begin[];
extern "C" const std::uint8_t ostrell_windivert_sys_end[];

namespace platform::windows {

// Each span's size is the distance between its two labels; nothing is copied.
WinDivertFiles shippedWinDivert() {
  return {{ostrell_windivert_dll_begin, ostrell_windivert_dll_end},
          {ostrell_windivert_sys_begin, ostrell_windivert_sys_end}};
}

}  // namespace platform::windows

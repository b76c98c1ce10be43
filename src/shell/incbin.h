// src/shell/incbin.h
#pragma once

// Assembler text that carries a file in the executable between the symbols SYMBOL_begin and
// SYMBOL_end (C names, declared extern "C" by the user), in the given section.
#define OSTRELL_INCBIN(section, symbol, path) \
  section "\n"                                \
  ".balign 16\n"                              \
  ".globl " symbol "_begin\n"                 \
  symbol "_begin:\n"                          \
  ".incbin \"" path "\"\n"                    \
  ".globl " symbol "_end\n"                   \
  symbol "_end:\n"

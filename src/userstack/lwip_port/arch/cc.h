// src/userstack/lwip_port/arch/cc.h
// The compiler and C library glue lwIP asks for.
#ifndef OSTRELL_LWIP_ARCH_CC_H
#define OSTRELL_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                       \
  do {                                                                                \
    fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                          \
  } while (0)

#endif

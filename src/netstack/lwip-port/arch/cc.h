/* Platform glue for lwIP: types, byte order, diagnostics, randomness. */
#ifndef QS_LWIP_ARCH_CC_H
#define QS_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#ifndef BYTE_ORDER
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define BYTE_ORDER BIG_ENDIAN
#else
#define BYTE_ORDER LITTLE_ENDIAN
#endif
#endif

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1

/* Standard output carries the engine's event stream and nothing else. */
#define LWIP_PLATFORM_DIAG(x) do { qs_lwip_diag x; } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                       \
  do {                                                                                \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                          \
  } while (0)

#ifdef __cplusplus
extern "C" {
#endif
unsigned int qs_lwip_rand(void);
/* printf to standard error. */
void qs_lwip_diag(const char* format, ...);
#ifdef __cplusplus
}
#endif
#define LWIP_RAND() qs_lwip_rand()

#endif

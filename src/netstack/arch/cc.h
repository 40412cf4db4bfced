/* lwIP's compiler and platform port, shared by the Linux and mingw builds. */
#ifndef QV_NETSTACK_ARCH_CC_H
#define QV_NETSTACK_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define BYTE_ORDER LITTLE_ENDIAN
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))

/* lwIP's assertions guard its internal invariants; a broken one must stop the process
   rather than let it run on corrupted state. Diagnostics are off (no LWIP_DEBUG). */
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                        \
  do {                                                                                 \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                           \
  } while (0)

/* Random numbers for the ephemeral port start and TCP initial sequence numbers. */
#ifdef __cplusplus
extern "C" {
#endif
unsigned int qv_lwip_rand(void);
#ifdef __cplusplus
}
#endif
#define LWIP_RAND() ((u32_t)qv_lwip_rand())

#endif /* QV_NETSTACK_ARCH_CC_H */

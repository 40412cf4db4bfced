/* The functions behind the hooks named in lwipopts.h; implemented in the netstack library. */
#ifndef QV_NETSTACK_LWIP_HOOKS_H
#define QV_NETSTACK_LWIP_HOOKS_H

#include "lwip/ip_addr.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Several stacks share one lwIP core, one interface each. A packet leaves through the
   interface that owns its source address, never by destination alone. */
struct netif* qv_lwip_route_src(const ip4_addr_t* src, const ip4_addr_t* dest);

/* Unpredictable initial sequence numbers for new TCP connections. */
u32_t qv_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                      u16_t remote_port);

#ifdef __cplusplus
}
#endif

#endif /* QV_NETSTACK_LWIP_HOOKS_H */

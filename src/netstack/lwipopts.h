/* lwIP options for the userspace stack: NO_SYS=1 (driven from one thread of ours), IPv4 with
   ICMP, raw, UDP and TCP, one point-to-point interface per stack with MTU 1280. Every pool is
   fixed in size, so what peers can make the stack hold is bounded. */
#ifndef QV_NETSTACK_LWIPOPTS_H
#define QV_NETSTACK_LWIPOPTS_H

/* ---- System: no OS layer; only our lwIP thread calls into lwIP. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1
/* Hooks (lwip_hooks.h declares the functions). The macros must be seen by every lwIP header,
   so they live here. */
#define LWIP_HOOK_FILENAME "lwip_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) qv_lwip_route_src((src), (dest))
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  qv_lwip_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))

/* ---- Memory. The heap (PBUF_RAM, TCP send segments) is malloc, bounded by the per-connection
   send limits below and the number of connections; the pools are static arrays. */
#define MEM_LIBC_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_MEM_MALLOC 0
/* Received packets: one pool pbuf holds one full-size (1280-byte) packet. Shared by all
   stacks in the process; when it runs dry, packets are dropped as a link would. */
#define PBUF_POOL_SIZE 1024
#define PBUF_POOL_BUFSIZE 1536
#define MEMP_NUM_PBUF 256
#define MEMP_NUM_RAW_PCB 64 /* one per stack that has pinged */
#define MEMP_NUM_UDP_PCB 128
#define MEMP_NUM_TCP_PCB 256
#define MEMP_NUM_TCP_PCB_LISTEN 64
#define MEMP_NUM_TCP_SEG 4096
#define MEMP_NUM_REASSDATA 16
#define MEMP_NUM_FRAG_PBUF 64

/* ---- Interfaces: point-to-point, no link layer. */
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_LOOPBACK 1 /* a stack can reach its own address */
#define LWIP_LOOPBACK_MAX_PBUFS 256
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_TX_SINGLE_PBUF 1 /* one copy per packet on the way out */
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

/* ---- IPv4. */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 64
#define IP_DEFAULT_TTL 64
#define LWIP_ICMP 1
#define LWIP_BROADCAST_PING 0
#define LWIP_MULTICAST_PING 0
#define LWIP_RAW 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_UDP 1
#define LWIP_UDPLITE 0

/* ---- TCP. MSS from the 1280-byte MTU; windows just under 64 KiB (no window scaling). */
#define LWIP_TCP 1
#define TCP_MSS 1240
#define TCP_WND (48 * TCP_MSS)
#define TCP_SND_BUF (48 * TCP_MSS)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_PBUFS 64 /* per connection */
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 16 /* half-open connections per listener */
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_CALLBACK_API 1

/* ---- Checksums: generated and checked in software. */
#define LWIP_CHECKSUM_ON_COPY 1
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1

/* ---- No statistics, no debug output. */
#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#define MIB2_STATS 0

#endif /* QV_NETSTACK_LWIPOPTS_H */

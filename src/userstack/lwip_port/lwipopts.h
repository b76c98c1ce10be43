// src/userstack/lwip_port/lwipopts.h
// lwIP options of the proxy-mode stack: no OS layer (every call on one thread), IPv4 only,
// TCP with selective acknowledgements and windows of several MiB (window scaling), UDP and
// ICMP, no raw sockets. Memory comes from the C heap: what a connection holds is bounded by
// its windows, and a fixed pool large enough for MiB windows would be reserved up front.
#ifndef OSTRELL_LWIPOPTS_H
#define OSTRELL_LWIPOPTS_H

#include <stdint.h>

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define PBUF_POOL_BUFSIZE 1600

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_RAW 0
#define LWIP_ICMP 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 64
#define IP_DEFAULT_TTL 64
#define LWIP_SINGLE_NETIF 0
// Packets to the stack's own address come back into it.
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_LOOPBACK_MAX_PBUFS 256
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

#define TCP_MSS 1460
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
// 4 MiB both ways: 32768 << 7 advertised.
#define TCP_WND (4 * 1024 * 1024)
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN (2 * TCP_SND_BUF / TCP_MSS + 16)
#define TCP_SNDLOWAT (16 * TCP_MSS)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 4)
#define TCP_QUEUE_OOSEQ 1
// Held out-of-order data stays under 64 KiB: larger reassembled chains go through
// lwIP 2.1's 64 KiB split, which loses data.
#define TCP_OOSEQ_MAX_BYTES 60000
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 1
#define TCP_CALCULATE_EFF_SEND_MSS 1

#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_ICMP 1
#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct ip4_addr;
// Strong randomness for ports and identifiers (the operating system's source).
uint32_t ostrell_lwip_rand(void);
// Initial sequence numbers after RFC 6528: a keyed hash of the connection plus a clock.
uint32_t ostrell_lwip_isn(const struct ip4_addr* local_ip, uint16_t local_port,
                          const struct ip4_addr* remote_ip, uint16_t remote_port);
// Each stack's connections leave through the interface that owns their source address.
struct netif* ostrell_lwip_route_src(const struct ip4_addr* src, const struct ip4_addr* dest);
#ifdef __cplusplus
}
#endif

#define LWIP_RAND() ostrell_lwip_rand()
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  ostrell_lwip_isn(local_ip, local_port, remote_ip, remote_port)
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) ostrell_lwip_route_src(src, dest)

#endif

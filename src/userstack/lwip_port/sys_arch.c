// src/userstack/lwip_port/sys_arch.c
// What lwIP needs from the system without an OS layer: a millisecond clock, random numbers,
// initial sequence numbers (RFC 6528) and the source-based route.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string.h>

#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/sys.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

static uint64_t monotonic_us(void) {
#ifdef _WIN32
  static LARGE_INTEGER freq;
  LARGE_INTEGER now;
  if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&now);
  return (uint64_t)(now.QuadPart / freq.QuadPart) * 1000000u +
         (uint64_t)(now.QuadPart % freq.QuadPart) * 1000000u / (uint64_t)freq.QuadPart;
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
#endif
}

u32_t sys_now(void) { return (u32_t)(monotonic_us() / 1000u); }

static void random_or_die(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) {
    fprintf(stderr, "lwip: no random numbers\n");
    abort();
  }
}

uint32_t ostrell_lwip_rand(void) {
  uint32_t v;
  random_or_die((unsigned char*)&v, sizeof v);
  return v;
}

// Only the stack's thread calls lwIP, so the key needs no lock.
static unsigned char isn_key[32];
static int isn_key_set;

uint32_t ostrell_lwip_isn(const struct ip4_addr* local_ip, uint16_t local_port,
                          const struct ip4_addr* remote_ip, uint16_t remote_port) {
  unsigned char msg[12], mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  uint32_t f;
  if (!isn_key_set) {
    random_or_die(isn_key, sizeof isn_key);
    isn_key_set = 1;
  }
  memcpy(msg, &local_ip->addr, 4);
  memcpy(msg + 4, &remote_ip->addr, 4);
  msg[8] = (unsigned char)(local_port >> 8);
  msg[9] = (unsigned char)local_port;
  msg[10] = (unsigned char)(remote_port >> 8);
  msg[11] = (unsigned char)remote_port;
  if (HMAC(EVP_sha256(), isn_key, sizeof isn_key, msg, sizeof msg, mac, &mac_len) == NULL) abort();
  memcpy(&f, mac, sizeof f);
  // M: a 4-microsecond clock, so a reused 4-tuple starts above its last incarnation.
  return (uint32_t)(monotonic_us() / 4u) + f;
}

struct netif* ostrell_lwip_route_src(const struct ip4_addr* src, const struct ip4_addr* dest) {
  struct netif* n;
  (void)dest;
  if (src == NULL || ip4_addr_isany(src)) return NULL;
  NETIF_FOREACH(n) {
    if (netif_is_up(n) && ip4_addr_cmp(src, netif_ip4_addr(n))) return n;
  }
  return NULL;
}

// Socket addresses, families, levels, options and message flags with the kernel's names and
// values, and the kernel's struct msghdr. Not to be mixed with the C library's socket headers.
#pragma once

#include "kernel/types.h"
#include "kernel/uio.h"

typedef unsigned short sa_family_t;
typedef int kernel_socklen_t;

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10
#define AF_NETLINK 16
#define PF_INET AF_INET
#define PF_INET6 AF_INET6

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3

#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_IPV6 41

#define SOL_SOCKET 1
#define SOL_TCP 6

#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_LINGER 13
#define SO_REUSEPORT 15
#define SO_RCVTIMEO_OLD 20
#define SO_SNDTIMEO_OLD 21
#define SO_BINDTODEVICE 25
#define SO_RCVTIMEO_NEW 66
#define SO_SNDTIMEO_NEW 67
// The kernel's own callers name the 64-bit forms; numeric 20 and 21 are accepted as well.
#define SO_RCVTIMEO SO_RCVTIMEO_OLD
#define SO_SNDTIMEO SO_SNDTIMEO_OLD

#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_CORK 3
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_KEEPCNT 6
#define TCP_USER_TIMEOUT 18

#define IPV6_V6ONLY 26

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
// The caller keeps the pages of the payload unchanged until the peer has taken it: a stream
// send may then pass them by reference instead of copying them.
#define MSG_SPLICE_PAGES 0x8000000

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

#define SOMAXCONN 4096

// A time value for SO_SNDTIMEO_NEW / SO_RCVTIMEO_NEW (16 bytes); the old options take the same
// 16-byte layout on this 64-bit platform.
struct __kernel_sock_timeval {
  s64 tv_sec;
  s64 tv_usec;
};

struct sockaddr {
  sa_family_t sa_family;
  char sa_data[14];
};

struct in_addr {
  __be32 s_addr;
};

struct sockaddr_in {
  sa_family_t sin_family;
  __be16 sin_port;
  struct in_addr sin_addr;
  unsigned char __pad[8];
};

struct in6_addr {
  union {
    u8 u6_addr8[16];
    __be16 u6_addr16[8];
    __be32 u6_addr32[4];
  } in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32

struct sockaddr_in6 {
  sa_family_t sin6_family;
  __be16 sin6_port;
  __be32 sin6_flowinfo;
  struct in6_addr sin6_addr;
  u32 sin6_scope_id;
};

#define _K_SS_MAXSIZE 128
struct __kernel_sockaddr_storage {
  union {
    struct {
      sa_family_t ss_family;
      char __data[_K_SS_MAXSIZE - sizeof(unsigned short)];
    };
    void* __align;
  };
};
#define sockaddr_storage __kernel_sockaddr_storage

#define INADDR_ANY ((u32)0x00000000)
#define INADDR_LOOPBACK ((u32)0x7f000001)
#define INADDR_BROADCAST ((u32)0xffffffff)
extern const struct in6_addr in6addr_any;
extern const struct in6_addr in6addr_loopback;

static inline bool ipv6_addr_any(const struct in6_addr* a) {
  return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}

struct kiocb;
struct ubuf_info;

// The kernel's message header: the peer address, the data iterator and the flags. Receives fill
// msg_namelen with the source address length and msg_flags with MSG_TRUNC and the like.
struct msghdr {
  void* msg_name;
  int msg_namelen;
  int msg_inq;
  struct iov_iter msg_iter;
  void* msg_control;
  bool msg_control_is_user;
  bool msg_get_inq;
  unsigned int msg_flags;
  size_t msg_controllen;
  struct kiocb* msg_iocb;
  struct ubuf_info* msg_ubuf;
};

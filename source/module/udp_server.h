// The UDP message server of a mount: the "qelt_udp_mgr" thread that owns the client's UDP
// sockets, decodes each datagram that a server sends into a message, runs its handler with a
// reply buffer, and sends datagrams to the interfaces of a node on behalf of other components.
#pragma once

#include <atomic>

#include "kernel/mutex.h"
#include "kernel/time.h"
#include "kernel/types.h"
#include "source/common/lib/plist.h"
#include "source/common/net/sock/sock.h"
#include "source/os/os_thread.h"

struct app;
struct node;
struct net_filter;
struct msg;

#define UDP_SERVER_BUF_SIZE 65536
#define UDP_SERVER_POLL_MS 2000
#define UDP_SERVER_SWITCH_MS 5000

// One socket with its own receive and reply buffers.
struct udp_socket {
  struct qelt_sock sock;  // first: the record is freed through it
  char* reply_buf;
  char* recv_buf;
};

struct udp_server {
  struct os_thread thread;  // first
  struct app* app;
  struct node* local_node;
  const struct net_filter* filter;
  struct plist udp_socks;  // udp_socket records, in creation order
  std::atomic<u32> cur_idx;
  u16 port;            // network byte order
  struct mutex mutex;  // serialises sends
  struct timespec64 last_switch;
};

bool udp_server_init(struct udp_server* server, struct app* app, struct node* local_node);
// Frees every socket with its buffers and the list; the thread must not run.
void udp_server_uninit(struct udp_server* server);
// The thread's stop request, with its poll woken so that it ends now; the sockets still send.
void udp_server_request_stop(struct udp_server* server);

struct udp_socket* __udp_server_init_sock(struct udp_server* server, const struct nic_addr* nic);
void __udp_socket_init_buffers(struct udp_socket* usock);

void __udp_server_run(struct os_thread* thread);
void __udp_server_listen_loop(struct udp_server* server);
void __udp_server_handle_new_data(struct udp_server* server, struct udp_socket* usock);
void _udp_server_handle_msg(struct udp_server* server, const struct endpoint_addr* from, struct msg* m);
bool __udp_server_is_msg_from_local(struct udp_server* server, const struct endpoint_addr* from);

// True when the op code is one of those the client serves over UDP.
bool udp_server_op_accepted(u16 op_code);

struct udp_socket* udp_server_get_udp_sock(struct udp_server* server);
struct qelt_sock* udp_server_get_sock(struct udp_server* server);
// Family 2 or 10 in addr->family; anything else sends nothing and returns -EAFNOSUPPORT.
ssize_t udp_server_send_to_ip(struct udp_server* server, const struct host_addr* addr, u16 port_be, const void* buf,
                              size_t len);
void udp_server_socket_idx_inc(struct udp_server* server);
int udp_server_send_buf_to_node(struct udp_server* server, struct node* node, const void* buf, size_t len);
void udp_server_send_msg_to_node(struct udp_server* server, struct node* node, struct msg* m);

// Sends to one endpoint through the current socket under the mutex (IPv6 once per local IPv6
// interface until a send succeeds), then the socket switch when the send failed.
ssize_t udp_server_send_to_ep(struct udp_server* server, const struct endpoint_addr* to, const void* buf, size_t len);
// The answer to a datagram: to the sender through the current socket (IPv6 once per local IPv6
// interface until a send succeeds), or on the receiving socket when there is no sender address.
ssize_t udp_server_reply(struct udp_server* server, const struct endpoint_addr* sender, struct qelt_sock* sock,
                         const void* buf, size_t len);

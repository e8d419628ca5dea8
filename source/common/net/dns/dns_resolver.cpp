// Cluster name resolution over UDP: the name check, the literal-address shortcut, the name
// servers of the resolver configuration, the query packer, the exchange with its two attempts
// per query, and a bounds-checked answer parser that trusts nothing of the packet.
#include "source/common/net/dns/dns_resolver.h"

#include "kernel/byteorder.h"
#include "kernel/errno.h"
#include "kernel/net.h"
#include "kernel/random.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/time.h"
#include "source/app/config/cfg_lists.h"
#include "source/common/lib/str_lib.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Turns a cluster_server value into a comma-separated address list.
// qelt_convert_dns_server_to_cluster_addr first tries the value as literal addresses; failing
// that, it reads the name servers and asks them in turn, each over a UDP socket of its own, until
// one gives a result. For one server, qelt_dns_execute packs an A query, exchanges it, parses the
// answer and writes the text, going round again for AAAA when the A answer holds no address. The
// query bytes stay around during the exchange because each incoming packet is compared with them
// before it reaches the parser.
static const char* const qelt_dns_resolv_conf = "/etc/resolv.conf";

// --- the name check ----------------------------------------------------------------------------

int qelt_build_server_name(const char* text, u32 len, char* out) {
  // The upper bound is on the raw text, before trimming. On this and the other refusal out is not
  // written, so its old content must not be used.
  if (!text || !out || len < 3 || len > QELT_DNS_NAME_BUF_LEN) {
    qelt_warn("the domain name is too long or too short");
    return -ENOTDIR;
  }
  // Only len bytes are read, so text needs no NUL of its own. GFP_NOFS keeps memory reclaim from
  // re-entering a file system while a mount is under way, and __GFP_NOFAIL is why no null check
  // follows.
  char* copy = kmemdup_nul(text, len, GFP_NOFS | __GFP_NOFAIL);
  char* trimmed = str_lib_trim_dup(copy);
  int ret = 0;
  // Runs on the trimmed text, so blanks around a name are forgiven while a blank inside it, as in
  // "a b", is refused.
  if (strpbrk(trimmed, "!%& \t")) {
    qelt_warn("domain name contains illegal characters");
    ret = -ENOTDIR;
  } else {
    strscpy(out, trimmed, QELT_DNS_NAME_MAX + 1);
    qelt_debug("input parameter src: %s, new_str: %s, build dns name: %s", copy, trimmed, out);
  }
  kfree(trimmed);
  kfree(copy);
  return ret;
}

// --- literal addresses ---------------------------------------------------------------------------

int qelt_check_dns_cluster_server(const char* text, char* out, s32 size) {
  str_cpy_list items;
  str_cpy_list_init(&items);
  str_lib_explode(text, ',', &items);
  // Nothing but commas names no address: let the resolver refuse it rather than return "".
  int ret = items.count ? 0 : -EINVAL;
  s32 pos = 0;
  if (size > 0) out[0] = '\0';
  plist_for_each(node, &items) {
    const char* item = static_cast<const char*>(node->data);
    const int item_len = (int)strlen(item);
    qelt_debug("value: %s, value len = %d", item, item_len);
    struct sockaddr_storage ss;
    ret = sock_lib_inet_pton(item, item_len, &ss);
    if (ret) break;
    const bool more = node->next != nullptr;
    // Room for the item, its comma and the terminating NUL.
    if ((s64)pos + item_len + (more ? 1 : 0) >= (s64)size) {
      qelt_warn("arg out_cluster_addr length is too short");
      ret = -ENOTDIR;
      break;
    }
    pos += snprintf(out + pos, (size_t)(size - pos), "%s%s", item, more ? "," : "");
  }
  str_cpy_list_uninit(&items);
  return ret;
}

// --- name servers ---------------------------------------------------------------------------------

int qelt_dns_get_server(str_cpy_list* servers) {
  str_cpy_list lines;
  str_cpy_list_init(&lines);
  if (!cfg_load_str_list_file(qelt_dns_resolv_conf, &lines, false)) {
    qelt_err("failed to read dns cfg: %s", qelt_dns_resolv_conf);
    str_cpy_list_uninit(&lines);
    return -EINVAL;
  }
  plist_for_each(node, &lines) {
    const char* line = static_cast<const char*>(node->data);
    if (!strstr(line, "nameserver")) {
      qelt_debug("line is not 'nameserver'");
      continue;
    }
    const char* sep = strrchr(line, ' ');
    if (!sep) sep = strrchr(line, '\t');
    if (!sep) {
      qelt_debug("line is not ' ' or '\\t'");
      continue;
    }
    char server[QELT_DNS_NAME_MAX + 1];
    strscpy(server, sep + 1, sizeof(server));
    str_cpy_list_append(servers, server);
  }
  str_cpy_list_uninit(&lines);
  if (!servers->count) {
    qelt_err("failed to dns cfg: %s is not configured", qelt_dns_resolv_conf);
    return -EINVAL;
  }
  return 0;
}

// --- the resolver socket ------------------------------------------------------------------------

static int qelt_dns_set_recv_timeout_ms(struct qelt_dns_sock* rec, u32 ms) {
  struct __kernel_sock_timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (s64)(ms % 1000) * 1000;
  return kernel_setsockopt(rec->sock, SOL_SOCKET, SO_RCVTIMEO_NEW, &tv, sizeof(tv));
}

// May be called again on the same record: sock is cleared after the release, and a null sock
// returns at once. That test is also why a record must be zeroed before its first use.
void qelt_dns_udp_socket_release(struct qelt_dns_sock* rec) {
  if (!rec->sock) return;
  kernel_sock_shutdown(rec->sock, SHUT_RDWR_K);
  sock_release(rec->sock);
  rec->sock = nullptr;
}

// On every failure the record is left without a socket, so the caller releases it only after a
// return of 0. The server must be a literal address, since there is nothing yet to resolve a name
// with.
int qelt_dns_udp_socket_init(struct qelt_dns_sock* rec, const char* server) {
  if (!rec || !server) {
    qelt_info("failed to args is null");
    return -EINVAL;
  }
  struct sockaddr_storage ss;
  if (sock_lib_inet_pton(server, (int)strlen(server), &ss)) {
    qelt_warn("failed to inet pton, addr: %s", server);
    return -EINVAL;
  }
  memset(&rec->addr, 0, sizeof(rec->addr));
  // Only the address bytes are taken from the parsed result; family, port and length are set here
  // by family. addr is kept in the record because qelt_dns_from_server later compares the source
  // of each packet with it.
  if (ss.ss_family == AF_INET6) {
    struct sockaddr_in6* a6 = reinterpret_cast<struct sockaddr_in6*>(&rec->addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(QELT_DNS_PORT);
    a6->sin6_flowinfo = 0;
    a6->sin6_addr = reinterpret_cast<const struct sockaddr_in6*>(&ss)->sin6_addr;
    a6->sin6_scope_id = 0;
    rec->addr_len = (int)sizeof(*a6);
  } else {
    struct sockaddr_in* a4 = reinterpret_cast<struct sockaddr_in*>(&rec->addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(QELT_DNS_PORT);
    a4->sin_addr = reinterpret_cast<const struct sockaddr_in*>(&ss)->sin_addr;
    rec->addr_len = (int)sizeof(*a4);
  }
  memset(&rec->msg, 0, sizeof(rec->msg));
  rec->msg.msg_name = &rec->addr;
  rec->msg.msg_namelen = rec->addr_len;

  int ret = sock_create_kern(&init_net, rec->addr.ss_family, SOCK_DGRAM, IPPROTO_UDP, &rec->sock);
  if (ret < 0) {
    qelt_warn("failed to create socket");
    rec->sock = nullptr;
    return ret;
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, which lets qelt_dns_send leave out
  // the destination and makes the kernel pass up only datagrams from that peer.
  ret = kernel_connect(rec->sock, reinterpret_cast<struct sockaddr*>(&rec->addr), rec->addr_len, O_NONBLOCK);
  if (ret < 0) {
    qelt_warn("failed to connect socket, ret: %d", ret);
    qelt_dns_udp_socket_release(rec);
    return ret;
  }
  ret = qelt_dns_set_recv_timeout_ms(rec, QELT_DNS_RECV_TIMEOUT_MS);
  if (ret < 0) {
    qelt_warn("failed to set recv timeout");
    qelt_dns_udp_socket_release(rec);
    return ret;
  }
  return 0;
}

// --- the query --------------------------------------------------------------------------------

static bool qelt_dns_put(u8* buf, u32 cap, u32* pos, const void* bytes, u32 n) {
  // Written as a subtraction because *pos never exceeds cap, so it cannot wrap, whereas *pos + n
  // could. When the bytes do not fit, neither the buffer nor *pos changes.
  if (n > cap - *pos) return false;
  memcpy(buf + *pos, bytes, n);
  *pos += n;
  return true;
}

// Network byte order, built by shifts so that it does not depend on the host: 0x0100 goes out as
// 01 00.
static bool qelt_dns_put_be16(u8* buf, u32 cap, u32* pos, u16 v) {
  const u8 b[2] = {(u8)(v >> 8), (u8)v};
  return qelt_dns_put(buf, cap, pos, b, 2);
}

// Header, encoded name, type and class. "example.com" becomes 7 "example" 3 "com" 0, which is 13
// bytes, so the packet is 12 + 13 + 4 = 29 bytes. *len is updated on success only; after a failure
// buf may hold a partial packet.
int qelt_dns_pack_request(u8* buf, u32* len, const char* name, bool ipv6) {
  if (!buf || !len || !name || *len <= QELT_DNS_HDR_LEN - 1) return -EINVAL;
  const u32 cap = *len;
  u32 pos = 0;
  // A random id: an off-path sender cannot guess which answer the query waits for.
  const u16 hdr[6] = {get_random_u16(), QELT_DNS_FLAGS_RD, 1, 0, 0, 0};
  // The results can be ignored: the capacity was checked above to hold the 12 header bytes.
  for (u16 v : hdr) qelt_dns_put_be16(buf, cap, &pos, v);

  // One trailing dot names the root and is dropped; any other empty label would end the name
  // early, and a label over 63 bytes would read as a pointer, so both are refused.
  size_t name_len = strlen(name);
  if (name_len && name[name_len - 1] == '.') name_len--;
  if (!name_len) return -EINVAL;
  const u32 name_start = pos;
  size_t start = 0;
  // The bound is inclusive so that an empty last label is seen. "a.." loses one dot and becomes
  // "a."; after "a" start equals name_len, 2, and the pass finds a label of length 0 and refuses
  // it. For "a.b" start ends at 4, past name_len 3.
  while (start <= name_len) {
    const char* dot = static_cast<const char*>(memchr(name + start, '.', name_len - start));
    const size_t end = dot ? (size_t)(dot - name) : name_len;
    const size_t label_len = end - start;
    if (label_len == 0 || label_len > QELT_DNS_LABEL_MAX) return -EINVAL;
    const u8 lb = (u8)label_len;
    if (!qelt_dns_put(buf, cap, &pos, &lb, 1) || !qelt_dns_put(buf, cap, &pos, name + start, (u32)label_len))
      return -EINVAL;
    start = end + 1;
  }
  const u8 root = 0;
  if (!qelt_dns_put(buf, cap, &pos, &root, 1)) return -EINVAL;
  // The limit is on the encoded form, with the length bytes and the closing zero counted in, which
  // is two more than the text without its trailing dot.
  if (pos - name_start > QELT_DNS_ENCODED_NAME_MAX) return -EINVAL;
  if (!qelt_dns_put_be16(buf, cap, &pos, ipv6 ? QELT_DNS_TYPE_AAAA : QELT_DNS_TYPE_A) ||
      !qelt_dns_put_be16(buf, cap, &pos, QELT_DNS_CLASS_IN))
    return -EINVAL;
  *len = pos;
  return 0;
}

// --- the answer -----------------------------------------------------------------------------------

static u16 qelt_dns_be16(const u8* p) { return (u16)((p[0] << 8) | p[1]); }

// Needs pos <= size, which holds because the parser advances only over bytes already checked.
// Comparing n with the remainder avoids computing pos + n.
static bool qelt_dns_fits(s32 pos, s32 n, s32 size) {
  if (n <= size - pos) return true;
  qelt_warn("failed to check buf size less than pos: %d, n: %d, size: %d", pos, n, size);
  return false;
}

// Moves *pos past a name: labels up to a zero byte, or a two-byte compression pointer.
static bool qelt_dns_skip_name(const u8* buf, s32 size, s32* pos) {
  for (;;) {
    // Each turn checks the length byte before reading it, then the label behind it, so *pos never
    // passes size. A pointer ends the name and is stepped over without being followed, so a packet
    // whose pointers form a circle cannot keep the loop going.
    if (!qelt_dns_fits(*pos, 1, size)) return false;
    const u8 b = buf[*pos];
    if (b == 0) {
      *pos += 1;
      return true;
    }
    if (b >= 0xc0) {
      if (!qelt_dns_fits(*pos, 2, size)) return false;
      *pos += 2;
      return true;
    }
    // 64..191 are the reserved label kinds, never a length.
    if (b > QELT_DNS_LABEL_MAX) {
      qelt_warn("failed to label length: %d, pos: %d", b, *pos);
      return false;
    }
    if (!qelt_dns_fits(*pos + 1, b, size)) return false;
    *pos += 1 + b;
  }
}

// The shortest query accepted is 17 bytes: the header, a root name of one byte, and type and
// class. Requiring size >= query_len up front covers the reads below, as none goes beyond
// query_len.
bool qelt_dns_answer_matches(const u8* query, u32 query_len, const u8* answer, u32 size) {
  if (query_len < QELT_DNS_HDR_LEN + 5 || size < query_len) return false;
  if (answer[0] != query[0] || answer[1] != query[1]) return false;
  if (!(answer[2] & 0x80)) return false;      // a query, not a response
  if ((answer[2] & 0x78) != 0) return false;  // a standard query's answer only
  if (qelt_dns_be16(answer + 4) != 1) return false;
  // The question, compared as servers echo it: names without regard to ASCII case.
  for (u32 i = QELT_DNS_HDR_LEN; i < query_len; i++) {
    u8 a = answer[i], q = query[i];
    // Folding changes only bytes 65 to 90. In a packed query the length bytes are at most 63 and
    // the type and class bytes at most 28, so those are still compared exactly.
    if (a >= 'A' && a <= 'Z') a = (u8)(a + 32);
    if (q >= 'A' && q <= 'Z') q = (u8)(q + 32);
    if (a != q) return false;
  }
  return true;
}

// Works through the packet in order: header, the one question, then the answer records. The
// outputs are cleared first and set only on success, so after a failure there is nothing for the
// caller to free.
int qelt_dns_response_buf_parse(const u8* buf, s32 size, struct endpoint_addr** addrs, u32* count) {
  *addrs = nullptr;
  *count = 0;
  if (size <= QELT_DNS_HDR_LEN - 1) {
    qelt_warn("failed to size: %d", size);
    return QELT_DNS_PARSE_MALFORMED;
  }
  const int rcode = buf[3] & 0x0f;
  if (rcode) {
    qelt_warn("failed to rcode: %d", rcode);
    return rcode;
  }
  const u16 qdcount = qelt_dns_be16(buf + 4);
  if (qdcount != 1) {
    qelt_warn("failed to qdcount: %d", qdcount);
    return QELT_DNS_PARSE_MALFORMED;
  }
  s32 pos = QELT_DNS_HDR_LEN;
  if (!qelt_dns_skip_name(buf, size, &pos) || !qelt_dns_fits(pos, 4, size)) return QELT_DNS_PARSE_MALFORMED;
  // Steps over the question's type and class, two bytes each.
  pos += 4;
  const u16 ancount = qelt_dns_be16(buf + 6);
  if (ancount == 0) {
    qelt_warn("failed to ancount less than 1");
    return QELT_DNS_PARSE_NO_ANSWER;
  }
  // A record takes at least 11 bytes: a count the packet cannot hold is a lie.
  if (!qelt_dns_fits(pos, (s32)ancount * 11, size)) return QELT_DNS_PARSE_MALFORMED;

  // The check above bounds this allocation by the packet: behind a 29-byte question part, 512
  // bytes leave 483, so at most 43 records. The array has a slot per record, although n may end up
  // smaller.
  struct endpoint_addr* arr = static_cast<struct endpoint_addr*>(os_kzalloc(sizeof(*arr) * ancount));
  u32 n = 0;
  for (u32 i = 0; i < ancount; i++) {
    if (!qelt_dns_skip_name(buf, size, &pos) || !qelt_dns_fits(pos, 10, size)) goto malformed;
    {
      // The fixed part of a record is 10 bytes: type, class, a four-byte time to live and, at
      // offset 8, the data length.
      const u16 type = qelt_dns_be16(buf + pos);
      const u16 rdlen = qelt_dns_be16(buf + pos + 8);
      pos += 10;
      if (!qelt_dns_fits(pos, rdlen, size)) goto malformed;
      if (type == QELT_DNS_TYPE_A || type == QELT_DNS_TYPE_AAAA) {
        const u16 want = type == QELT_DNS_TYPE_A ? 4 : 16;
        // An address of the wrong length would take bytes of the next record.
        if (rdlen != want) {
          qelt_warn("failed to address length: %d, type: %d, pos: %d", rdlen, type, pos);
          goto malformed;
        }
        struct endpoint_addr* ep = &arr[n++];
        ep->family = type == QELT_DNS_TYPE_A ? AF_INET : AF_INET6;
        ep->is_ipv6 = type == QELT_DNS_TYPE_AAAA;
        memcpy(ep->addr, buf + pos, want);
      }
      // Records of other types, such as a CNAME ahead of its addresses, are passed over by their
      // length, so the addresses behind them are still found.
      pos += rdlen;
    }
  }
  // Records of other kinds (a CNAME chain without its addresses) leave nothing to connect to.
  if (!n) {
    qelt_warn("failed to ancount less than 1");
    kfree(arr);
    return QELT_DNS_PARSE_NO_ANSWER;
  }
  *addrs = arr;
  *count = n;
  return 0;

malformed:
  kfree(arr);
  return QELT_DNS_PARSE_MALFORMED;
}

// --- the exchange ------------------------------------------------------------------------------

static int qelt_dns_send(struct qelt_dns_sock* rec, const u8* query, u32 qlen) {
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  // No destination is set, as the socket is connected. MSG_NOSIGNAL keeps a send error from
  // raising SIGPIPE in the calling task.
  msg.msg_flags = MSG_NOSIGNAL;
  struct kvec vec = {const_cast<u8*>(query), qlen};
  return kernel_sendmsg(rec->sock, &msg, &vec, 1, qlen);
}

static bool qelt_dns_from_server(const struct qelt_dns_sock* rec, const struct sockaddr_storage* from, int from_len) {
  if (from_len <= 0) return true;  // a connected socket that does not report the source
  if (from->ss_family != rec->addr.ss_family) return false;
  if (from->ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const struct sockaddr_in6*>(from);
    const auto* b = reinterpret_cast<const struct sockaddr_in6*>(&rec->addr);
    return a->sin6_port == b->sin6_port && !memcmp(&a->sin6_addr, &b->sin6_addr, 16);
  }
  const auto* a = reinterpret_cast<const struct sockaddr_in*>(from);
  const auto* b = reinterpret_cast<const struct sockaddr_in*>(&rec->addr);
  return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

// Receives the answer to this query within one receive timeout: packets from elsewhere or for
// another query are dropped and the wait goes on for what is left of the second.
static int qelt_dns_recv(struct qelt_dns_sock* rec, const u8* query, u32 qlen, u8* rbuf) {
  const unsigned long deadline = jiffies + msecs_to_jiffies(QELT_DNS_RECV_TIMEOUT_MS);
  int ret;
  for (;;) {
    struct sockaddr_storage from;
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = 0;
    struct kvec vec = {rbuf, QELT_DNS_PKT_LEN};
    ret = kernel_recvmsg(rec->sock, &msg, &vec, 1, QELT_DNS_PKT_LEN, 0);
    if (ret <= 0) break;
    if (qelt_dns_from_server(rec, &from, msg.msg_namelen) && qelt_dns_answer_matches(query, qlen, rbuf, (u32)ret))
      break;
    qelt_debug("drop dns answer of %d bytes that does not answer the query", ret);
    // The signed difference stays right when jiffies wraps. Giving up at 0 or below also keeps a
    // timeout of 0, which would wait without limit, from being set.
    const long left = (long)(deadline - jiffies);
    if (left <= 0) {
      ret = -EAGAIN;
      break;
    }
    // Without the shorter timeout, each stray packet would start a full new second and a steady
    // stream of them could hold the caller here.
    qelt_dns_set_recv_timeout_ms(rec, jiffies_to_msecs((unsigned long)left));
  }
  // The socket serves the second attempt and the AAAA query too, so the full timeout is put back
  // on every way out of the loop.
  qelt_dns_set_recv_timeout_ms(rec, QELT_DNS_RECV_TIMEOUT_MS);
  return ret;
}

// Two attempts of a send and a receive. The bytes of the answer, 0 for an empty one on the last
// attempt, or a negative errno.
static int qelt_dns_exchange(struct qelt_dns_sock* rec, const u8* query, u32 qlen, u8* rbuf) {
  int ret = -EAGAIN;
  for (int attempt = 0; attempt < QELT_DNS_ATTEMPTS; attempt++) {
    const bool last = attempt == QELT_DNS_ATTEMPTS - 1;
    memset(rbuf, 0, QELT_DNS_PKT_LEN);
    // Both attempts send the same bytes with the same id, so a late answer to the first is still
    // accepted during the second.
    ret = qelt_dns_send(rec, query, qlen);
    // A failed send on the first attempt is not final: the code still waits for a receive and then
    // tries again.
    if (ret < 0 && last) {
      qelt_warn("failed to sendmsg error: %d", ret);
      break;
    }
    ret = qelt_dns_recv(rec, query, qlen, rbuf);
    if (ret > 0) return ret;
    if (last) {
      if (ret == 0) return 0;
      qelt_warn("failed to recvmsg error: %d", ret);
    }
  }
  qelt_err("failed to dns pack send and recv, ret: %d", ret);
  return ret;
}

// The comma-separated texts of the addresses: 0, or -12 when they do not fit.
static int qelt_dns_addrs_to_text(const struct endpoint_addr* addrs, u32 count, char* out, s32 size) {
  s32 pos = 0;
  int ret = 0;
  for (u32 i = 0; i < count; i++) {
    char text[QELT_DNS_ADDR_TEXT_LEN];
    // An address that cannot be turned into text is skipped; if that leaves none, the result is
    // -EINVAL.
    if (!sock_lib_inet_ntop(&addrs[i], text, sizeof(text))) continue;
    const s32 n = (s32)strlen(text);
    // The text and its comma; the last comma becomes the terminating NUL.
    if ((s64)pos + n + 1 > (s64)size) {
      qelt_warn("failed to out_cluster_addr length is too short");
      ret = -ENOMEM;
      break;
    }
    memcpy(out + pos, text, (size_t)n);
    out[pos + n] = ',';
    pos += n + 1;
    qelt_debug("parse response packet IP: %s", text);
  }
  if (!ret && pos == 0) ret = -EINVAL;
  if (ret) {
    // When the texts filled the buffer exactly, pos equals size and the NUL must replace the last
    // byte instead of landing one past the end.
    if (size > 0) out[pos < size ? pos : size - 1] = '\0';
    qelt_debug("parse response packet cluster_addr: %s, print_len: %d, addrnum: %u", out, pos, count);
    if (ret == -ENOMEM) qelt_warn("failed to convert addrs to cluster addr error: %d", ret);
    return ret;
  }
  out[pos - 1] = '\0';
  qelt_debug("parse response packet cluster_addr: %s, print_len: %d, addrnum: %u", out, pos, count);
  return 0;
}

int qelt_dns_execute(struct qelt_dns_sock* rec, const char* name, char* out, s32 size) {
  u8* query = static_cast<u8*>(os_kzalloc(QELT_DNS_PKT_LEN));
  u8 rbuf[QELT_DNS_PKT_LEN];
  struct endpoint_addr* addrs = nullptr;
  u32 count = 0;
  bool ipv6 = false;
  int ret;
  for (;;) {
    u32 qlen = QELT_DNS_PKT_LEN;
    ret = qelt_dns_pack_request(query, &qlen, name, ipv6);
    if (ret) {
      qelt_warn("failed to pack request error: %d, dns_domain: %s", ret, name);
      ret = -EINVAL;
      break;
    }
    const int got = qelt_dns_exchange(rec, query, qlen, rbuf);
    if (got < 0) {
      ret = got;
      break;
    }
    // An empty exchange (got is 0) also lands here and is reported as malformed, since it is
    // shorter than a header.
    const int rc = qelt_dns_response_buf_parse(rbuf, got, &addrs, &count);
    // Only an answer without addresses leads to the AAAA query; a response code such as 3 (no such
    // name) ends the loop. As ipv6 is then true, the loop runs at most twice.
    if (rc == QELT_DNS_PARSE_NO_ANSWER && !ipv6) {
      qelt_info("failed to resolve ipv4 DNS response packet, need to retry ipv6");
      ipv6 = true;
      continue;
    }
    if (rc) {
      qelt_warn("failed to parse the DNS response buf rcode: %d", rc);
      // The parser's positive result is negated as it is, so response code 3 is returned as -3.
      ret = -rc;
      break;
    }
    ret = qelt_dns_addrs_to_text(addrs, count, out, size);
    break;
  }
  // One kfree is enough for all paths: the parser leaves addrs null when it fails, and kfree
  // accepts null.
  kfree(addrs);
  kfree(query);
  return ret;
}

// --- the whole resolution -------------------------------------------------------------------

int qelt_convert_dns_server_to_cluster_addr(const char* server, char* out, s32 size) {
  if (!server || !out || size <= 0) {
    qelt_info("failed to args is null");
    return -EINVAL;
  }
  int ret = qelt_check_dns_cluster_server(server, out, size);
  if (ret == 0) return 0;
  // The literal check may have left the leading items of the list in out.
  out[0] = '\0';

  str_cpy_list servers;
  str_cpy_list_init(&servers);
  ret = qelt_dns_get_server(&servers);
  if (ret) {
    qelt_info("failed to get dns server");
    str_cpy_list_uninit(&servers);
    return ret;
  }
  // qelt_dns_get_server returned 0, so the list has at least one entry and ret is set by the loop.
  // Any failure moves on to the next server, and the result is that of the last one tried.
  plist_for_each(node, &servers) {
    const char* ns = static_cast<const char*>(node->data);
    struct qelt_dns_sock rec;
    memset(&rec, 0, sizeof(rec));
    ret = qelt_dns_udp_socket_init(&rec, ns);
    if (ret) {
      qelt_err("failed to kernel socket init. res: %d", ret);
      continue;
    }
    ret = qelt_dns_execute(&rec, server, out, size);
    qelt_dns_udp_socket_release(&rec);
    if (ret == 0) break;
    qelt_info("configured dns servername ip: %s", ns);
    out[0] = '\0';
  }
  str_cpy_list_uninit(&servers);
  return ret;
}

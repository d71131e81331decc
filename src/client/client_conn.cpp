// Connection and handshake: connect over a socket or the installed hook
// table, classify the greeting, disconnect, and the read-only views.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connection.h"
#include "exchange.h"
#include "fake_transport.h"
#include "file.h"
#include "items.h"

namespace {

// Copies src into dst of cap bytes, cut to fit, always terminated.
void copy_cut(char *dst, size_t cap, const char *src) {
  size_t n = strlen(src);
  if (n >= cap) n = cap - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The addresses of host (a name, or a numeric IPv4 or IPv6 address, with an
// IPv6 zone "%lo" allowed, bare or in URL brackets "[::1]") for a stream
// connection to port, in the resolver's order. Owns the resolver's list.
struct address_list {
  struct addrinfo *head = nullptr;
  address_list() = default;
  address_list(const address_list &) = delete;
  address_list &operator=(const address_list &) = delete;
  ~address_list() {
    if (head) freeaddrinfo(head);
  }
};

// 0 on success.
int resolve(const char *host, int port, address_list *out) {
  char bare[sizeof(client::host)];
  const size_t n = strlen(host);
  if (n >= 2 && n < sizeof bare && host[0] == '[' && host[n - 1] == ']') {
    memcpy(bare, host + 1, n - 2);
    bare[n - 2] = '\0';
    host = bare;
  }
  char service[8];
  snprintf(service, sizeof service, "%d", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  return getaddrinfo(host, service, &hints, &out->head) == 0 && out->head ? 0 : -1;
}

constexpr const char *k_no_reply = "no handshake reply";
constexpr const char *k_swap_failed = "read failed";
// The longest greeting accepted: a server's greeting is a short JSON text.
constexpr uint32_t k_max_greeting = 65536;

// Connects s to addr, waiting at most timeout_ms, in short slices so that a
// cancel ends the wait. 0 on success, 1 when cancelled, -1 on failure.
int connect_bounded(const client &c, sock_t s, const struct addrinfo *addr, int timeout_ms, unsigned cancels) {
  int fl = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, fl | O_NONBLOCK);
  if (connect(s, addr->ai_addr, addr->ai_addrlen) != 0) {
    const uint64_t end = plat_now_ms() + static_cast<uint64_t>(timeout_ms);
    int ready = 0;
    while (ready == 0) {
      if (c.cancels.load(std::memory_order_acquire) != cancels) return 1;
      const uint64_t now = plat_now_ms();
      if (now >= end) return -1;
      ready = plat_poll1(s, 2, static_cast<int>(end - now < 20 ? end - now : 20));
    }
    if (ready != 2) return -1;
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) return -1;
  }
  fcntl(s, F_SETFL, fl & ~O_NONBLOCK);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  plat_sock_liveness(s, timeout_ms);
  return 0;
}

// Tries the addresses in turn within timeout_ms in all: each gets an equal
// share of the time left, so that one that never answers leaves time for
// the next. The connected socket, or -1 with *cancelled set when a cancel
// ended the wait, or *no_socket when no socket could be made at all.
sock_t connect_any(const client &c, const struct addrinfo *list, int timeout_ms, unsigned cancels, bool *cancelled,
                   bool *no_socket) {
  const uint64_t end = plat_now_ms() + static_cast<uint64_t>(timeout_ms);
  int left = 0;
  for (const struct addrinfo *a = list; a; a = a->ai_next) left++;
  bool tried = false, made = false;
  for (const struct addrinfo *a = list; a; a = a->ai_next, left--) {
    const uint64_t now = plat_now_ms();
    if (now >= end) break;
    const int share = static_cast<int>((end - now) / static_cast<uint64_t>(left));
    tried = true;
    sock_t s = socket(a->ai_family, SOCK_STREAM, 0);
    if (s < 0) continue;
    made = true;
    const int cr = connect_bounded(c, s, a, share > 0 ? share : 1, cancels);
    if (cr == 0) return s;
    plat_sock_close(s);
    if (cr > 0) {
      *cancelled = true;
      break;
    }
  }
  *no_socket = tried && !made;
  return -1;
}

// A connected socket to host:port, or -1 with the failure recorded in *rc.
sock_t open_socket(client &c, const char *host, int port, int timeout_ms, unsigned cancels, int *rc) {
  if (plat_net_init() != 0) {
    *rc = set_error(c, ORVA3C_E_IO, "WSAStartup failed");
    return -1;
  }
  address_list addrs;
  if (resolve(host, port, &addrs) != 0) {
    *rc = set_error(c, ORVA3C_E_IO, "cannot resolve %s", host);
    return -1;
  }
  bool cancelled = false, no_socket = false;
  const sock_t s = connect_any(c, addrs.head, timeout_ms, cancels, &cancelled, &no_socket);
  if (s < 0)
    *rc = set_error(c, ORVA3C_E_IO, "%s", cancelled ? k_cancelled : no_socket ? "socket() failed" : "connect failed");
  return s;
}

// Records a completed handshake: the reply, the classification, the peer.
// 0, or ORVA3C_E_NOMEM (recorded, the line ended) when the reply could not
// be classified for want of memory.
int record_connection(client &c, char *reply, const char *host, int port) {
  int dialect = DIALECT_UNKNOWN, version = 0;
  char platform[sizeof c.platform];
  if (parse_handshake(reply, &dialect, &version, platform, sizeof platform) != 0) {
    free(reply);
    end_connection(c);
    return set_error(c, ORVA3C_E_NOMEM, "out of memory");
  }
  copy_cut(c.handshake_raw, sizeof c.handshake_raw, reply);
  free(reply);
  c.version = version;
  copy_cut(c.platform, sizeof c.platform, platform);
  copy_cut(c.host, sizeof c.host, host);
  c.port = port;
  clear_items(c);
  reset_file_state(c);
  c.dialect.store(dialect, std::memory_order_release);
  c.connected.store(1, std::memory_order_release);
  set_ok(c);
  return 0;
}

// The handshake exchange on the line already installed, under the client
// lock. The dialect, or the failure code (recorded; the line is ended).
int handshake(client &c, const char *host, int port, int timeout_ms, unsigned cancels) {
  exchange x = exchange_begin(c);
  x.timeout_ms = timeout_ms;
  x.cancels = cancels;
  x.send_action(ACT_HANDSHAKE, "handshake send failed");
  uint32_t n = 0;
  x.recv_u32(&n, k_no_reply);
  if (x.ok() && n > k_max_greeting) x.fail(XC_MISREAD, ORVA3C_E_IO, "handshake reply too long");
  if (x.ok() && n > c.max_string) x.fail(XC_MISREAD, ORVA3C_E_IO, k_no_reply);
  char *reply = x.recv_body(n, k_no_reply);
  if (int rc = exchange_end(c, x)) return rc;
  if (int rc = record_connection(c, reply, host, port)) return rc;
  return c.dialect.load(std::memory_order_relaxed);
}

int fake_connect(client &c, const char *host, int port) {
  client_lock guard(c);
  if (c.connected.load(std::memory_order_relaxed)) return set_error(c, ORVA3C_E_STATE, "already connected");
  set_line(c, 1, 1);
  return handshake(c, host, port, c.timeout_ms, c.cancels.load(std::memory_order_acquire));
}

// The line is claimed under the lock only once the socket is connected, so
// that resolving and connecting never hold up another caller.
int socket_connect(client &c, const char *host, int port, int timeout_ms) {
  int rc = 0;
  const unsigned cancels = c.cancels.load(std::memory_order_acquire);
  const sock_t s = open_socket(c, host, port, timeout_ms, cancels, &rc);
  if (s == -1) return rc;
  client_lock guard(c);
  if (c.sock != -1) {
    plat_sock_close(s);
    return set_error(c, ORVA3C_E_STATE, "already connected");
  }
  set_line(c, s, 0);
  rc = handshake(c, host, port, timeout_ms, cancels);
  if (rc > 0) c.timeout_ms = timeout_ms;
  return rc;
}

// Writes a JSON string member's value into the document as a copy.
yyjson_mut_val *mut_str(yyjson_mut_doc *doc, const char *s) { return yyjson_mut_strcpy(doc, s); }

}  // namespace

int socket_connect_locked(client &c, const char *host, int port, int timeout_ms, unsigned cancels) {
  int rc = 0;
  const sock_t s = open_socket(c, host, port, timeout_ms, cancels, &rc);
  if (s == -1) return rc;
  set_line(c, s, 0);
  // A cancel made before the line was installed found nothing to wake:
  // the line it meant is this one.
  if (c.cancels.load(std::memory_order_acquire) != cancels) {
    end_connection(c);
    return set_error(c, ORVA3C_E_IO, "%s", k_cancelled);
  }
  return handshake(c, host, port, timeout_ms, cancels);
}

int line_swap_begin(client &c, exchange &x, int connect_ms, uint64_t *connect_us) {
  if (c.io || c.fake_mode || !c.open_text || x.out_len != 0) return -1;
  // A line that cannot be made changes nothing, its failure record included.
  const int code = c.code.load(std::memory_order_relaxed);
  char err[sizeof c.err];
  memcpy(err, c.err, sizeof err);
  int rc = 0;
  const uint64_t t0 = plat_now_us();
  const sock_t s = open_socket(c, c.host, c.port, connect_ms, x.cancels, &rc);
  *connect_us = plat_now_us() - t0;
  if (s == -1) {
    c.code.store(code, std::memory_order_relaxed);
    memcpy(c.err, err, sizeof err);
    return -1;
  }
  plat_lock(&c.line_lock);
  const sock_t old = c.sock;
  c.sock = s;
  plat_unlock(&c.line_lock);
  plat_sock_close(old);
  x.line.sock = s;
  x.awaiting = false;
  // A cancel made while the line was made found the old one.
  if (c.cancels.load(std::memory_order_acquire) != x.cancels) x.fail(XC_BROKEN, ORVA3C_E_IO, k_cancelled);
  x.send_action(ACT_HANDSHAKE, k_swap_failed);
  x.send_action(ACT_OPEN_FILE, k_swap_failed);
  x.send_string(c.open_text, k_swap_failed);
  x.send_action(ACT_SIZE, k_swap_failed);
  return 0;
}

void line_swap_finish(client &c, exchange &x) {
  uint32_t n = 0;
  x.recv_u32(&n, k_swap_failed);
  if (x.ok() && (n > k_max_greeting || n > c.max_string)) x.fail(XC_MISREAD, ORVA3C_E_IO, k_swap_failed);
  heap_text reply(x.recv_body(n, k_swap_failed));
  if (!x.ok()) return;
  int dialect = DIALECT_UNKNOWN, version = 0;
  char platform[sizeof c.platform];
  const bool parsed = parse_handshake(reply.p, &dialect, &version, platform, sizeof platform) == 0;
  if (!parsed || dialect != c.dialect.load(std::memory_order_relaxed)) {
    x.fail(XC_MISREAD, ORVA3C_E_PROTO, "server changed dialect on reconnect");
    return;
  }
  uint64_t v = 0;
  if (dialect == DIALECT_CLI) {
    x.recv_u64(&v, k_swap_failed);
    if (x.ok() && v == 0) x.fail(XC_MISREAD, ORVA3C_E_NOFILE, "server reports no such file (OpenFile length 0)");
  }
  x.recv_u64(&v, k_swap_failed);
  if (x.ok() && v != static_cast<uint64_t>(c.fsize)) x.fail(XC_MISREAD, ORVA3C_E_PROTO, "file changed on reconnect");
}

int parse_handshake(const char *raw, int *dialect, int *version, char *platform, size_t pn) {
  *dialect = DIALECT_UNKNOWN;
  *version = 0;
  if (platform && pn) platform[0] = '\0';
  if (!raw || !*raw) return 0;
  bool found = false;
  int v = 0;
  bool oom = false;
  const json_doc doc(mem_json_read(raw, strlen(raw), 0, &oom));
  if (oom) return ORVA3C_E_NOMEM;
  if (doc) {
    yyjson_val *root = doc.root();
    if (yyjson_is_obj(root)) {
      yyjson_val *ver = yyjson_obj_get(root, "Version");
      if (yyjson_is_int(ver)) {
        found = true;
        v = static_cast<int>(static_cast<uint32_t>(yyjson_get_uint(ver)));
      }
      yyjson_val *plat = yyjson_obj_get(root, "Platform");
      if (yyjson_is_str(plat) && platform && pn) {
        const char *text = yyjson_get_str(plat);
        size_t n = yyjson_get_len(plat);
        // Cut to fit on a character boundary: the text stays valid UTF-8.
        if (n >= pn) {
          n = pn - 1;
          while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
        }
        memcpy(platform, text, n);
        platform[n] = '\0';
      }
    }
  }
  if (found) {
    *version = v;
    *dialect = (platform && pn && strcmp(platform, "Windows_Desktop") == 0) ? DIALECT_STORE : DIALECT_CORE;
    return 0;
  }
  *dialect = strcmp(raw, "OK") == 0 ? DIALECT_CLI : DIALECT_UNKNOWN;
  return 0;
}

int client_connect(client &c, const char *host, int port, int timeout_ms) {
  if (!host || !*host) return set_error(c, ORVA3C_E_ARG, "host is empty");
  if (strlen(host) >= sizeof c.host) return set_error(c, ORVA3C_E_ARG, "host too long");
  if (port < 1 || port > 65535) return set_error(c, ORVA3C_E_ARG, "port out of range");
  if (timeout_ms <= 0) timeout_ms = c.timeout_ms;
  const int rc = c.io ? fake_connect(c, host, port) : socket_connect(c, host, port, timeout_ms);
  if (rc >= 0) c.connections++;
  return rc;
}

void client_disconnect(client &c) {
  // Wake an exchange that waits on the connection, then end the connection
  // once no exchange uses it.
  cancel_connection(c);
  client_lock guard(c);
  end_connection(c);
}

extern "C" {

ORVA3C_API int orva3c_connect(const char *host, int port, int timeout_ms) {
  return client_connect(orva::default_client(), host, port, timeout_ms);
}

ORVA3C_API void orva3c_disconnect(void) { client_disconnect(orva::default_client()); }

ORVA3C_API int orva3c_is_connected(void) {
  return orva::default_client().connected.load(std::memory_order_acquire) ? 1 : 0;
}

ORVA3C_API int orva3c_dialect(void) { return orva::default_client().dialect.load(std::memory_order_acquire); }

ORVA3C_API const char *orva3c_handshake_raw(void) { return orva::default_client().handshake_raw; }

ORVA3C_API const char *orva3c_server_info_json(void) {
  // Large enough for the worst case: platform and host with every byte
  // written as a six-character escape.
  static char buf[640 + 6 * (sizeof(client::platform) + sizeof(client::host))];
  // The document and its text live in static storage: describing the
  // connection never depends on the heap.
  alignas(16) static unsigned char pool[64 * 1024];
  const client &c = orva::default_client();
  const int dialect = c.dialect.load(std::memory_order_acquire);
  yyjson_alc alc;
  yyjson_alc_pool_init(&alc, pool, sizeof pool);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(&alc);
  const char *text = nullptr;
  size_t len = 0;
  if (doc) {
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_str(doc, root, "dialect", wire_dialect_name(dialect));
    yyjson_mut_obj_add_int(doc, root, "dialect_id", dialect);
    yyjson_mut_obj_add_int(doc, root, "version", c.version);
    yyjson_mut_obj_add_val(doc, root, "platform", mut_str(doc, c.platform));
    yyjson_mut_obj_add_val(doc, root, "host", mut_str(doc, c.host));
    yyjson_mut_obj_add_int(doc, root, "port", c.port);
    yyjson_mut_obj_add_bool(doc, root, "connected", c.connected.load(std::memory_order_acquire) != 0);
    // Bytes that are not valid UTF-8 (a platform cut mid-character, a host
    // as the caller gave it) are passed through as they are.
    text = yyjson_mut_write_opts(doc, YYJSON_WRITE_ALLOW_INVALID_UNICODE, &alc, &len, nullptr);
  }
  if (text && len < sizeof buf) {
    memcpy(buf, text, len + 1);
  } else {
    buf[0] = '\0';
  }
  return buf;
}

}  // extern "C"

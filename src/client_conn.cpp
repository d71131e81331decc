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
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// Copies src into dst of cap bytes, cut to fit, always terminated.
void copy_cut(char *dst, size_t cap, const char *src) {
  size_t n = strlen(src);
  if (n >= cap) n = cap - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Resolves host into addr. Grows the resolver's work buffer while it
// reports ERANGE. 0 on success.
int resolve_ipv4(const char *host, struct in_addr *addr) {
  if (inet_pton(AF_INET, host, addr) == 1) return 0;
  size_t len = 512;
  for (;;) {
    heap_text work(static_cast<char *>(malloc(len)));
    if (!work.p) return -1;
    struct hostent he, *res = nullptr;
    int herr = 0;
    int rc = gethostbyname_r(host, &he, work.p, len, &res, &herr);
    if (rc == ERANGE && len < (1u << 20)) {
      len *= 2;
      continue;
    }
    if (rc != 0 || !res || !res->h_addr_list || !res->h_addr_list[0]) return -1;
    memcpy(addr, res->h_addr_list[0], 4);
    return 0;
  }
}

// Connects s to addr, waiting at most timeout_ms. 0 on success.
int connect_bounded(sock_t s, const struct sockaddr_in *addr, int timeout_ms) {
  int fl = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, fl | O_NONBLOCK);
  if (connect(s, reinterpret_cast<const struct sockaddr *>(addr), sizeof *addr) != 0) {
    if (plat_poll1(s, 2, timeout_ms) != 2) return -1;
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) return -1;
  }
  fcntl(s, F_SETFL, fl & ~O_NONBLOCK);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return 0;
}

// Records a completed handshake: the reply, the classification, the peer.
void record_connection(char *reply, const char *host, int port) {
  int dialect = 4, version = 0;
  char platform[128];
  parse_handshake(reply, &dialect, &version, platform, sizeof platform);
  copy_cut(G_S.handshake_raw, sizeof G_S.handshake_raw, reply);
  free(reply);
  G_S.connected = 1;
  G_S.dialect = dialect;
  G_S.version = version;
  copy_cut(G_S.platform, sizeof G_S.platform, platform);
  copy_cut(G_S.host, sizeof G_S.host, host);
  G_S.port = port;
  clear_items();
  reset_file_state();
  set_ok();
}

// Sends the handshake and receives the greeting on the slot already
// claimed. 0 with *reply set, or the failure code (already recorded).
int exchange_handshake(sock_t s, int timeout_ms, char **reply) {
  if (wire_send_action(s, ACT_HANDSHAKE, timeout_ms) != 0) {
    set_error(ORVA3C_E_IO, "handshake send failed");
    return ORVA3C_E_IO;
  }
  if (wire_recv_string(s, reply, G_S.max_string, timeout_ms) != 0) {
    set_error(ORVA3C_E_IO, "no handshake reply");
    return ORVA3C_E_IO;
  }
  return 0;
}

// Claims the connection slot for sock under the lock. The hook path refuses
// only a completed connection, the socket path any claimed slot (a handshake
// may still be under way). false, with "already connected" recorded after
// the lock is released, when the slot is taken.
bool claim_slot(sock_t sock, int fake_mode) {
  bool taken;
  {
    client_lock guard;
    taken = fake_mode ? G_S.connected != 0 : G_S.sock != -1;
    if (!taken) {
      G_S.sock = sock;
      G_S.fake_mode = fake_mode;
    }
  }
  if (taken) set_error(ORVA3C_E_STATE, "already connected");
  return !taken;
}

int fake_connect(const char *host, int port) {
  if (!claim_slot(1, 1)) return ORVA3C_E_STATE;
  char *reply = nullptr;
  int rc = exchange_handshake(G_S.sock, G_S.timeout_ms, &reply);
  if (rc != 0) {
    G_S.sock = -1;
    return rc;
  }
  record_connection(reply, host, port);
  return G_S.dialect;
}

int socket_connect(const char *host, int port, int timeout_ms) {
  if (plat_net_init() != 0) {
    set_error(ORVA3C_E_IO, "WSAStartup failed");
    return ORVA3C_E_IO;
  }
  sock_t s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    set_error(ORVA3C_E_IO, "socket() failed");
    return ORVA3C_E_IO;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (resolve_ipv4(host, &addr.sin_addr) != 0) {
    plat_sock_close(s);
    set_error(ORVA3C_E_IO, "cannot resolve %s", host);
    return ORVA3C_E_IO;
  }
  if (connect_bounded(s, &addr, timeout_ms) != 0) {
    plat_sock_close(s);
    set_error(ORVA3C_E_IO, "connect failed");
    return ORVA3C_E_IO;
  }
  if (!claim_slot(s, 0)) {
    plat_sock_close(s);
    return ORVA3C_E_STATE;
  }
  char *reply = nullptr;
  int rc = exchange_handshake(s, timeout_ms, &reply);
  if (rc != 0) {
    plat_sock_close(s);
    G_S.sock = -1;
    return rc;
  }
  record_connection(reply, host, port);
  G_S.timeout_ms = timeout_ms;
  return G_S.dialect;
}

// Writes a JSON string member's value into the document as a copy.
yyjson_mut_val *mut_str(yyjson_mut_doc *doc, const char *s) { return yyjson_mut_strcpy(doc, s); }

}  // namespace

int parse_handshake(const char *raw, int *dialect, int *version, char *platform, size_t pn) {
  *dialect = 4;
  *version = 0;
  if (platform && pn) platform[0] = '\0';
  if (!raw || !*raw) return 0;
  bool found = false;
  int v = 0;
  yyjson_doc *doc = yyjson_read(raw, strlen(raw), 0);
  if (doc) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (yyjson_is_obj(root)) {
      yyjson_val *ver = yyjson_obj_get(root, "Version");
      if (yyjson_is_int(ver)) {
        found = true;
        v = static_cast<int>(static_cast<uint32_t>(yyjson_get_uint(ver)));
      }
      yyjson_val *plat = yyjson_obj_get(root, "Platform");
      if (yyjson_is_str(plat) && platform && pn) {
        size_t n = yyjson_get_len(plat);
        if (n >= pn) n = pn - 1;
        memcpy(platform, yyjson_get_str(plat), n);
        platform[n] = '\0';
      }
    }
    yyjson_doc_free(doc);
  }
  if (found) {
    *version = v;
    *dialect = (platform && pn && strcmp(platform, "Windows_Desktop") == 0) ? 3 : 1;
    return 0;
  }
  *dialect = strcmp(raw, "OK") == 0 ? 2 : 4;
  return 0;
}

extern "C" {

ORVA3C_API int orva3c_connect(const char *host, int port, int timeout_ms) {
  ensure_init();
  if (!host || !*host) {
    set_error(ORVA3C_E_ARG, "host is empty");
    return ORVA3C_E_ARG;
  }
  if (strlen(host) >= 256) {
    set_error(ORVA3C_E_ARG, "host too long");
    return ORVA3C_E_ARG;
  }
  if (port < 1 || port > 65535) {
    set_error(ORVA3C_E_ARG, "port out of range");
    return ORVA3C_E_ARG;
  }
  if (timeout_ms <= 0) timeout_ms = G_S.timeout_ms;
  if (G_IO) return fake_connect(host, port);
  return socket_connect(host, port, timeout_ms);
}

ORVA3C_API void orva3c_disconnect(void) {
  ensure_init();
  {
    client_lock guard;
    if (G_S.sock != -1 && !G_S.fake_mode) plat_sock_close(G_S.sock);
    G_S.sock = -1;
    G_S.fake_mode = 0;
    G_S.connected = 0;
    G_S.dialect = 0;
  }
  clear_items();
  reset_file_state();
}

ORVA3C_API int orva3c_is_connected(void) {
  ensure_init();
  return G_S.connected ? 1 : 0;
}

ORVA3C_API int orva3c_dialect(void) {
  ensure_init();
  return G_S.dialect;
}

ORVA3C_API const char *orva3c_handshake_raw(void) {
  ensure_init();
  return G_S.handshake_raw;
}

ORVA3C_API const char *orva3c_server_info_json(void) {
  // Large enough for the worst case: platform and host with every byte
  // written as a six-character escape.
  static char buf[640 + 6 * (sizeof G_S.platform + sizeof G_S.host)];
  // The document and its text live in static storage: describing the
  // connection never depends on the heap.
  alignas(16) static unsigned char pool[64 * 1024];
  ensure_init();
  yyjson_alc alc;
  yyjson_alc_pool_init(&alc, pool, sizeof pool);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(&alc);
  const char *text = nullptr;
  size_t len = 0;
  if (doc) {
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_str(doc, root, "dialect", wire_dialect_name(G_S.dialect));
    yyjson_mut_obj_add_int(doc, root, "dialect_id", G_S.dialect);
    yyjson_mut_obj_add_int(doc, root, "version", G_S.version);
    yyjson_mut_obj_add_val(doc, root, "platform", mut_str(doc, G_S.platform));
    yyjson_mut_obj_add_val(doc, root, "host", mut_str(doc, G_S.host));
    yyjson_mut_obj_add_int(doc, root, "port", G_S.port);
    yyjson_mut_obj_add_bool(doc, root, "connected", G_S.connected != 0);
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

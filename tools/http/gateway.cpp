// The gateway's daemon: libmicrohttpd with a thread per connection (a body
// step may wait on the server, and waits only its own connection), a
// connection record per socket holding its origin session, and a log line
// per request.
#include "gateway.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "http_exchange.h"
#include "routes.h"
#include "server_log.h"

namespace orva3http {
namespace {

// Runs the HTTP side of the gateway on libmicrohttpd and turns the daemon's callbacks into
// connection and request records. start() binds the socket, makes the origin, then launches the
// daemon with impl as the callbacks' argument. on_connection makes the record that on_request
// later fetches through the socket context; on_request wraps it in an exchange for route(), and
// on_completed writes the log line and frees the request record. Connection threads share impl, so
// the counter is atomic and log lines pass through a mutex. stop() has to tell the origin before
// it waits for those threads.
std::string peer_of(MHD_Connection *c) {
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
  if (!info || !info->client_addr) return "?";
  // getnameinfo wants the length that belongs to the address family, not that of a larger buffer.
  const socklen_t len = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  getnameinfo(info->client_addr, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  return std::strchr(host, ':') ? "[" + std::string(host) + "]:" + serv : std::string(host) + ":" + serv;
}

// Why a request ended before its answer was complete ("" when it was);
// a failure of the gateway's own making is noted where it happens.
const char *ending(MHD_RequestTerminationCode toe) {
  switch (toe) {
    case MHD_REQUEST_TERMINATED_COMPLETED_OK: return "";
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED: return "idle timeout";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN: return "the gateway stopped";
    default: return "the client went away";  // a failed send or receive, or a closed socket
  }
}

// The request path is handed over with its escapes, so that "%2F" inside a
// name and "/" between names stay apart until the router decodes it.
size_t keep_escapes(void *, MHD_Connection *, char *uri) { return std::strlen(uri); }

// Owns a descriptor until release() hands it on, so that an early return closes the socket. -1
// means nothing is held.
struct fd_closer {
  int fd = -1;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

// Splits at "]:" after an opening bracket, otherwise at the only colon: "[::1]:8320" gives "::1"
// and 8320, while a bare "::1:8320" is refused because its port cannot be told from the address.
// Whether the host is a numeric address is left to getaddrinfo in listen_on. *out is written only
// on success.
bool parse_listen(const std::string &text, listen_address *out) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits reach std::stoi, so it cannot throw; 99999 gets that far and is turned
  // down by the 65535 check.
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int p = std::stoi(port);
  if (p > 65535) return false;
  out->host = host;
  out->port = p;
  return true;
}

// MHD keeps a raw pointer to this object as the argument of its callbacks, so it must stay at one
// address until MHD_stop_daemon has returned.
struct gateway::impl {
  options opt;
  std::unique_ptr<origin> org;
  MHD_Daemon *daemon = nullptr;
  // The port really bound, which differs from opt.listen.port when that is 0.
  int port = 0;
  bool v6 = false;
  std::atomic<int> connections{0};
  std::mutex log_mu;

  // The lock is held while opt.log runs, so a callback that caused another gateway log line on the
  // same thread would deadlock.
  void log(const std::string &line) {
    std::lock_guard<std::mutex> g(log_mu);
    if (opt.log) {
      opt.log(line);
    } else {
      std::fprintf(stderr, "orva3 http: %s\n", line.c_str());
      std::fflush(stderr);
    }
  }

  static void on_connection(void *cls, MHD_Connection *c, void **socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto *p = static_cast<impl *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto *cs = new connection_state;
      cs->peer = peer_of(c);
      // Decided once, on opening: with max_connections 64 the 65th open connection is over the cap
      // and stays so until it closes, even if others leave meanwhile.
      cs->over_cap = ++p->connections > p->opt.max_connections;
      *socket_context = cs;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      delete static_cast<connection_state *>(*socket_context);  // closes its session
      *socket_context = nullptr;
      --p->connections;
    }
  }

  // MHD calls this repeatedly for one request: with the headers, with each piece of an upload, and
  // at the end with *upload_size 0, when the answer is queued. *req_cls carries the record from
  // call to call.
  static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                               const char *, size_t *upload_size, void **req_cls) {
    auto *p = static_cast<impl *>(cls);
    auto *rs = static_cast<request_state *>(*req_cls);
    if (!rs) {  // the headers are in: answer once any request body has been read (and dropped)
      rs = new request_state;
      rs->method = method;
      rs->target = url;
      *req_cls = rs;
      return MHD_YES;
    }
    // A size set to 0 tells MHD that the data was consumed. A nonzero status means queue() has
    // already run for this request, so no second answer is attempted.
    if (*upload_size != 0 || rs->status != 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto *cs = info ? static_cast<connection_state *>(info->socket_context) : nullptr;
    // MHD_NO makes MHD close the connection without an answer.
    if (!cs) return MHD_NO;
    exchange x{c, *cs, *rs, *p->org, std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0};
    return route(x, url, method);
  }

  static void on_completed(void *cls, MHD_Connection *c, void **req_cls, MHD_RequestTerminationCode toe) {
    auto *p = static_cast<impl *>(cls);
    auto *rs = static_cast<request_state *>(*req_cls);
    if (!rs) return;
    *req_cls = nullptr;
    // A handler's note wins over the body stream's failure. `failed` is settled before ending()
    // may fill in a note, so a client that merely went away is logged only with log_requests,
    // while a 502 or a broken body is logged regardless.
    std::string note = rs->note.empty() ? rs->body->failure : rs->note;
    const bool failed = rs->status >= 500 || !note.empty();
    if (note.empty()) note = ending(toe);
    if (p->opt.log_requests || failed) {
      const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      auto *cs = info ? static_cast<connection_state *>(info->socket_context) : nullptr;
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - rs->start).count();
      char tail[96];
      std::snprintf(tail, sizeof tail, " %d %lld %.3f ms", rs->status, rs->body->bytes.load(), ms);
      std::string line = (cs ? cs->peer : std::string("?")) + " " + rs->method + " " + orva3srv::quoted(rs->target) + tail;
      if (!note.empty()) line += " (" + note + ")";
      p->log(line);
    }
    delete rs;
  }

  static void on_mhd_log(void *cls, const char *fmt, va_list ap) {
    char b[512];
    std::vsnprintf(b, sizeof b, fmt, ap);
    // Trailing line ends are cut because log() adds its own on stderr and promises opt.log a line
    // without one.
    size_t n = std::strlen(b);
    while (n > 0 && (b[n - 1] == '\n' || b[n - 1] == '\r')) b[--n] = 0;
    static_cast<impl *>(cls)->log(b);
  }

  // A listening socket on the address; its port in `port`.
  int listen_on(const listen_address &a, std::string *err) {
    // AI_NUMERICHOST rules out name lookups: a host name fails here with a reason instead of
    // waiting on DNS.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (int e = getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, &res); e != 0) {
      *err = "bad listen address " + a.host + ": " + gai_strerror(e);
      return -1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, &freeaddrinfo);
    fd_closer fd{socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int on = 1;
    v6 = res->ai_family == AF_INET6;
    if (fd.fd >= 0) setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this, a socket on "::" may also take IPv4 clients, depending on the system's
    // setting.
    if (fd.fd >= 0 && v6) setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // getsockname has to follow bind, since a requested port of 0 becomes a real one only there.
    if (fd.fd < 0 || bind(fd.fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd.fd, 128) != 0 ||
        getsockname(fd.fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0) {
      *err = "cannot listen on " + a.host + ":" + std::to_string(a.port) + ": " + std::strerror(errno);
      return -1;
    }
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return fd.release();
  }
};

gateway::gateway() : p_(std::make_unique<impl>()) {}
gateway::~gateway() { stop(); }

// The socket comes first, so a bad address fails before an origin is made; the origin must exist
// before the daemon, whose threads use it from the first request on.
bool gateway::start(const options &opt, std::string *err) {
  p_->opt = opt;
  fd_closer fd{p_->listen_on(opt.listen, err)};
  if (fd.fd < 0) return false;
  p_->org = opt.make_origin ? opt.make_origin(opt.target) : make_record_origin(opt.target);
  const unsigned flags = MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                         MHD_USE_ERROR_LOG | (p_->v6 ? MHD_USE_IPv6 : 0);
  // Connections over the cap are still taken, to be answered 503; far
  // beyond it they are refused outright.
  const unsigned limit = static_cast<unsigned>(opt.max_connections) * 2 + 16;
  // MHD takes over the bound socket, hence the port argument of 0. With max_connections 64 the
  // limit is 64 * 2 + 16 = 144 connections.
  p_->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &impl::on_request, p_.get(), MHD_OPTION_EXTERNAL_LOGGER, &impl::on_mhd_log,
      p_.get(), MHD_OPTION_LISTEN_SOCKET, fd.fd, MHD_OPTION_NOTIFY_CONNECTION, &impl::on_connection, p_.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &impl::on_completed, p_.get(), MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes,
      nullptr, MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(opt.idle_timeout_s),
      MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_END);
  if (!p_->daemon) {
    *err = "cannot start the HTTP daemon";
    p_->org.reset();
    return false;
  }
  fd.release();  // the daemon closes it when it stops
  return true;
}

int gateway::port() const { return p_->port; }

std::string gateway::url() const {
  const std::string &h = p_->opt.listen.host;
  return "http://" + (p_->v6 ? "[" + h + "]" : h) + ":" + std::to_string(p_->port) + "/";
}

// A second call finds no daemon and does nothing, so the destructor may follow an explicit stop.
// Connection records, with their sessions, are deleted while MHD_stop_daemon runs; the origin that
// made those sessions goes last.
void gateway::stop() {
  if (p_->daemon) {
    p_->org->stop();  // so that no connection's thread keeps waiting on the server
    MHD_stop_daemon(p_->daemon);
    p_->daemon = nullptr;
  }
  p_->org.reset();
}

}  // namespace orva3http

// The HTTP gateway: serves the folders and files of an ORVA server to any
// HTTP client (browsers, players), with a listing page that plays media.
// Each HTTP connection gets its own origin session, created on its first
// request that needs the server and closed with the connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "origin.h"

namespace orva3http {

struct listen_address {
  std::string host = "127.0.0.1";  // numeric IPv4 or IPv6 address
  int port = 8320;                 // 0 picks a free one
};

// "ADDR:PORT" or "[IPV6]:PORT"; false for anything else.
bool parse_listen(const std::string &text, listen_address *out);

struct options {
  listen_address listen;
  origin_target target;
  int max_connections = 64;  // connections beyond these are answered 503
  int idle_timeout_s = 30;   // an idle keep-alive connection is closed after this
  bool log_requests = false; // a line for every request, not only for failures
  // Receives every log line (without a newline), one call at a time, from
  // the gateway's threads. Empty: lines go to stderr.
  std::function<void(const std::string &)> log;
  // Makes the origin; empty: a client record per session (make_record_origin).
  std::function<std::unique_ptr<origin>(const origin_target &)> make_origin;
};

class gateway {
 public:
  gateway();
  ~gateway();  // stops
  gateway(const gateway &) = delete;
  gateway &operator=(const gateway &) = delete;

  // Listens and starts serving; false with a reason in *err.
  bool start(const options &opt, std::string *err);
  int port() const;
  // "http://127.0.0.1:8320/" (IPv6 addresses in brackets).
  std::string url() const;
  // Closes the listener and every connection and waits for their threads.
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace orva3http

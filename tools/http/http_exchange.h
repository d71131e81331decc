// One HTTP request as the handlers see it: its connection's state (with the
// origin session), the request's own record for the log line, and the
// helpers that queue an answer.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "origin.h"

namespace orva3http {

// One per HTTP connection, from its opening to its closing.
struct connection_state {
  std::string peer;        // "127.0.0.1:40312"
  bool over_cap = false;   // beyond --max-connections: every request gets 503
  std::unique_ptr<origin_session> session;  // created on first use
};

// What a response body did, shared by the request and its body stream
// (either may end first).
struct body_stats {
  std::atomic<long long> bytes{0};
  std::string failure;  // written by the stream's thread before it ends the body
};

// One per request, for its log line.
struct request_state {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string method, target;
  int status = 0;
  std::string note;  // why it failed, when it did
  std::shared_ptr<body_stats> body = std::make_shared<body_stats>();
};

using header_list = std::vector<std::pair<std::string, std::string>>;

struct exchange {
  MHD_Connection *c;
  connection_state &conn;
  request_state &req;
  origin &org;
  bool head;  // HEAD: headers only

  // A request header, nullptr when absent.
  const char *header(const char *name) const {
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  }
  origin_session &session() {
    if (!conn.session) conn.session = org.session();
    return *conn.session;
  }
};

// Queues a response with these headers and records the status; takes
// ownership of r.
MHD_Result queue(exchange &x, int status, MHD_Response *r, const header_list &headers);
// A body held in memory.
MHD_Result send_body(exchange &x, int status, const std::string &type, const std::string &body,
                     const header_list &headers = {});
// A short HTML page saying what happened.
MHD_Result send_page(exchange &x, int status, const std::string &title, const std::string &text,
                     const header_list &headers = {});
MHD_Result send_redirect(exchange &x, const std::string &location);
// 404 for missing, 502 when the server cannot be reached or fails; the
// session's reason goes to the log.
MHD_Result send_failure(exchange &x, outcome o);

}  // namespace orva3http

// The gateway under test beside a reference server on loopback, and curl
// as its client: each request's status, headers and body as curl saw them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway.h"
#include "sample_tree.h"

namespace orva3test {

// curl's absolute path from PATH; "" when it is not installed.
std::string find_program(const std::string &name);

struct http_answer {
  int status = 0;
  int curl_exit = -1;
  std::map<std::string, std::string> headers;  // names in lower case; the last of each
  std::string body;
};

// Runs curl on url with the extra arguments (headers as "-H", "Name: v").
http_answer curl_get(const std::string &url, const std::vector<std::string> &extra, const std::string &dir);

// Collects the gateway's log lines.
class log_lines {
 public:
  std::function<void(const std::string &)> sink();
  std::vector<std::string> take();
  bool any_contains(const std::string &text);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A gateway on 127.0.0.1 and a free port for the server at `port`.
class running_gateway {
 public:
  running_gateway(int port, log_lines &log, orva3http::options opt = {});
  std::string url(const std::string &path) const { return gw_.url() + path.substr(1); }
  int port() const { return gw_.port(); }

 private:
  orva3http::gateway gw_;
};

}  // namespace orva3test

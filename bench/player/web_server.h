// A static web server for the benchmark's HTTP side: nginx serving one
// directory on 127.0.0.1 with sendfile, run in the foreground from its own
// configuration in a temporary directory and stopped with the benchmark.
#pragma once

#include <sys/types.h>

#include <string>

namespace player {

class web_server {
 public:
  web_server() = default;
  ~web_server();  // stop()
  web_server(const web_server &) = delete;
  web_server &operator=(const web_server &) = delete;

  // Starts nginx serving root; false (with a message on stderr) when it is
  // missing or does not come up.
  bool start(const std::string &root);
  int port() const { return port_; }
  void stop();

 private:
  bool try_port(const std::string &root, int port);
  std::string prefix_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace player

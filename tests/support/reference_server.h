// A reference server running inside the test over a small temporary
// library, which a test can stop and start again on the same port (a
// media server restarting), for the host-adapter tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "orva3_server.h"

namespace orva_test {

// Library layout: Movies/{a.mkv, b.mkv, Extras/}, Music/c.mp3.
class restartable_server {
 public:
  restartable_server() {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "orva-restart-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    fs::create_directories(fs::path(root_) / "Movies" / "Extras");
    fs::create_directories(fs::path(root_) / "Music");
    std::ofstream(fs::path(root_) / "Movies" / "a.mkv") << "a";
    std::ofstream(fs::path(root_) / "Movies" / "b.mkv") << "bb";
    std::ofstream(fs::path(root_) / "Music" / "c.mp3") << "ccc";
  }
  ~restartable_server() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  restartable_server(const restartable_server &) = delete;
  restartable_server &operator=(const restartable_server &) = delete;

  // Starts on the port of the previous start (a free port the first time).
  bool start() {
    orva3srv::options opt;
    opt.root = root_;
    opt.port = port_;
    srv_ = std::make_unique<orva3srv::server>();
    std::string err;
    if (!srv_->start(opt, &err)) {
      ADD_FAILURE() << "server start: " << err;
      return false;
    }
    port_ = srv_->port();
    return true;
  }
  // Closes the listener and every connection.
  void stop() {
    if (srv_) srv_->stop();
    srv_.reset();
  }
  int port() const { return port_; }
  // Connections accepted since the last start.
  long long accepted() const { return srv_ ? srv_->accepted() : 0; }

 private:
  std::string root_;
  int port_ = 0;
  std::unique_ptr<orva3srv::server> srv_;
};

// Milliseconds that fn takes.
template <typename Fn>
long long elapsed_ms(Fn &&fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0)
      .count();
}

}  // namespace orva_test

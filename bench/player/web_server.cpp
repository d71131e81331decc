/*
 * Runs nginx as a child process from a configuration in a fresh temporary directory and waits
 * until its port accepts a connection. start calls try_port with new ports until one works, and
 * each try rewrites the configuration. The object owns both the process and the directory; a pid_
 * above 0 means a child that still has to be reaped.
 */
#include "web_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../bench_net.h"

extern char **environ;

namespace player {

namespace {

namespace fs = std::filesystem;

// A port that was free a moment ago.
int free_port() {
  // The port is released before nginx binds it, so another process can take it in between; this is
  // why start retries. 0 means none was found, and try_port refuses it.
  int port = 0;
  const int fd = listen_loopback(1, &port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

void write_config(const std::string &prefix, const std::string &root, int port) {
  std::ofstream c(prefix + "/nginx.conf");
  // With both settings off nginx stays in the spawned process, so pid_ is the server itself.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "pid " << prefix << "/nginx.pid;\nerror_log " << prefix << "/error.log warn;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
    << "  keepalive_timeout 60;\n  default_type application/octet-stream;\n";
  // Keeps the temporary paths under prefix, as nginx's built-in defaults may not be writable for
  // this user.
  for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c << "  " << t << "_temp_path " << prefix << "/" << t << ";\n";
  c << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root << ";\n  }\n}\n";
}

}  // namespace

web_server::~web_server() {
  // The server must be gone before its directory is removed. The error_code form keeps remove_all
  // from throwing out of the destructor on a file system error.
  stop();
  std::error_code ec;
  if (!prefix_.empty()) fs::remove_all(prefix_, ec);
}

bool web_server::start(const std::string &root) {
  std::string tmpl = (fs::temp_directory_path() / "orva3-bench-web-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl in place, so prefix_ is set only to a directory created here.
  if (!mkdtemp(tmpl.data())) return false;
  prefix_ = tmpl;
  for (int attempt = 0; attempt < 5; ++attempt)
    if (try_port(root, free_port())) return true;
  std::fprintf(stderr, "nginx did not start (see %s/error.log)\n", prefix_.c_str());
  return false;
}

bool web_server::try_port(const std::string &root, int port) {
  if (port == 0) return false;
  write_config(prefix_, root, port);
  const std::string conf = prefix_ + "/nginx.conf", err = prefix_ + "/error.log";
  const char *argv[] = {"nginx", "-p", prefix_.c_str(), "-e", err.c_str(), "-c", conf.c_str(), nullptr};
  if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
    // After a failed spawn the value of pid_ is unspecified, and stop() must not signal it.
    pid_ = -1;
    std::fprintf(stderr, "cannot run nginx: is it installed (scripts/setup.sh)?\n");
    return false;
  }
  // 100 tries 20 ms apart, so about 2 s.
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_loopback(port);
    if (fd >= 0) {
      close(fd);
      port_ = port;
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up (port taken)
      // waitpid has already reaped it, and the system may give the number to another process.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

// Can be called again, as the destructor does after an explicit stop: with pid_ at -1 nothing is
// signalled.
void web_server::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  port_ = 0;
}

}  // namespace player

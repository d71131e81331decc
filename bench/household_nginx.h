// An nginx of the benchmark's own on 127.0.0.1: a master and its workers,
// `sendfile on`, configured in a scratch directory and stopped with its
// owner.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench_net.h"

class nginx_server {
 public:
  // Serves the files of `root` with `workers` worker processes; `scratch`
  // holds the configuration, logs and temporary files.
  nginx_server(const std::string &root, const std::string &scratch, int workers) {
    int probe = listen_loopback(1, &port_);  // a free port for nginx to take
    if (probe < 0) return;
    close(probe);
    const std::string conf = scratch + "/nginx.conf";
    mkdir((scratch + "/tmp").c_str(), 0755);
    std::ofstream(conf) << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\n"
                        << "pid " << scratch << "/nginx.pid;\nerror_log " << scratch << "/error.log warn;\n"
                        << "events { worker_connections 4096; }\n"
                        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                        << "  keepalive_timeout 65;\n  default_type application/octet-stream;\n"
                        << "  client_body_temp_path " << scratch << "/tmp;\n  proxy_temp_path " << scratch << "/tmp;\n"
                        << "  fastcgi_temp_path " << scratch << "/tmp;\n  uwsgi_temp_path " << scratch << "/tmp;\n"
                        << "  scgi_temp_path " << scratch << "/tmp;\n"
                        << "  server { listen 127.0.0.1:" << port_ << "; root " << root << "; }\n}\n";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-q", "-p", scratch.c_str(), "-e", (scratch + "/error.log").c_str(), "-c",
             conf.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && pid_ > 0; ++i) {  // up to 5 s for the workers to listen
      int fd = connect_loopback(port_);
      if (fd >= 0) {
        close(fd);
        ok_ = true;
        break;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~nginx_server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  nginx_server(const nginx_server &) = delete;
  nginx_server &operator=(const nginx_server &) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

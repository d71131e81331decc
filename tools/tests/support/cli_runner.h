// Runs the orva3 program as a child process with its output captured, and
// a bounded wait for it to end.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace orva3test {

struct run_result {
  int exit_code = -1;  // -1 when it did not end normally in time
  std::string out, err;
};

class cli_child {
 public:
  // Starts `program args...` in the folder dir, with stdout and stderr
  // going to files there.
  cli_child(const std::string &program, const std::vector<std::string> &args, const std::string &dir);
  ~cli_child();
  cli_child(const cli_child &) = delete;
  cli_child &operator=(const cli_child &) = delete;

  // Waits (at most timeout_ms, then kills) and collects the output.
  run_result wait(int timeout_ms = 20000);
  // Polls stdout until it holds a complete line; "" after timeout_ms.
  std::string first_line(int timeout_ms = 5000);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// Runs the program to its end.
run_result run_cli(const std::string &program, const std::vector<std::string> &args,
                   const std::string &dir);

}  // namespace orva3test

// fork/exec of the tool under test, with output in files.
#include "cli_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace orva3test {
namespace {

// Runs a program as a child process whose output goes to two files, so it cannot block on a full
// pipe and the parent can read while it runs. The constructor forks, first_line polls the output
// file, and wait reaps the child and returns both files. A positive pid_ means the child is not
// yet reaped; wait sets it to -1 so that no signal reaches a reused process id.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void nap_ms(int ms) {
  // ms must stay below 1000, because the nanosecond field may not hold a full second.
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

int counter = 0;

}  // namespace

cli_child::cli_child(const std::string &program, const std::vector<std::string> &args,
                     const std::string &dir) {
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
  out_path_ = dir + "/cli-" + tag + ".out";
  err_path_ = dir + "/cli-" + tag + ".err";
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out, 1);
    dup2(err, 2);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out);
  close(err);
}

cli_child::~cli_child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Collects the killed child so that it does not stay behind as a zombie.
    waitpid(pid_, nullptr, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

void cli_child::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::string cli_child::first_line(int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    std::string out = slurp(out_path_);
    size_t nl = out.find('\n');
    // A line counts only once its newline is there, so a half-written one is not returned.
    if (nl != std::string::npos) return out.substr(0, nl);
    nap_ms(10);
  }
  return "";
}

run_result cli_child::wait(int timeout_ms) {
  run_result r;
  int status = 0;
  pid_t done = 0;
  for (int waited = 0; pid_ > 0 && waited <= timeout_ms && done == 0; waited += 5) {
    done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) nap_ms(5);
  }
  // After a timeout done is still 0, so the child keeps running and the result holds the output so
  // far.
  if (done == pid_) {
    pid_ = -1;
    // A child ended by a signal leaves exit_code at its initial value.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  }
  r.out = slurp(out_path_);
  r.err = slurp(err_path_);
  return r;
}

run_result run_cli(const std::string &program, const std::vector<std::string> &args,
                   const std::string &dir) {
  cli_child c(program, args, dir);
  return c.wait();
}

}  // namespace orva3test

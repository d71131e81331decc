/*
 * Starts this same program again as a child through /proc/self/exe, reads what it prints from a
 * pipe and turns the key=value words into a session_result. The run_spec travels as command-line
 * words: child_args writes them and parse_child_args reads them back by position, so the two must
 * change together. CPU time and peak memory come from wait4 on that one child, not from its
 * output.
 */
#include "child.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char **environ;

namespace player {

// A missing key gives 0, and so does text that does not start with a number.
double session_result::num(const std::string &key) const {
  auto it = fields.find(key);
  return it == fields.end() ? 0 : std::atof(it->second.c_str());
}

// "12.50,8.00" gives {12.5, 8}; "-" is the child's way to print an empty list.
std::vector<double> session_result::list(const std::string &key) const {
  std::vector<double> out;
  auto it = fields.find(key);
  if (it == fields.end() || it->second == "-") return out;
  std::stringstream in(it->second);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atof(item.c_str()));
  return out;
}

std::vector<std::string> child_args(const run_spec &s) {
  return {"--child", s.lib ? "lib" : "http", std::to_string(s.port), s.name, s.readahead, std::to_string(s.seeks),
          s.browse ? "1" : "0", std::to_string(s.cap_s)};
}

bool parse_child_args(int argc, char **argv, run_spec *s) {
  if (argc != 9 || std::strcmp(argv[1], "--child") != 0) return false;
  s->lib = std::strcmp(argv[2], "lib") == 0;
  s->port = std::atoi(argv[3]);
  s->name = argv[4];
  s->readahead = argv[5];
  s->seeks = std::atoi(argv[6]);
  s->browse = std::atoi(argv[7]) != 0;
  s->cap_s = std::atof(argv[8]);
  return true;
}

session_result run_child(const run_spec &spec) {
  session_result r;
  std::vector<std::string> args = child_args(spec);
  args.insert(args.begin(), "/proc/self/exe");
  std::vector<char *> argv;
  // These pointers lead into the strings of args, so args must stay unchanged until posix_spawn
  // has returned.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds this write end open, the read loop below would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before wait4: a child blocked on a full pipe would never exit.
  for (ssize_t n; spawned == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (spawned != 0) return r;
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid) return r;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.cpu_s = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  r.peak_rss_kb = u.ru_maxrss;
  std::stringstream in(out);
  for (std::string word; in >> word;) {
    // Splits at the first '=', so a value may itself contain one; words without '=' are skipped.
    const size_t eq = word.find('=');
    if (eq != std::string::npos) r.fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  if (!r.ok) std::fprintf(stderr, "  session %s %s failed\n", spec.lib ? "lib" : "http", spec.name.c_str());
  return r;
}

}  // namespace player

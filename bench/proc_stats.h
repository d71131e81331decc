// CPU time and resident memory of other processes, from /proc: a server
// process and, for a server made of a master and workers, its children.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The process and its direct children (a master and its workers).
inline std::vector<pid_t> process_family(pid_t pid) {
  std::vector<pid_t> out{pid};
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// User plus system CPU seconds of one process (all its threads).
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident set of one process, in bytes.
inline double rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  return 0;
}

inline double family_cpu(const std::vector<pid_t> &pids) {
  double s = 0;
  for (pid_t p : pids) s += cpu_seconds(p);
  return s;
}

inline double family_rss(const std::vector<pid_t> &pids) {
  double s = 0;
  for (pid_t p : pids) s += rss_bytes(p);
  return s;
}

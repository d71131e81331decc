// Runs one session (demux_run.h) in a child process of this program and
// collects its figures and resource use.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "demux_run.h"

namespace player {

struct session_result {
  bool ok = false;
  std::map<std::string, std::string> fields;  // as the child printed them
  double cpu_s = 0;                           // the child's CPU time, user + system
  long peak_rss_kb = 0;
  double num(const std::string &key) const;
  std::vector<double> list(const std::string &key) const;
};

// The arguments that make this program run spec as a child.
std::vector<std::string> child_args(const run_spec &spec);
// Parses child_args' form back (after the program name); false when argv
// is not a child's.
bool parse_child_args(int argc, char **argv, run_spec *spec);
session_result run_child(const run_spec &spec);

}  // namespace player

// One player's session, run in a process of its own so that its CPU time
// and peak memory are the client's alone: open a file and demux it as a
// player does, through the library from an ORVA server or through
// libavformat's http protocol from a web server, and print what it took.
#pragma once

#include <string>

namespace player {

struct run_spec {
  bool lib = true;          // through the library (else http)
  int port = 0;             // the server (or the link in front of it)
  std::string name;         // file name on the server
  std::string readahead = "4194304";  // the library's "readahead"
  int seeks = 0;            // player mode: this many seeks with playback between
  bool browse = false;      // player mode: a folder listing during playback (library only)
  double cap_s = 0;         // demux mode (seeks 0): stop after this long (0: the whole file)
};

// Runs the session and prints one line of figures on stdout:
//   start_ms=.. seek_ms=a,b,.. browse_ms=.. demux_s=.. bytes=.. media_s=.. cpu_s=..
// Returns the process exit code.
int run_session(const run_spec &spec);

}  // namespace player

// A one-line progress bar on stderr: bytes, percent, rate and time left.
#pragma once

#include <chrono>
#include <cstdint>

namespace orva3cli {

class progress {
 public:
  // Shows a bar only when enabled (stderr is a terminal); start counts from
  // `done` bytes already present (a resumed download).
  progress(bool enabled, uint64_t total, uint64_t done);
  void update(uint64_t done);  // redraws at most ten times a second
  void finish(uint64_t done);  // final redraw and newline
  double seconds() const;      // since construction
  uint64_t fetched() const { return last_ - first_; }

 private:
  void draw(uint64_t done);
  bool enabled_;
  uint64_t total_, first_, last_;
  std::chrono::steady_clock::time_point start_, drawn_;
};

// "12.3 MiB", "512 B" and so on.
void format_bytes(double bytes, char *out, int cap);

}  // namespace orva3cli

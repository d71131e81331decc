// A one-line progress bar on stderr: bytes, percent, rate and time left,
// fitted to the terminal's width.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orva3cli {

class progress {
 public:
  // Shows a bar only when enabled (stderr is a terminal and NO_COLOR is not
  // set); counts from `done` bytes already present (a resumed download).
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

// The bar's text for a terminal `columns` wide: at most columns - 1
// characters, so that it never wraps. The bar itself shrinks first, then
// goes; rate and time left stay while they fit. rate in bytes per second
// (0: unknown).
std::string progress_line(uint64_t done, uint64_t total, double rate, int columns);

// The width of the terminal on stderr; $COLUMNS, or 80, when unknown.
int terminal_columns();

// "12.3 MiB", "512 B" and so on.
void format_bytes(double bytes, char *out, int cap);

}  // namespace orva3cli

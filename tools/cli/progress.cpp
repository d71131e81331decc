// Drawing of the download progress bar.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace orva3cli {

// Draws a one-line download bar on stderr and redraws it in place. A progress object keeps its
// start time and the byte count it began with; update and finish pass the current count to draw,
// which works out the average rate, asks for the terminal's width and prints the text that
// progress_line builds. Only update is throttled, so finish shows the last state even right after
// a redraw.
void format_bytes(double bytes, char *out, int cap) {
  const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Stops at TiB, the last entry of units. 1536 is divided once and prints as 1.5 KiB.
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  std::snprintf(out, static_cast<size_t>(cap), u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
}

int terminal_columns() {
  winsize ws{};
  if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  const char *env = std::getenv("COLUMNS");
  int cols = env ? std::atoi(env) : 0;
  return cols > 0 ? cols : 80;
}

std::string progress_line(uint64_t done, uint64_t total, double rate, int columns) {
  // A total of 0 counts as complete, which avoids dividing by zero.
  double frac = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  if (frac > 1) frac = 1;
  char got[32], all[32], per[32], left[32] = "--:--";
  format_bytes(static_cast<double>(done), got, sizeof got);
  format_bytes(static_cast<double>(total), all, sizeof all);
  format_bytes(rate, per, sizeof per);
  if (rate > 0 && total >= done) {
    // Adding 0.5 rounds to the nearest second: 1000 bytes left at 8 bytes/s gives 125, shown as
    // 2:05.
    long eta = static_cast<long>(static_cast<double>(total - done) / rate + 0.5);
    std::snprintf(left, sizeof left, "%ld:%02ld", eta / 60, eta % 60);
  }
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(frac * 100));
  std::string speed = "  ";
  speed.append(per).append("/s  ").append(left).append(" left");
  std::string info = pct;
  info.append("  ").append(got).append(" / ").append(all).append(speed);
  std::string no_total = pct;
  no_total.append("  ").append(got).append(speed);
  std::string rate_only = pct;
  rate_only.append(speed);
  const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  // "[" bar "] " info, with a bar of 10 to 50 cells.
  if (info.size() + 13 <= room) {
    // The 3 is for the brackets and the space. With room 79 and 40 characters of info the bar gets
    // 36 cells, and a frac of 0.5 fills 18.
    size_t cells = std::min<size_t>(room - info.size() - 3, 50);
    size_t full = static_cast<size_t>(frac * static_cast<double>(cells));
    std::string line = "[";
    line.append(full, '#').append(cells - full, '.').append("] ").append(info);
    return line;
  }
  // Narrower: the bar goes, then the total, then the bytes so far.
  for (const std::string *text : {&info, &no_total, &rate_only})
    if (text->size() <= room) return *text;
  return std::string(pct).substr(0, room);
}

progress::progress(bool enabled, uint64_t total, uint64_t done)
    : enabled_(enabled), total_(total), first_(done), last_(done),
      start_(std::chrono::steady_clock::now()), drawn_(start_) {}

double progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void progress::update(uint64_t done) {
  last_ = done;
  auto now = std::chrono::steady_clock::now();
  if (!enabled_ || now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  draw(done);
}

void progress::finish(uint64_t done) {
  last_ = done;
  if (!enabled_) return;
  draw(done);
  std::fputc('\n', stderr);
}

void progress::draw(uint64_t done) {
  double secs = seconds();
  // Bytes present before this run are left out, so a resumed download does not inflate the rate.
  double rate = secs > 0 ? static_cast<double>(done - first_) / secs : 0;
  // Back to the line's start, the new text, and the rest of the old one cleared.
  std::fprintf(stderr, "\r%s\033[K", progress_line(done, total_, rate, terminal_columns()).c_str());
  std::fflush(stderr);
}

}  // namespace orva3cli

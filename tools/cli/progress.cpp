// Drawing of the download progress bar.
#include "progress.h"

#include <cstdio>

namespace orva3cli {

void format_bytes(double bytes, char *out, int cap) {
  const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  std::snprintf(out, static_cast<size_t>(cap), u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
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
  constexpr int width = 30;
  double frac = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
  char bar[width + 1];
  for (int i = 0; i < width; ++i) bar[i] = i < static_cast<int>(frac * width) ? '#' : '.';
  bar[width] = '\0';
  double secs = seconds();
  double rate = secs > 0 ? static_cast<double>(done - first_) / secs : 0;
  char got[32], all[32], per[32], left[32] = "--:--";
  format_bytes(static_cast<double>(done), got, sizeof got);
  format_bytes(static_cast<double>(total_), all, sizeof all);
  format_bytes(rate, per, sizeof per);
  if (rate > 0) {
    long eta = static_cast<long>(static_cast<double>(total_ - done) / rate + 0.5);
    std::snprintf(left, sizeof left, "%ld:%02ld", eta / 60, eta % 60);
  }
  std::fprintf(stderr, "\r[%s] %3d%%  %s / %s  %s/s  left %s ", bar, static_cast<int>(frac * 100),
               got, all, per, left);
  std::fflush(stderr);
}

}  // namespace orva3cli

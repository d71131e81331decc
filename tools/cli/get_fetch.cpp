// The read loop of get: pieces, reconnects and the messages of a failure.
#include "get_fetch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "orva3c.h"
#include "progress.h"
#include "trace.h"

namespace orva3cli {
namespace {

using clock_type = std::chrono::steady_clock;

// k_piece_max is also the size of the buffer in fetch_range, so a piece must never exceed it.
// k_piece_min is both the floor and the step that pieces are rounded down to.
constexpr int k_piece_min = 4 << 10, k_piece_max = 1 << 20, k_piece_first = 64 << 10;

// Writes all n bytes or returns false, with errno left for the caller's message. It loops because
// one call may take only part of the data. n == 0 succeeds without a call.
bool write_all(int fd, const unsigned char *p, size_t n, long long pos, bool seekable) {
  while (n > 0) {
    ssize_t w = seekable ? pwrite(fd, p, n, pos) : write(fd, p, n);
    // A signal came before any byte was taken, so the same call is repeated with nothing advanced.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    // Only pwrite uses pos; a plain write continues wherever the descriptor stands.
    pos += w;
  }
  return true;
}

// %g drops needless zeros: 30.0 gives "30 s" and 2.5 gives "2.5 s".
std::string seconds_text(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%g s", s);
  return b;
}

std::string tries_text(long long n) { return std::to_string(n) + (n == 1 ? " reconnect" : " reconnects") + " tried"; }

// How one read failed, for the message.
struct read_failure {
  long long pos = 0;
  // The negative code that orva3c_read_at returned. It decides both the wording and whether a
  // reconnect is tried.
  int result = 0;
  double ms = 0;       // how long the failing read waited
  std::string why;     // the client's message
  int piece = 0;
};

// The message of a read that failed for good.
int report(const fetch_job &job, const read_failure &f, long long tried, bool reconnect_failed) {
  const std::string where = host_port(job.server);
  // A timeout and a cut connection share one result code, so the time waited tells them apart.
  // With a timeout of 30000 ms, a read that failed after 27000 ms or more counts as timed out.
  const bool timed_out = f.result == ORVA3C_E_IO && f.ms >= 0.9 * client_timeout_ms();
  std::string message;
  // This case goes first because f.result still holds the code of the read, which would otherwise
  // select one of the later messages.
  if (reconnect_failed)
    message = "lost the connection to " + where + " at byte " + std::to_string(f.pos) + " of " + job.path +
              " and could not connect again: " + f.why + " (" + tries_text(tried) + ")";
  else if (timed_out)
    message = "no data for " + seconds_text(client_timeout_ms() / 1000.0) + " from " + where + " (timed out; " +
              tries_text(tried) + ")";
  else if (f.result == ORVA3C_E_IO)
    message = "the connection to " + where + " was lost at byte " + std::to_string(f.pos) + " of " + job.path +
              " (" + tries_text(tried) + ")";
  else if (f.result == ORVA3C_E_PROTO)
    message = "the server sent a wrong answer to a read of " + job.path + " at byte " + std::to_string(f.pos) +
              ": " + f.why;
  else
    message = "reading " + job.path + " at byte " + std::to_string(f.pos) + " from " + where + " failed: " + f.why;
  const std::string call =
      "orva3c_read_at(" + std::to_string(f.pos) + ", " + std::to_string(f.piece) + ")";
  return fail_client(k_remote, message, reconnect_failed ? "orva3c_connect" : call, f.result);
}

// Connects again and reopens the file; false with the reason in f->why.
bool reconnect(const fetch_job &job, read_failure *f) {
  // The old connection is dropped first, and the client is configured again before the new
  // connect.
  orva3c_disconnect();
  if (!configure_client()) return false;
  const int d = traced([&] { return "orva3c_connect(" + host_port(job.server) + ")"; },
                       [&] { return orva3c_connect(job.server.host.c_str(), job.server.port, 0); });
  const std::string entry = entry_json(job.path);
  // A failed connect leaves its code in r, which skips the open and shares the error handling at
  // the end.
  int r = d;
  if (d >= 0)
    r = traced([&] { return "orva3c_open(" + job.path + ")"; }, [&] { return orva3c_open(entry.c_str()); });
  // The bytes already written belong to a file of job.size bytes. Carrying on in one of another
  // length would join two different files, so the reopened file is closed and the attempt counts
  // as failed.
  if (r >= 0 && orva3c_size() != job.size) {
    f->why = job.path + " changed size on the server (" + std::to_string(job.size) + " -> " +
             std::to_string(orva3c_size()) + " bytes)";
    orva3c_close();
    return false;
  }
  if (r < 0) f->why = orva3c_last_error();
  return r >= 0;
}

// Waits before reconnect attempt n: 100 ms, doubled each time, at most 2 s.
void back_off(long long n) {
  int ms = 100;
  // Attempts 1, 2 and 5 wait 100, 200 and 1600 ms; attempt 6 reaches 3200 and is cut to 2000
  // below. Stopping at 2000 also keeps ms from overflowing for a large n.
  for (long long i = 1; i < n && ms < 2000; ++i) ms *= 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 2000)));
}

// Goes to stderr, so it cannot mix with file data sent to stdout. The byte count covers this run
// only: what was present before `from` is left out.
void print_summary(const fetch_job &job, const progress &bar, long long from) {
  if (quiet()) return;
  const double secs = bar.seconds();
  char got[32], rate[32];
  format_bytes(static_cast<double>(bar.fetched()), got, sizeof got);
  format_bytes(secs > 0 ? static_cast<double>(bar.fetched()) / secs : 0, rate, sizeof rate);
  std::fprintf(stderr, "orva3: got %s: %lld bytes (%s) in %.3f s, %s/s\n", job.path.c_str(), job.size - from, got,
               secs, rate);
}

}  // namespace

// 1000000 bytes/s gives an eighth of 125000, which is 30 whole steps of 4096, so 122880. 10000
// bytes/s gives 1250, which rounds to 0 and is raised to 4096.
int piece_for_rate(double bytes_per_second) {
  if (bytes_per_second <= 0) return k_piece_first;
  const double eighth = bytes_per_second / 8;
  // The comparison is made in double, before the cast, because a very high rate would not fit an
  // int.
  const int piece = eighth >= k_piece_max ? k_piece_max : static_cast<int>(eighth) / k_piece_min * k_piece_min;
  return std::clamp(piece, k_piece_min, k_piece_max);
}

// The file must already be open on the connection. With from == size nothing is read and the
// result is k_ok. *reached is set on success and failure alike.
int fetch_range(const fetch_job &job, long long from, long long *reached) {
  std::vector<unsigned char> buf(k_piece_max);
  progress bar(!quiet() && fancy_output(2), static_cast<uint64_t>(job.size), static_cast<uint64_t>(from));
  long long pos = from, tried = 0;
  // The link's rate, over the bytes since the last (re)connect.
  auto since = clock_type::now();
  long long since_pos = pos;
  int code = k_ok;
  while (pos < job.size && code == k_ok) {
    const double secs = std::chrono::duration<double>(clock_type::now() - since).count();
    // In the first 0.05 s the rate is passed as 0, which gives the 64 KiB starting piece. The last
    // piece is cut to the bytes that remain; the minimum is taken in long long because that
    // remainder may exceed an int.
    const int piece = static_cast<int>(std::min<long long>(
        piece_for_rate(secs > 0.05 ? static_cast<double>(pos - since_pos) / secs : 0), job.size - pos));
    const auto t0 = clock_type::now();
    const int n = traced([&] { return "orva3c_read_at(" + std::to_string(pos) + ", " + std::to_string(piece) + ")"; },
                         [&] { return orva3c_read_at(pos, buf.data(), piece); });
    if (n > 0) {
      if (!write_all(job.fd, buf.data(), static_cast<size_t>(n), pos, job.seekable))
        code = fail(k_local, std::string("cannot write the output: ") + std::strerror(errno));
      pos += n;
      tried = 0;  // progress: a later cut gets its full count of reconnects
      bar.update(static_cast<uint64_t>(pos));
      continue;
    }
    // pos is still below size here, so an empty answer is not the end of the file. Asking again
    // could loop without end.
    if (n == 0) {
      code = fail(k_remote, "the server sent no data at byte " + std::to_string(pos) + " of " +
                                std::to_string(job.size) + " (short read)");
      break;
    }
    // The wait and the client's message are taken now, before the back-off adds time and the
    // reconnect makes new client calls.
    read_failure f{pos, n, std::chrono::duration<double, std::milli>(clock_type::now() - t0).count(),
                   orva3c_last_error(), piece};
    // A transport failure ends the connection; a protocol one does not
    // carry on either (the server would answer the same again).
    bool regained = false, connect_failed = false;
    // tried is reset only when data arrives. A reconnect that works but is followed by another
    // failed read at the same byte therefore uses up the same allowance, and the loop ends.
    while (n == ORVA3C_E_IO && !regained && tried < job.reconnects) {
      ++tried;
      if (verbose()) note("reconnecting to " + host_port(job.server) + " (" + std::to_string(tried) + " of " +
                          std::to_string(job.reconnects) + ")");
      back_off(tried);
      // The attempt works on a copy, so position, code and wait stay those of the failed read;
      // only the reason is taken over.
      read_failure again = f;
      regained = reconnect(job, &again);
      connect_failed = !regained;
      if (!regained) f.why = again.why;
    }
    if (!regained) {
      code = report(job, f, tried, connect_failed);
      break;
    }
    // The rate is measured afresh, so the time lost to the cut and the back-off does not shrink
    // the next pieces.
    since = clock_type::now();
    since_pos = pos;
  }
  // Runs after a failure too, so the bar's line is ended before the caller goes on.
  bar.finish(static_cast<uint64_t>(pos));
  *reached = pos;
  if (code == k_ok) print_summary(job, bar, from);
  return code;
}

}  // namespace orva3cli

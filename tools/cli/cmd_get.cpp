// orva3 get: downloads a remote file with large positioned reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli.h"
#include "orva3c.h"
#include "progress.h"

namespace orva3cli {
namespace {

constexpr int k_request = 4 << 20;  // bytes per orva3c_read_at, the client's default max_read

std::string base_name(const std::string &path) {
  size_t slash = path.find_last_of('/');
  std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
  return b.empty() || b == "." || b == ".." ? "download.bin" : b;
}

bool write_all(int fd, const unsigned char *p, size_t n, long long pos, bool seekable) {
  while (n > 0) {
    ssize_t w = seekable ? pwrite(fd, p, n, pos) : write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    pos += w;
  }
  return true;
}

struct out_file {
  int fd = -1;
  bool owned = false;
  ~out_file() {
    if (owned && fd >= 0) close(fd);
  }
};

// Reads [from, size) into the output; returns an exit code.
int transfer(out_file &out, bool seekable, long long from, long long size, const std::string &path) {
  std::vector<unsigned char> buf(k_request);
  progress bar(isatty(2) != 0, static_cast<uint64_t>(size), static_cast<uint64_t>(from));
  long long pos = from;
  while (pos < size) {
    int n = orva3c_read_at(pos, buf.data(), k_request);
    if (n < 0 || (n == 0 && pos < size)) {
      bar.finish(static_cast<uint64_t>(pos));
      if (n == 0) return fail(k_remote, "orva3c_read_at(" + std::to_string(pos) + ") returned no data before the end of the file; resume with --offset " + std::to_string(pos));
      fail_call(k_remote, "orva3c_read_at(" + std::to_string(pos) + ", " + std::to_string(k_request) + ")", n);
      return fail(k_remote, "resume with --offset " + std::to_string(pos));
    }
    if (!write_all(out.fd, buf.data(), static_cast<size_t>(n), pos, seekable))
      return fail(k_local, std::string("cannot write the output: ") + std::strerror(errno));
    pos += n;
    bar.update(static_cast<uint64_t>(pos));
  }
  bar.finish(static_cast<uint64_t>(pos));
  double secs = bar.seconds();
  char got[32], rate[32];
  format_bytes(static_cast<double>(bar.fetched()), got, sizeof got);
  format_bytes(secs > 0 ? static_cast<double>(bar.fetched()) / secs : 0, rate, sizeof rate);
  std::fprintf(stderr, "orva3: got %s: %lld bytes (%s) in %.3f s, %s/s\n", path.c_str(),
               size - from, got, secs, rate);
  return k_ok;
}

}  // namespace

int cmd_get(int argc, char **argv) {
  args a;
  std::string err;
  target t;
  if (!parse_args(argc, argv, {"-o", "--offset", "--readahead"}, {}, &a, &err) || !set_readahead(a, 16 << 20, &err))
    return usage_error(err);
  if (a.pos.size() != 2 || !parse_target(a.pos[0], &t))
    return usage_error("get needs HOST[:PORT] PATH");
  const std::string path = a.pos[1];
  long long offset = 0;
  if (a.values.count("--offset") && !parse_number(a.value("--offset"), 0, 1ll << 62, &offset))
    return usage_error("bad --offset value");
  const std::string file = a.value("-o", base_name(path));

  if (!connect_to(t)) return k_connect;
  if (int code = open_remote(path); code != k_ok) return code;
  const long long size = orva3c_size();
  if (offset > size) {
    orva3c_close();
    return usage_error("--offset " + std::to_string(offset) + " is past the end (" + std::to_string(size) + " bytes)");
  }
  out_file out;
  const bool to_stdout = file == "-";
  if (to_stdout) {
    out.fd = 1;
  } else {
    // Resuming keeps what is there; a fresh download starts empty.
    out.fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0), 0644);
    out.owned = true;
    if (out.fd < 0) {
      orva3c_close();
      return fail(k_local, "cannot open " + file + ": " + std::strerror(errno));
    }
  }
  int code = transfer(out, !to_stdout, offset, size, path);
  if (code == k_ok && !to_stdout && ftruncate(out.fd, size) != 0)
    code = fail(k_local, "cannot set the size of " + file + ": " + std::strerror(errno));
  orva3c_close();
  return code;
}

}  // namespace orva3cli

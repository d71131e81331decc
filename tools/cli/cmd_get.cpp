// orva3 get: downloads a remote file with large positioned reads, into a
// temporary file renamed when complete, or resuming a partial file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli.h"
#include "orva3c.h"
#include "progress.h"

namespace orva3cli {
namespace {

// Downloads one remote file to stdout or to a local file. cmd_get checks the options, and
// plan_local picks the path and the starting byte from what is on disk before anything connects.
// open_source then connects and learns the size, and transfer copies blocks up to it. A plain
// download writes a temporary file that takes the final name only after all bytes are synced.
// open_source leaves the connection open on success, so its callers close it on each way out.
constexpr const char *k_part_suffix = ".part";

std::string base_name(const std::string &path) {
  size_t slash = path.find_last_of('/');
  std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in a slash leaves nothing, and "." and ".." name folders, so these get a fixed
  // name; "films/a.mkv" gives "a.mkv".
  return b.empty() || b == "." || b == ".." ? "download.bin" : b;
}

bool write_all(int fd, const unsigned char *p, size_t n, long long pos, bool seekable) {
  while (n > 0) {
    // A write may take fewer bytes than asked, hence the loop. Stdout can be a pipe, where pwrite
    // fails, so only files are written by position.
    ssize_t w = seekable ? pwrite(fd, p, n, pos) : write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying it could loop forever.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    pos += w;
  }
  return true;
}

struct fd_owner {
  int fd = -1;
  ~fd_owner() {
    // Leaves the standard streams open and skips the -1 of a failed open.
    if (fd > 2) close(fd);
  }
};

// Where the data goes and from which byte.
struct plan {
  std::string final_name;  // the name the user asked for ("-": stdout)
  std::string write_to;    // the file written (final_name, or final_name + ".part")
  long long from = 0;
  bool fresh = false;      // a new temporary file, removed on a local failure
  bool rename_at_end = false;
};

// Decides the plan for a file output from what is on disk, before any
// connection: a resume that does not match is refused and touches nothing.
int plan_local(const std::string &file, bool has_offset, long long offset, bool cont, plan *p) {
  p->final_name = file;
  // The plain download ignores what is on disk: an old temporary file is truncated when opened,
  // and an existing final file stays until the rename.
  if (!has_offset && !cont) {
    p->write_to = file + k_part_suffix;
    p->fresh = p->rename_at_end = true;
    return k_ok;
  }
  p->write_to = file;
  struct stat st;
  bool exists = stat(file.c_str(), &st) == 0;
  // The final name is preferred for --continue; the temporary file counts only when that is
  // absent. st then describes the temporary file, which the checks below rely on.
  if (!exists && cont && stat((file + k_part_suffix).c_str(), &st) == 0) {
    p->write_to = file + k_part_suffix;  // carrying on from an interrupted download
    p->rename_at_end = exists = true;
  }
  if (exists && !S_ISREG(st.st_mode)) return fail(k_local, p->write_to + " is not a regular file");
  // A missing file holds 0 bytes, so --continue starts at 0 and --offset 0 is accepted. With 1000
  // bytes on disk, --offset 900 is refused.
  const long long have = exists ? static_cast<long long>(st.st_size) : 0;
  if (cont) {
    p->from = have;
  } else if (have != offset) {
    return fail(k_local, "refusing to resume: " + p->write_to + " holds " + std::to_string(have) +
                             " bytes, not " + std::to_string(offset) +
                             " (--offset needs exactly that many; --continue takes the file's size); " +
                             "the file is left as it was");
  } else {
    p->from = offset;
  }
  return k_ok;
}

// Reads [from, size) into fd; returns an exit code and, for a remote
// failure, leaves *reached at the first byte not written.
int transfer(int fd, bool seekable, long long from, long long size, const std::string &path,
             long long *reached) {
  std::vector<unsigned char> buf(k_read_max);
  progress bar(fancy_output(2), static_cast<uint64_t>(size), static_cast<uint64_t>(from));
  // Moves on only after a block is written in full, so after a failure it marks the end of the
  // last complete block.
  long long pos = from;
  int code = k_ok;
  // Each read asks for a whole block, even near the end, and pos moves by what came: 10 MiB takes
  // reads of 4, 4 and 2 MiB if they come back full. No data before size is an error, or the loop
  // would never end.
  while (pos < size && code == k_ok) {
    int n = orva3c_read_at(pos, buf.data(), k_read_max);
    if (n < 0)
      code = fail_call(k_remote, "orva3c_read_at(" + std::to_string(pos) + ", " + std::to_string(k_read_max) + ")", n);
    else if (n == 0)
      code = fail(k_remote, "the server sent no data at byte " + std::to_string(pos) + " of " +
                                std::to_string(size) + " (short read)");
    else if (!write_all(fd, buf.data(), static_cast<size_t>(n), pos, seekable))
      code = fail(k_local, std::string("cannot write the output: ") + std::strerror(errno));
    else
      pos += n;
    bar.update(static_cast<uint64_t>(pos));
  }
  bar.finish(static_cast<uint64_t>(pos));
  *reached = pos;
  if (code != k_ok) return code;
  double secs = bar.seconds();
  char got[32], rate[32];
  format_bytes(static_cast<double>(bar.fetched()), got, sizeof got);
  format_bytes(secs > 0 ? static_cast<double>(bar.fetched()) / secs : 0, rate, sizeof rate);
  std::fprintf(stderr, "orva3: got %s: %lld bytes (%s) in %.3f s, %s/s\n", path.c_str(), size - from,
               got, secs, rate);
  return k_ok;
}

// Opens the connection and the remote file; on success *size is its size.
int open_source(const target &t, const std::string &path, long long *size) {
  if (!connect_to(t)) return k_connect;
  // No close is needed on this path, as open_remote closes the connection when it fails.
  if (int code = open_remote(path); code != k_ok) return code;
  *size = orva3c_size();
  if (*size < 0) {
    orva3c_close();
    return fail(k_remote, "the server reported a bad size for " + path + " (" + std::to_string(*size) + ")");
  }
  return k_ok;
}

int get_to_stdout(const target &t, const std::string &path, long long offset) {
  long long size = 0, reached = 0;
  if (int code = open_source(t, path, &size); code != k_ok) return code;
  // The offset can be judged only now that the size is known. An offset equal to the size is valid
  // and sends nothing.
  int code = offset > size ? fail(k_local, "--offset " + std::to_string(offset) + " is past the end (" +
                                               std::to_string(size) + " bytes)")
                           : transfer(1, false, offset, size, path, &reached);
  orva3c_close();
  return code;
}

int get_to_file(const target &t, const std::string &path, plan &p, const std::string &resume_hint) {
  long long size = 0, reached = 0;
  if (int code = open_source(t, path, &size); code != k_ok) return code;
  // Checked before the local file is opened, so a refusal leaves it alone. Equal sizes pass:
  // nothing is read, but a complete temporary file still gets its final name.
  if (p.from > size) {
    orva3c_close();
    return fail(k_local, "refusing to resume: " + p.write_to + " holds " + std::to_string(p.from) +
                             " bytes, more than the remote file (" + std::to_string(size) +
                             " bytes); the file is left as it was");
  }
  fd_owner out;
  // Only a fresh download truncates; a resume has to keep the bytes before p.from. O_CREAT also
  // serves a resume whose file does not exist yet.
  out.fd = open(p.write_to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (p.fresh ? O_TRUNC : 0), 0644);
  if (out.fd < 0) {
    orva3c_close();
    return fail(k_local, "cannot open " + p.write_to + ": " + std::strerror(errno));
  }
  int code = transfer(out.fd, true, p.from, size, path, &reached);
  orva3c_close();
  // The sync comes before the rename, so a crash cannot leave the final name on data that never
  // reached the disk. Some write errors show up only here.
  if (code == k_ok && fdatasync(out.fd) != 0)
    code = fail(k_local, "cannot write " + p.write_to + ": " + std::strerror(errno));
  if (code == k_ok && p.rename_at_end && rename(p.write_to.c_str(), p.final_name.c_str()) != 0)
    code = fail(k_local, "cannot rename " + p.write_to + " to " + p.final_name + ": " + std::strerror(errno));
  // reached counts from the start of the file, so bytes from earlier runs are included. The return
  // value of fail is dropped because code already holds it.
  if (code == k_remote && reached > 0) {
    fail(code, "kept " + std::to_string(reached) + " bytes in " + p.write_to + "; carry on with: " +
                   resume_hint);
  } else if (code != k_ok && p.fresh) {
    // Reached for a local failure, or a remote one before the first byte. A resumed file has fresh
    // unset and is kept.
    unlink(p.write_to.c_str());
  }
  return code;
}

}  // namespace

int cmd_get(int argc, char **argv) {
  args a;
  std::string err;
  target t;
  // Parsing comes first because set_transfer_options reads the parsed values. The default
  // readahead of 16 << 20 is 16777216, also the largest that --readahead accepts.
  if (!parse_args(argc, argv, {"-o", "--output", "--offset", "--readahead", "--reconnect"}, {"-c", "--continue"},
                  &a, &err) ||
      !set_transfer_options(a, {16 << 20, k_reconnect_default}, &err))
    return usage_error(err);
  if (a.pos.size() != 2 || !parse_target(a.pos[0], &t)) return usage_error("get needs HOST[:PORT] PATH");
  const std::string path = a.pos[1];
  const bool has_offset = a.values.count("--offset") != 0;
  const bool cont = a.has("-c") || a.has("--continue");
  long long offset = 0;
  if (has_offset && !parse_number(a.value("--offset"), 0, 1ll << 62, &offset))
    return usage_error("bad --offset value");
  if (has_offset && cont) return usage_error("--offset and --continue exclude each other");
  // "-o" wins when both spellings are given; with neither, the file lands in the current directory
  // under the remote name.
  const std::string file = a.value("-o", a.value("--output", base_name(path)));
  // Handled before plan_local, which would otherwise treat "-" as a file name.
  if (file == "-") {
    if (cont) return usage_error("--continue needs a file, not stdout");
    return get_to_stdout(t, path, offset);
  }
  plan p;
  if (int code = plan_local(file, has_offset, offset, cont, &p); code != k_ok) return code;
  // Uses the address as typed, so a port given there is carried into the suggested command.
  const std::string hint = "orva3 get --continue -o " + file + " " + a.pos[0] + " " + path;
  return get_to_file(t, path, p, hint);
}

}  // namespace orva3cli

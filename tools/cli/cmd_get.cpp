// orva3 get: downloads remote files (or a folder tree with -r), each into
// FILE.part renamed when complete, resuming where asked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli.h"
#include "get_fetch.h"
#include "get_local.h"
#include "orva3c.h"
#include "remote.h"

namespace orva3cli {
namespace {

struct fd_owner {
  int fd = -1;
  ~fd_owner() {
    // Leaves the standard streams open and skips the -1 of a failed open.
    if (fd > 2) close(fd);
  }
};

// What the command line asks of every file.
struct get_options {
  target server;
  std::string server_text;  // as written, for the resume hint
  resume_mode mode = resume_mode::fresh;
  long long offset = 0;
  bool no_clobber = false;
  transfer_defaults transfer{};
};

// One remote file and its local name; in_folder: the folders that lead to
// local are made when missing (-r, -o DIR/).
struct job {
  std::string remote, local;
  bool in_folder = false;
};

std::string base_name(const std::string &path) {
  size_t slash = path.find_last_of('/');
  std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in a slash leaves nothing, and "." and ".." name folders, so these get a fixed
  // name; "films/a.mkv" gives "a.mkv".
  return b.empty() || b == "." || b == ".." ? "download.bin" : b;
}

bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p for the folders that lead to `file`.
int make_parents(const std::string &file) {
  for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
    const std::string dir = file.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(k_local, "cannot make the folder " + dir + ": " + std::strerror(errno));
  }
  return k_ok;
}

// Connects unless connected (an earlier file's failure may have closed it).
bool ensure_connected(const get_options &o) { return orva3c_is_connected() || connect_to(o.server); }

int fetch_to_stdout(const get_options &o, const std::string &path) {
  remote_item entry;
  if (!ensure_connected(o)) return k_connect;
  if (int code = open_remote(path, &entry, " (use get -r)"); code != k_ok) return code;
  const long long size = orva3c_size();
  if (o.offset > size)
    return fail(k_local, "--offset " + std::to_string(o.offset) + " is past the end (" + std::to_string(size) +
                             " bytes)");
  long long reached = 0;
  return fetch_range({o.server, path, size, o.transfer.reconnect, 1, false}, o.offset, &reached);
}

int fetch_to_file(const get_options &o, const job &j) {
  remote_item entry;
  if (!ensure_connected(o)) return k_connect;
  if (int code = open_remote(j.remote, &entry, " (use get -r)"); code != k_ok) return code;
  entry.size = orva3c_size();
  local_plan p;
  if (int code = j.in_folder ? make_parents(j.local) : k_ok; code != k_ok) return code;
  if (int code = plan_local(j.local, o.mode, o.offset, o.no_clobber, entry, &p); code != k_ok || p.skip)
    return code;
  fd_owner out;
  out.fd = open(p.part.c_str(), O_WRONLY | O_CLOEXEC);
  if (out.fd < 0) return fail(k_local, "cannot open " + p.part + ": " + std::strerror(errno));
  long long reached = 0;
  int code = fetch_range({o.server, j.remote, entry.size, o.transfer.reconnect, out.fd, true}, p.from, &reached);
  if (code == k_ok && fdatasync(out.fd) != 0)
    code = fail(k_local, "cannot write " + p.part + ": " + std::strerror(errno));
  if (code == k_ok) return finish_local(p);
  abandon_local(p, reached);
  if (code == k_remote && reached > 0)
    fail(code, "kept " + std::to_string(reached) + " bytes in " + p.part + "; carry on with: orva3 get --continue -o " +
                   p.file + " " + o.server_text + " " + j.remote);
  return code;
}

// The files below a remote folder, as jobs below local_dir.
int collect_tree(const std::string &folder, const std::string &local_dir, std::vector<job> *jobs) {
  std::vector<remote_item> items;
  if (int code = list_remote(folder, &items); code != k_ok) return code;
  for (const remote_item &it : items) {
    const std::string local = local_dir + "/" + it.name;
    if (!it.folder) {
      jobs->push_back({it.path, local, true});
    } else if (int code = collect_tree(it.path, local, jobs); code != k_ok) {
      return code;
    }
  }
  return k_ok;
}

// The jobs of one remote path: itself, or with -r the files of its tree.
int jobs_for(const get_options &o, const std::string &path, const std::string &dir, bool recursive,
             std::vector<job> *jobs) {
  const std::string in_dir = dir.empty() ? "" : dir + "/";
  if (!recursive) {
    jobs->push_back({path, in_dir + base_name(path), !dir.empty()});
    return k_ok;
  }
  if (!ensure_connected(o)) return k_connect;
  remote_item self;
  self.folder = path.empty();
  if (!path.empty()) {
    int code = lookup_remote(path, &self);
    if (code == k_not_found) return fail(k_not_found, "no such file or folder on the server: " + path);
    if (code != k_ok) return code;
  }
  if (!self.folder) {
    jobs->push_back({path, in_dir + base_name(path), !dir.empty()});
    return k_ok;
  }
  const std::string top = path.empty() ? (dir.empty() ? "." : dir) : in_dir + base_name(path);
  return collect_tree(path, top, jobs);
}

int read_get_options(const args &a, get_options *o, std::string *err) {
  if (!read_transfer_options(a, {16 << 20, k_reconnect_default}, &o->transfer, err)) return k_usage;
  const bool has_offset = a.given("--offset"), cont = a.has("--continue");
  if (has_offset && !parse_number(a.value("--offset"), 0, 1ll << 62, &o->offset))
    return (*err = "bad --offset value", k_usage);
  if (has_offset && cont) return (*err = "--offset and --continue exclude each other", k_usage);
  const bool recursive = a.has("--recursive");
  if (recursive && (has_offset || cont)) return (*err = "-r resumes by itself; it takes no --offset or --continue", k_usage);
  o->mode = recursive ? resume_mode::mirror : has_offset ? resume_mode::offset : cont ? resume_mode::keep_going
                                                                                    : resume_mode::fresh;
  o->no_clobber = a.has("--no-clobber");
  return k_ok;
}

}  // namespace

int cmd_get(int argc, char **argv) {
  args a;
  std::string err;
  get_options o;
  if (!parse_args(argc, argv, &a, &err) || read_get_options(a, &o, &err) != k_ok) return usage_error(err);
  if (a.pos.size() < 2) return usage_error("get needs HOST[:PORT] PATH...");
  if (!parse_target(a.pos[0], &o.server, &err)) return usage_error(err);
  o.server_text = a.pos[0];
  std::vector<std::string> paths;
  for (size_t i = 1; i < a.pos.size(); ++i) paths.push_back(clean_remote_path(a.pos[i]));
  const bool recursive = a.has("--recursive");
  const std::string out = a.value("--output");
  // -o names a file for one path; a folder ("DIR/", or one that exists) for
  // any number.
  const bool to_dir = !out.empty() && out != "-" && (out.back() == '/' || is_dir(out));
  if (out == "-" && (paths.size() > 1 || recursive || o.mode != resume_mode::fresh) &&
      o.mode != resume_mode::offset)
    return usage_error("-o - takes one file, without --continue or -r");
  if (!out.empty() && !to_dir && out != "-" && (paths.size() > 1 || recursive))
    return usage_error("with several paths or -r, -o names a folder (end it with '/')");
  if (o.mode == resume_mode::offset && paths.size() > 1) return usage_error("--offset takes one path");
  if (!set_transfer_options({o.transfer.readahead, 0}, &err)) return fail(k_local, err);
  if (out == "-") {
    const int code = fetch_to_stdout(o, paths[0]);
    orva3c_close();
    return code;
  }
  std::string dir = to_dir ? out : "";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (o.mode == resume_mode::offset) {
    const std::string file = out.empty() ? base_name(paths[0]) : to_dir ? dir + "/" + base_name(paths[0]) : out;
    if (int code = check_offset(file, o.offset); code != k_ok) return code;
  }
  int first_failure = k_ok;
  for (const std::string &path : paths) {
    std::vector<job> jobs;
    const int listed = jobs_for(o, path, dir, recursive, &jobs);
    if (!out.empty() && !to_dir && listed == k_ok) jobs[0].local = out;
    if (first_failure == k_ok) first_failure = listed;
    // Every file is tried; the first failure gives the exit code.
    for (const job &j : jobs) {
      const int code = fetch_to_file(o, j);
      if (first_failure == k_ok) first_failure = code;
      if (code == k_connect) break;
    }
  }
  orva3c_close();
  return first_failure;
}

}  // namespace orva3cli

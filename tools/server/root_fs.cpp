// Name resolution confined to the served root, and folder listing.
#include "root_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>

#include "server_log.h"
#include "utf8.h"

namespace orva3srv {
namespace {

constexpr std::string_view k_subtitle_exts[] = {"srt", "ass", "ssa", "vtt", "sub", "smi"};
constexpr int k_max_links = 40;  // links followed for one name, as the kernel allows

// With a null buffer realpath allocates the result with malloc, so the pointer is released with
// free. A path that does not exist or cannot be reached gives nullopt.
std::optional<std::string> real_path(const std::string &path) {
  std::unique_ptr<char, decltype(&free)> r(realpath(path.c_str(), nullptr), &free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// A component a client may name and a listing may show.
bool visible_part(std::string_view part) { return !part.empty() && part[0] != '.' && utf8_valid(part); }

// Splits a name into its components; nullopt when the name is absolute
// (other than the root itself) or a component is not visible. Empty parts
// from doubled or trailing slashes are dropped.
std::optional<std::vector<std::string>> split_name(std::string_view name) {
  if (name.find_first_not_of('/') == std::string_view::npos) return std::vector<std::string>{};
  if (name[0] == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    size_t cut = name.find('/');
    std::string_view part = name.substr(0, cut);
    name = cut == std::string_view::npos ? std::string_view() : name.substr(cut + 1);
    if (part.empty()) continue;
    if (!visible_part(part)) return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

// The components of a link's target, in order (empty ones dropped).
std::deque<std::string> split_target(std::string_view t) {
  std::deque<std::string> parts;
  while (!t.empty()) {
    size_t cut = t.find('/');
    if (cut != 0) parts.emplace_back(t.substr(0, cut));
    t = cut == std::string_view::npos ? std::string_view() : t.substr(cut + 1);
  }
  return parts;
}

// An empty parent is the root, so full names never gain a leading slash here.
std::string join_child(const std::string &parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

int sys_openat2(int dir, const char *path, int flags, uint64_t resolve) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  return static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
#else
  (void)dir, (void)path, (void)flags, (void)resolve;
  errno = ENOSYS;
  return -1;
#endif
}

struct dir_closer {
  void operator()(DIR *d) const { closedir(d); }
};

}  // namespace

// Names in a directory that a client may see, sorted. Hidden names are left
// out silently, names that are not UTF-8 with a warning (when asked for).
std::vector<std::string> root_fs::names_in(const resolved &dir, bool warn) const {
  std::vector<std::string> names;
  int fd = openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<DIR, dir_closer> d(fd >= 0 ? fdopendir(fd) : nullptr);
  if (!d) {
    if (fd >= 0) ::close(fd);
    return names;
  }
  while (dirent *e = readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n[0] == '.') continue;
    if (!utf8_valid(n)) {
      if (warn && warn_)
        warn_("skipping an entry of " + quoted(dir.full_name.empty() ? std::string("/") : dir.full_name) +
              " whose name is not UTF-8");
      continue;
    }
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool root_fs::open(const std::string &root, std::string *err, warn_fn warn) {
  warn_ = std::move(warn);
  auto r = real_path(root);
  if (r) root_fd_.reset(::open(r->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!r || !root_fd_) {
    if (err) *err = "not a directory: " + root;
    return false;
  }
  root_ = *r;
  unique_fd probe(sys_openat2(root_fd_.get(), ".", O_PATH, RESOLVE_BENEATH));
  have_openat2_ = static_cast<bool>(probe);
  return true;
}

// Opens `rel` (components below the root) in one step that the kernel
// holds beneath the root and that follows no link at all; -1 with errno
// ELOOP when the name passes through a link, so that the walk takes over.
int root_fs::open_beneath(const std::string &rel, int flags) const {
  if (!have_openat2_) {
    errno = ENOSYS;
    return -1;
  }
  // No O_NOFOLLOW: with O_PATH it would open a last component that is a
  // link as the link itself instead of failing.
  return sys_openat2(root_fd_.get(), rel.empty() ? "." : rel.c_str(), flags,
                     RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

// Opens a name one component at a time from the root's descriptor, each
// with O_NOFOLLOW below a folder already held open. A link is read and its
// target walked in its place: a target that climbs above the root, is
// absolute outside the root's real path or names a hidden component
// refuses the whole name. The last component is opened with `flags`.
int root_fs::walk(std::vector<std::string> parts, int flags) const {
  std::deque<std::string> todo(parts.begin(), parts.end());
  std::vector<unique_fd> held;  // the folders walked into, below the root
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (held.empty()) return -1;  // above the root
      held.pop_back();
      continue;
    }
    if (part[0] == '.' || !utf8_valid(part)) return -1;
    const int here = held.empty() ? root_fd_.get() : held.back().get();
    char target[PATH_MAX];
    ssize_t n = readlinkat(here, part.c_str(), target, sizeof target);
    if (n >= 0) {
      if (++links > k_max_links || static_cast<size_t>(n) == sizeof target) return -1;
      std::string_view t(target, static_cast<size_t>(n));
      if (t[0] == '/') {
        if (t != root_ && t.substr(0, root_.size() + 1) != root_ + "/") return -1;
        t.remove_prefix(root_.size());
        held.clear();
      }
      std::deque<std::string> more = split_target(t);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (errno != EINVAL) return -1;  // missing, or no permission
    const bool last = todo.empty();
    // A component that became a link since readlinkat fails here (ELOOP or
    // ENOTDIR): it is never followed.
    int fd = openat(here, part.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || last) return fd;
    held.emplace_back(fd);
  }
  // The name ended on a folder reached through "..", "." or a link's target.
  const int here = held.empty() ? root_fd_.get() : held.back().get();
  return openat(here, ".", flags | O_CLOEXEC);
}

std::optional<resolved> root_fs::open_as(std::string_view name, want w) const {
  if (name.find('\0') != std::string_view::npos || name.size() > PATH_MAX) return std::nullopt;
  auto parts = split_name(name);
  if (!parts) return std::nullopt;
  resolved out;
  for (const std::string &p : *parts) out.full_name = join_child(out.full_name, p);
  // Folders are read; files are opened non-blocking (a FIFO swapped in
  // must not hold the connection); anything else only as a path.
  const int flags = w == want::dir ? O_RDONLY | O_DIRECTORY : w == want::file ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH;
  int fd = open_beneath(out.full_name, flags);
  if (fd < 0 && (errno == ELOOP || errno == ENOSYS || errno == EXDEV || errno == EAGAIN)) fd = walk(std::move(*parts), flags);
  out.fd.reset(fd);
  if (!out.fd || fstat(out.fd.get(), &out.st) != 0) return std::nullopt;
  const bool dir = S_ISDIR(out.st.st_mode), reg = S_ISREG(out.st.st_mode);
  if (w == want::dir ? !dir : w == want::file ? !reg : !(dir || reg)) return std::nullopt;
  return out;
}

std::optional<resolved> root_fs::resolve(std::string_view name) const { return open_as(name, want::any); }
std::optional<resolved> root_fs::resolve_dir(std::string_view name) const { return open_as(name, want::dir); }
std::optional<resolved> root_fs::resolve_file(std::string_view name) const { return open_as(name, want::file); }

bool root_fs::has_subfolder(const resolved &dir) const {
  // Warnings are off here, as list reports the same names when that folder itself is listed.
  for (const std::string &n : names_in(dir, false)) {
    if (resolve_dir(join_child(dir.full_name, n))) return true;
  }
  return false;
}

std::vector<entry> root_fs::list(const resolved &dir) const {
  std::vector<entry> folders, files;
  for (const std::string &n : names_in(dir, true)) {
    auto child = resolve(join_child(dir.full_name, n));
    if (!child) continue;
    entry e;
    e.name = n;
    e.full_name = child->full_name;
    e.mtime = static_cast<int64_t>(child->st.st_mtime);
    if (S_ISDIR(child->st.st_mode)) {
      e.is_dir = true;
      e.has_sub = has_subfolder(*child);
      folders.push_back(std::move(e));
    } else {
      e.size = static_cast<uint64_t>(child->st.st_size);
      files.push_back(std::move(e));
    }
  }
  folders.insert(folders.end(), std::make_move_iterator(files.begin()),
                 std::make_move_iterator(files.end()));
  return folders;
}

bool sidecar_parts(std::string_view stem, std::string_view name, std::string *format,
                   std::string *language) {
  // The size test comes first so that name[stem.size()] exists and at least one character follows
  // the dot.
  if (name.size() <= stem.size() + 1 || name.substr(0, stem.size()) != stem ||
      name[stem.size()] != '.')
    return false;
  std::string_view rest = name.substr(stem.size() + 1);
  // For stem "movie", "movie.en.srt" leaves "en.srt", split into "en" and "srt"; "movie.srt"
  // leaves "srt" with no language.
  size_t dot = rest.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
  std::string_view lang = dot == std::string_view::npos ? std::string_view() : rest.substr(0, dot);
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (std::find(std::begin(k_subtitle_exts), std::end(k_subtitle_exts), lower) ==
      std::end(k_subtitle_exts))
    return false;
  // One language part at most: "movie.part.en.srt" is not a sidecar of "movie". The outputs are
  // written only after this last test.
  if (lang.find('.') != std::string_view::npos) return false;
  *format = lower;
  *language = std::string(lang);
  return true;
}

std::vector<subtitle> root_fs::sidecars(const resolved &file) const {
  std::vector<subtitle> out;
  size_t slash = file.full_name.rfind('/');
  std::string parent = slash == std::string::npos ? "" : file.full_name.substr(0, slash);
  std::string name = file.full_name.substr(slash == std::string::npos ? 0 : slash + 1);
  size_t dot = name.rfind('.');
  // Only the last extension is cut, so "a.b.wav" has the stem "a.b".
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  auto dir = resolve_dir(parent);
  if (!dir) return out;
  for (entry &e : list(*dir)) {
    subtitle s;
    // The file itself is skipped, since "movie.en.srt" would otherwise match its own stem
    // "movie.en".
    if (!e.is_dir && e.name != name && sidecar_parts(stem, e.name, &s.format, &s.language)) {
      s.file = std::move(e);
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace orva3srv

// Safe name resolution and folder listing inside the served root.
#include "root_fs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace orva3srv {
namespace {

// Turns names sent by clients into real paths below one root and lists what lies there. A name is
// checked twice: split_name judges its text, then realpath follows the symlinks and inside_root
// judges where they end. Listing passes the same gate, since names_in reads raw names and list
// hands each joined child back to resolve. The open call has to succeed first, because resolve
// builds its paths on root_. Sidecar lookup lists the parent folder again and matches names by
// text alone.
constexpr std::string_view k_subtitle_exts[] = {"srt", "ass", "ssa", "vtt", "sub", "smi"};

// With a null buffer realpath allocates the result with malloc, so the pointer is released with
// free. A path that does not exist or cannot be reached gives nullopt.
std::optional<std::string> real_path(const std::string &path) {
  std::unique_ptr<char, decltype(&free)> r(realpath(path.c_str(), nullptr), &free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many bytes follow: 0xC3 gives 1, 0xE2 gives 2. A stray continuation
    // byte such as 0x80, or 0xF8 and above, gives -1.
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    // The remaining size still counts the lead byte, so a sequence of more + 1 bytes needs a size
    // above more. This keeps the loop below from reading past the end.
    if (more < 0 || s.size() - i <= static_cast<size_t>(more)) return false;
    // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07. For C3 A9 that
    // leaves 3, and (3 << 6) | 0x29 gives U+00E9.
    uint32_t cp = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      auto t = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    static constexpr uint32_t k_min[] = {0, 0x80, 0x800, 0x10000};
    // C0 AF would decode to 0x2F, a slash, but 0x2F is below the two-byte minimum 0x80 and is
    // refused.
    if (cp < k_min[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

// A component a client may name and a listing may show.
bool visible_part(std::string_view part) { return !part.empty() && part[0] != '.' && utf8_valid(part); }

// Splits a name into its components; nullopt when the name is absolute
// (other than the root itself) or a component is not visible. Empty parts
// from doubled or trailing slashes are dropped.
std::optional<std::vector<std::string_view>> split_name(std::string_view name) {
  // An empty name and one of slashes only both give an empty list, which stands for the root. Past
  // this line name[0] exists.
  if (name.find_first_not_of('/') == std::string_view::npos) return std::vector<std::string_view>{};
  if (name[0] == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    size_t cut = name.find('/');
    std::string_view part = name.substr(0, cut);
    // "a//b/" yields "a", an empty part and "b", then ends. The parts are views into the caller's
    // bytes, which must outlive them.
    name = cut == std::string_view::npos ? std::string_view() : name.substr(cut + 1);
    if (part.empty()) continue;
    if (!visible_part(part)) return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

// True when real is the root or lies below it without passing through a
// hidden component (a link to a hidden file is as hidden as the file).
bool inside_root(const std::string &real, const std::string &root) {
  if (real == root) return true;
  // The added slash keeps a sibling out: with root /srv/media, the path /srv/media2 does not match
  // "/srv/media/".
  if (real.compare(0, root.size() + 1, root + "/") != 0) return false;
  // The search starts where the root ends, so a hidden folder in the root's own path does not hide
  // everything below it.
  return real.find("/.", root.size()) == std::string::npos;
}

// An empty parent is the root, so full names never gain a leading slash here.
std::string join_child(const std::string &parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

bool is_dir(const std::string &real) {
  struct stat st;
  return stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct dir_closer {
  void operator()(DIR *d) const { closedir(d); }
};

}  // namespace

// Names in a directory that a client may see, sorted. Hidden names are left
// out silently, names that are not UTF-8 with a warning (when asked for).
std::vector<std::string> root_fs::names_in(const resolved &dir, bool warn) const {
  std::vector<std::string> names;
  std::unique_ptr<DIR, dir_closer> d(opendir(dir.real.c_str()));
  // A folder that cannot be opened looks the same as an empty one to the callers.
  if (!d) return names;
  while (dirent *e = readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n[0] == '.') continue;
    if (!utf8_valid(n)) {
      if (warn && warn_)
        warn_("skipping an entry of " + (dir.full_name.empty() ? std::string("/") : dir.full_name) +
              " whose name is not UTF-8");
      continue;
    }
    names.emplace_back(n);
  }
  // readdir promises no order. The sort compares bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

bool root_fs::open(const std::string &root, std::string *err, warn_fn warn) {
  warn_ = std::move(warn);
  auto r = real_path(root);
  if (!r || !is_dir(*r)) {
    if (err) *err = "not a directory: " + root;
    return false;
  }
  // The resolved form is kept because inside_root compares it with realpath results; a root given
  // through a symlink would not match otherwise.
  root_ = *r;
  return true;
}

std::optional<resolved> root_fs::resolve(std::string_view name) const {
  // A NUL would end the C string early, so the path looked up would differ from the name that was
  // checked.
  if (name.find('\0') != std::string_view::npos || name.size() > PATH_MAX) return std::nullopt;
  auto parts = split_name(name);
  if (!parts) return std::nullopt;
  resolved out;
  std::string path = root_;
  for (std::string_view p : *parts) {
    path += '/';
    path += p;
    // The name is rebuilt from its parts, so "a//b/" becomes "a/b". It keeps the names of links,
    // while real holds their targets.
    out.full_name = join_child(out.full_name, p);
  }
  auto r = real_path(path);
  if (!r || !inside_root(*r, root_)) return std::nullopt;
  out.real = *r;
  return out;
}

std::optional<resolved> root_fs::resolve_dir(std::string_view name) const {
  auto r = resolve(name);
  if (!r || !is_dir(r->real)) return std::nullopt;
  return r;
}

// Only regular files pass, so pipes, sockets and devices are refused. The order of the tests
// matters: st is read only after stat has filled it.
std::optional<resolved> root_fs::resolve_file(std::string_view name) const {
  auto r = resolve(name);
  struct stat st;
  if (!r || stat(r->real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return r;
}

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
    // Going through resolve drops links that lead outside the root or to hidden names, and entries
    // that vanished since they were read.
    auto child = resolve(join_child(dir.full_name, n));
    struct stat st;
    if (!child || stat(child->real.c_str(), &st) != 0) continue;
    entry e;
    e.name = n;
    e.full_name = child->full_name;
    e.mtime = static_cast<int64_t>(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
      e.is_dir = true;
      e.has_sub = has_subfolder(*child);
      folders.push_back(std::move(e));
    } else if (S_ISREG(st.st_mode)) {
      e.size = static_cast<uint64_t>(st.st_size);
      files.push_back(std::move(e));
    }
  }
  // Both lists were filled in sorted order, so appending the files keeps each group sorted.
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

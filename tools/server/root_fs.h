// The served directory: opens the names clients send without ever leaving
// the root, and lists folders and sidecar subtitle files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace orva3srv {

struct entry {
  std::string name;       // last path component
  std::string full_name;  // path below the root, '/'-separated, no leading '/'
  bool is_dir = false;
  bool has_sub = false;   // folders: at least one visible subfolder
  uint64_t size = 0;      // files: size in bytes
  int64_t mtime = 0;      // modification time, seconds since 1970
};

// A sidecar subtitle file and what its name says about it.
struct subtitle {
  entry file;
  std::string format;    // extension in lower case, e.g. "srt"
  std::string language;  // "en" in "movie.en.srt"; "" when absent
};

// An entry opened below the root. A folder is open for reading, a regular
// file for reading (non-blocking), anything else only as a path.
struct resolved {
  unique_fd fd;
  struct stat st {};
  std::string full_name;  // the normalised name below the root
};

class root_fs {
 public:
  // Where warnings go (an entry skipped because its name is not UTF-8).
  using warn_fn = std::function<void(const std::string &)>;

  // Opens the root; false (with a reason) when it is not a directory.
  // warn may be empty (warnings are then dropped).
  bool open(const std::string &root, std::string *err, warn_fn warn = {});

  // Opens a client-supplied name. "", "/" (or only slashes) name the root.
  // Refused (nullopt), all alike as a missing name: NUL bytes; any other
  // name starting with '/' (names are relative to the root); any component
  // starting with '.' (hidden names, "." and ".."); components that are not
  // UTF-8; names that do not exist; and names that pass through a symbolic
  // link whose target leaves the root or names a hidden component. The
  // name is resolved and opened in one step, one component at a time from
  // the root's descriptor, so a folder swapped for a link while it is
  // opened cannot lead outside.
  std::optional<resolved> resolve(std::string_view name) const;
  // Only a folder, or only a regular file (FIFOs, devices and sockets are
  // missing; none is ever opened for reading).
  std::optional<resolved> resolve_dir(std::string_view name) const;
  std::optional<resolved> resolve_file(std::string_view name) const;

  // Visible entries of a resolved folder: folders first, then files, each
  // sorted by name. Hidden names, special files and escaping links are left
  // out; a name that is not UTF-8 is left out with a warning.
  std::vector<entry> list(const resolved &dir) const;
  // Subtitle files beside a media file: same stem, a subtitle extension,
  // optionally a language part ("movie.en.srt").
  std::vector<subtitle> sidecars(const resolved &file) const;

 private:
  enum class want { any, dir, file };
  std::optional<resolved> open_as(std::string_view name, want w) const;
  int open_beneath(const std::string &rel, int flags) const;
  int walk(std::vector<std::string> parts, int flags) const;
  bool has_subfolder(const resolved &dir) const;
  std::vector<std::string> names_in(const resolved &dir, bool warn) const;
  std::string root_;  // the root's real path
  unique_fd root_fd_;
  bool have_openat2_ = false;
  warn_fn warn_;
};

// For a sidecar name such as "movie.en.srt" beside "movie.wav": the format
// ("srt") and the language ("en", or "" when absent). False when the name is
// not a sidecar of that stem.
bool sidecar_parts(std::string_view stem, std::string_view name, std::string *format,
                   std::string *language);

}  // namespace orva3srv

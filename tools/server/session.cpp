// The request loop of one connection and the handler of every action.
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "items_json.h"

namespace orva3srv {
namespace {

enum action : int32_t {
  act_close = 0,
  act_size = 1,
  act_read = 2,
  act_files = 3,
  act_open_file = 4,
  act_folders = 5,
  act_open_folder = 6,
  act_seek = 7,
  act_subtitle = 8,
  act_subfolders = 9,
  act_read_at = 10,
  act_handshake = 3320,
};

constexpr size_t k_chunk = 1 << 20;  // file data goes out in pieces of this size

}  // namespace

session::~session() { close_file(); }

void session::close_file() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  file_size_ = 0;
  cursor_ = 0;
}

void session::run() {
  for (;;) {
    uint32_t code = 0;
    if (!io_.recv_u32(&code)) return;
    if (!serve_one(static_cast<int32_t>(code))) return;
  }
}

bool session::serve_one(int32_t action) {
  switch (action) {
    case act_close: return false;
    case act_handshake: return on_handshake();
    case act_folders:
    case act_subfolders:
    case act_open_folder:
    case act_files: return on_list(action);
    case act_open_file: return on_open_file();
    case act_size: return on_size();
    case act_read_at: return on_read_at();
    case act_seek: return on_seek();
    case act_read: return on_read();
    case act_subtitle: return on_subtitle();
    default: return false;  // unknown action: this connection ends
  }
}

bool session::on_handshake() {
  if (!io_.begin_reply() || !io_.send_string(greeting_text(opt_.dia))) return false;
  io_.scramble_from_now();
  return true;
}

bool session::on_list(int32_t action) {
  std::string arg;
  if ((action == act_subfolders || action == act_open_folder) &&
      !io_.recv_string(&arg, opt_.max_string))
    return false;
  std::vector<entry> items;
  if (action == act_folders || action == act_subfolders) {
    auto dir = fs_.resolve_dir(action == act_folders ? std::string() : arg);
    if (dir)
      for (entry &e : fs_.list(*dir))
        if (e.is_dir) items.push_back(std::move(e));
  } else if (action == act_open_folder) {
    // A full name first; a plain name is also tried inside the current folder.
    auto dir = fs_.resolve_dir(arg);
    if (!dir && arg.find('/') == std::string::npos && !current_.empty())
      dir = fs_.resolve_dir(current_ + "/" + arg);
    if (dir) {
      current_ = dir->full_name;
      items = fs_.list(*dir);
    }
  } else if (auto dir = fs_.resolve_dir(current_)) {
    for (entry &e : fs_.list(*dir))
      if (!e.is_dir) items.push_back(std::move(e));
  }
  return io_.begin_reply() && io_.send_string(items_text(items));
}

bool session::on_open_file() {
  std::string entry_json;
  if (!io_.recv_string(&entry_json, opt_.max_string)) return false;
  close_file();
  auto name = entry_full_name(entry_json);
  auto file = name ? fs_.resolve_file(*name) : std::nullopt;
  if (file) {
    file_ = ::open(file->real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (file_ >= 0 && fstat(file_, &st) == 0 && S_ISREG(st.st_mode))
      file_size_ = static_cast<uint64_t>(st.st_size);
    else
      close_file();
  }
  if (opt_.dia != dialect::cli) return true;
  return io_.begin_reply() && io_.send_u64(file_size_);
}

bool session::on_size() { return io_.begin_reply() && io_.send_u64(file_size_); }

// Sends n bytes of the open file from pos, read piece by piece. Bytes past
// the end of the file (only in an oversized answer) go out as zeros; a file
// that cannot be read where it should have data ends the connection rather
// than sending wrong bytes.
bool session::send_range(uint64_t pos, uint64_t n) {
  std::vector<unsigned char> buf(static_cast<size_t>(std::min<uint64_t>(n, k_chunk)));
  while (n > 0) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    size_t have = pos >= file_size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(len, file_size_ - pos));
    size_t got = 0;
    while (got < have) {
      ssize_t r = pread(file_, buf.data() + got, have - got, static_cast<off_t>(pos + got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    std::fill(buf.begin() + static_cast<long>(have), buf.begin() + static_cast<long>(len), 0);
    if (!io_.send(buf.data(), len)) return false;
    pos += len;
    n -= len;
  }
  return true;
}

bool session::on_read_at() {
  uint32_t count = 0;
  uint64_t pos = 0;
  if (!io_.recv_u32(&count) || !io_.recv_u64(&pos)) return false;
  // The reply has no length of its own: a range the file cannot fill cannot
  // be answered truthfully, so the connection ends instead.
  if (count > opt_.max_count || file_ < 0 || pos > file_size_ || count > file_size_ - pos)
    return false;
  return io_.begin_reply() && send_range(pos, count);
}

bool session::on_seek() { return io_.recv_u64(&cursor_); }

bool session::on_read() {
  uint32_t count = 0;
  if (!io_.recv_u32(&count)) return false;
  uint64_t left = file_ >= 0 && cursor_ < file_size_ ? file_size_ - cursor_ : 0;
  uint64_t len = std::min<uint64_t>({count, left, opt_.max_count});
  uint64_t announced =
      opt_.fault.oversize_read ? std::min<uint64_t>(count, opt_.max_count) + 1 : len;
  if (!io_.begin_reply() || !io_.send_u32(static_cast<uint32_t>(announced)) ||
      !send_range(cursor_, announced))
    return false;
  cursor_ += len;
  return true;
}

bool session::on_subtitle() {
  std::string entry_json;
  if (!io_.recv_string(&entry_json, opt_.max_string)) return false;
  auto name = entry_full_name(entry_json);
  auto file = name ? fs_.resolve_file(*name) : std::nullopt;
  std::string text = file ? sidecars_text(fs_.sidecars(*file)) : "[]";
  return io_.begin_reply() && io_.send_string(text);
}

}  // namespace orva3srv

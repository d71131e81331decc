// The request loop of one connection and the handler of every action.
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

constexpr size_t k_chunk = 1 << 20;  // buffered file data goes out in pieces of this size

const char *action_name(int32_t a) {
  switch (a) {
    case act_close: return "Close";
    case act_size: return "Size";
    case act_read: return "Read";
    case act_files: return "Files";
    case act_open_file: return "OpenFile";
    case act_folders: return "Folders";
    case act_open_folder: return "OpenFolder";
    case act_seek: return "Seek";
    case act_subtitle: return "Subtitle";
    case act_subfolders: return "Subfolders";
    case act_read_at: return "ReadAt";
    case act_handshake: return "Handshake";
    default: return "unknown";
  }
}

}  // namespace

session::~session() { close_file(); }

void session::close_file() {
  if (file_ >= 0) ::close(file_);
  file_name_.clear();
  file_ = -1;
  file_size_ = 0;
  cursor_ = 0;
}

void session::run() {
  for (;;) {
    uint32_t code = 0;
    io_.begin_request();
    if (!io_.recv_u32(&code)) break;
    const auto start = std::chrono::steady_clock::now();
    const unsigned long long sent = io_.sent();
    req_name_.clear();
    const bool go_on = serve_one(static_cast<int32_t>(code));
    if (opt_.log_requests) {
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      char tail[64];
      std::snprintf(tail, sizeof tail, " %llu %.3f ms%s", io_.sent() - sent, ms, go_on ? "" : " (closed)");
      std::string line = peer_;
      line.append(" ").append(action_name(static_cast<int32_t>(code))).append(" ");
      line.append(req_name_.empty() ? std::string("-") : quoted(req_name_)).append(tail);
      log_.line(line);
    }
    if (!go_on) break;
  }
  log_end();
}

void session::log_end() const {
  std::string why;
  switch (io_.ended()) {
    case conn_io::end::idle: why = "idle for " + std::to_string(opt_.idle_timeout_ms) + " ms"; break;
    case conn_io::end::slow_request: why = "request not whole within " + std::to_string(io_.request_ms()) + " ms"; break;
    case conn_io::end::not_reading: why = "not reading for " + std::to_string(io_.send_ms()) + " ms"; break;
    default: return;
  }
  log_.line("closed the connection from " + peer_ + ": " + why);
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
  req_name_ = action == act_files ? current_ : arg;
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
  req_name_ = name ? *name : entry_json;
  auto file = name ? fs_.resolve_file(*name) : std::nullopt;
  if (file) {
    file_name_ = file->full_name;
    file_size_ = static_cast<uint64_t>(file->st.st_size);
    file_ = file->fd.release();
  }
  if (opt_.dia != dialect::cli) return true;
  return io_.begin_reply() && io_.send_u64(file_size_);
}

bool session::on_size() {
  req_name_ = file_name_;
  return io_.begin_reply() && io_.send_u64(file_size_);
}

// Sends n bytes of the open file from pos. Bytes past the end of the file
// (only in an oversized answer) go out as zeros; a file that cannot be read
// where it should have data ends the connection rather than sending wrong
// bytes.
bool session::send_range(uint64_t pos, uint64_t n) {
  uint64_t have = pos >= file_size_ ? 0 : std::min<uint64_t>(n, file_size_ - pos);
  if (have > 0) {
    // A file that shrank since it was opened sends nothing of this reply.
    struct stat st;
    if (fstat(file_, &st) != 0 || static_cast<uint64_t>(st.st_size) < pos + have) return false;
    if (!(io_.plain() ? io_.send_file(file_, pos, have) : send_buffered(pos, have))) return false;
  }
  static constexpr unsigned char k_zeros[4096] = {};
  for (uint64_t left = n - have; left > 0;) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(left, sizeof k_zeros));
    if (!io_.send(k_zeros, len)) return false;
    left -= len;
  }
  return true;
}

// File data through the connection's one buffer, so that the send faults
// apply to it.
bool session::send_buffered(uint64_t pos, uint64_t n) {
  if (!buf_) buf_.reset(new unsigned char[k_chunk]);
  while (n > 0) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(n, k_chunk));
    size_t got = 0;
    while (got < len) {
      ssize_t r = pread(file_, buf_.get() + got, len - got, static_cast<off_t>(pos + got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    if (!io_.send(buf_.get(), len)) return false;
    pos += len;
    n -= len;
  }
  return true;
}

bool session::on_read_at() {
  uint32_t count = 0;
  uint64_t pos = 0;
  if (!io_.recv_u32(&count) || !io_.recv_u64(&pos)) return false;
  req_name_ = file_name_;
  // The reply has no length of its own: a range the file cannot fill cannot
  // be answered truthfully, so the connection ends instead.
  if (count > opt_.max_count || file_ < 0 || pos > file_size_ || count > file_size_ - pos)
    return false;
  return io_.begin_reply() && send_range(pos, count);
}

bool session::on_seek() {
  req_name_ = file_name_;
  return io_.recv_u64(&cursor_);
}

bool session::on_read() {
  uint32_t count = 0;
  if (!io_.recv_u32(&count)) return false;
  req_name_ = file_name_;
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
  req_name_ = name ? *name : entry_json;
  auto file = name ? fs_.resolve_file(*name) : std::nullopt;
  std::string text = file ? sidecars_text(fs_.sidecars(*file)) : "[]";
  return io_.begin_reply() && io_.send_string(text);
}

}  // namespace orva3srv

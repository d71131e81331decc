// The answer to every action.
#include "session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "items_json.h"

namespace orva3srv {
namespace {

void put_be(std::string &s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_string(std::string &s, std::string_view text) {
  put_be(s, text.size(), 4);
  s.append(text);
}

}  // namespace

// Size and cursor are reset with the descriptor, so after a failed open Size answers 0 and Read
// finds nothing left. Calling it with no file open is harmless.
void session::close_file() {
  if (file_ >= 0) ::close(file_);
  file_name_.clear();
  file_ = -1;
  file_size_ = 0;
  cursor_ = 0;
}

void session::handle(const request &r, reply *out) {
  *out = reply{};
  req_name_.clear();
  switch (r.action) {
    case act_handshake:
      out->answered = out->scramble = true;
      put_string(out->head, greeting_text(opt_.dia));
      return;
    case act_folders:
    case act_subfolders:
    case act_open_folder:
    case act_files: return on_list(r, out);
    case act_open_file: return on_open_file(r, out);
    case act_size:
      req_name_ = file_name_;
      out->answered = true;
      put_be(out->head, file_size_, 8);
      return;
    case act_read_at: return on_read_at(r, out);
    case act_seek:
      req_name_ = file_name_;
      cursor_ = r.pos;
      return;
    case act_read: return on_read(r, out);
    case act_subtitle: return on_subtitle(r, out);
    default: out->end = true;  // Close, or an action the server does not know
  }
}

void session::on_list(const request &r, reply *out) {
  req_name_ = r.action == act_files ? current_ : r.arg;
  std::vector<entry> items;
  if (r.action == act_folders || r.action == act_subfolders) {
    auto dir = fs_.resolve_dir(r.action == act_folders ? std::string() : r.arg);
    if (dir)
      for (entry &e : fs_.list(*dir))
        if (e.is_dir) items.push_back(std::move(e));
  } else if (r.action == act_open_folder) {
    // A full name first; a plain name is also tried inside the current folder.
    auto dir = fs_.resolve_dir(r.arg);
    if (!dir && r.arg.find('/') == std::string::npos && !current_.empty())
      dir = fs_.resolve_dir(current_ + "/" + r.arg);
    if (dir) {
      current_ = dir->full_name;
      items = fs_.list(*dir);
    }
  } else if (auto dir = fs_.resolve_dir(current_)) {
    for (entry &e : fs_.list(*dir))
      if (!e.is_dir) items.push_back(std::move(e));
  }
  out->answered = true;
  put_string(out->head, items_text(items));
}

void session::on_open_file(const request &r, reply *out) {
  close_file();
  auto name = entry_full_name(r.arg);
  req_name_ = name ? *name : r.arg;
  auto file = name ? fs_.resolve_file(*name) : std::nullopt;
  if (file) {
    file_name_ = file->full_name;
    file_size_ = static_cast<uint64_t>(file->st.st_size);
    file_ = file->fd.release();
  }
  if (opt_.dia != dialect::cli) return;
  out->answered = true;
  put_be(out->head, file_size_, 8);
}

// Puts n bytes of the open file from pos into the reply. Bytes past the
// end of the file (only in an oversized answer) go out as zeros. A file
// that shrank since it was opened cannot be read where it should have
// data: false, and the connection ends rather than sending wrong bytes.
bool session::put_range(uint64_t pos, uint64_t n, reply *out) const {
  uint64_t have = pos >= file_size_ ? 0 : std::min<uint64_t>(n, file_size_ - pos);
  if (have > 0) {
    struct stat st;
    if (fstat(file_, &st) != 0 || static_cast<uint64_t>(st.st_size) < pos + have) return false;
    out->file = file_;
    out->pos = pos;
    out->len = have;
  }
  out->zeros = n - have;
  return true;
}

void session::on_read_at(const request &r, reply *out) {
  req_name_ = file_name_;
  // The reply has no length of its own: a range the file cannot fill cannot
  // be answered truthfully, so the connection ends instead.
  if (r.count > opt_.max_count || file_ < 0 || r.pos > file_size_ || r.count > file_size_ - r.pos) {
    out->end = true;
    return;
  }
  out->answered = true;
  if (!put_range(r.pos, r.count, out)) {
    *out = reply{};
    out->end = true;
  }
}

void session::on_read(const request &r, reply *out) {
  req_name_ = file_name_;
  uint64_t left = file_ >= 0 && cursor_ < file_size_ ? file_size_ - cursor_ : 0;
  uint64_t len = std::min<uint64_t>({r.count, left, opt_.max_count});
  uint64_t announced = opt_.fault.oversize_read ? std::min<uint64_t>(r.count, opt_.max_count) + 1 : len;
  out->answered = true;
  put_be(out->head, announced, 4);
  if (!put_range(cursor_, announced, out)) {
    out->file = -1;
    out->len = out->zeros = 0;
    out->end = true;  // the length went out, the data cannot
    return;
  }
  cursor_ += len;
}

void session::on_subtitle(const request &r, reply *out) {
  auto name = entry_full_name(r.arg);
  req_name_ = name ? *name : r.arg;
  auto file = name ? fs_.resolve_file(*name) : std::nullopt;
  out->answered = true;
  put_string(out->head, file ? sidecars_text(fs_.sidecars(*file)) : "[]");
}

}  // namespace orva3srv

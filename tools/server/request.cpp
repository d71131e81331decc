// Requests cut out of received bytes: big-endian values, length-prefixed
// strings.
#include "request.h"

namespace orva3srv {
namespace {

// Cuts one request from the front of a byte buffer without consuming it: the caller drops *used
// bytes after a whole result, or calls again from the start once more have arrived. A request is a
// 4-byte big-endian action followed by nothing, fixed-width numbers, or a 4-byte length and that
// many string bytes.
uint64_t get_be(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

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

parsed parse_request(const unsigned char *p, size_t n, size_t max_string, request *out, size_t *used) {
  if (n < 4) return parsed::more;
  out->action = static_cast<int32_t>(get_be(p, 4));
  size_t need = 4;
  switch (out->action) {
    case act_close:
    case act_size:
    case act_files:
    case act_folders:
    case act_handshake: break;
    case act_read: need += 4; break;
    case act_seek: need += 8; break;
    case act_read_at: need += 12; break;
    case act_open_file:
    case act_open_folder:
    case act_subtitle:
    case act_subfolders: {
      if (n < 8) return parsed::more;
      const uint64_t len = get_be(p + 4, 4);
      // Checked before the body is waited for, so an overlong string is refused from its first 8
      // bytes.
      if (len > max_string) return parsed::bad;
      // A 5-byte string gives 4 + 4 + 5 = 13 bytes in all.
      need += 4 + static_cast<size_t>(len);
      break;
    }
    default: return parsed::bad;
  }
  if (n < need) return parsed::more;
  // ReadAt carries its count in bytes 4 to 7 and its position in bytes 8 to 15.
  if (out->action == act_read || out->action == act_read_at) out->count = static_cast<uint32_t>(get_be(p + 4, 4));
  if (out->action == act_seek) out->pos = get_be(p + 4, 8);
  if (out->action == act_read_at) out->pos = get_be(p + 8, 8);
  // An empty string has need 8 and yields an empty arg.
  if (need > 4 && out->action != act_read && out->action != act_seek && out->action != act_read_at)
    out->arg.assign(reinterpret_cast<const char *>(p + 8), need - 8);
  else
    out->arg.clear();
  *used = need;
  return parsed::whole;
}

}  // namespace orva3srv

// Remote file access: open, size, positioned reads in both dialect
// families, subtitles and close.
#include <cstdlib>

#include "internal.h"

namespace {

constexpr int DIALECT_CLI = 2;

void reset_open_file() {
  G_S.fsize = 0;
  G_S.offset = 0;
  G_S.have_file = 0;
}

// How an open exchange can fail, with what it records.
struct open_failure {
  int code;
  const char *message;
};
constexpr open_failure k_open_send{ORVA3C_E_IO, "OpenFile send failed"};
constexpr open_failure k_open_reply{ORVA3C_E_IO, "OpenFile reply missing (connection closed)"};
constexpr open_failure k_no_file{ORVA3C_E_NOFILE, "server reports no such file (OpenFile length 0)"};
constexpr open_failure k_size_send{ORVA3C_E_IO, "Size send failed"};
constexpr open_failure k_size_reply{ORVA3C_E_IO, "no Size reply"};

// OpenFile (with the cli length answer) then Size, under the lock held by
// the caller. Null with *size set, or how it failed.
const open_failure *open_exchange(const char *file_json, uint64_t *size) {
  const sock_t s = G_S.sock;
  const int t = G_S.timeout_ms;
  if (wire_send_action(s, ACT_OPEN_FILE, t) != 0 || wire_send_string(s, file_json, t) != 0) return &k_open_send;
  if (G_S.dialect == DIALECT_CLI) {
    uint64_t len = 0;
    if (wire_recv_u64(s, &len, t) != 0) return &k_open_reply;
    if (len == 0) return &k_no_file;
  }
  if (wire_send_action(s, ACT_SIZE, t) != 0) return &k_size_send;
  if (wire_recv_u64(s, size, t) != 0) return &k_size_reply;
  return nullptr;
}

}  // namespace

extern "C" {

ORVA3C_API int orva3c_open(const char *file_json) {
  ensure_init();
  if (!G_S.connected) {
    set_error(ORVA3C_E_STATE, "not connected");
    return ORVA3C_E_STATE;
  }
  if (!file_json || !*file_json) {
    set_error(ORVA3C_E_ARG, "file_json is empty");
    return ORVA3C_E_ARG;
  }
  uint64_t size = 0;
  const open_failure *failed;
  {
    client_lock guard;
    // Read-ahead replies still in flight come first; what they hold is of
    // the file being replaced.
    failed = file_read_settle() != 0 ? &k_open_send : open_exchange(file_json, &size);
    file_read_drop();
  }
  if (failed) {
    // "No such file" closes what was open; a transport failure changes
    // nothing.
    if (failed == &k_no_file) reset_open_file();
    set_error(failed->code, "%s", failed->message);
    return failed->code;
  }
  G_S.have_file = 1;
  G_S.fsize = static_cast<long long>(size);
  G_S.offset = 0;
  set_ok();
  return 0;
}

ORVA3C_API long long orva3c_size(void) {
  ensure_init();
  return G_S.have_file ? G_S.fsize : -1;
}

ORVA3C_API long long orva3c_position(void) {
  ensure_init();
  return G_S.have_file ? G_S.offset : -1;
}

ORVA3C_API int orva3c_read_at(long long pos, void *buf, int count) {
  ensure_init();
  if (!G_S.connected) {
    set_error(ORVA3C_E_STATE, "not connected");
    return ORVA3C_E_STATE;
  }
  if (!G_S.have_file) {
    set_error(ORVA3C_E_STATE, "no open file");
    return ORVA3C_E_STATE;
  }
  if (!buf || count < 0) {
    set_error(ORVA3C_E_ARG, "bad buffer/count");
    return ORVA3C_E_ARG;
  }
  if (count == 0) {
    set_ok();
    return 0;
  }
  if (static_cast<unsigned int>(count) > G_S.max_read) {
    set_error(ORVA3C_E_ARG, "count over max_read");
    return ORVA3C_E_ARG;
  }
  if (pos < 0) pos = 0;
  if (pos > G_S.fsize) pos = G_S.fsize;
  const long long remain = G_S.fsize - pos;
  if (remain <= 0) {
    set_ok();
    return 0;
  }
  const uint32_t want = static_cast<uint32_t>(remain < count ? remain : count);
  unsigned char *out = static_cast<unsigned char *>(buf);
  int rc;
  {
    client_lock guard;
    rc = file_read(pos, out, want);
    if (rc >= 0) G_S.offset = pos + rc;
  }
  if (rc < 0) {
    set_error(rc, "read failed");
    return rc;
  }
  set_ok();
  return rc;
}

ORVA3C_API const char *orva3c_subtitles(const char *file_json) {
  ensure_init();
  if (!G_S.connected) {
    set_error(ORVA3C_E_STATE, "not connected");
    return "";
  }
  if (!file_json || !*file_json) {
    set_error(ORVA3C_E_ARG, "file_json is empty");
    return "";
  }
  char *reply = nullptr;
  {
    client_lock guard;
    const sock_t s = G_S.sock;
    const int t = G_S.timeout_ms;
    if (file_read_settle() != 0 || wire_send_action(s, ACT_SUBTITLE, t) != 0 || wire_send_string(s, file_json, t) != 0 ||
        wire_recv_string(s, &reply, G_S.max_string, t) != 0)
      reply = nullptr;
  }
  if (!reply) {
    set_error(ORVA3C_E_IO, "Subtitle exchange failed");
    return "";
  }
  free(G_S.subtitles);
  G_S.subtitles = reply;
  set_ok();
  return G_S.subtitles;
}

ORVA3C_API void orva3c_close(void) {
  ensure_init();
  if (!G_S.connected) return;
  {
    client_lock guard;
    wire_send_action(G_S.sock, ACT_CLOSE, G_S.timeout_ms);
  }
  orva3c_disconnect();
}

}  // extern "C"

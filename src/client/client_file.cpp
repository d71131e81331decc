// Remote file access: open, size, positioned reads in both dialect
// families, subtitles and close.
#include <cstdlib>

#include "internal.h"

namespace {

// The read after the entry check; repeated whole after a reconnect, since
// the file's size may have changed.
int read_steps(exchange &x, long long pos, void *buf, int count) {
  if (!G_S.have_file) return set_error(ORVA3C_E_STATE, "no open file");
  if (!buf || count < 0) return set_error(ORVA3C_E_ARG, "bad buffer/count");
  if (count == 0) return set_error(0, nullptr);
  if (static_cast<unsigned int>(count) > G_S.max_read) return set_error(ORVA3C_E_ARG, "count over max_read");
  if (pos < 0) pos = 0;
  if (pos > G_S.fsize) pos = G_S.fsize;
  const long long remain = G_S.fsize - pos;
  if (remain <= 0) return set_error(0, nullptr);
  const uint32_t want = static_cast<uint32_t>(remain < count ? remain : count);
  unsigned char *out = static_cast<unsigned char *>(buf);
  const int n = file_read(x, pos, out, want);
  if (!x.ok()) return 0;
  G_S.offset = pos + n;
  set_ok();
  return n;
}

// OpenFile (with the cli length answer) then Size; on success the file is
// the open one, with its request kept for a reconnect.
int open_steps(exchange &x, const char *file_json) {
  // Read-ahead replies still in flight come first; what they hold is of the
  // file being replaced.
  file_read_settle(x, "OpenFile reply missing (connection closed)");
  file_read_drop();
  x.send_action(ACT_OPEN_FILE, "OpenFile send failed");
  x.send_string(file_json, "OpenFile send failed");
  if (G_S.dialect == DIALECT_CLI) {
    uint64_t len = 0;
    x.recv_u64(&len, "OpenFile reply missing (connection closed)");
    if (x.ok() && len == 0) x.fail(XC_REFUSED, ORVA3C_E_NOFILE, "server reports no such file (OpenFile length 0)");
  }
  uint64_t size = 0;
  x.send_action(ACT_SIZE, "Size send failed");
  x.recv_u64(&size, "no Size reply");
  // A size that a signed 64-bit offset cannot hold is no file at all.
  if (x.ok() && size > static_cast<uint64_t>(INT64_MAX))
    x.fail(XC_REFUSED, ORVA3C_E_PROTO, "server reported an impossible file size");
  // "No such file" and an impossible size close what was open; a
  // transport failure ends the connection.
  if (x.state == XC_REFUSED) close_file();
  if (!x.ok()) return 0;
  char *text = x_strdup(file_json);
  if (!text) return set_error(ORVA3C_E_NOMEM, "out of memory");
  close_file();
  G_S.open_text = text;
  G_S.have_file = 1;
  G_S.fsize = static_cast<long long>(size);
  G_S.offset = 0;
  set_ok();
  return 0;
}

}  // namespace

int open_file_locked(const char *file_json) {
  exchange x = exchange_begin();
  const int rc = open_steps(x, file_json);
  return x.ok() ? rc : exchange_end(x);
}

extern "C" {

ORVA3C_API int orva3c_open(const char *file_json) {
  ensure_init();
  client_lock guard;
  if (int rc = require_connected()) return rc;
  if (!file_json || !*file_json) return set_error(ORVA3C_E_ARG, "file_json is empty");
  return run_call([&](exchange &x) { return open_steps(x, file_json); });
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
  client_lock guard;
  return run_call([&](exchange &x) { return read_steps(x, pos, buf, count); });
}

ORVA3C_API const char *orva3c_subtitles(const char *file_json) {
  ensure_init();
  client_lock guard;
  if (require_connected() != 0) return "";
  if (!file_json || !*file_json) {
    set_error(ORVA3C_E_ARG, "file_json is empty");
    return "";
  }
  const int rc = run_call([&](exchange &x) {
    constexpr const char *k_failed = "Subtitle exchange failed";
    file_read_settle(x, k_failed);
    x.send_action(ACT_SUBTITLE, k_failed);
    x.send_string(file_json, k_failed);
    char *reply = x.recv_string(G_S.max_string, k_failed);
    if (!x.ok()) return 0;
    free(G_S.subtitles);
    G_S.subtitles = reply;
    set_ok();
    return 0;
  });
  return rc == 0 ? G_S.subtitles : "";
}

ORVA3C_API void orva3c_close(void) {
  ensure_init();
  if (!load_int(G_S.connected)) return;
  // With no exchange under way, say Close first; otherwise cancel the one
  // that runs, as disconnect does.
  if (plat_trylock(&G_S.lock)) {
    if (require_connected() == 0) {
      exchange x = exchange_begin();
      x.send_action(ACT_CLOSE, "send failed");
      x.flush();
    }
    end_connection();
    plat_unlock(&G_S.lock);
    return;
  }
  orva3c_disconnect();
}

}  // extern "C"

// Remote file access: open, size, positioned reads in both dialect
// families, subtitles and close.
#include <cstdlib>

#include "connection.h"
#include "exchange.h"
#include "file.h"

namespace {

// The read after the entry check; repeated whole after a reconnect, since
// the file's size may have changed.
int read_steps(client &c, exchange &x, long long pos, void *buf, int count) {
  if (!c.have_file) return set_error(c, ORVA3C_E_STATE, "no open file");
  if (!buf || count < 0) return set_error(c, ORVA3C_E_ARG, "bad buffer/count");
  if (count == 0) return set_error(c, 0, nullptr);
  if (static_cast<unsigned int>(count) > c.max_read) return set_error(c, ORVA3C_E_ARG, "count over max_read");
  if (pos < 0) pos = 0;
  if (pos > c.fsize) pos = c.fsize;
  const long long remain = c.fsize - pos;
  if (remain <= 0) return set_error(c, 0, nullptr);
  const uint32_t want = static_cast<uint32_t>(remain < count ? remain : count);
  unsigned char *out = static_cast<unsigned char *>(buf);
  const int n = file_read(c, x, pos, out, want);
  if (!x.ok()) return 0;
  c.offset = pos + n;
  set_ok(c);
  return n;
}

// OpenFile (with the cli length answer) then Size; on success the file is
// the open one, with its request kept for a reconnect.
int open_steps(client &c, exchange &x, const char *file_json) {
  // Read-ahead replies still in flight come first; what they hold is of the
  // file being replaced.
  file_read_settle(c, x, "OpenFile reply missing (connection closed)");
  file_read_drop(c);
  x.send_action(ACT_OPEN_FILE, "OpenFile send failed");
  x.send_string(file_json, "OpenFile send failed");
  if (c.dialect.load(std::memory_order_relaxed) == DIALECT_CLI) {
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
  if (x.state == XC_REFUSED) close_file(c);
  if (!x.ok()) return 0;
  char *text = x_strdup(file_json);
  if (!text) return set_error(c, ORVA3C_E_NOMEM, "out of memory");
  close_file(c);
  c.open_text = text;
  c.have_file = 1;
  c.fsize = static_cast<long long>(size);
  c.offset = 0;
  set_ok(c);
  return 0;
}

}  // namespace

int open_file_locked(client &c, const char *file_json) {
  exchange x = exchange_begin(c);
  const int rc = open_steps(c, x, file_json);
  return x.ok() ? rc : exchange_end(c, x);
}

int client_open(client &c, const char *file_json) {
  client_lock guard(c);
  if (int rc = require_connected(c)) return rc;
  if (!file_json || !*file_json) return set_error(c, ORVA3C_E_ARG, "file_json is empty");
  return run_call(c, [&](exchange &x) { return open_steps(c, x, file_json); }, FILE_REPLACED);
}

int client_read_at(client &c, long long pos, void *buf, int count) {
  client_lock guard(c);
  return run_call(c, [&](exchange &x) { return read_steps(c, x, pos, buf, count); }, FILE_NEEDED);
}

const char *client_subtitles(client &c, const char *file_json) {
  client_lock guard(c);
  if (require_connected(c) != 0) return "";
  if (!file_json || !*file_json) {
    set_error(c, ORVA3C_E_ARG, "file_json is empty");
    return "";
  }
  const int rc = run_call(c, [&](exchange &x) {
    constexpr const char *k_failed = "Subtitle exchange failed";
    file_read_before_request(c, x);
    x.send_action(ACT_SUBTITLE, k_failed);
    x.send_string(file_json, k_failed);
    file_read_settle(c, x, k_failed);
    char *reply = x.recv_string(c.max_string, k_failed);
    if (!x.ok()) return 0;
    free(c.subtitles);
    c.subtitles = reply;
    set_ok(c);
    return 0;
  });
  return rc == 0 ? c.subtitles : "";
}

void client_close(client &c) {
  if (!c.connected.load(std::memory_order_acquire)) return;
  // With no exchange under way, say Close first; otherwise cancel the one
  // that runs, as disconnect does.
  if (plat_trylock(&c.lock)) {
    if (require_connected(c) == 0) {
      exchange x = exchange_begin(c);
      x.send_action(ACT_CLOSE, "send failed");
      x.flush();
    }
    end_connection(c);
    plat_unlock(&c.lock);
    return;
  }
  client_disconnect(c);
}

extern "C" {

ORVA3C_API int orva3c_open(const char *file_json) { return client_open(orva::default_client(), file_json); }

ORVA3C_API long long orva3c_size(void) {
  const client &c = orva::default_client();
  return c.have_file ? c.fsize : -1;
}

ORVA3C_API long long orva3c_position(void) {
  const client &c = orva::default_client();
  return c.have_file ? c.offset : -1;
}

ORVA3C_API int orva3c_read_at(long long pos, void *buf, int count) {
  return client_read_at(orva::default_client(), pos, buf, count);
}

ORVA3C_API const char *orva3c_subtitles(const char *file_json) {
  return client_subtitles(orva::default_client(), file_json);
}

ORVA3C_API void orva3c_close(void) { client_close(orva::default_client()); }

}  // extern "C"

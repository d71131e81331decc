// The gateway's view of an ORVA server: an origin hands out sessions, one
// per HTTP connection. A session connects on first use, browses, opens one
// file at a time and reads it at any position; destroying it closes its
// connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orva3http {

struct remote_item {
  std::string name, path;  // path: the server's full name
  bool folder = false;
  long long size = -1;   // -1: not known (folders)
  long long mtime = -1;  // seconds since 1970; -1: not known
};

struct remote_subtitle {
  std::string name, path;
  std::string format;    // "srt", "vtt", ...
  std::string language;  // "" when the server names none
};

enum class outcome {
  ok,
  missing,      // no such file or folder
  unavailable,  // the server cannot be reached (connect or handshake failed)
  failed,       // the server failed during the request
};

// What a session needs to reach the server.
struct origin_target {
  std::string host;
  int port = 3320;
  int timeout_ms = 10000;        // connect and every exchange
  int reconnect = 3;             // attempts after a lost connection
  long long readahead = 4 << 20; // bytes read ahead of sequential reads
};

class origin_session {
 public:
  virtual ~origin_session() = default;
  // The entries of a folder ("" = the top level), folders first as the
  // server sends them. An empty folder and a missing one look alike here.
  virtual outcome list(const std::string &folder, std::vector<remote_item> *out) = 0;
  // Opens the file with this full name; *size is its size.
  virtual outcome open(const std::string &path, long long *size) = 0;
  // Reads from the open file: bytes (0 at its end), or < 0 on failure.
  virtual int read_at(long long pos, void *buf, int count) = 0;
  virtual outcome subtitles(const std::string &path, std::vector<remote_subtitle> *out) = 0;
  // Why the last call failed, for the log.
  virtual std::string last_error() const = 0;
};

class origin {
 public:
  virtual ~origin() = default;
  virtual std::unique_ptr<origin_session> session() = 0;
  // Ends every session's wait on the server at once, and makes every
  // later call fail as unavailable: the gateway is stopping.
  virtual void stop() = 0;
};

// Each session a client record of its own: its own connection, opened on
// first use and closed with the session. The gateway's default.
std::unique_ptr<origin> make_record_origin(const origin_target &t);
// Every session over the client's one process-wide connection (the public
// functions), one call at a time: each session's open file is opened again
// when another session used the connection in between.
std::unique_ptr<origin> make_shared_origin(const origin_target &t);

// The entry of `path` in its parent's listing (folder or file).
outcome stat_path(origin_session &s, const std::string &path, remote_item *out);

}  // namespace orva3http

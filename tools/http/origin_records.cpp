// Sessions over client records: each session is a record of its own, so
// each HTTP connection has its own connection to the server, its own open
// file and read-ahead, and never waits for another connection's calls.
#include <mutex>
#include <set>
#include <string>

#include "client_state.h"
#include "connection.h"
#include "file.h"
#include "items.h"
#include "origin.h"
#include "origin_items.h"

namespace orva3http {
namespace {

class record_session;

// The live sessions, so that stopping can cancel what they wait for.
struct session_registry {
  std::mutex mu;
  std::set<record_session *> live;
  bool stopping = false;
};

class record_session final : public origin_session {
 public:
  record_session(const origin_target &t, session_registry &reg) : t_(t), reg_(reg) {
    c_.timeout_ms = t.timeout_ms;
    c_.reconnect = t.reconnect;
    c_.readahead = static_cast<unsigned>(t.readahead);
    std::lock_guard<std::mutex> g(reg_.mu);
    reg_.live.insert(this);
  }
  ~record_session() override {
    {
      std::lock_guard<std::mutex> g(reg_.mu);
      reg_.live.erase(this);
    }
    client_close(c_);
    orva::release(c_);
  }
  // From the stopping thread: a call waiting on the server ends at once.
  void cancel() { client_disconnect(c_); }

  outcome list(const std::string &folder, std::vector<remote_item> *out) override {
    if (!ready()) return outcome::unavailable;
    const int n = browse(c_, ACT_OPEN_FOLDER, folder.empty() ? "/" : folder.c_str());
    if (n < 0) return failed(n);
    out->clear();
    for (int i = 0; i < n; ++i) out->push_back(read_item(item_value(c_, i)));
    return outcome::ok;
  }

  outcome open(const std::string &path, long long *size) override {
    if (!ready()) return outcome::unavailable;
    if (int r = client_open(c_, entry_json(path).c_str()); r != 0) return failed(r);
    *size = c_.fsize;
    return outcome::ok;
  }

  int read_at(long long pos, void *buf, int count) override {
    const int n = client_read_at(c_, pos, buf, count);
    if (n < 0) err_ = c_.err;
    return n;
  }

  outcome subtitles(const std::string &path, std::vector<remote_subtitle> *out) override {
    if (!ready()) return outcome::unavailable;
    const char *text = client_subtitles(c_, entry_json(path).c_str());
    if (c_.code < 0) return failed(c_.code);
    *out = read_subtitles(text);
    return outcome::ok;
  }

  std::string last_error() const override { return err_; }

 private:
  // Connects on first use, and again after the connection was lost.
  bool ready() {
    if (c_.connected.load()) return true;
    {
      std::lock_guard<std::mutex> g(reg_.mu);
      if (reg_.stopping) {
        err_ = "the gateway is stopping";
        return false;
      }
    }
    if (client_connect(c_, t_.host.c_str(), t_.port, t_.timeout_ms) >= 0) return true;
    err_ = "connect to " + t_.host + ":" + std::to_string(t_.port) + ": " + c_.err;
    return false;
  }
  outcome failed(int code) {
    err_ = c_.err;
    return code == ORVA3C_E_NOFILE ? outcome::missing : outcome::failed;
  }

  origin_target t_;
  session_registry &reg_;
  orva::client c_;
  std::string err_;
};

class record_origin final : public origin {
 public:
  explicit record_origin(origin_target t) : t_(std::move(t)) {}
  std::unique_ptr<origin_session> session() override { return std::make_unique<record_session>(t_, reg_); }
  void stop() override {
    std::lock_guard<std::mutex> g(reg_.mu);
    reg_.stopping = true;
    for (record_session *s : reg_.live) s->cancel();
  }

 private:
  origin_target t_;
  session_registry reg_;
};

}  // namespace

std::unique_ptr<origin> make_record_origin(const origin_target &t) { return std::make_unique<record_origin>(t); }

}  // namespace orva3http

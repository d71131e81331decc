// Sessions over the client's one process-wide connection. Calls run one at
// a time under one lock; the connection has one open file, so a session
// whose file another session replaced opens it again before it reads.
#include <atomic>
#include <mutex>
#include <string>

#include "orva3c.h"
#include "origin.h"
#include "origin_items.h"

namespace orva3http {
namespace {

class shared_origin;

class shared_session final : public origin_session {
 public:
  explicit shared_session(shared_origin &o) : o_(o) {}
  ~shared_session() override;
  outcome list(const std::string &folder, std::vector<remote_item> *out) override;
  outcome open(const std::string &path, long long *size) override;
  int read_at(long long pos, void *buf, int count) override;
  outcome subtitles(const std::string &path, std::vector<remote_subtitle> *out) override;
  std::string last_error() const override { return err_; }

 private:
  outcome failed(int code);
  shared_origin &o_;
  std::string path_;  // the file this session opened ("" = none)
  std::string err_;
};

class shared_origin final : public origin {
 public:
  explicit shared_origin(origin_target t) : t_(std::move(t)) {}
  ~shared_origin() override {
    std::lock_guard<std::mutex> g(mu_);
    orva3c_close();
  }
  std::unique_ptr<origin_session> session() override { return std::make_unique<shared_session>(*this); }
  // The public functions' disconnect cancels a waiting call from any thread.
  void stop() override {
    stopping_ = true;
    orva3c_disconnect();
  }

  // Under mu_: configures the client once and connects when it is not
  // connected; false (with the reason) when the server cannot be reached.
  bool ready(std::string *err) {
    if (!configured_) {
      const std::pair<const char *, std::string> settings[] = {
          {"timeout_ms", std::to_string(t_.timeout_ms)},
          {"reconnect", std::to_string(t_.reconnect)},
          {"readahead", std::to_string(t_.readahead)},
      };
      for (const auto &[key, value] : settings) orva3c_config(key, value.c_str());
      configured_ = true;
    }
    if (orva3c_is_connected()) return true;
    if (stopping_) {
      *err = "the gateway is stopping";
      return false;
    }
    owner_ = nullptr;  // a new connection has no file open
    if (orva3c_connect(t_.host.c_str(), t_.port, t_.timeout_ms) >= 0) return true;
    *err = std::string("connect to ") + t_.host + ":" + std::to_string(t_.port) + ": " + orva3c_last_error();
    return false;
  }

  std::mutex mu_;
  const shared_session *owner_ = nullptr;  // whose file the connection has open

 private:
  origin_target t_;
  bool configured_ = false;
  std::atomic<bool> stopping_{false};
};

shared_session::~shared_session() {
  std::lock_guard<std::mutex> g(o_.mu_);
  if (o_.owner_ == this) o_.owner_ = nullptr;
}

outcome shared_session::failed(int code) {
  err_ = orva3c_last_error();
  return code == ORVA3C_E_NOFILE ? outcome::missing : outcome::failed;
}

outcome shared_session::list(const std::string &folder, std::vector<remote_item> *out) {
  std::lock_guard<std::mutex> g(o_.mu_);
  if (!o_.ready(&err_)) return outcome::unavailable;
  const int n = orva3c_open_folder(folder.empty() ? "/" : folder.c_str());
  if (n < 0) return failed(n);
  out->clear();
  for (int i = 0; i < n; ++i) out->push_back(read_item(orva3c_item_json(i)));
  return outcome::ok;
}

outcome shared_session::open(const std::string &path, long long *size) {
  std::lock_guard<std::mutex> g(o_.mu_);
  if (!o_.ready(&err_)) return outcome::unavailable;
  const int r = orva3c_open(entry_json(path).c_str());
  if (r != 0) return failed(r);
  path_ = path;
  o_.owner_ = this;
  *size = orva3c_size();
  return outcome::ok;
}

int shared_session::read_at(long long pos, void *buf, int count) {
  std::lock_guard<std::mutex> g(o_.mu_);
  if (!o_.ready(&err_)) return ORVA3C_E_IO;
  if (o_.owner_ != this) {
    if (path_.empty()) return ORVA3C_E_STATE;
    if (int r = orva3c_open(entry_json(path_).c_str()); r != 0) {
      failed(r);
      return r;
    }
    o_.owner_ = this;
  }
  const int n = orva3c_read_at(pos, buf, count);
  if (n < 0) failed(n);
  return n;
}

outcome shared_session::subtitles(const std::string &path, std::vector<remote_subtitle> *out) {
  std::lock_guard<std::mutex> g(o_.mu_);
  if (!o_.ready(&err_)) return outcome::unavailable;
  const char *text = orva3c_subtitles(entry_json(path).c_str());
  if (orva3c_last_code() < 0) return failed(orva3c_last_code());
  *out = read_subtitles(text);
  return outcome::ok;
}

}  // namespace

std::unique_ptr<origin> make_shared_origin(const origin_target &t) { return std::make_unique<shared_origin>(t); }

}  // namespace orva3http

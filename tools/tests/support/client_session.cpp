// Client-side helpers for the server tests (public client API only).
#include "client_session.h"

#include "orva3c.h"

namespace orva3test {

client_guard::client_guard() {
  orva3c_disconnect();
  orva3c_config("timeout_ms", nullptr);
}

client_guard::~client_guard() {
  orva3c_disconnect();
  orva3c_config("timeout_ms", nullptr);
}

std::vector<unsigned char> read_whole(int chunk, int *code) {
  std::vector<unsigned char> out;
  *code = 0;
  long long size = orva3c_size();
  std::vector<unsigned char> buf(static_cast<size_t>(chunk));
  // Every successful round adds at least one byte, so this ends.
  while (static_cast<long long>(out.size()) < size) {
    int n = orva3c_read_at(static_cast<long long>(out.size()), buf.data(), chunk);
    if (n <= 0) {
      *code = n;
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

std::string item_named(const std::string &name) {
  const std::string key = "\"Name\":\"" + name + "\"";
  for (int i = 0; i < orva3c_item_count(); ++i) {
    std::string item = orva3c_item_json(i);
    if (item.find(key) != std::string::npos) return item;
  }
  return "";
}

}  // namespace orva3test

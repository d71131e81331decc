// orva3 url: the stream URL of a file, through the library's content
// handler.
#include <cstdio>
#include <functional>
#include <vector>

#include "cli.h"
#include "json.h"
#include "orva3c.h"
#include "remote.h"
#include "trace.h"
#include "zelko.h"

namespace orva3cli {
namespace {

// Prints a file's stream URL by calling the library's content handler as a host application would.
// cmd_url builds the settings JSON from the target, has the handler validate it, which also
// connects, and then asks for the URL of an entry made from the path. Both calls go through
// call_handler, which supplies the output buffer, and their failures are turned into exit codes by
// handler_failure.
const char *zelko_name(int code) {
  switch (code) {
    case ZELKO_E_NOTFOUND: return "ZELKO_E_NOTFOUND";
    case ZELKO_E_NETWORK: return "ZELKO_E_NETWORK";
    case ZELKO_E_PROTOCOL: return "ZELKO_E_PROTOCOL";
    case ZELKO_E_CONFIG: return "ZELKO_E_CONFIG";
    case ZELKO_E_BUFFER: return "ZELKO_E_BUFFER";
    default: return "ZELKO error";
  }
}

// Calls a handler callback with a buffer that grows until the answer fits.
// Traced with -v under the callback's name.
int call_handler(const char *name, const std::function<int(char *, int)> &call, std::string *answer) {
  for (int cap = 64 << 10;; cap *= 4) {
    std::vector<char> buf(static_cast<size_t>(cap));
    int r = traced([&] { return std::string("handler ") + name; }, [&] { return call(buf.data(), cap); });
    if (r == ZELKO_E_BUFFER && cap < (64 << 20)) continue;
    if (r == ZELKO_OK) *answer = buf.data();
    return r;
  }
}

int handler_failure(const std::string &what, const std::string &call, int r) {
  const int code = r == ZELKO_E_NOTFOUND ? k_not_found
                   : r == ZELKO_E_CONFIG ? k_usage
                   : r == ZELKO_E_NETWORK && !orva3c_is_connected() ? k_connect
                                                                     : k_remote;
  return fail_client(code, what + ": " + orva3c_last_error(), call + " (" + zelko_name(r) + ")", r);
}

}  // namespace

int cmd_url(int argc, char **argv) {
  args a;
  std::string err;
  target t;
  if (!parse_args(argc, argv, &a, &err)) return usage_error(err);
  if (a.pos.size() != 2) return usage_error("url needs HOST[:PORT] PATH");
  if (!parse_target(a.pos[0], &t, &err)) return usage_error(err);
  if (!configure_client()) return k_local;
  const zelko_handler *h = zelko_get();
  const std::string settings = settings_json(t);
  std::string answer;
  // The URL names the dialect of the connection, so connect first.
  int r = call_handler("validate", [&](char *out, int cap) { return h->validate(nullptr, settings.c_str(), out, cap); },
                       &answer);
  if (r != ZELKO_OK) return handler_failure("cannot connect to " + host_port(t), "validate", r);
  // The handler makes a URL for any name: see that the file is there.
  const std::string path = clean_remote_path(a.pos[1]);
  remote_item entry;
  int code = lookup_remote(path, &entry);
  if (code == k_not_found) code = fail(k_not_found, "no such file on the server: " + path);
  if (code == k_ok && entry.folder) code = fail(k_not_found, path + " is a folder, not a file");
  if (code != k_ok) {
    orva3c_close();
    return code;
  }
  const std::string entry_text = entry_json(path);
  r = call_handler(
      "stream_url", [&](char *out, int cap) { return h->stream_url(nullptr, settings.c_str(), entry_text.c_str(), out, cap); },
      &answer);
  orva3c_close();
  if (r != ZELKO_OK) return handler_failure("cannot make the URL of " + path, "stream_url", r);
  json_doc doc(yyjson_read(answer.data(), answer.size(), 0));
  std::printf("%s\n", json_str(yyjson_doc_get_root(doc.get()), "url").c_str());
  return k_ok;
}

}  // namespace orva3cli

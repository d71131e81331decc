// Messages, the client's configuration, connecting and the JSON texts the
// commands send.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <signal.h>
#include <unistd.h>

#include "json.h"
#include "orva3c.h"
#include "trace.h"

namespace orva3cli {

namespace {

int g_timeout_ms = 10000;  // the client's default, unless --timeout says otherwise

}  // namespace

void set_timeout_ms(int ms) { g_timeout_ms = ms; }
int client_timeout_ms() { return g_timeout_ms; }

int fail(int code, const std::string &message) {
  std::fprintf(stderr, "orva3: %s\n", message.c_str());
  return code;
}

int fail_client(int code, const std::string &message, const std::string &call, long long result) {
  fail(code, message);
  if (verbose()) {
    const char *why = orva3c_last_error();
    std::fprintf(stderr, "orva3: (%s returned %lld: %s)\n", call.c_str(), result, *why ? why : "no client error");
  }
  return code;
}

void note(const std::string &message) {
  if (!quiet()) std::fprintf(stderr, "orva3: %s\n", message.c_str());
}

void trace_call(const std::string &call, long long result, double ms) {
  std::fprintf(stderr, "orva3: [%8.1f ms] %s = %lld\n", ms, call.c_str(), result);
}

void print_version() { std::printf("orva3 %s (library %s)\n", orva3c_version(), orva3c_version()); }

bool fancy_output(int fd) {
  const char *no_colour = std::getenv("NO_COLOR");
  return isatty(fd) != 0 && !(no_colour && *no_colour);
}

bool configure_client() {
  // The tool's reads never exceed k_read_max; say so explicitly rather than
  // rely on the library's default.
  const std::pair<const char *, std::string> settings[] = {
      {"max_read", std::to_string(k_read_max)},
      {"timeout_ms", std::to_string(g_timeout_ms)},
  };
  for (const auto &[key, value] : settings) {
    int r = orva3c_config(key, value.c_str());
    if (r != 0) {
      fail_client(k_local, std::string("cannot set the client's ") + key + " to " + value,
                  std::string("orva3c_config(") + key + ")", r);
      return false;
    }
  }
  return true;
}

bool read_transfer_options(const args &a, transfer_defaults d, transfer_defaults *out, std::string *err) {
  struct setting {
    const char *option;
    long long hi, *value;
  };
  *out = d;
  const setting settings[] = {
      {"--readahead", 16777216, &out->readahead},
      {"--reconnect", 10, &out->reconnect},
  };
  for (setting s : settings) {
    if (a.given(s.option) && !parse_number(a.value(s.option), 0, s.hi, s.value)) {
      *err = std::string("bad ") + s.option + " value (0.." + std::to_string(s.hi) + ")";
      return false;
    }
  }
  return true;
}

bool set_transfer_options(transfer_defaults v, std::string *err) {
  const std::pair<const char *, long long> settings[] = {{"readahead", v.readahead}, {"reconnect", v.reconnect}};
  for (const auto &[key, value] : settings) {
    if (orva3c_config(key, std::to_string(value).c_str()) != 0) {
      *err = std::string("cannot set ") + key + ": " + orva3c_last_error();
      return false;
    }
  }
  return true;
}

bool connect_to(const target &t) {
  if (!configure_client()) return false;
  const int r = traced([&] { return "orva3c_connect(" + host_port(t) + ")"; },
                       [&] { return orva3c_connect(t.host.c_str(), t.port, 0); });
  if (r >= 0) return true;
  fail_client(k_connect, "cannot connect to " + host_port(t) + ": " + orva3c_last_error(),
              "orva3c_connect(\"" + t.host + "\", " + std::to_string(t.port) + ")", r);
  return false;
}

namespace {

std::string write(yyjson_mut_doc *doc) {
  // yyjson allocates the text with malloc here, so free releases it once it is copied into the
  // result. A failed write gives "{}".
  std::unique_ptr<char, decltype(&free)> text(yyjson_mut_write(doc, 0, nullptr), &free);
  return text ? text.get() : "{}";
}

}  // namespace

std::string entry_json(const std::string &full_name) {
  json_mut_doc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *o = yyjson_mut_obj(doc.get());
  yyjson_mut_doc_set_root(doc.get(), o);
  // The name is copied into the document by length, and quotes in it are escaped on writing; the
  // key is a literal and is not copied.
  yyjson_mut_obj_add_strncpy(doc.get(), o, "FullName", full_name.data(), full_name.size());
  return write(doc.get());
}

std::string settings_json(const target &t) {
  json_mut_doc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *o = yyjson_mut_obj(doc.get());
  yyjson_mut_doc_set_root(doc.get(), o);
  yyjson_mut_obj_add_strncpy(doc.get(), o, "Host", t.host.data(), t.host.size());
  yyjson_mut_obj_add_int(doc.get(), o, "Port", t.port);
  return write(doc.get());
}

namespace {
// Blocking and waiting share this set, because sigwait needs its signals blocked beforehand; one
// missing from the mask would take its default action and end the process.
sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_signal() {
  const sigset_t set = stop_signal_set();
  int sig = 0;
  // A signal that came after the block but before this call is still pending and is taken at once,
  // not lost.
  sigwait(&set, &sig);
}

}  // namespace orva3cli

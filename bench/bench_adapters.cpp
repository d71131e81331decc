// The host adapters over loopback TCP against a minimal in-process server
// that answers every browse with the same folder, each beside its baseline
// in the same run:
//
//   orva/nubex_list_all         listing a folder of 130,000 entries through
//                               the "orva" backend at the framework's
//                               default page size (256)
//   orva/baseline_browse_validate  one browse of the same folder plus turning
//                               each item into an entry and validating it
//                               (the work a listing cannot avoid)
//   handler/list                the handler's list of a folder of 5,000
//                               items (a subfolder request, then the items)
//   handler/baseline_browse     the same two browse requests alone
//   handler/baseline_plain_client  a plain client on its own socket doing
//                               the same two exchanges and building the
//                               same answer with yyjson (read once, build,
//                               write, copy into the buffer)
//
// After the run a table gives the time per listing and the ratios, and the
// handler and the plain client are timed once more taking turns (the
// figure least disturbed by other load on the machine).
// (targets: the orva listing <= 2x its baseline, the handler's list <= 1.2x
// the plain client).
#include <benchmark/benchmark.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "wire.h"
#include "exchange.h"
#include "nubex.h"
#include "orva_backend.h"
#include "nubex_internal.h"
#include "ratio_table.h"
#include "zelko.h"

namespace {

constexpr int kOrvaEntries = 130000;
constexpr int kHandlerEntries = 5000;
constexpr const char *kOrvaFolder = "/big";
constexpr const char *kHandlerFolder = "/h";

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
std::string wire_str(const std::string &s) { return be32(static_cast<uint32_t>(s.size())) + s; }

std::string folder_reply(int n, const char *parent) {
  std::string s = "[";
  char buf[160];
  for (int i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, "%s{\"Name\":\"f%07d.mkv\",\"FullName\":\"%s/f%07d.mkv\"}", i ? "," : "",
             i, parent, i);
    s += buf;
  }
  return wire_str(s + "]");
}

// ---- the server ------------------------------------------------------------

bool write_all(int fd, const std::string &s) { return send_all(fd, s.data(), s.size()); }
bool read_u32(int fd, uint32_t *v) {
  unsigned char b[4];
  if (!recv_all(fd, b, 4)) return false;
  *v = be32_get(b);
  return true;
}
bool read_arg(int fd, std::string *arg) {
  uint32_t n = 0;
  if (!read_u32(fd, &n) || n > 4096) return false;
  arg->resize(n);
  return recv_all(fd, arg->data(), n);
}

struct Server {
  int listen_fd = -1;
  int port = 0;
  std::string big = folder_reply(kOrvaEntries, kOrvaFolder);
  std::string small = folder_reply(kHandlerEntries, kHandlerFolder);

  void serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (;;) {
      uint32_t action = 0;
      std::string arg;
      if (!read_u32(fd, &action)) break;
      bool ok = true;
      switch (action) {
        case ACT_HANDSHAKE: ok = write_all(fd, wire_str("OK")); break;
        case ACT_SUBFOLDERS: ok = read_arg(fd, &arg) && write_all(fd, wire_str("[]")); break;
        case ACT_OPEN_FOLDER:
          ok = read_arg(fd, &arg) && write_all(fd, arg == kOrvaFolder ? big : small);
          break;
        default: ok = false;
      }
      if (!ok) break;
    }
    close(fd);
  }
  void start() {
    listen_fd = listen_loopback(8, &port);
    if (listen_fd < 0) {
      perror("bench server");
      abort();
    }
    std::thread([this] {
      for (;;) {
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([this, fd] { serve(fd); }).detach();
      }
    }).detach();
  }
};

Server &server() {
  static Server s = [] {
    Server v;
    v.start();
    return v;
  }();
  return s;
}

std::string settings() { return "{\"Host\":\"127.0.0.1\",\"Port\":" + std::to_string(server().port) + "}"; }

void ensure_connected() {
  if (orva3c_is_connected()) return;
  if (orva3c_connect("127.0.0.1", server().port, 0) < 0) {
    fprintf(stderr, "bench: connect failed: %s\n", orva3c_last_error());
    abort();
  }
}

// ---- orva backend ----------------------------------------------------------

void BM_orva_list(benchmark::State &st) {
  ensure_connected();
  const std::string cfg = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server().port) + "}";
  // Registering by name links the backend's unit from the archive.
  if (!nubex__find("orva")) orva3c_nubex_register_impl();
  if (nubex_open("orva", cfg.c_str()) != 0) st.SkipWithError(nubex_last_error());
  for (auto _ : st) {
    if (nubex_list_all(kOrvaFolder) != 0 || nubex_count() != kOrvaEntries)
      st.SkipWithError(nubex_last_error());
  }
  nubex_close();
}

void BM_orva_baseline(benchmark::State &st) {
  ensure_connected();
  for (auto _ : st) {
    if (orva3c_open_folder(kOrvaFolder) != kOrvaEntries) st.SkipWithError(orva3c_last_error());
    int valid = 0;
    for (int i = 0; i < orva3c_item_count(); i++) {
      const char *text = orva3c_item_json(i);
      yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
      yyjson_val *root = yyjson_doc_get_root(doc);
      nubex_item it{};
      it.struct_size = NUBEX_ITEM_V1_SIZE;
      it.size = -1;
      it.mtime_ms = -1;
      it.name = yyjson_get_str(yyjson_obj_get(root, "Name"));
      it.path = yyjson_get_str(yyjson_obj_get(root, "FullName"));
      const char *why = nullptr;
      valid += nubex__validate(&it, kOrvaFolder, 0, &why);
      yyjson_doc_free(doc);
    }
    if (valid != kOrvaEntries) st.SkipWithError("validation failed");
  }
}

// ---- handler ---------------------------------------------------------------

void BM_handler_list(benchmark::State &st) {
  const std::string s = settings();
  std::vector<char> out(1 << 20);
  for (auto _ : st) {
    if (zelko_get()->list(nullptr, s.c_str(), kHandlerFolder, out.data(), static_cast<int>(out.size())) !=
        ZELKO_OK)
      st.SkipWithError("handler list failed");
  }
}

void BM_handler_baseline(benchmark::State &st) {
  ensure_connected();
  for (auto _ : st) {
    if (orva3c_subfolders(kHandlerFolder) != 0 || orva3c_open_folder(kHandlerFolder) != kHandlerEntries)
      st.SkipWithError(orva3c_last_error());
  }
}

// The plain client: its own socket, the same two exchanges, the items
// reply read once with yyjson, and the same answer built and written
// compact into the same buffer.
class plain_client {
 public:
  plain_client() {
    fd_ = connect_loopback(server().port);
  }
  ~plain_client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // One listing of kHandlerFolder into out; false on any failure.
  bool list(std::vector<char> &out) {
    if (!exchange(ACT_SUBFOLDERS, &sub_) || !exchange(ACT_OPEN_FOLDER, &items_)) return false;
    yyjson_doc *doc = yyjson_read(items_.data(), items_.size(), 0);
    yyjson_mut_doc *ans = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *arr = yyjson_mut_arr(ans);
    size_t idx, max;
    yyjson_val *it;
    yyjson_arr_foreach(yyjson_doc_get_root(doc), idx, max, it) {
      yyjson_mut_val *e = yyjson_mut_arr_add_obj(ans, arr);
      yyjson_val *name = yyjson_obj_get(it, "Name"), *path = yyjson_obj_get(it, "FullName");
      yyjson_mut_obj_add_strn(ans, e, "name", yyjson_get_str(name), yyjson_get_len(name));
      yyjson_mut_obj_add_strn(ans, e, "path", yyjson_get_str(path), yyjson_get_len(path));
      yyjson_mut_obj_add_bool(ans, e, "folder", yyjson_is_bool(yyjson_obj_get(it, "HasSubFolder")));
      yyjson_mut_obj_add_int(ans, e, "size", -1);
    }
    yyjson_mut_doc_set_root(ans, arr);
    size_t len = 0;
    char *text = yyjson_mut_write(ans, 0, &len);
    const bool fits = text && len < out.size();
    if (fits) memcpy(out.data(), text, len + 1);
    free(text);
    yyjson_mut_doc_free(ans);
    yyjson_doc_free(doc);
    return fits;
  }

 private:
  bool exchange(int32_t action, std::string *reply) {
    uint32_t n = 0;
    if (!write_all(fd_, be32(static_cast<uint32_t>(action)) + wire_str(kHandlerFolder)) || !read_u32(fd_, &n))
      return false;
    reply->resize(n);
    return recv_all(fd_, reply->data(), n);
  }
  int fd_ = -1;
  std::string sub_, items_;
};

void BM_handler_plain(benchmark::State &st) {
  plain_client c;
  if (!c.ok()) {
    st.SkipWithError("connect");
    return;
  }
  std::vector<char> out(1 << 20);
  for (auto _ : st) {
    if (!c.list(out)) {
      st.SkipWithError("plain list failed");
      break;
    }
  }
}

// The handler's list and the plain client taking turns, so that both see
// the same load on a shared machine: the median of each over the rounds.
void handler_interleaved(int rounds) {
  const std::string s = settings();
  plain_client c;
  std::vector<char> out(1 << 20);
  std::vector<double> mine, base;
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < rounds && c.ok(); i++) {
    const auto t0 = clock::now();
    const int rc = zelko_get()->list(nullptr, s.c_str(), kHandlerFolder, out.data(), static_cast<int>(out.size()));
    const auto t1 = clock::now();
    const bool ok = c.list(out);
    const auto t2 = clock::now();
    if (rc != ZELKO_OK || !ok) return;
    mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    base.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  if (mine.empty()) return;
  auto median = [](std::vector<double> &v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double a = median(mine), b = median(base);
  printf("%-22s %12.2f %12.2f %10.1f %8.2f %8s%s\n", "handler, in turns", a, b, a * 1e6 / kHandlerEntries, a / b,
         "<= 1.2", a / b > 1.2 ? "  MISSED" : "");
}

BENCHMARK(BM_orva_list)->Name("orva/nubex_list_all")->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_orva_baseline)->Name("orva/baseline_browse_validate")->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_handler_list)->Name("handler/list")->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_handler_baseline)->Name("handler/baseline_browse")->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_handler_plain)->Name("handler/baseline_plain_client")->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  server();
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  struct Pair {
    const char *what, *mine, *base;
    int entries;
    double target;
  };
  const Pair pairs[] = {
      {"orva listing 130,000", "orva/nubex_list_all", "orva/baseline_browse_validate", kOrvaEntries, 2.0},
      {"handler list 5,000", "handler/list", "handler/baseline_plain_client", kHandlerEntries, 1.2},
      {"handler vs browse alone", "handler/list", "handler/baseline_browse", kHandlerEntries, 0.0},
  };
  printf("\n%-22s %12s %12s %10s %8s %8s\n", "ratio", "ms", "base ms", "ns/entry", "ratio", "target");
  for (const Pair &p : pairs) {
    auto a = rep.ms.find(p.mine), b = rep.ms.find(p.base);
    if (a == rep.ms.end() || b == rep.ms.end()) continue;
    const double r = a->second / b->second;
    char target[16] = "-";
    if (p.target > 0) snprintf(target, sizeof target, "<= %.1f", p.target);
    printf("%-22s %12.2f %12.2f %10.1f %8.2f %8s%s\n", p.what, a->second, b->second,
           a->second * 1e6 / p.entries, r, target, p.target > 0 && r > p.target ? "  MISSED" : "");
  }
  if (rep.ms.count("handler/list")) handler_interleaved(400);
  benchmark::Shutdown();
  orva3c_disconnect();
  return 0;
}

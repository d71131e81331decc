// The shared library as the host sees it: exactly the public functions are
// exported, and a listing through the "orva" backend works through dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "loopback_peer.h"
#include "nubex.h"
#include "orva3c.h"

namespace {

// Names of the defined dynamic symbols of the library (functions and
// objects of any binding; absolute version tags and the like are skipped).
std::set<std::string> exported_names() {
  std::set<std::string> names;
  // The error output of nm is dropped, so a missing tool or library shows up as an empty set; the
  // caller has to check for that before comparing.
  FILE *p = popen("nm -D --defined-only '" ORVA_SO_PATH "' 2>/dev/null", "r");
  if (!p) return names;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string addr, type, name;
    // A symbol line has an address, a one-letter type and a name, as in "0000000000001139 T
    // nubex_open"; lines of another shape are passed over.
    if (!(in >> addr >> type >> name) || type.size() != 1) continue;
    if (std::string("TtWwVvDdBbRrGgSsiu").find(type[0]) == std::string::npos) continue;
    // Cuts a version suffix, so "nubex_open@@V1" becomes "nubex_open" and can match the map.
    // Without an '@', find gives npos and the whole name stays.
    name = name.substr(0, name.find('@'));
    names.insert(name);
  }
  pclose(p);
  return names;
}

// The names listed as global in the export map.
std::set<std::string> public_names() {
  // A map that cannot be opened gives an empty text, hence no labels and an empty set, which the
  // count of 73 then reports.
  std::ifstream f(ORVA_SOURCE_DIR "/cmake/exports.map");
  std::stringstream all;
  all << f.rdbuf();
  std::string text = all.str();
  size_t from = text.find("global:");
  size_t to = text.find("local:");
  std::set<std::string> names;
  if (from == std::string::npos || to == std::string::npos) return names;
  std::string name;
  // The 7 is the length of "global:". The text up to "local:" is cut at each character other than
  // a lowercase letter, digit or underscore, so "nubex_open; nubex_get;" gives two names. A name
  // is stored when the character after it is met, so the last one needs a separator before
  // "local:".
  for (char ch : text.substr(from + 7, to - from - 7)) {
    if (ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      name += ch;
    } else if (!name.empty()) {
      names.insert(name);
      name.clear();
    }
  }
  return names;
}

size_t count_prefix(const std::set<std::string> &names, const std::string &prefix) {
  size_t n = 0;
  // Searching backwards from position 0 can match at the start alone, which makes this a
  // starts-with test. The prefix "orva_" therefore does not count "orva3c_version", whose fifth
  // character is '3'.
  for (const std::string &s : names) n += s.rfind(prefix, 0) == 0;
  return n;
}

// The parts add up to the total, 29 + 43 + 1 = 73, so no name can stand outside the two prefixes
// and zelko_get. Adding a public function means changing the map, the total and the count of its
// prefix.
TEST(Exports, MapListsTheSeventyThreePublicFunctions) {
  std::set<std::string> pub = public_names();
  EXPECT_EQ(73u, pub.size());
  EXPECT_EQ(29u, count_prefix(pub, "orva3c_"));
  EXPECT_EQ(43u, count_prefix(pub, "nubex_"));
  EXPECT_EQ(1u, pub.count("zelko_get"));
}

TEST(Exports, LibraryExportsExactlyThePublicFunctions) {
  std::set<std::string> got = exported_names();
  // Stops here on an empty set, since the loops over the exported names would pass with nothing to
  // look at.
  ASSERT_FALSE(got.empty()) << "nm found no symbols in " ORVA_SO_PATH;
  std::set<std::string> want = public_names();
  for (const std::string &s : want) EXPECT_EQ(1u, got.count(s)) << "not exported: " << s;
  for (const std::string &s : got) EXPECT_EQ(1u, want.count(s)) << "exported but internal: " << s;
  // This is not covered by the comparison above: an internal name listed in the map by mistake
  // would be in both sets, and this loop alone would report it.
  for (const char *prefix : {"yyjson", "_Z", "__cxa", "__gxx", "orva_", "nubex__", "g_", "G_"}) {
    EXPECT_EQ(0u, count_prefix(got, prefix)) << "symbols starting with " << prefix;
  }
}

// ---- the host's view: everything through dlopen/dlsym ----------------------

// Loaded once and, as a host does, never unloaded: the library tears
// nothing down, so its process-global state stays with the process.
struct host_lib {
  // RTLD_NOW makes an unresolved reference fail here and not at a later call; RTLD_LOCAL keeps the
  // library's symbols out of the lookups of other libraries. A failure leaves h null, which the
  // test must check before calling fn.
  void *h = dlopen(ORVA_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  // F is a function type, taken by decltype from the header, so a changed declaration changes the
  // pointer's type with it. An unknown name gives a null pointer.
  template <typename F>
  F *fn(const char *name) {
    return reinterpret_cast<F *>(dlsym(h, name));
  }
};

TEST(HostView, ListsThroughTheBuiltInBackend) {
  host_lib lib;
  ASSERT_NE(nullptr, lib.h) << dlerror();
  // Typed by the public declarations.
  auto open = lib.fn<decltype(nubex_open)>("nubex_open");
  auto list_all = lib.fn<decltype(nubex_list_all)>("nubex_list_all");
  auto count = lib.fn<decltype(nubex_count)>("nubex_count");
  auto item_at = lib.fn<decltype(nubex_item_at)>("nubex_item_at");
  auto item_name = lib.fn<decltype(nubex_item_name)>("nubex_item_name");
  auto item_path = lib.fn<decltype(nubex_item_path)>("nubex_item_path");
  auto last_error = lib.fn<decltype(nubex_last_error)>("nubex_last_error");
  auto locator = lib.fn<decltype(nubex_locator)>("nubex_locator");
  auto backend_count = lib.fn<decltype(nubex_backend_count)>("nubex_backend_count");
  auto reset = lib.fn<decltype(nubex_reset)>("nubex_reset");
  auto disconnect = lib.fn<decltype(orva3c_disconnect)>("orva3c_disconnect");
  // All pointers are checked before the first call through one of them, as calling a null one
  // would crash the test program.
  for (void *f : {(void *)open, (void *)list_all, (void *)count, (void *)item_at,
                  (void *)item_name, (void *)item_path, (void *)last_error, (void *)locator,
                  (void *)backend_count, (void *)reset, (void *)disconnect}) {
    ASSERT_NE(nullptr, f);
  }
  EXPECT_EQ(nullptr, dlsym(lib.h, "orva3c_nubex_register_impl"));
  EXPECT_EQ(nullptr, dlsym(lib.h, "g_nubex"));

  std::string asked;
  loopback_peer peer([&](peer_conn &c) {
    if (!c.handshake("OK")) return;
    // The request is action(6) followed by the string "/music"; the 6 in the sum is the length of
    // that path, so another path needs another sum.
    asked = c.read(4 + 4 + 6);
    c.write(wirebytes::str("[{\"Name\":\"song.mp3\",\"FullName\":\"/music/song.mp3\"},"
                           "{\"Name\":\"live\",\"FullName\":\"/music/live\",\"HasSubFolder\":1}]"));
    c.read_all();
  });
  reset();
  EXPECT_EQ(0, backend_count()) << "nothing is registered at load";
  std::string cfg = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(peer.port()) + "}";
  // No register call comes before this: opening "orva" by name is what takes the backend count
  // from 0 to 1.
  ASSERT_EQ(0, open("orva", cfg.c_str())) << last_error();
  EXPECT_EQ(1, backend_count());
  ASSERT_EQ(0, list_all("/music")) << last_error();
  // Closed before the join, because the peer's callback ends by reading the rest of the stream.
  // The callback also writes asked, which is why it is compared after the join.
  disconnect();
  peer.join();

  EXPECT_EQ(wirebytes::action(6) + wirebytes::str("/music"), asked);
  // The items are read after the disconnect, so the listing must outlive its connection.
  ASSERT_EQ(2, count());
  EXPECT_STREQ("song.mp3", item_name(item_at(0)));
  EXPECT_STREQ("/music/song.mp3", item_path(item_at(0)));
  EXPECT_STREQ("live", item_name(item_at(1)));
  EXPECT_STREQ("orva:///music/live", locator(item_path(item_at(1))));
  reset();
}

}  // namespace

// The libraries as a host sees them: the shared library exports exactly the
// public functions and the static library defines exactly them, in the build
// tree and once installed; a listing through the "orva" backend works
// through dlopen; the version functions agree with the version header.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "loopback_peer.h"
#include "nubex.h"
#include "orva3c.h"
#include "orva3c_version.h"

namespace {

// The defined global symbols that `nm OPTIONS path` lists (functions and
// objects of any binding; version tags, archive member headers and the like
// are skipped).
std::set<std::string> defined_names(const std::string &options, const std::string &path) {
  std::set<std::string> names;
  std::string cmd = std::string(ORVA3C_NM) + " " + options + " '" + path + "' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string addr, type, name;
    if (!(in >> addr >> type >> name) || type.size() != 1) continue;
    if (std::string("TtWwVvDdBbRrGgSsiu").find(type[0]) == std::string::npos) continue;
    name = name.substr(0, name.find('@'));
    names.insert(name);
  }
  pclose(p);
  return names;
}

std::set<std::string> exported_names(const std::string &shared_path = ORVA_SO_PATH) {
  return defined_names("-D --defined-only", shared_path);
}

std::set<std::string> archive_names(const std::string &archive_path) {
  return defined_names("-g --defined-only", archive_path);
}

// The names listed as global in the export map.
std::set<std::string> public_names() {
  std::ifstream f(ORVA_SOURCE_DIR "/cmake/exports.map");
  std::stringstream all;
  all << f.rdbuf();
  std::string text = all.str();
  for (size_t c = text.find("/*"); c != std::string::npos; c = text.find("/*", c)) {
    text.erase(c, text.find("*/", c) + 2 - c);  // comments name no symbols
  }
  size_t from = text.find("global:");
  size_t to = text.find("local:");
  std::set<std::string> names;
  if (from == std::string::npos || to == std::string::npos) return names;
  std::string name;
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
  for (const std::string &s : names) n += s.rfind(prefix, 0) == 0;
  return n;
}

TEST(Exports, MapListsTheSeventyThreePublicFunctions) {
  std::set<std::string> pub = public_names();
  EXPECT_EQ(73u, pub.size());
  EXPECT_EQ(29u, count_prefix(pub, "orva3c_"));
  EXPECT_EQ(43u, count_prefix(pub, "nubex_"));
  EXPECT_EQ(1u, pub.count("zelko_get"));
}

// Every public name is there, nothing else, and none of the internals'
// usual prefixes slipped through.
void expect_exactly_public(const std::set<std::string> &got, const std::string &what) {
  ASSERT_FALSE(got.empty()) << "nm found no symbols in " << what;
  std::set<std::string> want = public_names();
  for (const std::string &s : want) EXPECT_EQ(1u, got.count(s)) << "missing in " << what << ": " << s;
  for (const std::string &s : got) EXPECT_EQ(1u, want.count(s)) << "internal name in " << what << ": " << s;
  for (const char *prefix : {"yyjson", "_Z", "__cxa", "__gxx", "orva_", "nubex__", "g_", "G_"}) {
    EXPECT_EQ(0u, count_prefix(got, prefix)) << "symbols starting with " << prefix << " in " << what;
  }
}

TEST(Exports, LibraryExportsExactlyThePublicFunctions) {
  expect_exactly_public(exported_names(), ORVA_SO_PATH);
}

TEST(Exports, StaticLibraryDefinesExactlyThePublicFunctions) {
  expect_exactly_public(archive_names(ORVA3C_STATIC_PATH), ORVA3C_STATIC_PATH);
}

// ---- the installed libraries ----------------------------------------------

// Installs the build into a fresh temporary prefix (cmake --install), once
// per test program, and removes it at the end.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/orva3c-install-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    prefix_ = dir;
    std::string cmd = std::string("'") + ORVA3C_CMAKE + "' --install '" ORVA_BINARY_DIR
                      "' --prefix '" + prefix_ + "' >/dev/null";
    ASSERT_EQ(0, system(cmd.c_str())) << cmd;
  }
  static void TearDownTestSuite() {
    if (!prefix_.empty()) system(("rm -rf '" + prefix_ + "'").c_str());
  }
  static std::string lib(const std::string &file) {
    return prefix_ + "/" ORVA3C_INSTALL_LIBDIR "/" + file;
  }
  static std::string prefix_;
};
std::string Installed::prefix_;

TEST_F(Installed, SharedLibraryExportsExactlyThePublicFunctions) {
  std::string so = lib(ORVA3C_SHARED_FILE);
  ASSERT_EQ(0, access(so.c_str(), R_OK)) << so;
  expect_exactly_public(exported_names(so), so);
}

TEST_F(Installed, StaticLibraryDefinesExactlyThePublicFunctions) {
  std::string archive = lib(ORVA3C_STATIC_FILE);
  ASSERT_EQ(0, access(archive.c_str(), R_OK)) << archive;
  expect_exactly_public(archive_names(archive), archive);
}

TEST(Version, FunctionsAndHeaderAgree) {
  const std::string composed = std::to_string(ORVA3C_VERSION_MAJOR) + "." +
                               std::to_string(ORVA3C_VERSION_MINOR) + "." +
                               std::to_string(ORVA3C_VERSION_PATCH);
  EXPECT_EQ(composed, ORVA3C_VERSION_STRING);
  EXPECT_STREQ(ORVA3C_VERSION_STRING, orva3c_version());
  EXPECT_STREQ(ORVA3C_VERSION_STRING, nubex_version());
  EXPECT_STREQ("1.0.0", orva3c_version());
}

// ---- the host's view: everything through dlopen/dlsym ----------------------

// Loaded once and, as a host does, never unloaded: the library tears
// nothing down, so its process-global state stays with the process.
struct host_lib {
  void *h = dlopen(ORVA_SO_PATH, RTLD_NOW | RTLD_LOCAL);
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
  for (void *f : {(void *)open, (void *)list_all, (void *)count, (void *)item_at,
                  (void *)item_name, (void *)item_path, (void *)last_error, (void *)locator,
                  (void *)backend_count, (void *)reset, (void *)disconnect}) {
    ASSERT_NE(nullptr, f);
  }
  auto version = lib.fn<decltype(orva3c_version)>("orva3c_version");
  ASSERT_NE(nullptr, version);
  EXPECT_STREQ(ORVA3C_VERSION_STRING, version());
  EXPECT_EQ(nullptr, dlsym(lib.h, "orva3c_nubex_register_impl"));
  EXPECT_EQ(nullptr, dlsym(lib.h, "g_orva"));

  std::string asked;
  loopback_peer peer([&](peer_conn &c) {
    if (!c.handshake("OK")) return;
    asked = c.read(4 + 4 + 6);
    c.write(wirebytes::str("[{\"Name\":\"song.mp3\",\"FullName\":\"/music/song.mp3\"},"
                           "{\"Name\":\"live\",\"FullName\":\"/music/live\",\"HasSubFolder\":1}]"));
    c.read_all();
  });
  reset();
  EXPECT_EQ(0, backend_count()) << "nothing is registered at load";
  std::string cfg = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(peer.port()) + "}";
  ASSERT_EQ(0, open("orva", cfg.c_str())) << last_error();
  EXPECT_EQ(1, backend_count());
  ASSERT_EQ(0, list_all("/music")) << last_error();
  disconnect();
  peer.join();

  EXPECT_EQ(wirebytes::action(6) + wirebytes::str("/music"), asked);
  ASSERT_EQ(2, count());
  EXPECT_STREQ("song.mp3", item_name(item_at(0)));
  EXPECT_STREQ("/music/song.mp3", item_path(item_at(0)));
  EXPECT_STREQ("live", item_name(item_at(1)));
  EXPECT_STREQ("orva:///music/live", locator(item_path(item_at(1))));
  reset();
}

}  // namespace

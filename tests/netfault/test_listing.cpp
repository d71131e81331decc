// Listings across a 3 s partition, through the content handler and through
// the "orva" backend's paging, while the folder changes on the server: one
// clear failure or a correct listing, never a listing made of two.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "bed.h"
#include "nubex.h"
#include "orva3c.h"
#include "zelko.h"

namespace netfault {
namespace {

constexpr int k_timeout = 2000;
constexpr int k_partition = 3000;
constexpr int k_files = 200;
constexpr double k_margin_ms = 500;

// Renames every file of the listed folder from one first letter to
// another: the folder that the server lists changes as a whole.
void rename_all(char from, char to) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(the_bed().root) / "list";
  for (const auto &e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name[0] != from) continue;
    name[0] = to;
    fs::rename(e.path(), dir / name);
  }
}

std::string settings() {
  return "{\"Host\":\"" + the_bed().server + "\",\"Port\":" + std::to_string(the_bed().port) + "}";
}

// The handler's list of the folder; its status, the answer in *out.
int handler_list(std::string *out) {
  std::string buf(1 << 20, '\0');
  const int rc = zelko_get()->list(nullptr, settings().c_str(), "list", buf.data(), static_cast<int>(buf.size()));
  *out = rc == ZELKO_OK ? buf.c_str() : "";
  return rc;
}

class Listing : public ::testing::Test {
 protected:
  void TearDown() override {
    fault({"heal"});
    nubex_close();
    rename_all('b', 'a');
  }
};

// The listing is the folder as it was or as it is now, whole; or the call
// fails as a network failure within its bound.
class HandlerList : public Listing, public ::testing::WithParamInterface<int> {};

TEST_P(HandlerList, HandlerListAcrossPartition) {
  const int reconnect = GetParam();
  client_config cfg(k_timeout, reconnect, 0);
  std::string before, during, after;
  ASSERT_EQ(ZELKO_OK, handler_list(&before)) << orva3c_last_error();
  const auto t0 = clock::now();
  int rc;
  double took;
  {
    fault_window w({"partition"}, k_partition);
    rename_all('a', 'b');
    rc = handler_list(&during);
    took = ms_since(t0);
  }
  ASSERT_EQ(ZELKO_OK, handler_list(&after)) << orva3c_last_error();
  ASSERT_NE(before, after);
  // A reused connection that fails is replaced once by the handler, when
  // the client does not reconnect by itself.
  const double bound = (reconnect ? unreachable_bound_ms(k_timeout, reconnect) : 2.0 * k_timeout) + k_margin_ms;
  if (rc == ZELKO_OK) {
    EXPECT_TRUE(during == after || during == before) << "a listing of neither folder: " << during.substr(0, 200);
  } else {
    EXPECT_EQ(ZELKO_E_NETWORK, rc);
    EXPECT_LE(took, bound);
  }
  char line[200];
  std::snprintf(line, sizeof line, "handler list across a 3 s partition, reconnect %d: %s after %.0f ms (bound %.0f)",
                reconnect, rc == ZELKO_OK ? "the whole new listing" : "ZELKO_E_NETWORK", took, bound);
  report(line);
}

struct paging_case {
  int reconnect;
  bool folder_changes;
};

class Paging : public Listing, public ::testing::WithParamInterface<paging_case> {};

// Pages of the backend's listing, with a read on the same connection (the
// host playing while it browses) that meets the partition, so that the
// listing's item list is gone when the next page is asked for. The listing
// then holds every file of one version of the folder, or it fails; over a
// folder that did not change it goes on.
TEST_P(Paging, BackendPagingAcrossPartition) {
  const auto [reconnect, folder_changes] = GetParam();
  client_config cfg(k_timeout, reconnect, 0);
  const std::string config = "{\"host\":\"" + the_bed().server + "\",\"port\":" + std::to_string(the_bed().port) + "}";
  ASSERT_EQ(NUBEX_OK, nubex_open("orva", config.c_str()));
  ASSERT_EQ(NUBEX_OK, nubex_set_page_size(40));
  ASSERT_EQ(NUBEX_OK, nubex_list("list")) << nubex_last_error();
  ASSERT_EQ(40, nubex_count());
  ASSERT_EQ(0, orva3c_open(entry_of("media/mid.bin").c_str())) << orva3c_last_error();
  int read_rc;
  {
    fault_window w({"partition"}, k_partition);
    if (folder_changes) rename_all('a', 'b');
    static char buf[64 << 10];
    read_rc = orva3c_read_at(0, buf, sizeof buf);
  }
  int next;
  while ((next = nubex_list_next()) == 1) {
  }
  std::set<char> letters;
  for (int i = 0; i < nubex_count(); i++) letters.insert(nubex_item_name(nubex_item_at(i))[0]);
  if (next == 0) {
    EXPECT_EQ(k_files, nubex_count());
    EXPECT_EQ(1u, letters.size()) << "the listing mixes two versions of the folder";
  } else {
    EXPECT_TRUE(folder_changes) << "an unchanged folder failed: " << nubex_last_error();
    EXPECT_EQ(-NUBEX_E_TRANSPORT, next) << nubex_last_error();
  }
  char line[260];
  std::snprintf(line, sizeof line,
                "backend paging across a 3 s partition, reconnect %d, folder %s (the host's read: %d): %s, %d "
                "entries, %zu version(s) of the folder",
                reconnect, folder_changes ? "changed" : "unchanged", read_rc,
                next == 0 ? "listing complete" : nubex_strerror(-next), nubex_count(), letters.size());
  report(line);
}

INSTANTIATE_TEST_SUITE_P(Cases, Paging,
                         ::testing::Values(paging_case{0, false}, paging_case{0, true}, paging_case{3, false},
                                           paging_case{3, true}),
                         [](const auto &info) {
                           return "reconnect" + std::to_string(info.param.reconnect) +
                                  (info.param.folder_changes ? "_changed" : "_unchanged");
                         });

INSTANTIATE_TEST_SUITE_P(Attempts, HandlerList, ::testing::Values(0, 3));

}  // namespace
}  // namespace netfault

// Every allocation of each operation fails in turn (tests/support/
// alloc_sweep.h): the client's calls over the fake transport, the handler's
// callbacks, the framework's calls with the fake and the "orva" backends,
// and the fake backend's tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_sweep.h"
#include "client_fixture.h"
#include "nubex.h"
#include "orva_backend.h"
#include "nubex_internal.h"
#include "zelko.h"

namespace {

// /music has three children, two files and a folder, and /gen has 40 generated entries. With pages
// of 8 the latter take five pages, which the paging tests below count on.
const char kTree[] =
    R"({"name":"","children":[{"name":"music","children":[)"
    R"({"name":"a.mp3","size":10,"mtime_ms":5,"title":"A","year":1999,"id":"i1"},)"
    R"({"name":"b.mp3","size":11},{"name":"sub","children":[{"name":"x"}]}]},)"
    R"({"name":"doc","folder":true}],)"
    R"("generate":[{"path":"/gen","count":40,"folders":2,"size":3}]})";

// Four items, of which the one with the empty name must be refused: Decode expects three taken and
// one rejected.
const char kListing[] =
    R"({"path":"/m","items":[{"name":"a","path":"/m/a","folder":true},)"
    R"({"name":"b","path":"/m/b","size":7,"mtime_ms":1,"title":"B","year":2001,"id":"7",)"
    R"("locator":"fake:/m/b"},{"name":"","path":"/m/c"},{"name":"d","path":"/m/d"}]})";

// The returned code and the recorded one must agree, so a failure that is returned but not
// recorded fails the sweep.
bool is_oom(int rc) { return rc == NUBEX_E_OOM && nubex_last_code() == NUBEX_E_OOM; }
bool is_zero(int rc) { return rc == 0; }

// The fake backend registered and open on kTree, listing pages of 8.
void open_fake() {
  // A failed ASSERT leaves only this helper, not its caller. When the helper serves as a sweep's
  // setup, alloc_sweep notices through HasFailure and stops after that round.
  nubex_reset();
  ASSERT_EQ(0, nubex_fake_load_tree(kTree));
  ASSERT_EQ(0, nubex_fake_register());
  ASSERT_EQ(0, nubex_open("fake", "{}"));
  ASSERT_EQ(0, nubex_set_page_size(8));
}

// The hook is disarmed before the library is touched, so that the reset itself cannot be refused
// memory by a hook left armed. TearDown also loads a bare root, so that kTree is not left for the
// next test.
class AllocSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_test_disarm();
    nubex_reset();
  }
  void TearDown() override {
    mem_test_disarm();
    nubex_reset();
    nubex_fake_load_tree(R"({"name":""})");
  }
};

TEST_F(AllocSweep, FakeTreeLoad) {
  sweep_case c;
  // There is no setup, so each load after the first starts from whatever the previous run left,
  // including a load that failed halfway.
  c.run = [] { return nubex_fake_load_tree(kTree); };
  c.ok = is_zero;
  c.oom = is_oom;
  alloc_sweep("nubex_fake_load_tree", c);
}

TEST_F(AllocSweep, RegisterAndOpen) {
  sweep_case c;
  c.setup = [] {
    nubex_reset();
    nubex_fake_load_tree(R"({"name":""})");
  };
  c.run = [] {
    // Both calls share one count of allocations, so the refused one may fall in either, and a
    // failed registration is answered without trying to open. The reset in setup makes each run
    // register afresh.
    if (int rc = nubex_fake_register()) return rc;
    return nubex_open("fake", R"({"page_size":4})");
  };
  c.ok = is_zero;
  c.oom = is_oom;
  alloc_sweep("nubex_fake_register + nubex_open", c);
}

TEST_F(AllocSweep, List) {
  sweep_case c;
  c.setup = open_fake;
  c.run = [] { return nubex_list("/gen"); };
  // One page of 8 out of 40 entries, so more must be set.
  c.ok = [](int rc) { return rc == 0 && nubex_count() == 8 && nubex_more() == 1; };
  // A first page that fails must leave no entries behind, unlike a failed next page, which keeps
  // the earlier ones.
  c.oom = [](int rc) { return is_oom(rc) && nubex_count() == 0; };
  alloc_sweep("nubex_list", c);
}

TEST_F(AllocSweep, ListNext) {
  sweep_case c;
  c.setup = [] {
    open_fake();
    // The first page is loaded with the hook off, so only the allocations of the second page are
    // refused.
    ASSERT_EQ(0, nubex_list("/gen"));
  };
  c.run = [] { return nubex_list_next(); };
  // Here 1 is the answer for a page added, and the count grows from 8 to 16. Errors come back
  // negated, which is why is_oom does not fit below.
  c.ok = [](int rc) { return rc == 1 && nubex_count() == 16; };
  // A failed page is rolled back whole, the listing as it was.
  c.oom = [](int rc) { return rc == -NUBEX_E_OOM && nubex_last_code() == NUBEX_E_OOM && nubex_count() == 8; };
  alloc_sweep("nubex_list_next", c);
}

TEST_F(AllocSweep, ListAll) {
  sweep_case c;
  c.setup = open_fake;
  c.run = [] { return nubex_list_all("/gen"); };
  // All five pages are fetched in one call, so the sweep also refuses allocations made after
  // earlier pages have been taken in. After a failure only the code is checked, not how many
  // entries remain.
  c.ok = [](int rc) { return rc == 0 && nubex_count() == 40 && nubex_more() == 0; };
  c.oom = is_oom;
  alloc_sweep("nubex_list_all", c);
}

TEST_F(AllocSweep, Get) {
  sweep_case c;
  c.setup = open_fake;
  c.run = [] {
    nubex_item out{};
    out.struct_size = sizeof out;
    return nubex_get("/music/a.mp3", &out);
  };
  // The check reads the item from nubex_got(), because out is local to the run and gone by now.
  // After a failure nubex_got() must be null, not an item from an earlier call.
  c.ok = [](int rc) { return rc == 0 && std::string(nubex_item_title(nubex_got())) == "A"; };
  c.oom = [](int rc) { return is_oom(rc) && nubex_got() == nullptr; };
  alloc_sweep("nubex_get", c);
}

TEST_F(AllocSweep, ResultJson) {
  std::string want;
  open_fake();
  ASSERT_EQ(0, nubex_list("/music"));
  // The reference text is taken with the hook off, and setup rebuilds the same listing before each
  // run.
  want = nubex_result_json();
  sweep_case c;
  c.setup = [] {
    open_fake();
    ASSERT_EQ(0, nubex_list("/music"));
  };
  // The rendering has no code: it is the whole text, or "{}" when memory
  // runs out.
  c.run = [&] {
    const std::string got = nubex_result_json();
    // A truncated or otherwise different text gives -1, which neither ok nor oom accepts.
    return got == want ? 0 : got == "{}" ? NUBEX_E_OOM : -1;
  };
  c.ok = is_zero;
  c.oom = [](int rc) { return rc == NUBEX_E_OOM; };
  alloc_sweep("nubex_result_json", c);
}

TEST_F(AllocSweep, Decode) {
  sweep_case c;
  c.run = [] { return nubex_decode(kListing); };
  c.ok = [](int rc) { return rc == 0 && nubex_count() == 3 && nubex_rejected() == 1; };
  // What was taken before the failure stays, and passes validation.
  c.oom = [](int rc) {
    // Only three of the four items are valid, so a higher count would mean that the bad one was
    // taken.
    if (!is_oom(rc) || nubex_count() > 3) return false;
    for (int i = 0; i < nubex_count(); ++i)
      if (nubex_validate_item(nubex_item_at(i), "/m") != 0) return false;
    return true;
  };
  alloc_sweep("nubex_decode", c);
}

TEST_F(AllocSweep, DecodeOfARenderedListing) {
  open_fake();
  ASSERT_EQ(0, nubex_list_all("/music"));
  // The copy keeps the input apart from the listing, which nubex_decode fills anew.
  const std::string text = nubex_result_json();
  sweep_case c;
  c.run = [&] { return nubex_decode(text.c_str()); };
  c.ok = [](int rc) { return rc == 0 && nubex_count() == 3; };
  c.oom = is_oom;
  alloc_sweep("nubex_decode (rendered)", c);
}

// ---- the client -----------------------------------------------------------

// A folder reply of n objects.
std::string folder_reply(int n) {
  // Entries with an odd index have subfolders: n = 2 gives f0 with false and f1 with true. n = 0
  // gives "[]".
  std::string s = "[";
  for (int i = 0; i < n; ++i)
    s += (i ? "," : "") + std::string(R"({"Name":"f)") + std::to_string(i) + R"(","FullName":"/a/f)" +
         std::to_string(i) + R"(","HasSubFolder":)" + (i % 2 ? "true" : "false") + "}";
  return s + "]";
}

const char kCore[] = R"({"Version":3,"Platform":"Linux"})";

// The fake transport installed with an empty script and a capture that
// already has room (its growth is the fake's, not the client's), then
// script fed.
void fresh_fake(const std::string &script) {
  reset_client();
  orva3c_use_fake();
  feed(wirebytes::str("OK"));
  // This throwaway connect uses up the "OK" fed above, so the next connect reads its greeting from
  // the start of script. The 2 is the dialect that "OK" selects.
  ASSERT_EQ(2, orva3c_connect("h", 3320, 0));
  orva3c_disconnect();
  feed(script);
}

// Connected over the fake with greeting, then script fed.
void connected(const char *greeting, const std::string &script) {
  fresh_fake(wirebytes::str(greeting) + script);
  // A successful connect answers the dialect number, which is positive, so this accepts whichever
  // greeting was given.
  ASSERT_GT(orva3c_connect("h", 3320, 0), 0);
}

bool client_oom(int rc) { return rc == ORVA3C_E_NOMEM && orva3c_last_code() == ORVA3C_E_NOMEM; }

class ClientSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters as in AllocSweep: reset_client calls into the library and must not run
    // with the hook armed.
    mem_test_disarm();
    reset_client();
  }
  void TearDown() override {
    mem_test_disarm();
    reset_client();
  }
};

TEST_F(ClientSweep, ConnectInEachDialect) {
  const struct {
    const char *greeting;
    int dialect;
  } cases[] = {{"OK", 2}, {kCore, 1}, {R"({"Version":3,"Platform":"Windows_Desktop"})", 3}, {"hello", 4}};
  // Each greeting must select its own dialect, and "hello" still connects, as dialect 4. A connect
  // that runs out of memory must leave the client unconnected, whichever greeting it was reading.
  for (const auto &k : cases) {
    sweep_case c;
    c.setup = [&] { fresh_fake(wirebytes::str(k.greeting)); };
    c.run = [] { return orva3c_connect("h", 3320, 0); };
    c.ok = [&](int rc) { return rc == k.dialect && orva3c_is_connected() == 1; };
    c.oom = [](int rc) { return client_oom(rc) && orva3c_is_connected() == 0; };
    c.teardown = reset_client;
    alloc_sweep(k.greeting, c);
  }
}

TEST_F(ClientSweep, EachBrowseCall) {
  const struct {
    const char *what;
    int (*call)();
  } calls[] = {
      {"orva3c_folders", [] { return orva3c_folders(); }},
      {"orva3c_subfolders", [] { return orva3c_subfolders("/a"); }},
      {"orva3c_open_folder", [] { return orva3c_open_folder("/a"); }},
      {"orva3c_files", [] { return orva3c_files(); }},
  };
  for (const auto &k : calls) {
    sweep_case c;
    // Connecting happens in setup, with the hook off, so the count holds the browse call alone.
    // Each run needs a new connection and script because the call reads the scripted reply.
    c.setup = [] { connected("OK", wirebytes::str(folder_reply(20))); };
    c.run = k.call;
    c.ok = [](int rc) { return rc == 20 && orva3c_item_count() == 20; };
    // The items before the failure may stay; each is whole.
    c.oom = [](int rc) {
      if (!client_oom(rc)) return false;
      // The 10 characters compared are {"Name":"f, the start of each object that folder_reply
      // builds. An empty list passes as well.
      for (int i = 0; i < orva3c_item_count(); ++i)
        if (strncmp(orva3c_item_json(i), R"({"Name":"f)", 10) != 0) return false;
      return true;
    };
    c.teardown = reset_client;
    alloc_sweep(k.what, c);
  }
}

TEST_F(ClientSweep, OpenAndRead) {
  std::string file(64, '\0');
  // Since 7 is odd, the 64 bytes all differ (byte 37 is 259 mod 256 = 3), so data from a wrong
  // offset cannot match.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  sweep_case c;
  // The open is answered by the 8-byte file size, and the 64 content bytes follow for the read.
  c.setup = [&] { connected(kCore, wirebytes::u64(file.size()) + file); };
  c.run = [&] {
    if (int rc = orva3c_open(R"({"Name":"x","FullName":"/a/x"})")) return rc;
    char buf[64];
    const int n = orva3c_read_at(0, buf, sizeof buf);
    // A short read or wrong bytes become -100, so they do not pass as success, while a negative
    // answer from the client is handed on for client_oom to judge.
    return n == 64 && memcmp(buf, file.data(), 64) == 0 ? 0 : n < 0 ? n : -100;
  };
  c.ok = [](int rc) { return rc == 0; };
  c.oom = client_oom;
  c.teardown = reset_client;
  alloc_sweep("orva3c_open + orva3c_read_at", c);
}

TEST_F(ClientSweep, Subtitles) {
  const std::string subs = R"([{"Lang":"en","Url":"x"}])";
  sweep_case c;
  c.setup = [&] { connected(kCore, wirebytes::str(subs)); };
  c.run = [&] {
    const std::string got = orva3c_subtitles(R"({"FullName":"/a/x"})");
    // orva3c_subtitles returns text without a code, so an empty text is judged by the last
    // recorded code. Any other text that differs from subs gives -100.
    return got == subs ? 0 : got.empty() ? orva3c_last_code() : -100;
  };
  c.ok = [](int rc) { return rc == 0; };
  c.oom = client_oom;
  c.teardown = reset_client;
  alloc_sweep("orva3c_subtitles", c);
}

// ---- the handler ----------------------------------------------------------

constexpr char kSettings[] = R"({"Host":"h","Port":3320})";

// The handler's answer for out of memory: the answer cannot be produced.
bool handler_oom(int rc) { return rc == ZELKO_E_PROTOCOL; }

TEST_F(ClientSweep, HandlerCallbacks) {
  const zelko_handler *h = zelko_get();
  // Being static, the buffer can be used by the lambdas in the table without a capture; with one
  // they would not convert to plain function pointers.
  static char out[4096];
  const struct {
    const char *what;
    std::string script;  // after the greeting
    int (*call)(const zelko_handler *);
    int want;
  } calls[] = {
      {"validate", "", [](const zelko_handler *z) { return z->validate(nullptr, kSettings, out, sizeof out); },
       ZELKO_OK},
      {"list", wirebytes::str(folder_reply(6)),
       [](const zelko_handler *z) { return z->list(nullptr, kSettings, nullptr, out, sizeof out); }, ZELKO_OK},
      {"list of a folder", wirebytes::str("[]") + wirebytes::str(folder_reply(3)),
       [](const zelko_handler *z) { return z->list(nullptr, kSettings, "/a", out, sizeof out); }, ZELKO_OK},
      {"stream_url", "",
       [](const zelko_handler *z) {
         return z->stream_url(nullptr, kSettings, R"({"path":"/a/f1","name":"f1"})", out, sizeof out);
       },
       ZELKO_OK},
      {"download", "", [](const zelko_handler *z) { return z->download(nullptr, kSettings, "{}", out, sizeof out); },
       ZELKO_E_NOTSUPPORTED},
  };
  for (const auto &k : calls) {
    std::string want;
    // A first call with the hook off fixes the expected code and text for this callback. The sweep
    // then compares each successful answer with that text.
    fresh_fake(wirebytes::str("OK") + k.script);
    ASSERT_EQ(k.want, k.call(h)) << k.what;
    want = out;
    sweep_case c;
    c.setup = [&] { fresh_fake(wirebytes::str("OK") + k.script); };
    c.run = [&] {
      // The fill serves two checks: text left from an earlier run cannot pass for a new answer,
      // and oom can tell from the first byte that nothing was written.
      memset(out, 0x5a, sizeof out);
      const int rc = k.call(h);
      // The text is compared only on ZELKO_OK, since the unsupported download has just its code to
      // check.
      return rc == ZELKO_OK && want != out ? -100 : rc;
    };
    c.ok = [&](int rc) { return rc == k.want; };
    // Out of memory leaves the answer buffer untouched.
    c.oom = [](int rc) { return handler_oom(rc) && out[0] == 0x5a; };
    c.teardown = reset_client;
    // The download case may finish without allocating, which leaves a count of 0 and no failing
    // runs; then only the counting run checks its answer.
    c.may_not_allocate = k.want == ZELKO_E_NOTSUPPORTED;
    alloc_sweep(k.what, c);
  }
}

// ---- the "orva" backend --------------------------------------------------

constexpr char kOrvaCfg[] = R"({"host":"h","port":3320})";

TEST_F(ClientSweep, OrvaBackend) {
  // nubex_open has an empty script and must still succeed, so opening needs no bytes from the
  // server. The connection is made by the first list, which is why those scripts begin with the
  // "OK" greeting.
  const struct {
    const char *what;
    std::string script;
    bool open_first;
    int (*call)();
  } calls[] = {
      {"nubex_open orva", "", false, [] { return nubex_open("orva", kOrvaCfg); }},
      {"nubex_list orva /", wirebytes::str("OK") + wirebytes::str(folder_reply(6)), true,
       [] { return nubex_list("/"); }},
      {"nubex_list orva /a", wirebytes::str("OK") + wirebytes::str(folder_reply(4)), true,
       [] { return nubex_list("/a"); }},
  };
  for (const auto &k : calls) {
    sweep_case c;
    c.setup = [&] {
      nubex_reset();
      fresh_fake(k.script);
      if (k.open_first) {
        // For the list cases the open runs with the hook off; the allocations refused are those of
        // connecting and listing.
        ASSERT_EQ(0, nubex_open("orva", kOrvaCfg));
      }
    };
    c.run = k.call;
    c.ok = is_zero;
    c.oom = is_oom;
    // Both the framework and the client are reset before alloc_sweep checks for leaks, so memory
    // they still hold at that point is not left over from the run.
    c.teardown = [] {
      nubex_reset();
      reset_client();
    };
    alloc_sweep(k.what, c);
  }
}

}  // namespace

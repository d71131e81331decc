// Folder-access framework: listing and paging, get,
// locator and path join. The backends are written here and misbehave on
// purpose: writing into a guard slot, count over cap, more without cursor,
// out-of-taxonomy answers, recording their own message or not, cancelling
// from inside a callback, and an endless listing cancelled from another
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alloc.h"
#include "nubex.h"
#include "nubex_internal.h"
#include "test_backend.h"

namespace {

using TB = test_backend;


// Drives the listing, get, locator and join calls against a test_backend and checks return values,
// messages and what is left in the shared state after a failure. The backend serves its ents page
// by page until a test replaces on_list, on_stat or on_loc, and it records the cursors and page
// sizes it was handed, which shows whether a call reached it and what it was asked. Many tests set
// the error record or the cancel flag first, since both outlive a single call. Tests that make
// allocations fail or cancel midway then repeat the call, to show that a page is taken whole or
// not at all.
std::vector<std::string> names() {
  std::vector<std::string> v;
  for (int i = 0; i < nubex_count(); ++i) v.push_back(nubex_item_name(nubex_item_at(i)));
  return v;
}

// ---- page size, arguments --------------------------------------------------

TEST_F(Nubex, PageSizeBounds) {
  TB tb;
  tb.start();
  // Puts a known error in the record, so that a setter that cleared it on success would be
  // noticed.
  nubex__fail(4, "earlier");
  EXPECT_EQ(0, nubex_set_page_size(1));
  EXPECT_EQ(0, nubex_set_page_size(65536));
  EXPECT_EQ(NUBEX_E_ACCESS, nubex_last_code()) << "success does not clear the record";
  // Just below and just above the range, plus the most negative int. A refused value must leave
  // the previous size in force, which the listing at the end shows through the cap the backend
  // saw.
  for (int bad : {0, -1, 65537, INT32_MIN}) {
    EXPECT_EQ(9, nubex_set_page_size(bad));
    EXPECT_STREQ("page size must be 1..65536", nubex_last_error());
    EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_last_code());
  }
  EXPECT_EQ(0, nubex_list("/"));
  EXPECT_EQ(65536u, tb.caps_seen.back()) << "the size stayed as it was";
}

TEST_F(Nubex, NoBackendOpen) {
  EXPECT_EQ(NUBEX_E_NOT_OPEN, nubex_list("/"));
  EXPECT_STREQ("no open backend", nubex_last_error());
  // Without clearing, the message checked next could be the one left over from nubex_list.
  nubex__clear_error();
  // nubex_list_next returns error codes negated, because 0 and 1 already mean "no more pages" and
  // "more pages".
  EXPECT_EQ(-NUBEX_E_NOT_OPEN, nubex_list_next());
  EXPECT_STREQ("no open backend", nubex_last_error());
  EXPECT_EQ(NUBEX_E_NOT_OPEN, nubex_last_code());
  EXPECT_EQ(NUBEX_E_NOT_OPEN, nubex_list_all("/"));
}

TEST_F(Nubex, PathArguments) {
  TB tb;
  tb.start();
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_list(nullptr));
  EXPECT_STREQ("path is NULL", nubex_last_error());
  // 4096 bytes is the longest path accepted. One byte more is refused before the backend is
  // called, which n_list staying at 1 shows.
  std::string p(4096, 'x');
  EXPECT_EQ(0, nubex_list(p.c_str()));
  EXPECT_EQ(1, tb.n_list);
  p += 'x';
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_list(p.c_str()));
  EXPECT_STREQ("path too long", nubex_last_error());
  EXPECT_EQ(1, tb.n_list);
  // The listed path is not checked further: invalid UTF-8 goes to the backend.
  std::string seen;
  tb.on_list = [&](const char *path, nubex_page *) {
    seen = path;
    return 0;
  };
  EXPECT_EQ(0, nubex_list("\xFF/odd"));
  EXPECT_EQ("\xFF/odd", seen);
}

TEST_F(Nubex, ListClearsTheRecordAfterAcceptingArguments) {
  TB tb;
  tb.start();
  nubex__fail(6, "old");
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_list(nullptr));
  // The refused null path replaced the record with its own message, so the old error is set again
  // before checking that an accepted call clears it.
  nubex__fail(6, "old");
  EXPECT_EQ(0, nubex_list("/"));
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_STREQ("", nubex_last_error());
}

// ---- paging ----------------------------------------------------------------

TEST_F(Nubex, PagesKeepOrderAndPassTheBackendsCursor) {
  TB tb;
  tb.add_files("/d", 150);
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(64));
  // With 150 files and pages of 64 the counts go 64, 128, 150. nubex_list_next returns 1 while a
  // further page remains and 0 with the last one. The backend is asked three times, first without
  // a cursor and then with the very texts it gave out, "64" and "128".
  ASSERT_EQ(0, nubex_list("/d"));
  EXPECT_EQ(64, nubex_count());
  EXPECT_EQ(1, nubex_more());
  EXPECT_EQ(1, nubex_list_next());
  EXPECT_EQ(128, nubex_count());
  EXPECT_EQ(0, nubex_list_next());
  EXPECT_EQ(150, nubex_count());
  EXPECT_EQ(0, nubex_more());
  EXPECT_EQ(0, nubex_list_next()) << "nothing more to fetch";
  EXPECT_EQ(3, tb.n_list);
  EXPECT_EQ((std::vector<std::string>{"(null)", "64", "128"}), tb.cursors);
  for (int i = 0; i < 150; ++i) EXPECT_EQ("f" + std::to_string(i), nubex_item_name(nubex_item_at(i)));
  // Both ends of the index range are checked by the library, so a bad index gives null rather than
  // a read outside the array.
  EXPECT_EQ(nullptr, nubex_item_at(-1));
  EXPECT_EQ(nullptr, nubex_item_at(150));
  EXPECT_EQ(0, nubex_rejected());
}

TEST_F(Nubex, ListAllRunsToTheLastPage) {
  TB tb;
  tb.add_files("/d", 1000);
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(7));
  EXPECT_EQ(0, nubex_list_all("/d"));
  EXPECT_EQ(1000, nubex_count());
  EXPECT_EQ(0, nubex_more());
  // 142 full pages of 7 give 994 files, and the last 6 need one more page.
  EXPECT_EQ(143, tb.n_list);
}

TEST_F(Nubex, PageSizeChangeAppliesToTheRunningListing) {
  TB tb;
  tb.add_files("/d", 10);
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(2));
  ASSERT_EQ(0, nubex_list("/d"));
  ASSERT_EQ(0, nubex_set_page_size(5));
  // The first page took 2 of the 10 files and this one takes 5, so 3 are left and the answer is 1.
  EXPECT_EQ(1, nubex_list_next());
  EXPECT_EQ((std::vector<size_t>{2, 5}), tb.caps_seen);
}

TEST_F(Nubex, PageIsPreparedAsTheContractSays) {
  TB tb;
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(3));
  // Checks the state of a page as the backend receives it. The slots are reset so that a backend
  // need only set what it knows.
  tb.on_list = [](const char *, nubex_page *pg) {
    EXPECT_EQ(64u, pg->struct_size);
    EXPECT_EQ(nullptr, pg->cursor);
    EXPECT_EQ(3u, pg->cap);
    EXPECT_EQ(0u, pg->count);
    EXPECT_EQ(0, pg->more);
    EXPECT_EQ(nullptr, pg->next_cursor);
    EXPECT_NE(nullptr, pg->cancel);
    EXPECT_EQ(0, *pg->cancel);
    // Beyond the cap lie 16 guard slots: for cap 3, slots 0 to 2 are writable and 3 to 18 are
    // guards. A guard has a non-null name, which the library compares afterwards to notice a
    // backend that wrote too far. The guards are readable memory, so this loop may run over them.
    for (size_t i = 0; i < pg->cap + 16; ++i) {
      const nubex_item &it = pg->items[i];
      EXPECT_EQ(72u, it.struct_size);
      EXPECT_EQ(0u, it.fields);
      EXPECT_EQ(-1, it.size);
      EXPECT_EQ(-1, it.mtime_ms);
      EXPECT_EQ(nullptr, it.path);
      if (i < pg->cap) {
        EXPECT_EQ(nullptr, it.name) << i;
      } else {
        EXPECT_NE(nullptr, it.name) << "guard slot " << i;
      }
    }
    return 0;
  };
  EXPECT_EQ(0, nubex_list("/"));
}

TEST_F(Nubex, FullPageIsFineGuardSlotIsNot) {
  TB tb;
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(4));
  tb.on_list = [](const char *, nubex_page *pg) {
    for (size_t i = 0; i < pg->cap; ++i) {
      pg->items[i].name = "x";
      pg->items[i].path = "/x";
    }
    // count equal to cap is the largest valid answer; only cap + 1 is an error.
    pg->count = pg->cap;
    return 0;
  };
  EXPECT_EQ(0, nubex_list("/"));
  EXPECT_EQ(4, nubex_count());

  // For cap 4 the guard slots are 4 to 19, and a write into any single one of them must be
  // noticed.
  for (int slot = 4; slot < 20; ++slot) {
    tb.on_list = [slot](const char *, nubex_page *pg) {
      pg->items[0].name = "a";
      pg->items[0].path = "/a";
      pg->items[slot].name = "oops";  // past the last writable slot
      pg->count = 1;
      return 0;
    };
    EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_list("/")) << slot;
    EXPECT_STREQ("backend wrote past cap 4", nubex_last_error());
    // Slot 0 held a valid entry and count was 1, yet nothing is taken: once a guard has changed,
    // the whole page is refused.
    EXPECT_EQ(0, nubex_count());
  }
  // The check compares addresses: an equal text elsewhere is still a change.
  tb.on_list = [](const char *, nubex_page *pg) {
    // Static, because the library looks at the name pointer after the callback has returned.
    static char copy[16];
    memcpy(copy, pg->items[pg->cap].name, 13);
    pg->items[pg->cap].name = copy;
    return 0;
  };
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_list("/"));
  EXPECT_STREQ("backend wrote past cap 4", nubex_last_error());
}

TEST_F(Nubex, CountOverCap) {
  TB tb;
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(4));
  tb.on_list = [](const char *, nubex_page *pg) {
    // Nothing is written here; the count alone is the fault. It has to be checked before copying,
    // or the library would read a guard slot as an entry.
    pg->count = pg->cap + 1;
    return 0;
  };
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_list("/"));
  EXPECT_STREQ("backend returned 5 entries for cap 4", nubex_last_error());
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_last_code());
  EXPECT_EQ(0, nubex_more());
  // A first page that failed leaves no cursor, so the next call has nothing to fetch and returns 0
  // instead of an error.
  EXPECT_EQ(0, nubex_list_next()) << "first page failed: nothing to continue";
}

TEST_F(Nubex, MoreWithoutCursor) {
  TB tb;
  tb.start();
  // Null and the empty text both count as no cursor. Accepting either with more set would ask for
  // the first page again and again.
  for (const char *c : {static_cast<const char *>(nullptr), ""}) {
    tb.on_list = [c](const char *, nubex_page *pg) {
      pg->more = 1;
      pg->next_cursor = c;
      return 0;
    };
    EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_list("/"));
    EXPECT_STREQ("backend set more without next_cursor", nubex_last_error());
  }
  tb.on_list = [](const char *, nubex_page *pg) {
    pg->items[0].name = "a";
    pg->items[0].path = "/a";
    pg->count = 1;
    // With more at 0 the cursor is not looked at, so a backend may leave any text there.
    pg->more = 0;
    pg->next_cursor = "ignored";
    return 0;
  };
  EXPECT_EQ(0, nubex_list("/"));
  EXPECT_EQ(0, nubex_more());
  EXPECT_EQ(0, nubex_list_next());
  EXPECT_EQ(1, nubex_count());
}

TEST_F(Nubex, FailedLaterPageKeepsCursorAndMore) {
  TB tb;
  tb.add_files("/d", 10);
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(4));
  ASSERT_EQ(0, nubex_list("/d"));
  // 99 is over the cap of 4, which makes the second page fail after the first was taken.
  tb.on_list = [](const char *, nubex_page *pg) {
    pg->count = 99;
    return 0;
  };
  EXPECT_EQ(-NUBEX_E_TRANSPORT, nubex_list_next());
  EXPECT_EQ(1, nubex_more());
  EXPECT_EQ(4, nubex_count());
  // Without a handler the backend serves its own ten files again, so the same call can now
  // succeed.
  tb.on_list = nullptr;
  EXPECT_EQ(1, nubex_list_next());
  EXPECT_EQ(0, nubex_list_next());
  // "4" appears twice: once for the failed page and once for the repeat. The cursor moves on only
  // when a page was taken, so nothing is skipped and nothing comes twice.
  EXPECT_EQ((std::vector<std::string>{"(null)", "4", "4", "8"}), tb.cursors);
  EXPECT_EQ(10, nubex_count());
}

TEST_F(Nubex, BackendAnswersAreMapped) {
  TB tb;
  tb.start();
  int answer = 0;
  bool record = false;
  // Captured by reference, so changing answer and record between the calls is enough to give each
  // case its own backend behaviour.
  tb.on_list = [&](const char *, nubex_page *) {
    if (record) nubex__fail(answer, "backend says %d", answer);
    return answer;
  };
  // Codes outside the library's own set, negative or too large, become NUBEX_E_TRANSPORT so that
  // callers never meet an unknown code. The original number is kept in the message.
  answer = -5;
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_list("/x"));
  EXPECT_STREQ("backend list returned out-of-taxonomy code -5", nubex_last_error());
  answer = 77;
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_list("/x"));
  EXPECT_STREQ("backend list returned out-of-taxonomy code 77", nubex_last_error());
  // A known code without a message from the backend gets one built from the operation, the path
  // and the code's name.
  answer = 3;
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex_list("/x"));
  EXPECT_STREQ("list '/x': not_found", nubex_last_error());
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex_last_code());
  // When the backend records a message of its own during the call, that one is kept.
  record = true;
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex_list("/x"));
  EXPECT_STREQ("backend says 3", nubex_last_error());
  answer = 7;
  EXPECT_EQ(NUBEX_E_CANCELLED, nubex_list("/x"));
  EXPECT_STREQ("cancelled (backend)", nubex_last_error()) << "7 always gets this message";
  record = false;
  EXPECT_EQ(NUBEX_E_CANCELLED, nubex_list("/x"));
  EXPECT_STREQ("cancelled (backend)", nubex_last_error());
  // Failing first page: the listing stays current with more 0.
  EXPECT_EQ(0, nubex_more());
  EXPECT_EQ(0, nubex_list_next());
}

TEST_F(Nubex, StaleListMessageOfTheSameCode) {
  TB tb;
  tb.start();
  tb.on_list = [&](const char *, nubex_page *pg) {
    // The first page succeeds and promises another, so the failure below comes from
    // nubex_list_next, which does not start a new listing.
    if (!pg->cursor) {
      pg->more = 1;
      pg->next_cursor = "n";
      return 0;
    }
    return 4;
  };
  ASSERT_EQ(0, nubex_list("/a"));
  // The old record has the same code the backend is about to return. Comparing codes alone would
  // take this text for the backend's own message, so the library has to tell whether the record
  // was written during the call.
  nubex__fail(4, "stale from before the call");
  EXPECT_EQ(-NUBEX_E_ACCESS, nubex_list_next());
  EXPECT_STREQ("list '/a': access", nubex_last_error());
}

// ---- rejection -------------------------------------------------------------

TEST_F(Nubex, RejectedEntriesAreCountedWithCodeZero) {
  TB tb;
  Ent a, b, c;
  a.name = "a";
  a.path = "/d/a";
  b.name = "";
  b.path = "/d/b";
  c.name = "c";
  c.path = "/d/c";
  tb.ents = {a, b, c};
  tb.start();
  EXPECT_EQ(0, nubex_list("/d"));
  EXPECT_EQ(2, nubex_count());
  EXPECT_EQ(1, nubex_rejected());
  // A rejection is not an error: the call returns 0 and the code stays 0, though the message tells
  // why the latest entry was left out.
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_STREQ("rejected entry: empty name", nubex_last_error());
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), names());
}

TEST_F(Nubex, RejectionsAcrossPagesAndTheSelfLoop) {
  TB tb;
  const char *bad_names[] = {".", "..", "x/y", "\xC3"};
  // Odd entries get one of the four bad names and even ones a good name: i = 1 gives ".", 3 gives
  // "..", 5 gives "x/y" and 7 a broken UTF-8 sequence. That leaves 4 good entries.
  for (int i = 0; i < 8; ++i) {
    Ent e;
    e.name = i % 2 ? bad_names[i / 2] : "ok" + std::to_string(i);
    e.path = "/d/" + std::to_string(i);
    tb.ents.push_back(e);
  }
  Ent self;
  self.name = "self";
  // This is the listed folder "/d" with a trailing slash, which counts as the same path.
  self.path = "/d/";
  tb.ents.push_back(self);
  Ent big;
  big.name = "big";
  big.path = "/d/big";
  big.fields = F_YEAR;
  big.year = 10000;
  tb.ents.push_back(big);
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(3));
  EXPECT_EQ(0, nubex_list_all("/d"));
  EXPECT_EQ(4, nubex_count());
  // Four bad names, the self-loop and the year 10000 make 6. The count adds up over all pages of a
  // listing, and the message is that of the last one refused, big.
  EXPECT_EQ(6, nubex_rejected());
  EXPECT_STREQ("rejected entry: F_YEAR outside 1800..9999", nubex_last_error());
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_EQ(0, nubex_list("/d"));
  // The first page of 3 holds ok0, "." and ok2, so the restarted count is 1 and not 7.
  EXPECT_EQ(1, nubex_rejected()) << "a new listing restarts the count";
}

// ---- cancellation ----------------------------------------------------------

TEST_F(Nubex, CancelBeforeNextPage) {
  TB tb;
  tb.add_files("/d", 10);
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(4));
  ASSERT_EQ(0, nubex_list("/d"));
  // Set between two calls, so nubex_list_next must look at the flag before it calls the backend.
  nubex_cancel();
  EXPECT_EQ(-NUBEX_E_CANCELLED, nubex_list_next());
  EXPECT_STREQ("cancelled", nubex_last_error());
  EXPECT_EQ(NUBEX_E_CANCELLED, nubex_last_code());
  EXPECT_EQ(1, tb.n_list) << "the backend is not called";
  EXPECT_EQ(4, nubex_count());
  EXPECT_EQ(1, nubex_more());
  EXPECT_EQ(-NUBEX_E_CANCELLED, nubex_list_next()) << "the flag stays set";
  EXPECT_EQ(1, tb.n_list);
  // nubex_list resets the flag itself; nubex_list_next does not, or a cancel arriving between two
  // pages would be lost.
  EXPECT_EQ(0, nubex_list("/d")) << "a new listing starts normally";
  EXPECT_EQ(4, nubex_count());
  EXPECT_EQ(2, tb.n_list);
}

TEST_F(Nubex, CancelIsResetByListOpenAndGet) {
  TB tb;
  tb.add_files("/d", 10);
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(4));
  nubex_cancel();
  EXPECT_EQ(0, nubex_list("/d")) << "nubex_list resets the flag";
  nubex_cancel();
  // The get finds nothing, but it has already reset the flag and leaves the listing and its cursor
  // alone, so the next page can be fetched.
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex_get("/x", nullptr));  // resets it too
  EXPECT_EQ(1, nubex_list_next());
  nubex_cancel();
  nubex_close();
  ASSERT_EQ(0, nubex_open("t", "{}"));
  EXPECT_EQ(0, nubex_list("/d"));
  EXPECT_EQ(1, nubex_list_next());
}

TEST_F(Nubex, CancelFromInsideTheCallback) {
  TB tb;
  tb.start();
  // The handler ignores the cancel and returns a valid page with code 0. The library has to look
  // at the flag again after the callback and drop the page.
  tb.on_list = [](const char *, nubex_page *pg) {
    pg->items[0].name = "a";
    pg->items[0].path = "/a";
    pg->count = 1;
    nubex_cancel();
    EXPECT_NE(0, *pg->cancel) << "the backend sees the flag";
    return 0;
  };
  EXPECT_EQ(NUBEX_E_CANCELLED, nubex_list("/"));
  EXPECT_STREQ("cancelled during page", nubex_last_error());
  EXPECT_EQ(0, nubex_count());
  // Here the backend notices the flag and answers 7 itself, which gives a different message from a
  // cancel the library found.
  tb.on_list = [](const char *, nubex_page *pg) {
    nubex_cancel();
    return *pg->cancel ? 7 : 0;
  };
  EXPECT_EQ(NUBEX_E_CANCELLED, nubex_list("/"));
  EXPECT_STREQ("cancelled (backend)", nubex_last_error());
}

TEST_F(Nubex, CancelDuringCopyRollsThePageBack) {
  TB tb;
  tb.add_files("/d", 70000);
  // Entry 2 lies on the first page, entries 0 to 4. Entry 10 lies on the second, which starts at
  // 5, so its rejection must be undone together with that page.
  tb.ents[2].name = "";   // one rejection on the first page
  tb.ents[10].name = "..";  // and one on the big second page
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(5));
  ASSERT_EQ(0, nubex_list("/d"));
  ASSERT_EQ(4, nubex_count());
  ASSERT_EQ(1, nubex_rejected());
  ASSERT_EQ(0, nubex_set_page_size(65536));
  // The cancel lands among the copies of the big page's texts, wherever the
  // scheduler is: each copy is an allocation for the seam's hook, which
  // cancels at the 100th of the call (past the page buffer, the cursor copy
  // and the array growth; the 65536 entries take twice as many copies).
  mem_test_observe([](long n) {
    if (n == 100) nubex_cancel();
  });
  // Armed for this one call only, so the hook counts from its first allocation. No failure is
  // asked for, which is why the outcome is a cancel and not a shortage of memory.
  mem_test_arm(-1, false);
  // The result is kept and checked only after disarming, so that nothing the checks do runs under
  // the hook.
  const int rc = nubex_list_next();
  mem_test_disarm();
  EXPECT_EQ(-NUBEX_E_CANCELLED, rc);
  EXPECT_STREQ("cancelled during copy", nubex_last_error());
  EXPECT_EQ(NUBEX_E_CANCELLED, nubex_last_code());
  EXPECT_EQ(4, nubex_count());
  // Entry 10 is the sixth of its page and comes after about ten text copies, well before the 100th
  // allocation. The count had therefore already risen to 2 and was put back to 1.
  EXPECT_EQ(1, nubex_rejected());
  EXPECT_EQ(1, nubex_more());
  // The cursor was not advanced: once the flag is reset (nubex_get resets
  // it and leaves the listing alone) the same page is asked for again.
  tb.on_list = nullptr;
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex_get("/nothing", nullptr));
  // Remembers how often the backend was asked, so the check below can show that exactly one
  // further page was requested.
  const size_t calls = tb.cursors.size();
  EXPECT_EQ(1, nubex_list_next());
  ASSERT_EQ(calls + 1, tb.cursors.size());
  EXPECT_EQ("5", tb.cursors.back());
  // 4 entries from the first page and 65536 from the second, less the rejected entry 10. 4459
  // files remain after that, which is why the call returned 1.
  EXPECT_EQ(4 + 65536 - 1, nubex_count());
  EXPECT_EQ(2, nubex_rejected());
}

TEST_F(Nubex, ListAllOverAnEndlessBackendEndsWithCancelFromAnotherThread) {
  TB tb;
  // Atomic because the backend counts on the test's thread while the canceller reads on another.
  std::atomic<long> pages{0};
  tb.on_list = [&](const char *, nubex_page *pg) {
    // Static, because the library reads next_cursor after the callback has returned; a local
    // string would be gone by then.
    static std::string cur;
    static const char *nm[] = {"a", "b"};
    // The page number becomes the next cursor, so each page has a new one and more never ends.
    const long n = pages++;
    for (size_t i = 0; i < 2 && i < pg->cap; ++i) {
      pg->items[i].name = nm[i];
      pg->items[i].path = i ? "/b" : "/a";
      pg->count = i + 1;
    }
    cur = std::to_string(n + 1);
    pg->more = 1;
    pg->next_cursor = cur.c_str();
    return 0;
  };
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(2));
  // Waiting for 100 pages puts the cancel safely after the start of the listing, where the flag is
  // reset; an earlier cancel could be wiped out and the listing would never end.
  std::thread canceller([&] {
    while (pages < 100) std::this_thread::yield();
    nubex_cancel();
  });
  const int rc = nubex_list_all("/");
  canceller.join();
  EXPECT_EQ(7, rc);
  EXPECT_EQ(NUBEX_E_CANCELLED, nubex_last_code());
  // The cancel can land before a page, while the backend runs or while entries are copied, and
  // each has its own message. Which one appears depends on the scheduler.
  const std::string msg = nubex_last_error();
  EXPECT_TRUE(msg == "cancelled" || msg == "cancelled during page" || msg == "cancelled during copy") << msg;
  EXPECT_GE(pages.load(), 100);
  // Each page brings two entries and a cancelled page is taken back whole, so an odd count would
  // mean half a page was left behind.
  EXPECT_EQ(0, nubex_count() % 2) << "whole pages only";
  EXPECT_EQ(1, nubex_more());
}

// ---- memory exhaustion -----------------------------------------------------

TEST_F(Nubex, OutOfMemoryForThePageAndTheCursor) {
  TB tb;
  tb.add_files("/d", 10);
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(4));
  ASSERT_EQ(0, nubex_list("/d"));
  // A budget of 0 makes the very first allocation fail. That is the page buffer, so the backend is
  // not called and n_list stays 1.
  nubex__test_fail_alloc_after(0);
  EXPECT_EQ(-NUBEX_E_OOM, nubex_list_next());
  EXPECT_STREQ("out of memory (page of 4)", nubex_last_error());
  EXPECT_EQ(1, tb.n_list);
  nubex__test_fail_alloc_after(1);  // the page, then the cursor copy fails
  EXPECT_EQ(-NUBEX_E_OOM, nubex_list_next());
  EXPECT_STREQ("out of memory", nubex_last_error());
  EXPECT_EQ(NUBEX_E_OOM, nubex_last_code());
  nubex__test_fail_alloc_after(-1);
  EXPECT_EQ(4, nubex_count());
  EXPECT_EQ(1, nubex_list_next());
  EXPECT_EQ(0, nubex_list_next());
  // The second failure came after the backend had answered, while its next cursor was being
  // copied, so "4" was asked for then and again in the successful repeat. The failure on the page
  // buffer left no trace here.
  EXPECT_EQ((std::vector<std::string>{"(null)", "4", "4", "8"}), tb.cursors);
  EXPECT_EQ(10, nubex_count());
  // The listed path copy of nubex_list.
  nubex__test_fail_alloc_after(0);
  // The old listing is gone even though the new one could not start, so there is nothing for
  // nubex_list_next to continue.
  EXPECT_EQ(NUBEX_E_OOM, nubex_list("/d"));
  nubex__test_fail_alloc_after(-1);
  EXPECT_STREQ("out of memory", nubex_last_error());
  EXPECT_EQ(0, nubex_count());
  EXPECT_EQ(0, nubex_list_next()) << "arguments refused: no current listing";
}

TEST_F(Nubex, EntriesThatCannotBeCopiedRollThePageBack) {
  TB tb;
  tb.add_files("/d", 12);
  tb.ents[5].name = "";  // rejected, on the second page
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(4));
  ASSERT_EQ(0, nubex_list("/d"));
  ASSERT_EQ(4, nubex_count());
  // Second page: page buffer, cursor copy, entry 4 (name, path), entry 5 is
  // rejected, entry 6: its name copy fails.
  for (long budget = 2; budget <= 5; ++budget) {
    nubex__test_fail_alloc_after(budget);
    EXPECT_EQ(-NUBEX_E_OOM, nubex_list_next()) << budget;
    nubex__test_fail_alloc_after(-1);
    EXPECT_STREQ("out of memory copying entries", nubex_last_error());
    EXPECT_EQ(NUBEX_E_OOM, nubex_last_code());
    EXPECT_EQ(4, nubex_count()) << "this page's entries are removed";
    EXPECT_EQ(0, nubex_rejected()) << "the rejection count is restored";
    EXPECT_EQ(1, nubex_more());
  }
  // After four failed attempts the same page still arrives whole, which shows that none of them
  // moved the cursor or left an entry behind.
  EXPECT_EQ(1, nubex_list_next());
  EXPECT_EQ(0, nubex_list_next());
  EXPECT_EQ(11, nubex_count()) << "no entry is duplicated";
  EXPECT_EQ(1, nubex_rejected());
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i)
    if (i != 5) want.push_back("f" + std::to_string(i));
  EXPECT_EQ(want, names());
  EXPECT_EQ("4", tb.cursors[1]);
  // The last request was for "8", so the one before it is the successful repeat of the second
  // page.
  EXPECT_EQ("4", tb.cursors.at(tb.cursors.size() - 2)) << "the same page was asked for again";
}

TEST_F(Nubex, GrowingTheListingCanFailToo) {
  TB tb;
  tb.add_files("/d", 65);
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(64));
  ASSERT_EQ(0, nubex_list("/d"));
  ASSERT_EQ(64, nubex_count());
  // The second page holds only the last file and has no next cursor, so no cursor copy comes
  // between the page buffer and the growth. The 64 entries taken before fill the array exactly.
  nubex__test_fail_alloc_after(1);  // page buffer ok; the array growth fails
  EXPECT_EQ(-NUBEX_E_OOM, nubex_list_next());
  nubex__test_fail_alloc_after(-1);
  EXPECT_STREQ("out of memory copying entries", nubex_last_error());
  EXPECT_EQ(64, nubex_count());
  // A failed growth must leave the old array in place and readable, with its last entry intact.
  EXPECT_EQ("f63", std::string(nubex_item_name(nubex_item_at(63))));
  EXPECT_EQ(0, nubex_list_next());
  EXPECT_EQ(65, nubex_count());
}

TEST_F(Nubex, AfterCloseTheListingIsEmpty) {
  TB tb;
  tb.add_files("/d", 10);
  tb.start();
  ASSERT_EQ(0, nubex_set_page_size(4));
  ASSERT_EQ(0, nubex_list("/d"));
  nubex_close();
  EXPECT_EQ(0, nubex_count());
  EXPECT_EQ(0, nubex_more());
  EXPECT_EQ(0, nubex_rejected());
  // With the backend closed this is an error, not the 0 that an open backend with nothing more to
  // fetch would give.
  EXPECT_EQ(-NUBEX_E_NOT_OPEN, nubex_list_next());
}

// ---- get -------------------------------------------------------------------

TEST_F(Nubex, GetArgumentsAndCapability) {
  EXPECT_EQ(NUBEX_E_NOT_OPEN, nubex_get("/x", nullptr));
  EXPECT_STREQ("no open backend", nubex_last_error());
  TB tb;
  tb.start();
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_get(nullptr, nullptr));
  EXPECT_STREQ("path is NULL", nubex_last_error());
  tb.on_stat = [](const char *path, nubex_item *out) {
    out->name = "x";
    out->path = path;
    return 0;
  };
  ASSERT_EQ(0, nubex_get("/x", nullptr));
  ASSERT_NE(nullptr, nubex_got());
  nubex_close();
  EXPECT_EQ(nullptr, nubex_got());
  TB ns;
  ns.id = "ns";
  // This backend can list but does not claim stat, so nubex_get must refuse before calling it;
  // n_stat staying 0 shows that.
  ns.caps = CAP_LIST;
  ns.start();
  EXPECT_EQ(NUBEX_E_UNSUPPORTED, nubex_get("/x", nullptr));
  EXPECT_STREQ("backend 'ns' cannot stat", nubex_last_error());
  EXPECT_EQ(nullptr, nubex_got());
  EXPECT_EQ(0, ns.n_stat);
}

TEST_F(Nubex, GetValidatesInStatMode) {
  TB tb;
  tb.start();
  // The item arrives reset like a page slot, with its size at -1, so a handler sets only what it
  // knows.
  tb.on_stat = [](const char *, nubex_item *out) {
    EXPECT_EQ(72u, out->struct_size);
    EXPECT_EQ(-1, out->size);
    out->name = "";
    out->path = "/";
    out->is_folder = 1;
    return 0;
  };
  // In a listing an empty name is rejected; a stat answer may have one because a root folder has
  // no name.
  EXPECT_EQ(0, nubex_get("/", nullptr)) << "an empty name passes in stat mode";
  EXPECT_STREQ("", nubex_got()->name);
  tb.on_stat = [](const char *, nubex_item *out) {
    out->name = "a";
    out->path = "/a";
    // Only 0 and 1 are valid here. Unlike a listing, which skips a bad entry and goes on, a get
    // has nothing else to return, so the call fails and the reason is added to the message.
    out->is_folder = 2;
    return 0;
  };
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_get("/a", nullptr));
  EXPECT_STREQ("stat returned an invalid item: is_folder not 0/1", nubex_last_error());
  // The item held from the successful get is gone too, so a failed call cannot be mistaken for its
  // predecessor's result.
  EXPECT_EQ(nullptr, nubex_got());
}

TEST_F(Nubex, GetAnswersAreMapped) {
  TB tb;
  tb.start();
  int answer = 3;
  bool record = false;
  tb.on_stat = [&](const char *, nubex_item *) {
    if (record) nubex__fail(answer, "own %d", answer);
    return answer;
  };
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex_get("/d/a", nullptr));
  EXPECT_STREQ("stat '/d/a': not_found", nubex_last_error());
  EXPECT_EQ(nullptr, nubex_got());
  // The second failure with the same code gets its own message.
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex_get("/d/b", nullptr));
  EXPECT_STREQ("stat '/d/b': not_found", nubex_last_error());
  record = true;
  // The handler now records a message itself, and it is kept instead of the built one.
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex_get("/d/c", nullptr));
  EXPECT_STREQ("own 3", nubex_last_error());
  record = false;
  answer = -1;
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_get("/d/c", nullptr));
  EXPECT_STREQ("backend stat returned out-of-taxonomy code -1", nubex_last_error());
}

TEST_F(Nubex, GetCopyRuleForOut) {
  TB tb;
  tb.start();
  tb.on_stat = [](const char *, nubex_item *out) {
    static const char title[] = "Title";
    out->name = "a";
    out->path = "/a";
    out->fields = F_SIZE | F_TITLE | F_LOCATOR;  // F_LOCATOR with null locator: invalid
    out->size = 5;
    out->title = title;
    // Replaces the mask set above before the library sees it, so only size and title are announced
    // and the item is valid.
    out->fields = F_SIZE | F_TITLE;
    return 0;
  };
  nubex__fail(4, "old");
  nubex_item out;
  // Fills the struct with a pattern so that bytes the library did not write can be recognised
  // afterwards.
  memset(&out, 0x77, sizeof out);
  // struct_size tells the library how much the caller has room for. 0 is taken as the full struct,
  // and the size reported back is 72.
  out.struct_size = 0;
  ASSERT_EQ(0, nubex_get("/a", &out));
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_STREQ("", nubex_last_error());
  EXPECT_EQ(72u, out.struct_size);
  // The pointers are equal: out borrows its texts from the held item and must not free them, nor
  // use them once that item is released.
  EXPECT_EQ(nubex_got()->name, out.name) << "the held item's texts";
  EXPECT_EQ(5, out.size);
  EXPECT_STREQ("Title", out.title);
  EXPECT_NE("Title", out.title);
  EXPECT_EQ(nullptr, out.locator);

  memset(&out, 0x77, sizeof out);
  // A caller with a shorter struct gets just its first 40 bytes, and the size stays 40. The
  // remaining 32 of the 72 must still hold the pattern.
  out.struct_size = 40;
  ASSERT_EQ(0, nubex_get("/a", &out));
  EXPECT_EQ(40u, out.struct_size);
  EXPECT_STREQ("a", out.name);
  unsigned char tail[32];
  memcpy(tail, reinterpret_cast<unsigned char *>(&out) + 40, 32);
  for (unsigned char c : tail) EXPECT_EQ(0x77, c) << "only 40 bytes copied";

  memset(&out, 0x77, sizeof out);
  // A larger size than the library knows is cut to 72, and out is told so.
  out.struct_size = 100;
  ASSERT_EQ(0, nubex_get("/a", &out));
  EXPECT_EQ(72u, out.struct_size);
  EXPECT_EQ(F_SIZE | F_TITLE, out.fields);
}

TEST_F(Nubex, GetOutOfMemory) {
  TB tb;
  tb.start();
  tb.on_stat = [](const char *, nubex_item *out) {
    out->name = "a";
    out->path = "/a";
    return 0;
  };
  // One allocation succeeds and the next fails, so the copy stops part-way. No half-copied item
  // may remain as the held one.
  nubex__test_fail_alloc_after(1);
  EXPECT_EQ(NUBEX_E_OOM, nubex_get("/a", nullptr));
  nubex__test_fail_alloc_after(-1);
  EXPECT_STREQ("out of memory", nubex_last_error());
  EXPECT_EQ(nullptr, nubex_got());
}

TEST_F(Nubex, ListDoesNotReleaseTheHeldItem) {
  TB tb;
  tb.add_files("/d", 3);
  tb.start();
  tb.on_stat = [](const char *, nubex_item *out) {
    out->name = "a";
    out->path = "/a";
    return 0;
  };
  ASSERT_EQ(0, nubex_get("/a", nullptr));
  ASSERT_EQ(0, nubex_list("/d"));
  // The listing and the held item are separate, so a caller can keep using the item while listing
  // other folders.
  EXPECT_NE(nullptr, nubex_got());
}

// ---- locator ---------------------------------------------------------------

TEST_F(Nubex, Locator) {
  EXPECT_EQ(nullptr, nubex_locator("/a"));
  EXPECT_STREQ("no open backend", nubex_last_error());
  TB tb;
  tb.start();
  EXPECT_EQ(nullptr, nubex_locator(nullptr));
  EXPECT_STREQ("path is NULL", nubex_last_error());
  nubex__fail(4, "old");
  const char *l = nubex_locator("/a");
  ASSERT_NE(nullptr, l);
  EXPECT_STREQ("t:/a", l);
  EXPECT_EQ(0, nubex_last_code()) << "success clears the record";
  size_t cap_seen = 0;
  tb.on_loc = [&](const char *, char *out, size_t n) {
    // Records the buffer size offered to the backend, which is checked below to be 8192.
    cap_seen = n;
    out[0] = '\0';
    return 0;
  };
  EXPECT_EQ(nullptr, nubex_locator("/a"));
  EXPECT_EQ(8192u, cap_seen);
  EXPECT_STREQ("backend returned an empty or non-UTF-8 locator", nubex_last_error());
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_last_code());
  tb.on_loc = [](const char *, char *out, size_t) {
    // 0xC3 opens a two-byte sequence, but 0x28 cannot continue one, so the text is not valid
    // UTF-8.
    strcpy(out, "\xC3\x28");
    return 0;
  };
  EXPECT_EQ(nullptr, nubex_locator("/a"));
  EXPECT_STREQ("backend returned an empty or non-UTF-8 locator", nubex_last_error());
  tb.on_loc = [](const char *, char *out, size_t n) {
    // All 8192 bytes are filled. The library must put the terminator in the last one itself, which
    // leaves 8191 characters, instead of reading past the buffer.
    memset(out, 'z', n);  // no NUL at all
    return 0;
  };
  l = nubex_locator("/a");
  ASSERT_NE(nullptr, l);
  EXPECT_EQ(std::string(8191, 'z'), l);
  tb.on_loc = [](const char *, char *out, size_t n) {
    memset(out, 'z', n - 1);
    // With n = 8192 the two bytes of one character go to 8190 and 8191. The terminator takes 8191,
    // leaving a lone 0xC3, so validation has to run after the cut and not before it.
    out[n - 2] = '\xC3';  // the cut leaves a broken sequence
    out[n - 1] = '\xA9';
    return 0;
  };
  EXPECT_EQ(nullptr, nubex_locator("/a"));
  tb.on_loc = [](const char *, char *out, size_t) {
    // The backend writes some text and then fails; the code decides, and the partial text is not
    // returned.
    strcpy(out, "partial");
    return 3;
  };
  EXPECT_EQ(nullptr, nubex_locator("/x"));
  EXPECT_STREQ("locator '/x': not_found", nubex_last_error());
  tb.on_loc = [](const char *, char *, size_t) { return 12; };
  EXPECT_EQ(nullptr, nubex_locator("/x"));
  EXPECT_STREQ("backend locator returned out-of-taxonomy code 12", nubex_last_error());
  tb.on_loc = [](const char *, char *, size_t) { return nubex__fail(4, "locked"); };
  EXPECT_EQ(nullptr, nubex_locator("/x"));
  EXPECT_STREQ("locked", nubex_last_error());
}

TEST_F(Nubex, LocatorBufferStaysUntilTheNextCall) {
  TB tb;
  tb.start();
  // The pointer leads into a buffer the library reuses, so it holds its text through other calls
  // but not through the next nubex_locator.
  const char *a = nubex_locator("/a");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0, nubex_list("/"));
  EXPECT_STREQ("t:/a", a);
  tb.on_loc = [](const char *, char *, size_t) { return 3; };
  EXPECT_EQ(nullptr, nubex_locator("/b"));
  EXPECT_STREQ("", a) << "a failed call leaves the buffer empty";
}

// ---- join ------------------------------------------------------------------

TEST_F(Nubex, PathJoin) {
  nubex__fail(4, "old");
  EXPECT_STREQ("/music/a.mp3", nubex_path_join("/music", "a.mp3"));
  // Trailing slashes of the folder are dropped before one is put in, so none is doubled.
  EXPECT_STREQ("/music/a.mp3", nubex_path_join("/music///", "a.mp3"));
  EXPECT_STREQ("/a", nubex_path_join("/", "a"));
  // An empty folder counts as the root, and the result starts with a slash.
  EXPECT_STREQ("/a", nubex_path_join("", "a"));
  EXPECT_STREQ("/a", nubex_path_join("///", "a"));
  // A relative folder stays relative; no leading slash is added.
  EXPECT_STREQ("music/a", nubex_path_join("music", "a"));
  // Only the end of the folder is touched. Double slashes and dots inside it stay as given.
  EXPECT_STREQ("a//./b/c", nubex_path_join("a//./b", "c"));
  // Three dots are an ordinary name; only "." and ".." are refused.
  EXPECT_STREQ("/\xC3\xA9/...", nubex_path_join("/\xC3\xA9", "..."));
  EXPECT_EQ(NUBEX_E_ACCESS, nubex_last_code()) << "a join does not clear an earlier error";
  EXPECT_STREQ("old", nubex_last_error());

  EXPECT_EQ(nullptr, nubex_path_join(nullptr, "a"));
  EXPECT_STREQ("join: NULL argument", nubex_last_error());
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_last_code());
  EXPECT_EQ(nullptr, nubex_path_join("/", nullptr));
  EXPECT_STREQ("join: NULL argument", nubex_last_error());
  // The name must be a single segment, or a join could lead out of the folder or to the folder
  // itself.
  for (const char *bad : {"", ".", "..", "a/b", "/"}) {
    EXPECT_EQ(nullptr, nubex_path_join("/m", bad)) << bad;
    EXPECT_STREQ("join: name must be one segment, not '.', '..' or empty", nubex_last_error());
  }
  EXPECT_EQ(nullptr, nubex_path_join("/m", "\xC3"));
  EXPECT_STREQ("join: not valid UTF-8", nubex_last_error());
  EXPECT_EQ(nullptr, nubex_path_join("/\xFF", "a"));
  EXPECT_STREQ("join: not valid UTF-8", nubex_last_error());

  const std::string p4090(4090, 'p');
  // 4090 bytes, one slash and 5 more make exactly 4096, the longest result allowed. The
  // six-character name below would make 4097.
  const char *j = nubex_path_join(p4090.c_str(), "12345");
  ASSERT_NE(nullptr, j);
  EXPECT_EQ(4096u, strlen(j));
  EXPECT_EQ(nullptr, nubex_path_join(p4090.c_str(), "123456"));
  EXPECT_STREQ("join: result longer than 4096", nubex_last_error());
  EXPECT_EQ(4096u, strlen(j)) << "a failed join leaves the buffer as it was";
  // The folder is 4100 bytes long as passed, but its ten slashes are dropped before the length is
  // checked, so the result is 4096 again.
  EXPECT_NE(nullptr, nubex_path_join((p4090 + "//////////").c_str(), "12345")) << "trailing slashes do not count";
}

TEST_F(Nubex, ResetLeavesTheJoinAndLocatorBuffers) {
  TB tb;
  tb.start();
  const char *l = nubex_locator("/a");
  const char *j = nubex_path_join("/x", "y");
  ASSERT_NE(nullptr, l);
  ASSERT_NE(nullptr, j);
  // Reset clears the library's state, yet pointers handed out earlier by the locator and join
  // calls must stay readable with their texts unchanged.
  nubex_reset();
  EXPECT_STREQ("t:/a", l);
  EXPECT_STREQ("/x/y", j);
}

}  // namespace

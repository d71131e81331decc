// Folder-access framework: item validation and accessors,
// the backend registry, the error taxonomy, open and close. The backends are
// written here (descriptor plus callbacks) and misbehave on purpose.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nubex.h"
#include "nubex_codes.h"
#include "nubex_internal.h"
#include "test_backend.h"

namespace {

// ---- a scriptable test backend ---------------------------------------------

using TB = test_backend;


nubex_item blank() {
  nubex_item it;
  memset(&it, 0, sizeof it);
  it.struct_size = 72;
  it.size = -1;
  it.mtime_ms = -1;
  return it;
}

nubex_item good(const char *name = "a", const char *path = "/m/a") {
  nubex_item it = blank();
  it.name = name;
  it.path = path;
  return it;
}

std::string why_of(const nubex_item *it, const char *listed = nullptr, int stat_mode = 0) {
  const char *why = "(untouched)";
  if (nubex__validate(it, listed, stat_mode, &why)) return "";
  return why;
}

// ---- UTF-8 -----------------------------------------------------------------

TEST(Utf8, Rfc3629WellFormedness) {
  EXPECT_EQ(1, nubex__utf8_valid(""));
  EXPECT_EQ(1, nubex__utf8_valid("plain ascii ~\x7f"));
  EXPECT_EQ(1, nubex__utf8_valid("\xC3\xA9"));
  EXPECT_EQ(0, nubex__utf8_valid("\xC3"));
  EXPECT_EQ(0, nubex__utf8_valid("\xC3" "a"));
  EXPECT_EQ(0, nubex__utf8_valid("\xC0\x80"));
  EXPECT_EQ(0, nubex__utf8_valid("\xC1\xBF"));
  EXPECT_EQ(1, nubex__utf8_valid("\xDF\xBF"));
  EXPECT_EQ(0, nubex__utf8_valid("\xE0\x80\x80"));
  EXPECT_EQ(0, nubex__utf8_valid("\xE0\x9F\xBF"));
  EXPECT_EQ(1, nubex__utf8_valid("\xE0\xA0\x80"));
  EXPECT_EQ(1, nubex__utf8_valid("\xE2\x82\xAC"));
  EXPECT_EQ(0, nubex__utf8_valid("\xE2\x82"));
  EXPECT_EQ(0, nubex__utf8_valid("\xED\xA0\x80"));
  EXPECT_EQ(1, nubex__utf8_valid("\xED\x9F\xBF"));
  EXPECT_EQ(1, nubex__utf8_valid("\xEF\xBF\xBF"));
  EXPECT_EQ(0, nubex__utf8_valid("\xF0\x80\x80\x80"));
  EXPECT_EQ(0, nubex__utf8_valid("\xF0\x8F\xBF\xBF"));
  EXPECT_EQ(1, nubex__utf8_valid("\xF0\x90\x80\x80"));
  EXPECT_EQ(1, nubex__utf8_valid("\xF4\x8F\xBF\xBF"));
  EXPECT_EQ(0, nubex__utf8_valid("\xF4\x90\x80\x80"));
  EXPECT_EQ(0, nubex__utf8_valid("\xF0\x9F\x98"));
  EXPECT_EQ(0, nubex__utf8_valid("\x80"));
  EXPECT_EQ(0, nubex__utf8_valid("a\xBF"));
  for (int b = 0xF5; b <= 0xFF; ++b) {
    char s[5] = {static_cast<char>(b), '\x80', '\x80', '\x80', 0};
    EXPECT_EQ(0, nubex__utf8_valid(s)) << b;
  }
  EXPECT_EQ(0, nubex__utf8_valid(nullptr));
}

TEST(Utf8, NeverReadsPastTheTerminator) {
  // A cut sequence at the very end of a heap block: ASan would flag a read
  // past the NUL.
  for (const char *s : {"\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xF4"}) {
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(malloc(n));
    memcpy(p, s, n);
    EXPECT_EQ(0, nubex__utf8_valid(p));
    free(p);
  }
}

TEST(Strdup, CopiesOrNull) {
  char *p = nubex__strdup("abc");
  ASSERT_NE(nullptr, p);
  EXPECT_STREQ("abc", p);
  free(p);
  EXPECT_EQ(nullptr, nubex__strdup(nullptr));
  nubex__test_fail_alloc_after(0);
  EXPECT_EQ(nullptr, nubex__strdup("x"));
  nubex__test_fail_alloc_after(-1);
}

// ---- validation ------------------------------------------------------------

TEST(Validate, RulesInOrderWithReasons) {
  EXPECT_EQ("null item", why_of(nullptr));
  nubex_item it = good();
  EXPECT_EQ("", why_of(&it, "/m"));

  it = good(nullptr);
  EXPECT_EQ("name is NULL", why_of(&it));
  EXPECT_EQ("name is NULL", why_of(&it, nullptr, 1));
  it = good("");
  EXPECT_EQ("empty name", why_of(&it));
  EXPECT_EQ("", why_of(&it, nullptr, 1)) << "stat mode admits an empty name";
  it = good(".");
  EXPECT_EQ("name is '.' or '..' (cycle)", why_of(&it));
  it = good("..");
  EXPECT_EQ("name is '.' or '..' (cycle)", why_of(&it, nullptr, 1));
  it = good("...");
  EXPECT_EQ("", why_of(&it));
  it = good("a/b");
  EXPECT_EQ("name contains '/'", why_of(&it));
  it = good("\xC3/");  // both '/' and invalid UTF-8: rule 5 comes first
  EXPECT_EQ("name contains '/'", why_of(&it));
  it = good("\xC3");
  EXPECT_EQ("name is not valid UTF-8", why_of(&it));
  it = good("a", nullptr);
  EXPECT_EQ("path is empty", why_of(&it));
  it = good("a", "");
  EXPECT_EQ("path is empty", why_of(&it));
  it = good("\xC3", "");  // name rules before path rules
  EXPECT_EQ("name is not valid UTF-8", why_of(&it));
  it = good("a", "/\xED\xA0\x80");
  EXPECT_EQ("path is not valid UTF-8", why_of(&it));

  it = good("a", "/m/");
  it.is_folder = 7;  // self-loop before is_folder
  EXPECT_EQ("path equals the listed folder (self-loop)", why_of(&it, "/m"));
  EXPECT_EQ("is_folder not 0/1", why_of(&it, "/m", 1)) << "no self-loop test in stat mode";
  EXPECT_EQ("is_folder not 0/1", why_of(&it, nullptr));
  it.is_folder = -1;
  EXPECT_EQ("is_folder not 0/1", why_of(&it));
  it.is_folder = 2;
  EXPECT_EQ("is_folder not 0/1", why_of(&it));
  it.is_folder = 1;
  EXPECT_EQ("", why_of(&it));

  it = good();
  it.fields = F_SIZE;
  it.size = -1;
  it.mtime_ms = -5;
  it.year = 5;
  EXPECT_EQ("F_SIZE with negative size", why_of(&it));
  it.fields = F_MTIME | F_YEAR;
  EXPECT_EQ("F_MTIME with negative mtime", why_of(&it));
  it.fields = F_YEAR;
  EXPECT_EQ("F_YEAR outside 1800..9999", why_of(&it));
  it.size = 0;
  it.mtime_ms = 0;
  it.fields = F_SIZE | F_MTIME;
  EXPECT_EQ("", why_of(&it));

  it = good();
  it.fields = F_TITLE | F_ID | F_LOCATOR;
  EXPECT_EQ("F_TITLE with NULL title", why_of(&it));
  it.title = "\xFF";
  EXPECT_EQ("title is not valid UTF-8", why_of(&it));
  it.title = "T";
  EXPECT_EQ("F_ID with NULL id", why_of(&it));
  it.backend_id = "\xC3(";
  EXPECT_EQ("id is not valid UTF-8", why_of(&it));
  it.backend_id = "i";
  EXPECT_EQ("F_LOCATOR with NULL locator", why_of(&it));
  it.locator = "\xF5";
  EXPECT_EQ("locator is not valid UTF-8", why_of(&it));
  it.locator = "l";
  EXPECT_EQ("", why_of(&it));
}

TEST(Validate, YearBounds) {
  nubex_item it = good();
  it.fields = F_YEAR;
  for (int y : {1800, 2001, 9999}) {
    it.year = y;
    EXPECT_EQ("", why_of(&it)) << y;
  }
  for (int y : {1799, 10000, -1, 0, INT_MIN, INT_MAX}) {
    it.year = y;
    EXPECT_EQ("F_YEAR outside 1800..9999", why_of(&it)) << y;
  }
  it.fields = 0;
  it.year = 1;
  EXPECT_EQ("", why_of(&it)) << "any year passes without F_YEAR";
}

TEST(Validate, AbsentTextsAndHighBitsAreNotExamined) {
  nubex_item it = good();
  it.title = "\xFF";
  it.backend_id = "\xFF";
  it.locator = "\xFF";
  it.fields = 0xFFC0u;  // only bits above F_LOCATOR
  it.struct_size = 3;   // not examined
  it.size = -100;
  it.mtime_ms = -100;
  EXPECT_EQ("", why_of(&it));
  EXPECT_STREQ("", nubex_item_title(&it));
  EXPECT_STREQ("", nubex_item_backend_id(&it));
  EXPECT_STREQ("", nubex_item_locator(&it));
}

TEST(Validate, SelfLoopUsesTrailingSlashInsensitiveComparison) {
  nubex_item it = good("a", "/music/");
  EXPECT_EQ("path equals the listed folder (self-loop)", why_of(&it, "/music"));
  it.path = "/music";
  EXPECT_EQ("path equals the listed folder (self-loop)", why_of(&it, "/music///"));
  it.path = "/music/a";
  EXPECT_EQ("", why_of(&it, "/music"));
  it.path = "/music/";
  EXPECT_EQ("", why_of(&it, nullptr)) << "no listed path, no self-loop test";
  it.path = "/";
  EXPECT_EQ("path equals the listed folder (self-loop)", why_of(&it, ""));
  EXPECT_EQ("path equals the listed folder (self-loop)", why_of(&it, "//"));
  it.path = "//";
  EXPECT_EQ("path equals the listed folder (self-loop)", why_of(&it, "/"));
  // Nothing else is normalised.
  it.path = "music";
  EXPECT_EQ("", why_of(&it, "/music"));
  it.path = "/music/./";
  EXPECT_EQ("", why_of(&it, "/music"));
  it.path = "//music";
  EXPECT_EQ("", why_of(&it, "/music"));
}

TEST(Validate, WhyIsOptionalAndOnlyWrittenOnFailure) {
  nubex_item it = good();
  const char *why = "keep";
  EXPECT_EQ(1, nubex__validate(&it, nullptr, 0, &why));
  EXPECT_STREQ("keep", why);
  it.name = "";
  EXPECT_EQ(0, nubex__validate(&it, nullptr, 0, nullptr));
}

TEST_F(Nubex, ValidateItemRecordsOnlyOnFailure) {
  nubex__fail(4, "earlier %s", "failure");
  nubex_item it = good();
  EXPECT_EQ(0, nubex_validate_item(&it, "/m"));
  EXPECT_EQ(NUBEX_E_ACCESS, nubex_last_code());
  EXPECT_STREQ("earlier failure", nubex_last_error());
  it.name = "";
  EXPECT_EQ(9, nubex_validate_item(&it, "/m"));
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_last_code());
  EXPECT_STREQ("item rejected: empty name", nubex_last_error());
  EXPECT_EQ(9, nubex_validate_item(nullptr, nullptr));
  EXPECT_STREQ("item rejected: null item", nubex_last_error());
  it = good("a", "/m/");
  EXPECT_EQ(9, nubex_validate_item(&it, "/m"));
  EXPECT_STREQ("item rejected: path equals the listed folder (self-loop)", nubex_last_error());
}

// ---- accessors -------------------------------------------------------------

TEST(Accessors, NullItemGivesAbsentValues) {
  EXPECT_STREQ("", nubex_item_name(nullptr));
  EXPECT_STREQ("", nubex_item_path(nullptr));
  EXPECT_EQ(0, nubex_item_is_folder(nullptr));
  EXPECT_EQ(-1, nubex_item_size(nullptr));
  EXPECT_EQ(-1, nubex_item_mtime_ms(nullptr));
  EXPECT_EQ(0, nubex_item_year(nullptr));
  EXPECT_STREQ("", nubex_item_title(nullptr));
  EXPECT_STREQ("", nubex_item_backend_id(nullptr));
  EXPECT_STREQ("", nubex_item_locator(nullptr));
  EXPECT_EQ(0u, nubex_item_fields(nullptr));
  EXPECT_EQ(0, nubex_item_has(nullptr, F_SIZE));
}

TEST(Accessors, BitsDecide) {
  nubex_item it = blank();
  EXPECT_STREQ("", nubex_item_name(&it));
  EXPECT_STREQ("", nubex_item_path(&it));
  it.name = "n";
  it.path = "/p";
  it.is_folder = 5;
  it.size = 10;
  it.mtime_ms = 20;
  it.year = 1999;
  it.title = "T";
  it.backend_id = "I";
  it.locator = "L";
  EXPECT_STREQ("n", nubex_item_name(&it));
  EXPECT_STREQ("/p", nubex_item_path(&it));
  EXPECT_EQ(5, nubex_item_is_folder(&it)) << "as stored";
  EXPECT_EQ(-1, nubex_item_size(&it));
  EXPECT_EQ(-1, nubex_item_mtime_ms(&it));
  EXPECT_EQ(0, nubex_item_year(&it));
  EXPECT_STREQ("", nubex_item_title(&it));
  EXPECT_STREQ("", nubex_item_backend_id(&it));
  EXPECT_STREQ("", nubex_item_locator(&it));
  it.fields = F_SIZE | F_MTIME | F_YEAR | F_TITLE | F_ID | F_LOCATOR | 0x100;
  EXPECT_EQ(10, nubex_item_size(&it));
  EXPECT_EQ(20, nubex_item_mtime_ms(&it));
  EXPECT_EQ(1999, nubex_item_year(&it));
  EXPECT_STREQ("T", nubex_item_title(&it));
  EXPECT_STREQ("I", nubex_item_backend_id(&it));
  EXPECT_STREQ("L", nubex_item_locator(&it));
  EXPECT_EQ(0x13fu, nubex_item_fields(&it));
  it.title = nullptr;
  EXPECT_STREQ("", nubex_item_title(&it)) << "never null";
  it.fields = F_SIZE;
  EXPECT_EQ(1, nubex_item_has(&it, F_SIZE));
  EXPECT_EQ(0, nubex_item_has(&it, F_SIZE | F_MTIME));
  it.fields = F_SIZE | F_MTIME;
  EXPECT_EQ(1, nubex_item_has(&it, F_SIZE | F_MTIME));
  EXPECT_EQ(0, nubex_item_has(&it, 0));
}

// ---- copy (observed through a listing) -------------------------------------

TEST_F(Nubex, CopyKeepsSixBitsAndOnlyFlaggedTexts) {
  TB tb;
  tb.on_list = [](const char *, nubex_page *pg) {
    nubex_item &a = pg->items[0];
    a.name = "a";
    a.path = "/a";
    a.fields = 0x7f;
    a.size = 1;
    a.mtime_ms = 2;
    a.year = 2000;
    a.title = "T";
    a.backend_id = "I";
    a.locator = "L";
    a.struct_size = 999;
    nubex_item &b = pg->items[1];
    b.name = "b";
    b.path = "/b";
    b.fields = 0;
    b.size = 10;
    b.mtime_ms = 20;
    b.year = 30;
    b.title = "\xFF not looked at";
    b.backend_id = "x";
    b.locator = "y";
    pg->count = 2;
    return 0;
  };
  ASSERT_EQ(0, tb.reg());
  ASSERT_EQ(0, nubex_open("t", nullptr));
  ASSERT_EQ(0, nubex_list("/"));
  ASSERT_EQ(2, nubex_count());
  const nubex_item *a = nubex_item_at(0);
  EXPECT_EQ(72u, a->struct_size);
  EXPECT_EQ(0x3fu, a->fields);
  EXPECT_EQ(1, a->size);
  EXPECT_EQ(2, a->mtime_ms);
  EXPECT_EQ(2000, a->year);
  EXPECT_STREQ("T", a->title);
  EXPECT_STREQ("I", a->backend_id);
  EXPECT_STREQ("L", a->locator);
  const nubex_item *b = nubex_item_at(1);
  EXPECT_EQ(72u, b->struct_size);
  EXPECT_EQ(0u, b->fields);
  EXPECT_EQ(-1, b->size);
  EXPECT_EQ(-1, b->mtime_ms);
  EXPECT_EQ(0, b->year);
  EXPECT_EQ(nullptr, b->title);
  EXPECT_EQ(nullptr, b->backend_id);
  EXPECT_EQ(nullptr, b->locator);
  EXPECT_STREQ("b", b->name);
}

// ---- registry --------------------------------------------------------------

TEST_F(Nubex, RegisterChecksInOrder) {
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_register(nullptr));
  EXPECT_STREQ("register: NULL backend", nubex_last_error());
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_last_code());

  TB tb;
  nubex_backend b = tb.desc();
  b.struct_size = 71;
  b.id = "BAD";  // struct_size is checked first
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_register(&b));
  EXPECT_STREQ("register: struct_size 71 < v1 size 72", nubex_last_error());

  b = tb.desc();
  b.id = nullptr;
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_register(&b));
  EXPECT_STREQ("register: id must match [a-z0-9][a-z0-9-]{0,31}", nubex_last_error());

  b = tb.desc();
  b.close = nullptr;
  b.capabilities = 0x40;
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_register(&b));
  EXPECT_STREQ("register 't': open/list/locator/close required", nubex_last_error());
  for (int which = 0; which < 3; ++which) {
    b = tb.desc();
    if (which == 0) b.open = nullptr;
    if (which == 1) b.list = nullptr;
    if (which == 2) b.locator = nullptr;
    EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_register(&b));
    EXPECT_STREQ("register 't': open/list/locator/close required", nubex_last_error());
  }

  b = tb.desc();
  b.capabilities = 0x21;
  b.stat = nullptr;
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_register(&b));
  EXPECT_STREQ("register 't': unknown capability bits 0x20", nubex_last_error());
  b.capabilities = 0xFFFFFFFFu;
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_register(&b));
  EXPECT_STREQ("register 't': unknown capability bits 0xffffffe0", nubex_last_error());

  b = tb.desc();
  b.capabilities = CAP_STAT;
  b.stat = nullptr;
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_register(&b));
  EXPECT_STREQ("register 't': CAP_STAT without stat()", nubex_last_error());
  EXPECT_EQ(0, nubex_backend_count());

  b = tb.desc();
  EXPECT_EQ(0, nubex_register(&b));
  EXPECT_EQ(0, nubex_last_code()) << "success clears the record";
  EXPECT_STREQ("", nubex_last_error());
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_register(&b));
  EXPECT_STREQ("register: id 't' already registered", nubex_last_error());
  EXPECT_EQ(1, nubex_backend_count());
}

TEST_F(Nubex, IdRule) {
  TB tb;
  const std::string s32(32, 'a'), s33(33, 'a');
  for (const char *ok : {"a", "0", "z9-", "a-b-c", "9abc", s32.c_str()}) {
    nubex_backend b = tb.desc();
    b.id = ok;
    EXPECT_EQ(0, nubex_register(&b)) << ok;
  }
  for (const char *bad : {"", "-a", "A", "aB", "a_b", "a.b", "a b", "\xC3\xA9", "a/b", s33.c_str()}) {
    nubex_backend b = tb.desc();
    b.id = bad;
    EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_register(&b)) << bad;
    EXPECT_STREQ("register: id must match [a-z0-9][a-z0-9-]{0,31}", nubex_last_error());
  }
}

TEST_F(Nubex, StoredCopyIsVersion1WithOwnId) {
  TB tb;
  struct {
    nubex_backend b;
    char extra[128];
  } big;
  memset(&big, 0x5a, sizeof big);
  big.b = tb.desc();
  big.b.struct_size = 200;
  char idbuf[8] = "mine";
  big.b.id = idbuf;
  big.b.capabilities = CAP_LIST;  // no CAP_STAT: stored stat is dropped
  ASSERT_EQ(0, nubex_register(&big.b));
  memset(idbuf, 'x', sizeof idbuf - 1);  // the registrant reuses its text
  const nubex_backend *s = nubex__find("mine");
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(72u, s->struct_size);
  EXPECT_STREQ("mine", s->id);
  EXPECT_NE(idbuf, s->id);
  EXPECT_EQ(nullptr, s->stat);
  EXPECT_EQ(&tb, s->ctx);
  EXPECT_STREQ("mine", nubex_backend_id(0));
  EXPECT_EQ(1, nubex_backend_caps(0));
  EXPECT_EQ(nullptr, nubex__find("xxxxxxx"));
  EXPECT_EQ(nullptr, nubex__find(nullptr));
  // nubex_get needs CAP_STAT even though stat was supplied.
  ASSERT_EQ(0, nubex_open("mine", nullptr));
  EXPECT_EQ(NUBEX_E_UNSUPPORTED, nubex_get("/", nullptr));
  EXPECT_STREQ("backend 'mine' cannot stat", nubex_last_error());
  EXPECT_EQ(0, tb.n_stat);
  nubex__unregister("mine");  // its context, tb, ends here
}

TEST_F(Nubex, RegistryFullAndQueries) {
  TB tb;
  char ids[NUBEX_MAX_BACKENDS + 1][8];
  for (int i = 0; i < NUBEX_MAX_BACKENDS; ++i) {
    snprintf(ids[i], sizeof ids[i], "b%d", i);
    nubex_backend b = tb.desc();
    b.id = ids[i];
    b.capabilities = static_cast<unsigned>(i) & NUBEX_CAP_MASK;
    b.capabilities &= ~CAP_STAT;
    ASSERT_EQ(0, nubex_register(&b)) << i;
  }
  EXPECT_EQ(64, nubex_backend_count());
  nubex_backend b = tb.desc();
  b.id = "extra";
  EXPECT_EQ(NUBEX_E_OOM, nubex_register(&b));
  EXPECT_STREQ("register: registry full (64)", nubex_last_error());
  EXPECT_EQ(NUBEX_E_OOM, nubex_last_code());
  b.id = "b3";  // duplicates are refused before fullness
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_register(&b));
  EXPECT_STREQ("b5", nubex_backend_id(5));
  EXPECT_EQ(5 & ~2, nubex_backend_caps(5));
  EXPECT_STREQ("", nubex_backend_id(-1));
  EXPECT_STREQ("", nubex_backend_id(64));
  EXPECT_EQ(-1, nubex_backend_caps(-1));
  EXPECT_EQ(-1, nubex_backend_caps(nubex_backend_count()));
  EXPECT_EQ(0, nubex__unregister("b0"));
  EXPECT_STREQ("b1", nubex_backend_id(0));
  b.id = "extra";
  EXPECT_EQ(0, nubex_register(&b));
  EXPECT_STREQ("extra", nubex_backend_id(63));
}

TEST_F(Nubex, RegisterOutOfMemoryLeavesNothing) {
  TB tb;
  const nubex_backend d = tb.desc();
  nubex__test_fail_alloc_after(0);
  EXPECT_EQ(NUBEX_E_OOM, nubex_register(&d));
  nubex__test_fail_alloc_after(-1);
  EXPECT_STREQ("out of memory", nubex_last_error());
  EXPECT_EQ(0, nubex_backend_count());
  EXPECT_EQ(0, tb.reg());
  EXPECT_EQ(1, nubex_backend_count());
}

TEST_F(Nubex, UnregisterKeepsTheOpenIndexRight) {
  TB a, b, c;
  a.id = "a";
  b.id = "b";
  c.id = "c";
  ASSERT_EQ(0, a.reg());
  ASSERT_EQ(0, b.reg());
  ASSERT_EQ(0, c.reg());
  ASSERT_EQ(0, nubex_open("c", "{}"));
  nubex__fail(3, "keep me");
  EXPECT_EQ(0, nubex__unregister("a"));
  EXPECT_STREQ("c", nubex_backend_id(1));
  EXPECT_EQ(0, c.n_close) << "c stays open";
  EXPECT_EQ(0, nubex_list("/"));
  EXPECT_EQ(1, c.n_list) << "listing goes to c in its new slot";
  EXPECT_EQ(NUBEX_E_NO_BACKEND, nubex__unregister("zzz"));
  EXPECT_EQ(NUBEX_E_NO_BACKEND, nubex__unregister(nullptr));
  EXPECT_EQ(0, nubex__unregister("c"));
  EXPECT_EQ(1, c.n_close);
  EXPECT_EQ(1, nubex_backend_count());
  EXPECT_EQ(NUBEX_E_NOT_OPEN, nubex_list("/"));
  EXPECT_STREQ("no open backend", nubex_last_error());
}

TEST_F(Nubex, UnregisterBeforeTheOpenSlotOnlyMovesIt) {
  TB a, b;
  a.id = "a";
  b.id = "b";
  ASSERT_EQ(0, a.reg());
  ASSERT_EQ(0, b.reg());
  ASSERT_EQ(0, nubex_open("a", "{}"));
  EXPECT_EQ(0, nubex__unregister("b"));
  EXPECT_EQ(0, a.n_close);
  EXPECT_EQ(0, nubex_list("/x"));
  EXPECT_EQ(1, a.n_list);
}

TEST_F(Nubex, ResetForgetsEverything) {
  TB a, b;
  a.id = "a";
  b.id = "b";
  ASSERT_EQ(0, a.reg());
  ASSERT_EQ(0, b.reg());
  ASSERT_EQ(0, nubex_open("a", "{}"));
  ASSERT_EQ(0, nubex_set_page_size(7));
  nubex__fail(5, "x");
  nubex_reset();
  EXPECT_EQ(1, a.n_close);
  EXPECT_EQ(0, b.n_close) << "only the open backend is closed";
  EXPECT_EQ(0, nubex_backend_count());
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_STREQ("", nubex_last_error());
  EXPECT_EQ(0, a.reg()) << "the same id registers again";
  ASSERT_EQ(0, nubex_open("a", "{}"));
  a.on_list = [](const char *, nubex_page *pg) {
    EXPECT_EQ(256u, pg->cap) << "page size back to 256";
    return 0;
  };
  EXPECT_EQ(0, nubex_list("/"));
  EXPECT_EQ(1, a.n_list);
}

// ---- error taxonomy and record ---------------------------------------------

TEST(Errors, Strerror) {
  const char *names[] = {"ok",        "no_backend",  "not_open",  "not_found",   "access", "transport",
                         "unsupported", "cancelled", "bad_config", "invalid_arg", "oom"};
  for (int i = 0; i <= 10; ++i) {
    EXPECT_STREQ(names[i], nubex_strerror(i));
    EXPECT_STREQ(names[i], nubex_strerror(-i));
  }
  EXPECT_STREQ("invalid_arg", nubex_strerror(9));
  EXPECT_STREQ("invalid_arg", nubex_strerror(-9));
  EXPECT_STREQ("unknown", nubex_strerror(11));
  EXPECT_STREQ("unknown", nubex_strerror(-11));
  EXPECT_STREQ("unknown", nubex_strerror(INT_MIN));
  EXPECT_STREQ("unknown", nubex_strerror(INT_MAX));
  EXPECT_STREQ("1.0.0", nubex_version());
}

// The code list the framework is built from: each public constant has its
// listed value, and its name both ways round.
TEST(Errors, CodeListMatchesTheConstantsAndNames) {
  struct code {
    int constant, value;
    const char *name;
  };
#define NUBEX_CODE_ROW(c, v, n) {NUBEX_##c, v, n},
  const code codes[] = {NUBEX_CODE_LIST(NUBEX_CODE_ROW)};
#undef NUBEX_CODE_ROW
  ASSERT_EQ(11u, sizeof codes / sizeof codes[0]);
  for (const code &c : codes) {
    EXPECT_EQ(c.value, c.constant) << c.name;
    EXPECT_STREQ(c.name, nubex_strerror(c.value));
    EXPECT_STREQ(c.name, nubex_strerror(-c.value));
  }
  EXPECT_STREQ("unknown", nubex_strerror(static_cast<int>(sizeof codes / sizeof codes[0])));
}

TEST(Errors, StartsEmpty) {
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_STREQ("", nubex_last_error());
}

TEST_F(Nubex, FailFormatsCutsAndReturns) {
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex__fail(3, "plain text"));
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex_last_code());
  EXPECT_STREQ("plain text", nubex_last_error());
  EXPECT_EQ(0, nubex__fail(0, "%s-%d", "zero", 7));
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_STREQ("zero-7", nubex_last_error());
  EXPECT_EQ(-42, nubex__fail(-42, "any int"));
  EXPECT_EQ(-42, nubex_last_code());
  const std::string big(2000, 'q');
  nubex__fail(5, "%s", big.c_str());
  EXPECT_EQ(std::string(1023, 'q'), nubex_last_error());
  nubex__clear_error();
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_STREQ("", nubex_last_error());
}

// ---- open and close --------------------------------------------------------

TEST_F(Nubex, OpenUnknownIdClosesWhatWasOpen) {
  TB tb;
  ASSERT_EQ(0, tb.reg());
  ASSERT_EQ(0, nubex_open("t", "{}"));
  EXPECT_EQ(NUBEX_E_NO_BACKEND, nubex_open("nope", "{}"));
  EXPECT_EQ(NUBEX_E_NO_BACKEND, nubex_last_code());
  EXPECT_STREQ("no backend 'nope'", nubex_last_error());
  EXPECT_EQ(1, tb.n_close);
  EXPECT_EQ(NUBEX_E_NOT_OPEN, nubex_list("/"));
  EXPECT_EQ(NUBEX_E_NO_BACKEND, nubex_open(nullptr, "{}"));
  EXPECT_STREQ("no backend '(null)'", nubex_last_error());
}

TEST_F(Nubex, BuiltinBackendIsRegisteredOnDemand) {
  // Unknown to the hook: the open fails as for any unregistered id.
  EXPECT_EQ(NUBEX_E_NO_BACKEND, nubex_open("zzz", "{}"));
  EXPECT_STREQ("no backend 'zzz'", nubex_last_error());
  EXPECT_EQ(0, nubex_backend_count());
  // "orva": registered by the hook when the library carries the orva
  // backend (src/orva_backend/orva_backend.cpp); with only the framework's weak default
  // it is unknown too.
  const int rc = nubex_open("orva", "{\"host\":\"127.0.0.1\"}");
  if (rc == 1) {
    EXPECT_STREQ("no backend 'orva'", nubex_last_error());
    EXPECT_EQ(0, nubex_backend_count());
    return;
  }
  EXPECT_EQ(0, rc) << nubex_last_error();
  EXPECT_EQ(1, nubex_backend_count());
  EXPECT_STREQ("orva", nubex_backend_id(0));
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_EQ(NUBEX_E_UNSUPPORTED, nubex_get("/", nullptr)) << "the orva backend has no stat";
  // Registered once: the next open finds it.
  EXPECT_EQ(0, nubex_open("orva", "{\"host\":\"127.0.0.1\"}"));
  EXPECT_EQ(1, nubex_backend_count());
  // A configuration the backend refuses keeps the backend's message.
  EXPECT_EQ(NUBEX_E_BAD_CONFIG, nubex_open("orva", "{}"));
  EXPECT_STREQ("config needs host", nubex_last_error());
}

TEST_F(Nubex, BuiltinRegistrationFailureKeepsTheRegistrysReason) {
  TB tb;
  char ids[NUBEX_MAX_BACKENDS][8];
  for (int i = 0; i < NUBEX_MAX_BACKENDS; ++i) {
    snprintf(ids[i], sizeof ids[i], "b%d", i);
    nubex_backend b = tb.desc();
    b.id = ids[i];
    ASSERT_EQ(0, nubex_register(&b));
  }
  const int rc = nubex_open("orva", "{\"host\":\"h\"}");
  if (rc == 1) GTEST_SKIP() << "no built-in orva backend in this link";
  EXPECT_EQ(10, rc);
  EXPECT_EQ(NUBEX_E_OOM, nubex_last_code());
  EXPECT_STREQ("register: registry full (64)", nubex_last_error());
  EXPECT_EQ(64, nubex_backend_count());
}

TEST_F(Nubex, ConfigMustBeAJsonObject) {
  TB tb;
  ASSERT_EQ(0, tb.reg());
  for (const char *bad : {"[]", "", "{", "{\"a\":1,}", "{} x", "/*c*/{}", "null", "\"{}\"", "1"}) {
    EXPECT_EQ(NUBEX_E_BAD_CONFIG, nubex_open("t", bad)) << bad;
    EXPECT_STREQ("config must be a JSON object", nubex_last_error());
    EXPECT_EQ(NUBEX_E_BAD_CONFIG, nubex_last_code());
  }
  EXPECT_EQ(0, tb.n_open) << "the backend's open is not called";
  EXPECT_EQ(0, nubex_open("t", nullptr));
  EXPECT_EQ("{}", tb.last_cfg);
  EXPECT_EQ(0, nubex_open("t", " {\"host\": \"x\"} "));
  EXPECT_EQ(" {\"host\": \"x\"} ", tb.last_cfg) << "the backend receives the text itself";
  EXPECT_EQ(1, tb.n_close);
}

TEST_F(Nubex, OpenAnswersAreMapped) {
  TB tb;
  ASSERT_EQ(0, tb.reg());
  int answer = 0;
  tb.on_open = [&](const char *) { return answer; };
  answer = -1;
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_open("t", "{}"));
  EXPECT_STREQ("backend open returned out-of-taxonomy code -1", nubex_last_error());
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_last_code());
  answer = 42;
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_open("t", "{}"));
  EXPECT_STREQ("backend open returned out-of-taxonomy code 42", nubex_last_error());
  answer = INT_MIN;
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_open("t", "{}"));
  EXPECT_STREQ("backend open returned out-of-taxonomy code -2147483648", nubex_last_error());
  answer = 11;
  EXPECT_EQ(NUBEX_E_TRANSPORT, nubex_open("t", "{}"));
  EXPECT_STREQ("backend open returned out-of-taxonomy code 11", nubex_last_error());
  answer = 4;
  EXPECT_EQ(NUBEX_E_ACCESS, nubex_open("t", "{}"));
  EXPECT_STREQ("open 't': access", nubex_last_error());
  EXPECT_EQ(NUBEX_E_ACCESS, nubex_last_code());
  tb.on_open = [](const char *) { return nubex__fail(8, "config needs host"); };
  EXPECT_EQ(NUBEX_E_BAD_CONFIG, nubex_open("t", "{}"));
  EXPECT_STREQ("config needs host", nubex_last_error()) << "the backend's own message is kept";
  // A message of another code is not the backend's answer: generic message.
  tb.on_open = [](const char *) {
    nubex__fail(3, "wrong code");
    return 10;
  };
  EXPECT_EQ(NUBEX_E_OOM, nubex_open("t", "{}"));
  EXPECT_STREQ("open 't': oom", nubex_last_error());
  EXPECT_EQ(0, tb.n_close) << "a failed open gets no close";
  EXPECT_EQ(NUBEX_E_NOT_OPEN, nubex_list("/")) << "nothing is open after a failed open";
  tb.on_open = nullptr;
  EXPECT_EQ(0, nubex_open("t", "{}"));
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_STREQ("", nubex_last_error());
}

TEST_F(Nubex, StaleMessageOfTheSameCodeIsNotKept) {
  TB tb;
  ASSERT_EQ(0, tb.reg());
  // A first open fails with 4 and the generic message; a second one fails
  // with 4 too without recording: its own generic message, not the first.
  TB other;
  other.id = "u";
  other.on_open = [](const char *) { return 4; };
  ASSERT_EQ(0, other.reg());
  EXPECT_EQ(NUBEX_E_ACCESS, nubex_open("u", "{}"));
  EXPECT_STREQ("open 'u': access", nubex_last_error());
  tb.on_open = [](const char *) { return 4; };
  EXPECT_EQ(NUBEX_E_ACCESS, nubex_open("t", "{}"));
  EXPECT_STREQ("open 't': access", nubex_last_error());
  // An earlier message by nubex__fail outside the call does not count either.
  nubex__fail(4, "stale message");
  EXPECT_EQ(NUBEX_E_ACCESS, nubex_open("t", "{}"));
  EXPECT_STREQ("open 't': access", nubex_last_error());
}

TEST_F(Nubex, CloseRunsTheCallbackOnceAndNotOpenDuringIt) {
  TB tb;
  ASSERT_EQ(0, tb.reg());
  int seen = -1;
  tb.on_close = [&] { seen = nubex_list("/"); };
  nubex_close();
  nubex_close();
  EXPECT_EQ(0, tb.n_close) << "nothing open, no callback";
  ASSERT_EQ(0, nubex_open("t", "{}"));
  nubex__fail(3, "kept by close");
  nubex_close();
  EXPECT_EQ(1, tb.n_close);
  EXPECT_EQ(2, seen) << "inside close the backend no longer counts as open";
  nubex_close();
  EXPECT_EQ(1, tb.n_close);
  ASSERT_EQ(0, nubex_open("t", "{}"));
  ASSERT_EQ(0, nubex_open("t", "{}"));
  EXPECT_EQ(2, tb.n_close) << "a new open closes the previous one";
  EXPECT_EQ(3, tb.n_open);
}

TEST_F(Nubex, CloseKeepsTheRecordAndClearsTheListing) {
  TB tb;
  tb.on_list = [](const char *, nubex_page *pg) {
    pg->items[0].name = "a";
    pg->items[0].path = "/a";
    pg->count = 1;
    pg->more = 1;
    pg->next_cursor = "1";
    return 0;
  };
  ASSERT_EQ(0, tb.reg());
  ASSERT_EQ(0, nubex_open("t", "{}"));
  ASSERT_EQ(0, nubex_list("/"));
  EXPECT_EQ(1, nubex_count());
  EXPECT_EQ(1, nubex_more());
  nubex__fail(6, "kept");
  nubex_close();
  EXPECT_EQ(0, nubex_count());
  EXPECT_EQ(0, nubex_more());
  EXPECT_EQ(NUBEX_E_UNSUPPORTED, nubex_last_code());
  EXPECT_STREQ("kept", nubex_last_error());
}

}  // namespace

// A folder-access backend written for tests: each callback counts its calls
// and defers to a test-supplied function, or to a default that serves
// `ents` page by page.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nubex.h"
#include "nubex_internal.h"

// One entry the default pager serves.
struct Ent {
  std::string name, path;
  int is_folder = 0;
  unsigned fields = 0;
  int64_t size = -1, mtime = -1;
  int year = 0;
  std::string title, id, loc;
};

struct test_backend {
  test_backend() = default;
  test_backend(const test_backend &) = delete;
  test_backend &operator=(const test_backend &) = delete;
  // A backend that goes away takes its registration with it, so that a
  // later reset never calls into a destroyed object.
  ~test_backend() {
    on_open = nullptr;
    on_list = nullptr;
    on_stat = nullptr;
    on_loc = nullptr;
    on_close = nullptr;
    nubex__unregister(id.c_str());
  }

  std::string id = "t";
  unsigned caps = CAP_LIST | CAP_STAT;
  int n_open = 0, n_close = 0, n_list = 0, n_stat = 0, n_loc = 0;
  std::string last_cfg;              // configuration of the last open
  std::vector<std::string> cursors;  // cursor of each list call, "(null)" for none
  std::vector<size_t> caps_seen;
  std::vector<Ent> ents;  // served by the default pager
  std::string cur;        // the pager's next cursor text
  std::function<int(const char *)> on_open;
  std::function<int(const char *, nubex_page *)> on_list;
  std::function<int(const char *, nubex_item *)> on_stat;
  std::function<int(const char *, char *, size_t)> on_loc;
  std::function<void()> on_close;

  static void fill(nubex_item *it, const Ent &e) {
    it->name = e.name.c_str();
    it->path = e.path.c_str();
    it->is_folder = e.is_folder;
    it->fields = e.fields;
    it->size = e.size;
    it->mtime_ms = e.mtime;
    it->year = e.year;
    it->title = e.title.c_str();
    it->backend_id = e.id.c_str();
    it->locator = e.loc.c_str();
  }
  // Serves ents page by page; the cursor is the decimal index.
  int pager(nubex_page *pg) {
    size_t i = pg->cursor ? strtoul(pg->cursor, nullptr, 10) : 0;
    while (i < ents.size() && pg->count < pg->cap) fill(&pg->items[pg->count++], ents[i++]);
    if (i < ents.size()) {
      cur = std::to_string(i);
      pg->more = 1;
      pg->next_cursor = cur.c_str();
    }
    return 0;
  }
  static int t_open(void *c, const char *cfg) {
    test_backend *t = static_cast<test_backend *>(c);
    ++t->n_open;
    t->last_cfg = cfg ? cfg : "(null)";
    return t->on_open ? t->on_open(cfg) : 0;
  }
  static int t_list(void *c, const char *path, nubex_page *pg) {
    test_backend *t = static_cast<test_backend *>(c);
    ++t->n_list;
    t->cursors.push_back(pg->cursor ? pg->cursor : "(null)");
    t->caps_seen.push_back(pg->cap);
    return t->on_list ? t->on_list(path, pg) : t->pager(pg);
  }
  static int t_stat(void *c, const char *path, nubex_item *out) {
    test_backend *t = static_cast<test_backend *>(c);
    ++t->n_stat;
    return t->on_stat ? t->on_stat(path, out) : NUBEX_E_NOT_FOUND;
  }
  static int t_loc(void *c, const char *path, char *out, size_t n) {
    test_backend *t = static_cast<test_backend *>(c);
    ++t->n_loc;
    if (t->on_loc) return t->on_loc(path, out, n);
    snprintf(out, n, "t:%s", path);
    return 0;
  }
  static void t_close(void *c) {
    test_backend *t = static_cast<test_backend *>(c);
    ++t->n_close;
    if (t->on_close) t->on_close();
  }
  nubex_backend desc() {
    nubex_backend b;
    memset(&b, 0, sizeof b);
    b.struct_size = sizeof b;
    b.id = id.c_str();
    b.capabilities = caps;
    b.ctx = this;
    b.open = t_open;
    b.list = t_list;
    b.stat = t_stat;
    b.locator = t_loc;
    b.close = t_close;
    return b;
  }
  int reg() {
    nubex_backend b = desc();
    return nubex_register(&b);
  }
  // Registers and opens.
  void start() {
    ASSERT_EQ(0, reg());
    ASSERT_EQ(0, nubex_open(id.c_str(), "{}"));
  }
  void add_files(const char *dir, int n) {
    for (int i = 0; i < n; ++i) {
      Ent e;
      e.name = "f" + std::to_string(i);
      e.path = std::string(dir) + "/" + e.name;
      ents.push_back(e);
    }
  }
};

// Every framework test starts and ends with an empty registry and the
// allocator working.
class Nubex : public ::testing::Test {
 protected:
  void SetUp() override {
    nubex__test_fail_alloc_after(-1);
    nubex_reset();
  }
  void TearDown() override {
    nubex__test_fail_alloc_after(-1);
    nubex_reset();
  }
};

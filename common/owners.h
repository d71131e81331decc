// The library's owner types: one per kind of resource, shared by every
// subsystem. Each owns what it holds from construction to destruction and
// cannot be copied.
#pragma once

#include <yyjson.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "alloc.h"

// A malloc'ed block (a text, mostly), released with free.
struct heap_text {
  char *p = nullptr;
  heap_text() = default;
  heap_text(std::nullptr_t) {}
  explicit heap_text(char *q) : p(q) {}
  heap_text(heap_text &&o) noexcept : p(o.release()) {}
  heap_text &operator=(heap_text &&o) noexcept {
    reset(o.release());
    return *this;
  }
  heap_text(const heap_text &) = delete;
  heap_text &operator=(const heap_text &) = delete;
  ~heap_text() { free(p); }
  char *get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  // Frees what it held and takes q.
  void reset(char *q = nullptr) {
    free(p);
    p = q;
  }
  char *release() {
    char *q = p;
    p = nullptr;
    return q;
  }
};

// A parsed (immutable) document.
struct json_doc {
  yyjson_doc *d = nullptr;
  json_doc() = default;
  json_doc(std::nullptr_t) {}
  explicit json_doc(yyjson_doc *doc) : d(doc) {}
  json_doc(json_doc &&o) noexcept : d(o.release()) {}
  json_doc &operator=(json_doc &&o) noexcept {
    reset(o.release());
    return *this;
  }
  json_doc(const json_doc &) = delete;
  json_doc &operator=(const json_doc &) = delete;
  ~json_doc() { yyjson_doc_free(d); }
  yyjson_doc *get() const { return d; }
  explicit operator bool() const { return d != nullptr; }
  yyjson_val *root() const { return yyjson_doc_get_root(d); }
  void reset(yyjson_doc *doc = nullptr) {
    yyjson_doc_free(d);
    d = doc;
  }
  yyjson_doc *release() {
    yyjson_doc *q = d;
    d = nullptr;
    return q;
  }
};

// A document under construction, its blocks from the allocator seam.
struct json_mut_doc {
  yyjson_mut_doc *d = yyjson_mut_doc_new(mem_yyjson());
  json_mut_doc() = default;
  json_mut_doc(const json_mut_doc &) = delete;
  json_mut_doc &operator=(const json_mut_doc &) = delete;
  ~json_mut_doc() { yyjson_mut_doc_free(d); }
  yyjson_mut_doc *get() const { return d; }
};

// Parses text strictly; an empty owner when text is null or not JSON, or
// when memory runs out (then *oom is set when oom is not null).
inline json_doc json_parse(const char *text, bool *oom = nullptr) {
  if (oom) *oom = false;
  if (!text) return json_doc();
  return json_doc(mem_json_read(text, strlen(text), 0, oom));
}

// Reading a fuzz input as a small sequence of values: NUL-separated texts,
// single bytes and little-endian integers. Every reader is total: past the
// end it yields empty texts and zeros, so any byte string is a valid input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

class fuzz_input {
 public:
  fuzz_input(const uint8_t *data, size_t size) : p_(data), n_(size) {}

  bool empty() const { return n_ == 0; }

  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }

  template <typename T>
  T num() {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(static_cast<T>(byte()) << (8 * i)));
    return v;
  }

  // The bytes up to the next NUL (consumed) or the end.
  std::string text() {
    const void *z = n_ ? memchr(p_, 0, n_) : nullptr;
    const size_t len = z ? static_cast<size_t>(static_cast<const uint8_t *>(z) - p_) : n_;
    std::string s(reinterpret_cast<const char *>(p_), len);
    p_ += len;
    n_ -= len;
    if (z) byte();
    return s;
  }

  // Everything not read yet.
  std::string_view rest() {
    std::string_view s(reinterpret_cast<const char *>(p_), n_);
    p_ += n_;
    n_ = 0;
    return s;
  }

 private:
  const uint8_t *p_;
  size_t n_;
};

// A check that holds for every input: a failure aborts, which the fuzzer
// reports as a crash with the input that caused it.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);        \
      abort();                                                                          \
    }                                                                                   \
  } while (0)

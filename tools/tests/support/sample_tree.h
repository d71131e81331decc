// A small served library in a temporary directory, and a reference server
// running over it inside the test process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orva3_server.h"

namespace orva3test {

// Layout below root():
//   Music/Album/tone.wav (a 4000-byte PCM WAV), tone.srt, tone.en.srt, notes.txt
//   Music/big.bin        (k_big_size bytes of pattern_byte(i))
//   Video/               (empty)
//   readme.txt, .hidden
//   inside -> Music      (link that stays in the root)
//   escape -> ../outside (link that leaves it), leak.txt -> ../outside/secret.txt
// Every entry below root() is modified at k_mtime.
class sample_tree {
 public:
  static constexpr uint64_t k_big_size = 3 * 1024 * 1024 + 12345;
  static constexpr int64_t k_mtime = 1700000000;  // every entry's modification time
  sample_tree();
  ~sample_tree();
  sample_tree(const sample_tree &) = delete;
  sample_tree &operator=(const sample_tree &) = delete;

  const std::string &root() const { return root_; }
  const std::string &base() const { return base_; }  // parent of root() and outside/
  static unsigned char pattern_byte(uint64_t i);
  static std::vector<unsigned char> read_file(const std::string &path);

 private:
  std::string base_, root_;
};

// FNV-1a, 64 bits.
uint64_t checksum(const unsigned char *p, size_t n, uint64_t h = 1469598103934665603ull);

// A reference server on 127.0.0.1 and a free port, stopped on destruction.
class running_server {
 public:
  explicit running_server(const orva3srv::options &opt);
  int port() const { return srv_.port(); }
  orva3srv::server &get() { return srv_; }

 private:
  orva3srv::server srv_;
};

orva3srv::options options_for(const sample_tree &tree, orva3srv::dialect d = orva3srv::dialect::core);

}  // namespace orva3test

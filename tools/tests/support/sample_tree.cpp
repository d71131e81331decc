// Builds the sample library on disk and starts servers over it.
#include "sample_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace orva3test {
namespace {

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before its modification time is set later.
void write_text(const fs::path &p, const std::string &text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Lowest byte first: 8000 (0x1F40) in 4 bytes becomes 40 1F 00 00. With a 32-bit value, bytes must
// not exceed 4.
void put_le(std::string &s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A mono 16-bit PCM WAV of exactly `total` bytes holding a 500 Hz tone.
std::string tone_wav(uint32_t total) {
  // The header takes 44 bytes, so total must be at least that or the unsigned subtraction wraps.
  // For 4000 bytes, data is 3956, which is 1978 samples or about 0.247 s.
  const uint32_t rate = 8000, data = total - 44;
  std::string w = "RIFF";
  put_le(w, total - 8, 4);
  w += "WAVEfmt ";
  put_le(w, 16, 4);
  put_le(w, 1, 2);  // PCM
  put_le(w, 1, 2);  // mono
  put_le(w, rate, 4);
  put_le(w, rate * 2, 4);
  put_le(w, 2, 2);
  put_le(w, 16, 2);
  w += "data";
  put_le(w, data, 4);
  // A 500 Hz tone at 8000 Hz has a period of 16 samples: a fixed table.
  const int16_t period[16] = {0,      3827,  7071,  9239,  10000, 9239,  7071,  3827,
                              0,      -3827, -7071, -9239, -10000, -9239, -7071, -3827};
  // The cast to uint16_t keeps the two's complement bits, so -3827 becomes 0xF10D and is stored as
  // 0D F1.
  for (uint32_t i = 0; i < data / 2; ++i) put_le(w, static_cast<uint16_t>(period[i % 16]), 2);
  return w;
}

}  // namespace

// Depends on the index alone, so the expected byte at an offset can be computed without the file:
// index 0 gives 0x00 and index 1 gives 0xBB. The sequence repeats every 2 MiB.
unsigned char sample_tree::pattern_byte(uint64_t i) {
  return static_cast<unsigned char>((i * 2654435761u) >> 13);
}

sample_tree::sample_tree() {
  std::string tmpl = (fs::temp_directory_path() / "orva3-test-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so tmpl names the new directory only after this
  // call.
  if (!mkdtemp(tmpl.data())) std::abort();
  base_ = tmpl;
  fs::path root = fs::path(base_) / "root";
  root_ = root.string();
  fs::create_directories(root / "Music" / "Album");
  fs::create_directories(root / "Video");
  fs::create_directories(fs::path(base_) / "outside");
  write_text(fs::path(base_) / "outside" / "secret.txt", "secret\n");
  write_text(root / "Music" / "Album" / "tone.wav", tone_wav(4000));
  write_text(root / "Music" / "Album" / "tone.srt", "1\n00:00:00,000 --> 00:00:01,000\nTone\n");
  write_text(root / "Music" / "Album" / "tone.en.srt", "1\n00:00:00,000 --> 00:00:01,000\nTone\n\n");
  write_text(root / "Music" / "Album" / "notes.txt", "notes\n");
  write_text(root / "readme.txt", "readme\n");
  write_text(root / ".hidden", "hidden\n");
  std::string big(k_big_size, '\0');
  for (uint64_t i = 0; i < k_big_size; ++i) big[i] = static_cast<char>(pattern_byte(i));
  write_text(root / "Music" / "big.bin", big);
  // Relative targets resolve from the directory that holds the link: "Music" stays in root, while
  // "../outside" leads to the sibling folder under base_.
  fs::create_directory_symlink("Music", root / "inside");
  fs::create_directory_symlink("../outside", root / "escape");
  fs::create_symlink("../outside/secret.txt", root / "leak.txt");
  // Fixed times, so that listings can be compared whole.
  const auto when = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(k_mtime)));
  // Times are set last because creating an entry changes its parent folder's time. Links are
  // skipped because the call follows them and would alter files outside root. The iterator does
  // not visit root itself, so it is set separately.
  for (const auto &e : fs::recursive_directory_iterator(root))
    if (!e.is_symlink()) fs::last_write_time(e.path(), when);
  fs::last_write_time(root, when);
}

sample_tree::~sample_tree() {
  std::error_code ec;
  // The error_code overload reports failure without throwing from the destructor, and links are
  // removed without touching their targets.
  fs::remove_all(base_, ec);
}

std::vector<unsigned char> sample_tree::read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty vector, just like an empty file.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

uint64_t checksum(const unsigned char *p, size_t n, uint64_t h) {
  // Passing an earlier result as h continues the sum, so data can be hashed in pieces.
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

running_server::running_server(const orva3srv::options &opt) {
  std::string err;
  bool ok = srv_.start(opt, &err);
  // A constructor cannot return a result, so a failed start is recorded as a test failure and the
  // test carries on.
  EXPECT_TRUE(ok) << err;
}

orva3srv::options options_for(const sample_tree &tree, orva3srv::dialect d) {
  orva3srv::options o;
  o.root = tree.root();
  o.dia = d;
  return o;
}

}  // namespace orva3test

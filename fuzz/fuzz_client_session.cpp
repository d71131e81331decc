// A whole client session over the fake transport, decided by the input: the
// server's greeting (each dialect, or raw), a file of chosen size, then a
// sequence of client calls, each preceded by the exact reply the server
// would send, or by a damaged one (bytes of junk, a cut-off reply, a
// receive that fails). Checks: nothing crashes or leaks; while the stream
// is in step, every browse holds the elements sent, the open file has the
// size sent and every successful read returns the file's bytes at that
// position; a failed exchange ends the connection.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <yyjson.h>

#include "fuzz_input.h"
#include "fuzz_script.h"
#include "orva3c.h"

namespace {

using fuzz_wire::str;
using fuzz_wire::u32;
using fuzz_wire::u64;

struct session {
  explicit session(fuzz_input &input) : in(input) {}

  fuzz_input &in;
  std::string file;  // the server's file
  bool cli = false;  // the dialect reads with Seek + Read
  bool in_step = true;  // no damaged reply since the connection was made

  void feed(const std::string &bytes) {
    orva3c_fake_server_bytes(reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
  }

  // Sends reply, or, when the next byte says so, damages it: cut short,
  // followed by junk, or replaced by a failing receive.
  void reply(const std::string &bytes) {
    const uint8_t how = in.byte();
    switch (how & 0xc0 ? 0 : how & 3) {
      case 1:
        feed(bytes.substr(0, bytes.size() * (how >> 2 & 7) / 8));
        in_step = false;
        break;
      case 2:
        feed(bytes + in.text());
        in_step = false;
        break;
      case 3:
        feed(bytes);
        orva3c_fake_fail_after(-1);
        in_step = false;
        break;
      default:
        feed(bytes);
        break;
    }
  }

  // After each call: a failed exchange (transport or oversized answer)
  // ends the connection; receives work again for the next one.
  void after(int rc) {
    if (rc == ORVA3C_E_IO) FUZZ_CHECK(orva3c_is_connected() == 0);
    orva3c_fake_fail_after(0);
  }

  void connect() {
    orva3c_disconnect();
    orva3c_use_fake();
    const uint8_t kind = in.byte();
    cli = kind % 4 == 1;
    feed(str(fuzz_wire::greeting(kind, in.text())));
    const int d = orva3c_connect("fuzz", 3320, 0);
    FUZZ_CHECK(d >= 1 && d <= 4);
    cli = d == 2;
    in_step = true;
  }

  void browse() {
    const std::string json = in.text();
    const uint8_t which = in.byte() % 4;
    reply(str(json));
    const std::string arg = "/f";
    const int rc = which == 0   ? orva3c_folders()
                   : which == 1 ? orva3c_subfolders(arg.c_str())
                   : which == 2 ? orva3c_open_folder(arg.c_str())
                                : orva3c_files();
    if (in_step && rc >= 0) {
      yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
      yyjson_val *root = yyjson_doc_get_root(doc);
      const size_t want = yyjson_is_arr(root) ? yyjson_arr_size(root) : 0;
      yyjson_doc_free(doc);
      FUZZ_CHECK(static_cast<size_t>(rc) == want && orva3c_item_count() == rc);
    }
    // A listing read whole but refused leaves the stream in step: the
    // connection stays.
    if (in_step && rc == ORVA3C_E_PROTO) FUZZ_CHECK(orva3c_is_connected() == 1);
    for (int i = 0; i < orva3c_item_count(); ++i) FUZZ_CHECK(orva3c_item_json(i) != nullptr);
    after(rc);
  }

  // A listing of many small elements (up to 2041, about 28 KiB), more
  // than an input of its own size could spell out: the item array grows
  // through many doublings. Once per session, so that fuzzing stays fast.
  bool had_big = false;
  void big_browse() {
    const size_t asked = static_cast<size_t>(in.byte()) * 8 + 1;
    const size_t n = had_big ? 1 : asked;
    had_big = true;
    std::string json = "[";
    json.reserve(n * 14 + 2);
    for (size_t i = 0; i < n; ++i) json += i ? ",{\"Name\":\"a\"}" : "{\"Name\":\"a\"}";
    json += "]";
    reply(str(json));
    const int rc = orva3c_folders();
    if (in_step && rc >= 0) FUZZ_CHECK(static_cast<size_t>(rc) == n);
    after(rc);
  }

  void open() {
    // A "cli" server answers the open with a length, 0 for no such file
    // (and then no size is asked for).
    const bool exists = !cli || in.byte() != 0;
    std::string r = cli ? u64(exists ? 1 : 0) : std::string();
    if (exists) r += u64(file.size());
    reply(r);
    const int rc = orva3c_open("{\"path\":\"/f\"}");
    if (in_step && rc == 0) FUZZ_CHECK(orva3c_size() == static_cast<long long>(file.size()));
    after(rc);
  }

  void read() {
    const long long size = orva3c_size();
    long long pos = static_cast<int16_t>(in.num<uint16_t>());
    const int count = in.byte() * 8;
    const uint8_t short_by = in.byte();
    std::vector<unsigned char> buf(static_cast<size_t>(count) + 1, 0xa5);
    const long long at = pos < 0 ? 0 : size >= 0 && pos > size ? size : pos;
    const long long left = size < 0 ? 0 : size - at;
    const size_t want = static_cast<size_t>(left < count ? left : count);
    size_t len = want;
    if (want > 0 && size >= 0) {
      const std::string bytes = at < static_cast<long long>(file.size()) ? file.substr(static_cast<size_t>(at)) : "";
      if (cli) {
        len = short_by < want ? want - short_by : want;
        reply(u32(static_cast<uint32_t>(len)) + bytes.substr(0, len));
      } else {
        reply(bytes.substr(0, want) + std::string(want > bytes.size() ? want - bytes.size() : 0, '\0'));
      }
    }
    const int rc = orva3c_read_at(pos, buf.data(), count);
    FUZZ_CHECK(rc <= count);
    // An answer longer than asked for is refused part-way: it ends the
    // connection.
    if (rc == ORVA3C_E_PROTO) FUZZ_CHECK(orva3c_is_connected() == 0);
    if (in_step && rc > 0 && static_cast<long long>(file.size()) == size) {
      FUZZ_CHECK(static_cast<size_t>(rc) == len);
      FUZZ_CHECK(memcmp(buf.data(), file.data() + at, static_cast<size_t>(rc)) == 0);
      FUZZ_CHECK(orva3c_position() == at + rc);
    }
    after(rc);
  }

  void subtitles() {
    const std::string text = in.text();
    reply(str(text));
    const char *got = orva3c_subtitles("{\"path\":\"/f\"}");
    FUZZ_CHECK(got != nullptr);
    if (in_step && orva3c_last_code() == 0) FUZZ_CHECK(strcmp(got, text.c_str()) == 0);
    after(orva3c_last_code());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  session s(in);
  const size_t n = in.num<uint16_t>() % 8192;
  const uint8_t seed = in.byte();
  s.file.resize(n);
  for (size_t i = 0; i < n; ++i) s.file[i] = static_cast<char>((i * 131 + seed) & 0xff);
  s.connect();
  for (int step = 0; step < 32 && !in.empty(); ++step) {
    if (!orva3c_is_connected()) {
      s.connect();
      continue;
    }
    switch (in.byte() % 7) {
      case 0: s.browse(); break;
      case 6: s.big_browse(); break;
      case 1: s.open(); break;
      case 2: case 3: s.read(); break;
      case 4: s.subtitles(); break;
      default: s.connect(); break;
    }
  }
  orva3c_disconnect();
  orva3c_fake_reset();
  return 0;
}

// Each fault mode of the reference server, seen through the library's
// client: the error code and message it must produce, within its timeout.
#include <gtest/gtest.h>

#include <functional>

#include "client_session.h"
#include "items_json.h"
#include "orva3c.h"
#include "sample_tree.h"

using orva3srv::dialect;
using orva3test::sample_tree;

namespace {

// Puts one fault into the server's options, drives the library's client up to the call where that
// fault bites, and checks that the return value, the last code and the last message agree. The
// fault byte counts run over everything the server sends on a connection, greeting included, so
// cases aimed at a later reply add the handshake size first. A closing test shows that a delay
// shorter than the timeout does no harm.
constexpr int k_timeout_ms = 300;

// Bytes the server sends for the handshake of a dialect.
long long handshake_bytes(dialect d) { return 4 + static_cast<long long>(orva3srv::greeting_text(d).size()); }

enum class step { connect, folders, read };

// `at` names the call whose result is compared; the calls before it must succeed, or the test
// stops there.
struct fault_case {
  const char *name;
  dialect d;
  std::function<void(orva3srv::faults &)> set;
  step at;
  int code;
  const char *message;
};

class ServerFaults : public ::testing::TestWithParam<fault_case> {
 protected:
  void SetUp() override {
    ASSERT_EQ(orva3c_config("timeout_ms", std::to_string(k_timeout_ms).c_str()), 0);
  }
  orva3test::client_guard guard_;
  sample_tree tree_;
};

TEST_P(ServerFaults, ProducesTheClientError) {
  const fault_case &fc = GetParam();
  auto opt = orva3test::options_for(tree_, fc.d);
  // The fault has to be in the options before the server is built from them on the next line.
  fc.set(opt.fault);
  orva3test::running_server srv(opt);

  int r = orva3c_connect("127.0.0.1", srv.port(), k_timeout_ms);
  if (fc.at != step::connect) {
    ASSERT_GT(r, 0) << orva3c_last_error();
    if (fc.at == step::folders) {
      r = orva3c_folders();
    } else {
      ASSERT_EQ(orva3c_open("{\"FullName\":\"Music/big.bin\"}"), 0) << orva3c_last_error();
      // Asking for 1 MiB in one call puts the cut points, about 5000 bytes into the data, well
      // inside this single read.
      std::vector<unsigned char> buf(1 << 20);
      r = orva3c_read_at(0, buf.data(), static_cast<int>(buf.size()));
    }
  }
  EXPECT_EQ(r, fc.code);
  EXPECT_EQ(orva3c_last_code(), fc.code);
  EXPECT_STREQ(orva3c_last_error(), fc.message);
}

const long long hs_core = handshake_bytes(dialect::core);
const long long hs_cli = handshake_bytes(dialect::cli);

// Worked offsets: 3 stops inside the 4-byte length before the greeting, and 6 stops two bytes into
// its text. hs_core + 10 passes the folder reply's 4-byte length and 6 bytes of its JSON. hs_core
// + 8 + 5000 passes the 8-byte Size reply and 5000 bytes of file data. OversizeCliRead shares its
// message with the cut reads, so only the code tells them apart.
const fault_case k_cases[] = {
    {"StallInHandshake", dialect::core, [](auto &f) { f.stall_after = 3; }, step::connect,
     ORVA3C_E_IO, "no handshake reply"},
    {"CloseInHandshake", dialect::core, [](auto &f) { f.close_after = 6; }, step::connect,
     ORVA3C_E_IO, "no handshake reply"},
    {"StallInFolderReply", dialect::core, [](auto &f) { f.stall_after = hs_core + 10; },
     step::folders, ORVA3C_E_IO, "no reply (connection closed or timeout)"},
    {"CloseBeforeFolderReply", dialect::store, [](auto &f) { f.close_after = handshake_bytes(dialect::store); },
     step::folders, ORVA3C_E_IO, "no reply (connection closed or timeout)"},
    {"StallInReadAt", dialect::core, [](auto &f) { f.stall_after = hs_core + 8 + 5000; }, step::read,
     ORVA3C_E_IO, "read failed"},
    {"CloseInReadAt", dialect::core, [](auto &f) { f.close_after = hs_core + 8 + 5000; }, step::read,
     ORVA3C_E_IO, "read failed"},
    {"CloseInCliRead", dialect::cli, [](auto &f) { f.close_after = hs_cli + 16 + 2; }, step::read,
     ORVA3C_E_IO, "read failed"},
    {"OversizeCliRead", dialect::cli, [](auto &f) { f.oversize_read = true; }, step::read,
     ORVA3C_E_PROTO, "read failed"},
    {"GarbageReply", dialect::core, [](auto &f) { f.garbage = true; }, step::folders, ORVA3C_E_IO,
     "no reply (connection closed or timeout)"},
    {"DelayLongerThanTimeout", dialect::core, [](auto &f) { f.delay_ms = 3 * k_timeout_ms; },
     step::connect, ORVA3C_E_IO, "no handshake reply"},
};

void PrintTo(const fault_case &fc, std::ostream *os) { *os << fc.name; }

INSTANTIATE_TEST_SUITE_P(Modes, ServerFaults, ::testing::ValuesIn(k_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ServerFaultsDelay, ShortDelayStillServes) {
  orva3test::client_guard guard;
  sample_tree tree;
  auto opt = orva3test::options_for(tree);
  opt.fault.delay_ms = 20;
  orva3test::running_server srv(opt);
  ASSERT_EQ(orva3c_connect("127.0.0.1", srv.port(), 3000), ORVA3C_DIALECT_CORE);
  EXPECT_EQ(orva3c_folders(), 3);
  ASSERT_EQ(orva3c_open("{\"FullName\":\"readme.txt\"}"), 0);
  int code = 0;
  // The file has 7 bytes, so pieces of 4 need a second, short read of 3 to complete it.
  EXPECT_EQ(orva3test::read_whole(4, &code).size(), 7u);
  EXPECT_EQ(code, 0);
}

}  // namespace

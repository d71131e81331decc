// Two client records in one process, each with its own server and thread:
// connection, dialect, item list, open file, read-ahead and error record
// stay apart, and the default record (the one the orva3c_* functions use)
// is untouched.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_state.h"
#include "connection.h"
#include "fake_transport.h"
#include "file.h"
#include "file_server.h"
#include "items.h"

namespace {

using filesrv::file_server;

struct session_case {
  int dialect;
  unsigned readahead;  // 0: one exchange per read
  uint32_t seed;       // of the served file's bytes
  int chunk;           // bytes per read
};

// What one thread saw of its record; checked on the main thread.
struct outcome {
  int dialect = 0;
  int items = -1;
  std::string item;
  int opened = -1;
  long long size = -1;
  std::string read;
  int refused = 0;        // the code of a refused read
  int code_after = -1;    // the record's code after a good read that followed
  unsigned long connections = 0;
};

// Connects c to the server on port, lists, opens the file and reads it
// whole, refusing one read on the way (count over max_read).
outcome run_session(client &c, int port, const session_case &k) {
  outcome o;
  c.readahead = k.readahead;
  c.max_read = static_cast<unsigned>(k.chunk);
  o.dialect = client_connect(c, "127.0.0.1", port, 5000);
  o.items = browse(c, ACT_FOLDERS, nullptr);
  if (o.items > 0) {
    const char *text = item_text(c, 0);
    o.item = text ? text : "";
  }
  o.opened = client_open(c, filesrv::k_entry);
  o.size = c.fsize;
  std::vector<char> buf(static_cast<size_t>(k.chunk) + 1);
  o.refused = client_read_at(c, 0, buf.data(), k.chunk + 1);
  for (long long pos = 0; pos < o.size;) {
    const int n = client_read_at(c, pos, buf.data(), k.chunk);
    if (n <= 0) break;
    o.read.append(buf.data(), static_cast<size_t>(n));
    pos += n;
  }
  o.code_after = c.code.load();
  o.connections = c.connections;
  client_disconnect(c);
  return o;
}

TEST(TwoRecords, WorkSideBySideFromTwoThreads) {
  const session_case cases[2] = {
      {ORVA3C_DIALECT_CORE, 0, 1, 4096},
      {ORVA3C_DIALECT_CLI, 1 << 20, 2, 65536},
  };
  std::string files[2];
  std::vector<std::unique_ptr<file_server>> servers;
  for (int i = 0; i < 2; i++) {
    files[i] = filesrv::pattern(300000 + 1000 * i, cases[i].seed);
    filesrv::options opt;
    opt.dialect = cases[i].dialect;
    opt.content = files[i];
    servers.push_back(std::make_unique<file_server>(opt));
    ASSERT_TRUE(servers.back()->listening());
  }
  const int default_code = orva3c_last_code();
  client records[2];
  outcome seen[2];
  std::thread threads[2];
  for (int i = 0; i < 2; i++)
    threads[i] = std::thread([&, i] { seen[i] = run_session(records[i], servers[i]->port(), cases[i]); });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const outcome &o = seen[i];
    EXPECT_EQ(cases[i].dialect, o.dialect);
    EXPECT_EQ(1, o.items);
    EXPECT_EQ(R"({"Name":"a.bin","FullName":"/a.bin"})", o.item);
    EXPECT_EQ(0, o.opened);
    EXPECT_EQ(static_cast<long long>(files[i].size()), o.size);
    EXPECT_TRUE(o.read == files[i]) << "read " << o.read.size() << " of " << files[i].size() << " bytes";
    EXPECT_EQ(ORVA3C_E_ARG, o.refused);
    EXPECT_EQ(0, o.code_after) << "the good read after it recorded success";
    EXPECT_EQ(1u, o.connections);
    EXPECT_EQ(1, servers[i]->accepted()) << "each record went to its own server";
    EXPECT_EQ(0, records[i].connected.load());
    EXPECT_EQ(0u, file_read_held(records[i])) << "the read-ahead went with the connection";
  }
  EXPECT_EQ(0, orva3c_is_connected()) << "the default record never connected";
  EXPECT_EQ(default_code, orva3c_last_code());
  EXPECT_EQ(0u, orva::default_client().connections);
  for (client &c : records) orva::release(c);
}

// A record's fake transport is its own: a script fed to one is not seen by
// another, and the default record keeps its real sockets.
TEST(TwoRecords, FakeTransportsAreApart) {
  client a, b;
  fake_install(a);
  fake_install(b);
  const std::string ok = std::string("\0\0\0\2OK", 6);
  ASSERT_EQ(0, fake_feed(a, reinterpret_cast<const unsigned char *>(ok.data()), ok.size()));
  EXPECT_EQ(ORVA3C_DIALECT_CLI, client_connect(a, "a.box", 3320, 0));
  EXPECT_EQ(ORVA3C_E_IO, client_connect(b, "b.box", 3320, 0)) << "b's script is empty";
  EXPECT_STREQ("a.box", a.host);
  EXPECT_STREQ("", b.host);
  EXPECT_EQ(0, a.code.load());
  EXPECT_EQ(ORVA3C_E_IO, b.code.load());
  EXPECT_EQ(nullptr, orva::default_client().io);
  orva::release(a);
  orva::release(b);
  EXPECT_EQ(nullptr, a.io);
}

}  // namespace

// orva3 serve as a program: its options reach the server, and SIGINT or
// SIGTERM stop it cleanly with open connections closed.
#include <gtest/gtest.h>
#include <signal.h>

#include "cli_runner.h"
#include "raw_client.h"
#include "sample_tree.h"

using orva3test::raw_client;
using orva3test::sample_tree;

namespace {

TEST(CliServe, StopsCleanlyOnEitherSignalWithConnectionsOpen) {
  sample_tree tree;
  for (int sig : {SIGINT, SIGTERM}) {
    orva3test::cli_child serve(ORVA3_CLI_PATH,
                               {"serve", "--port=0", "--log", "--max-connections", "1", "--idle-timeout=30",
                                "--", tree.root()},
                               tree.base());
    const std::string line = serve.first_line();
    const size_t colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const int port = std::stoi(line.substr(colon + 1));
    raw_client held(port, 10000);
    ASSERT_FALSE(held.handshake().empty());
    raw_client refused(port, 10000);
    EXPECT_TRUE(refused.closed_by_peer());  // over --max-connections 1
    serve.signal(sig);
    EXPECT_TRUE(held.closed_by_peer());     // the open connection is closed, well before 10 s
    orva3test::run_result r = serve.wait();
    EXPECT_EQ(r.exit_code, 0) << sig;
    EXPECT_NE(r.out.find("orva3: stopped"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(" Handshake - "), std::string::npos) << r.err;  // --log
    EXPECT_NE(r.err.find("refused the connection from 127.0.0.1:"), std::string::npos) << r.err;
  }
}

}  // namespace

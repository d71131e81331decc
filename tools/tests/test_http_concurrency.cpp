// Eight clients at once through the gateway get their exact bytes; the
// aggregate rates beside eight direct `orva3 get`s, and beside the
// gateway's sessions over one shared connection, are printed (figures, not
// pass marks).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cli_runner.h"
#include "http_fixture.h"

namespace fs = std::filesystem;
using orva3test::sample_tree;

namespace {

// Sanitized builds run the same checks over less data.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HTTP_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(HTTP_TEST_SANITIZED)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

void write_file(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// Runs the commands at once; the wall time in seconds, and each one's exit
// code and standard output.
double run_together(const std::vector<std::vector<std::string>> &commands, const std::string &dir,
                    std::vector<orva3test::run_result> *results) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<orva3test::cli_child>> children;
  for (const auto &argv : commands)
    children.push_back(std::make_unique<orva3test::cli_child>(
        argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), dir));
  for (auto &c : children) results->push_back(c->wait(60000));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same commands with their output thrown away: the best wall time of
// two runs, each command's exit code checked.
double time_together(const std::vector<std::vector<std::string>> &commands, const std::string &dir) {
  std::vector<std::vector<std::string>> quiet;
  for (const auto &argv : commands) {
    std::string line = "exec";
    for (const std::string &a : argv) line += " '" + a + "'";
    quiet.push_back({"/bin/sh", "-c", line + " >/dev/null"});
  }
  double best = 1e9;
  for (int run = 0; run < 2; ++run) {
    std::vector<orva3test::run_result> results;
    best = std::min(best, run_together(quiet, dir, &results));
    for (const auto &r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  return best;
}

TEST(HttpConcurrency, EightClientsAtOnceGetTheirExactBytes) {
  const std::string curl = orva3test::find_program("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  constexpr int k_clients = 8;
  constexpr size_t k_size = k_sanitized ? 4u << 20 : 24u << 20, k_shift = 7919;
  sample_tree tree;
  fs::create_directories(fs::path(tree.root()) / "Many");
  // File k is the pattern from byte k * k_shift on: eight different files.
  std::string pattern(k_size + k_clients * k_shift, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(sample_tree::pattern_byte(i));
  auto content = [&](int k) { return std::string_view(pattern).substr(k * k_shift, k_size); };
  for (int k = 0; k < k_clients; ++k)
    write_file(fs::path(tree.root()) / "Many" / ("file" + std::to_string(k) + ".bin"), std::string(content(k)));
  orva3test::running_server srv(orva3test::options_for(tree));
  orva3test::log_lines log;
  std::optional<orva3test::running_gateway> gw;
  // Every client writes the file to its standard output.
  auto through_gateway = [&](const orva3http::options &opt) {
    gw.reset();  // one gateway at a time: the shared origin uses the process-wide client
    gw.emplace(srv.port(), log, opt);
    std::vector<std::vector<std::string>> cmds;
    for (int k = 0; k < k_clients; ++k)
      cmds.push_back({curl, "-s", "-S", "--max-time", "60", gw->url("/f/Many/file" + std::to_string(k) + ".bin")});
    return cmds;
  };
  auto check = [&](const char *kind, const std::vector<orva3test::run_result> &got) {
    for (int k = 0; k < k_clients; ++k) {
      EXPECT_EQ(got[k].exit_code, 0) << kind << " " << k << ": " << got[k].err;
      EXPECT_EQ(got[k].out.size(), k_size) << kind << " " << k;
      EXPECT_TRUE(got[k].out == content(k)) << kind << " " << k << ": other bytes";
    }
  };
  orva3http::options shared;
  shared.make_origin = orva3http::make_shared_origin;
  const auto per_connection = through_gateway({});
  std::vector<orva3test::run_result> results;
  run_together(per_connection, tree.base(), &results);
  check("gateway", results);
  const double gateway_s = time_together(per_connection, tree.base());
  const auto one_connection = through_gateway(shared);
  results.clear();
  run_together(one_connection, tree.base(), &results);
  check("shared", results);
  const double shared_s = time_together(one_connection, tree.base());
#ifdef ORVA3_CLI_PATH
  std::vector<std::vector<std::string>> direct;
  for (int k = 0; k < k_clients; ++k)
    direct.push_back({ORVA3_CLI_PATH, "get", "127.0.0.1:" + std::to_string(srv.port()),
                      "Many/file" + std::to_string(k) + ".bin", "-o", "-"});
  const double direct_s = time_together(direct, tree.base());
  // Figures for the report, not pass marks: speed belongs to benchmarks.
  const double total_mb = k_clients * static_cast<double>(k_size) / 1e6;
  std::printf("8 clients at once, %.0f MB in all: 8 direct orva3 get %.0f MB/s; through the gateway %.0f MB/s "
              "(%.2f of direct), its sessions over one shared connection %.0f MB/s (%.2f of direct)\n",
              total_mb, total_mb / direct_s, total_mb / gateway_s, direct_s / gateway_s, total_mb / shared_s,
              direct_s / shared_s);
  RecordProperty("gateway_to_direct_ratio", std::to_string(direct_s / gateway_s));
  RecordProperty("shared_to_direct_ratio", std::to_string(direct_s / shared_s));
#endif
}

}  // namespace

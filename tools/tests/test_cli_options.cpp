// The tool's command-line conventions, one row each; the README pages that
// must equal --help; and the progress bar's fit to the terminal.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "cli_runner.h"
#include "progress.h"
#include "sample_tree.h"

using orva3test::run_result;
using orva3test::sample_tree;

namespace {

// Each test gets its own sample tree and its own running server. run() starts the tool against
// that server and hands back the exit code and both output streams for the test to compare.
class CliOptions : public ::testing::Test {
 protected:
  // The leading dash is what the "-- ends the options" row needs: without "--" the name would read
  // as an option. The temporary stream closes at the end of its statement, so the text is written
  // out before the server starts.
  void SetUp() override {
    std::ofstream(tree_.root() + "/-dash.txt") << "dash\n";
    srv_ = std::make_unique<orva3test::running_server>(orva3test::options_for(tree_));
  }
  run_result run(const std::vector<std::string> &args) {
    std::vector<std::string> real;
    // The port is known only once the server runs, so the table can't hold the address. Only an
    // argument that is exactly "@" is replaced.
    for (const std::string &a : args) real.push_back(a == "@" ? "127.0.0.1:" + std::to_string(srv_->port()) : a);
    return orva3test::run_cli(ORVA3_CLI_PATH, real, tree_.base());
  }

  // Declared before srv_ because members are destroyed in reverse order: the server goes first,
  // then the tree it was set up from.
  sample_tree tree_;
  std::unique_ptr<orva3test::running_server> srv_;
};

struct convention {
  const char *what;
  std::vector<std::string> args;  // "@" stands for the server's HOST:PORT
  int code;
  const char *out;  // expected at the start of stdout ("" when not checked)
  const char *err;  // expected inside stderr ("" when not checked)
};

TEST_F(CliOptions, EachConventionHolds) {
  const convention cases[] = {
      {"--version", {"--version"}, 0, "orva3 1.0.0 (library 1.0.0)\n", ""},
      {"top-level -h", {"-h"}, 0, "usage: orva3 [--version]", ""},
      {"COMMAND --help", {"get", "--help"}, 0, "usage: orva3 get [options] HOST[:PORT] PATH\n", ""},
      {"COMMAND -h among arguments", {"ls", "@", "-h"}, 0, "usage: orva3 ls [options]", ""},
      {"help COMMAND", {"help", "serve"}, 0, "usage: orva3 serve [options] ROOT\n", ""},
      {"--opt=value", {"get", "@", "readme.txt", "--output=-"}, 0, "readme\n", ""},
      {"options before arguments", {"get", "-o", "-", "@", "readme.txt"}, 0, "readme\n", ""},
      {"-- ends the options", {"get", "-o", "-", "@", "--", "-dash.txt"}, 0, "dash\n", ""},
      {"unknown option", {"ls", "@", "--bogus"}, 2, "", "orva3: unknown option --bogus\nusage: orva3 ls"},
      {"unknown short option", {"info", "-x", "@"}, 2, "", "unknown option -x\nusage: orva3 info"},
      {"missing value", {"get", "@", "x", "-o"}, 2, "", "option -o needs a value\nusage: orva3 get"},
      {"value for a flag", {"ls", "@", "--json=yes"}, 2, "", "option --json takes no value\nusage: orva3 ls"},
      {"bad number", {"serve", ".", "--idle-timeout", "soon"}, 2, "", "bad --idle-timeout value"},
      {"number out of range", {"get", "@", "readme.txt", "--reconnect", "11"}, 2, "", "bad --reconnect value (0..10)"},
      {"unknown top-level option", {"--bogus"}, 2, "", "orva3: unknown option --bogus\nusage: orva3"},
      {"no command", {}, 2, "", "usage: orva3"},
  };
  for (const convention &c : cases) {
    run_result r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.what << "\n" << r.err;
    // Cutting stdout to the expected length makes this a prefix check: "readme\n" looks at the
    // first 7 characters. An empty expectation compares two empty strings and passes.
    EXPECT_EQ(r.out.substr(0, std::string(c.out).size()), c.out) << c.what;
    // Searching for "" finds it at position 0, so rows that leave err empty pass whatever stderr
    // holds.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
  }
}

// The command names of `orva3 --help`, from its "commands:" block.
std::vector<std::string> command_names(const std::string &overview) {
  std::vector<std::string> names;
  std::istringstream in(overview.substr(overview.find("commands:\n") + 10));
  // The block ends at the first line without a two-space indent. In "  get  ..." the next space
  // after position 2 is at 5, so 5 - 2 = 3 characters are taken: "get".
  for (std::string line; std::getline(in, line) && line.rfind("  ", 0) == 0;)
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  return names;
}

TEST_F(CliOptions, ReadmePagesEqualTheHelpTexts) {
  std::ifstream in(ORVA3_README_PATH);
  const std::string readme(std::istreambuf_iterator<char>(in), {});
  // A README that can't be opened reads as an empty string and stops here, before the comparisons
  // report confusing misses.
  ASSERT_FALSE(readme.empty());
  const std::string overview = run({"--help"}).out;
  const std::string hint = " (regenerate with scripts/tool_docs.sh)";
  EXPECT_NE(readme.find("```text\n" + overview + "```\n"), std::string::npos) << "orva3 --help" << hint;
  const auto names = command_names(overview);
  // If the parser found no names, the loop below would pass without comparing anything.
  EXPECT_GE(names.size(), 7u);
  for (const std::string &name : names) {
    run_result r = run({name, "--help"});
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_NE(readme.find("### orva3 " + name + "\n\n```text\n" + r.out + "```\n"), std::string::npos)
        << "orva3 " << name << " --help" << hint;
  }
}

TEST(CliProgress, LineFitsTheTerminalAndKeepsRateAndTimeLeft) {
  // With 25 of 100 MiB done at 5 MiB/s, 75 MiB remain, which takes 15 seconds: the "0:15 left"
  // expected below.
  const uint64_t total = 100ull << 20, done = 25ull << 20;
  const double rate = 5 << 20;
  for (int columns : {200, 80, 60, 40, 20, 5, 1}) {
    const std::string line = orva3cli::progress_line(done, total, rate, columns);
    // The line must leave one column free, so at 80 columns it has at most 79 characters and at 1
    // column it must be empty.
    EXPECT_LE(line.size() + 1, static_cast<size_t>(std::max(columns, 1))) << columns << ": " << line;
    if (columns >= 80) {
      EXPECT_EQ(line.front(), '[') << columns;
      EXPECT_NE(line.find(" 25%  25.0 MiB / 100.0 MiB  5.0 MiB/s  0:15 left"), std::string::npos) << line;
    }
  }
  // Narrower, the bar goes first, then the total, then the bytes so far.
  const std::pair<int, const char *> narrow[] = {
      {60, " 25%  25.0 MiB / 100.0 MiB  5.0 MiB/s  0:15 left"},
      {40, " 25%  25.0 MiB  5.0 MiB/s  0:15 left"},
      {27, " 25%  5.0 MiB/s  0:15 left"},
      {20, " 25%"},
  };
  // 27 is the tightest width for its text, which has 26 characters plus the free column. At 20
  // that text no longer fits, so only the percentage stays.
  for (auto [columns, text] : narrow) EXPECT_EQ(orva3cli::progress_line(done, total, rate, columns), text);
  // Wider terminals get a wider bar, up to a limit.
  EXPECT_GT(orva3cli::progress_line(done, total, rate, 120).size(),
            orva3cli::progress_line(done, total, rate, 80).size());
  // At rate 0 no time left can be worked out, so dashes stand in its place.
  EXPECT_EQ(orva3cli::progress_line(done, total, 0, 80).find("--:-- left") != std::string::npos, true);
}

}  // namespace

// The tool's command-line conventions, one row each; the README pages that
// must equal --help; and the progress bar's fit to the terminal.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <cstdio>
#include <memory>

#include "cli.h"
#include "cli_runner.h"
#include "get_fetch.h"
#include "progress.h"
#include "sample_tree.h"

using orva3test::run_result;
using orva3test::sample_tree;

namespace {

// Each test gets its own sample tree and a running server over it, both built before the test body
// starts. Tests write their command lines as tables and hand them to run(), which fills in the
// server's address and runs the real tool as a child process with the tree's base folder passed
// along.
class CliOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name that starts with a dash can only be asked for after "--", which is what the "-- ends
    // the options" row does with this file.
    std::ofstream(tree_.root() + "/-dash.txt") << "dash\n";
    srv_ = std::make_unique<orva3test::running_server>(orva3test::options_for(tree_));
  }
  run_result run(const std::vector<std::string> &args) {
    std::vector<std::string> real;
    // Only an argument that is exactly "@" is replaced. The port is known once the server is up,
    // so the tables can't hold it themselves.
    for (const std::string &a : args) real.push_back(a == "@" ? "127.0.0.1:" + std::to_string(srv_->port()) : a);
    return orva3test::run_cli(ORVA3_CLI_PATH, real, tree_.base());
  }

  // Declared before the server so that it is destroyed after it: members go in reverse order, and
  // the server must stop before the folder it serves goes away.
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
  // Usage errors exit 2, and most of those rows also pin the command whose usage text follows the
  // message. Two rows show how a bundle ends: in "-qo-" the rest of the word is the value of -o,
  // while in "-qo" nothing is left, so the next argument is taken. The value "-" sends the file to
  // stdout, where the test can read its text.
  const convention cases[] = {
      {"--version", {"--version"}, 0, "orva3 1.0.0 (library 1.0.0)\n", ""},
      {"top-level -h", {"-h"}, 0, "usage: orva3 [--version]", ""},
      {"COMMAND --help", {"get", "--help"}, 0, "usage: orva3 get [options] HOST[:PORT] PATH...\n", ""},
      {"COMMAND -h among arguments", {"ls", "@", "-h"}, 0, "usage: orva3 ls [options]", ""},
      {"help COMMAND", {"help", "serve"}, 0, "usage: orva3 serve [options] ROOT\n", ""},
      {"help of every command", {"help", "completion"}, 0, "usage: orva3 completion [options] bash\n", ""},
      {"bundled flags", {"ls", "-lq", "@", "Music"}, 0, "KIND       SIZE  MODIFIED", ""},
      {"bundle ending in an option with a value", {"get", "-qo", "-", "@", "readme.txt"}, 0, "readme\n", ""},
      {"value inside a bundle", {"get", "-qo-", "@", "readme.txt"}, 0, "readme\n", ""},
      {"unknown letter in a bundle", {"ls", "-lz", "@"}, 2, "", "unknown option -z\nusage: orva3 ls"},
      {"-v shows each request with its time", {"info", "-v", "@"}, 0, "{", " ms] orva3c_connect(127.0.0.1:"},
      {"--timeout on a command that connects", {"ls", "--timeout", "2.5", "@"}, 0, "KIND", ""},
      {"--timeout only where a command connects", {"serve", ".", "--timeout", "1"}, 2, "", "unknown option --timeout"},
      {"--opt=value", {"get", "@", "readme.txt", "--output=-"}, 0, "readme\n", ""},
      {"options before arguments", {"get", "-o", "-", "@", "readme.txt"}, 0, "readme\n", ""},
      {"-- ends the options", {"get", "-o", "-", "@", "--", "-dash.txt"}, 0, "dash\n", ""},
      {"unknown option", {"ls", "@", "--bogus"}, 2, "", "orva3: unknown option --bogus\nusage: orva3 ls"},
      {"unknown short option", {"info", "-x", "@"}, 2, "", "unknown option -x\nusage: orva3 info"},
      {"missing value", {"get", "@", "x", "-o"}, 2, "", "option -o needs a value\nusage: orva3 get"},
      {"value for a flag", {"ls", "@", "--json=yes"}, 2, "", "option --json takes no value\nusage: orva3 ls"},
      {"bad number", {"serve", ".", "--idle-timeout", "soon"}, 2, "", "bad --idle-timeout value"},
      {"number out of range", {"get", "@", "readme.txt", "--reconnect", "11"}, 2, "", "bad --reconnect value (0..10)"},
      {"unknown top-level option", {"--bogus"}, 2, "", "orva3: unknown option --bogus\ntry 'orva3 --help'\n"},
      {"no command", {}, 2, "", "usage: orva3"},
  };
  for (const convention &c : cases) {
    run_result r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.what << "\n" << r.err;
    // Of the rows that exit 2, only {"--bogus"} has a single argument, so it alone is held to the
    // exact stderr; the row with no arguments has size 0 and gets the substring check below.
    if (c.args.size() == 1 && c.code == 2) {
      EXPECT_EQ(r.err, c.err) << c.what;  // one line, and the hint
    }
    // Compares a prefix. Output shorter than expected gives a shorter substr and fails normally,
    // and an expected "" compares equal to any output.
    EXPECT_EQ(r.out.substr(0, std::string(c.out).size()), c.out) << c.what;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
  }
}

// The command names of `orva3 --help`, from its "commands:" block.
std::vector<std::string> command_names(const std::string &overview) {
  std::vector<std::string> names;
  std::istringstream in(overview.substr(overview.find("commands:\n") + 10));
  // The block ends at the first line not indented by two spaces. A name runs from column 2 to the
  // next space, so the description after it is dropped.
  for (std::string line; std::getline(in, line) && line.rfind("  ", 0) == 0;)
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  return names;
}

TEST_F(CliOptions, ReadmePagesEqualTheHelpTexts) {
  std::ifstream in(ORVA3_README_PATH);
  const std::string readme(std::istreambuf_iterator<char>(in), {});
  // An unreadable README would otherwise fail each page check below with a hint to regenerate it,
  // which is not the cause.
  ASSERT_FALSE(readme.empty());
  const std::string overview = run({"--help"}).out;
  const std::string hint = " (regenerate with scripts/tool_docs.sh)";
  // The help text must sit directly between the fences, so even one extra or lost newline counts
  // as a difference.
  EXPECT_NE(readme.find("```text\n" + overview + "```\n"), std::string::npos) << "orva3 --help" << hint;
  const auto names = command_names(overview);
  // Guards the loop below: if the parsing found no names, it would check nothing and still pass.
  EXPECT_GE(names.size(), 7u);
  for (const std::string &name : names) {
    run_result r = run({name, "--help"});
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_NE(readme.find("### orva3 " + name + "\n\n```text\n" + r.out + "```\n"), std::string::npos)
        << "orva3 " << name << " --help" << hint;
  }
}

TEST(CliProgress, LineFitsTheTerminalAndKeepsRateAndTimeLeft) {
  // 75 MiB remain at 5 MiB/s, which is 15 seconds: the "0:15 left" expected below.
  const uint64_t total = 100ull << 20, done = 25ull << 20;
  const double rate = 5 << 20;
  for (int columns : {200, 80, 60, 40, 20, 5, 1}) {
    const std::string line = orva3cli::progress_line(done, total, rate, columns);
    // The line must leave at least one column free. At 5 columns that allows four characters, just
    // enough for " 25%"; at 1 column the line has to be empty.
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
  // The 27-column row is a tight fit: its text is 26 characters, plus the free column. One column
  // less would have to drop rate and time.
  for (auto [columns, text] : narrow) EXPECT_EQ(orva3cli::progress_line(done, total, rate, columns), text);
  // Wider terminals get a wider bar, up to a limit.
  EXPECT_GT(orva3cli::progress_line(done, total, rate, 120).size(),
            orva3cli::progress_line(done, total, rate, 80).size());
  // With a rate of 0 no time left can be worked out, so a placeholder takes its place.
  EXPECT_EQ(orva3cli::progress_line(done, total, 0, 80).find("--:-- left") != std::string::npos, true);
}

TEST_F(CliOptions, QuietLeavesOnlyErrors) {
  const std::string out = tree_.base() + "/readme.txt";
  run_result got = run({"get", "-q", "@", "readme.txt", "-o", out});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.err, "");
  run_result empty = run({"ls", "--quiet", "@", "Video"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.err, "");
  run_result missing = run({"get", "-q", "@", "none.txt"});
  // A missing remote file has its own exit code, apart from 2 for usage errors and 5 for a broken
  // transfer. The message must come through in spite of -q, with nothing else beside it.
  EXPECT_EQ(missing.exit_code, 4);
  EXPECT_EQ(missing.err, "orva3: no such file on the server: none.txt\n");
}

TEST(CliAddress, HostsAreWrittenAsInUrls) {
  struct address_case {
    const char *text;
    const char *host;  // nullptr: refused
    int port;
    const char *message;
  };
  // Without a port the default is 3320. A bare "::1" is taken whole as a host, so a port after an
  // IPv6 address needs the brackets. Port 0 is refused just like 99999.
  const address_case cases[] = {
      {"127.0.0.1", "127.0.0.1", 3320, ""},
      {"127.0.0.1:4000", "127.0.0.1", 4000, ""},
      {"media.local:1", "media.local", 1, ""},
      {"[::1]:3320", "::1", 3320, ""},
      {"[::1]", "::1", 3320, ""},
      {"::1", "::1", 3320, ""},
      {"::", "::", 3320, ""},
      {"[fe80::1%lo]", "fe80::1%lo", 3320, ""},
      {"[fe80::1%lo]:9", "fe80::1%lo", 9, ""},
      {"127.0.0.1:99999", nullptr, 0, "bad port '99999' (1..65535)"},
      {"127.0.0.1:abc", nullptr, 0, "bad port 'abc' (1..65535)"},
      {"127.0.0.1:", nullptr, 0, "bad port '' (1..65535)"},
      {"[::1]:0", nullptr, 0, "bad port '0' (1..65535)"},
      {"[::1", nullptr, 0, "no closing ']'"},
      {"[::1]x", nullptr, 0, "expected ':PORT' after ']'"},
      {"[]:80", nullptr, 0, "no host"},
      {"", nullptr, 0, "no host"},
  };
  for (const address_case &c : cases) {
    orva3cli::target t;
    std::string err;
    const bool ok = orva3cli::parse_target(c.text, &t, &err);
    EXPECT_EQ(ok, c.host != nullptr) << c.text << ": " << err;
    if (ok) {
      EXPECT_EQ(t.host, c.host) << c.text;
      EXPECT_EQ(t.port, c.port) << c.text;
      // Written back as a URL writes it.
      const std::string back = orva3cli::host_port(t);
      // The port is written even when the input left it out, and a host containing a colon gets
      // its brackets back: "::1" becomes "[::1]:3320".
      EXPECT_EQ(back, (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" +
                          std::to_string(c.port));
    } else {
      EXPECT_NE(err.find(c.message), std::string::npos) << c.text << ": " << err;
    }
  }
}

// Pieces take about an eighth of a second at the link's rate, so that the
// progress bar moves several times a second and each piece completes
// between the cuts of a link that drops every few MB.
TEST(CliPieces, SizedToTheLink) {
  EXPECT_EQ(orva3cli::piece_for_rate(0), 64 << 10);  // before the rate is known
  for (double rate : {1e3, 40e3, 64e3, 1e6, 8e6, 100e6, 10e9}) {
    const int piece = orva3cli::piece_for_rate(rate);
    EXPECT_GE(piece, 4 << 10) << rate;
    EXPECT_LE(piece, 1 << 20) << rate;
    EXPECT_EQ(piece % (4 << 10), 0) << rate;
    // Below 32768 bytes a second, an eighth of a second holds less than the 4 KiB minimum, so the
    // limit can't apply: at 1000 bytes a second the smallest piece already takes about four
    // seconds.
    if (rate >= 8 * (4 << 10)) {
      EXPECT_LE(piece, rate / 4) << rate;  // at least four pieces a second
    }
  }
  // An eighth of 1,000,000 is 125,000 bytes, or 30.5 blocks of 4 KiB; rounded down to 30 blocks
  // that is 120 KiB.
  EXPECT_EQ(orva3cli::piece_for_rate(1e6), 120 << 10);
}

// Runs bash with the completion script loaded, completes `words` (the last
// one being typed) and returns the offers, one per line.
std::string complete(const std::string &script, const std::string &words, const std::string &dir) {
  const std::string file = dir + "/orva3-completion.bash";
  std::ofstream(file) << script;
  // Sets by hand what bash sets when Tab is pressed: the words, and the index of the last one as
  // the word being completed. The function then leaves its offers in COMPREPLY. The command
  // changes to `dir` first, so folder offers come from there, and stderr is merged in so that a
  // script error shows up in the result. `words` is pasted inside single quotes: it may hold
  // double quotes but no single ones.
  const std::string cmd = "cd '" + dir + "' && bash -c 'source \"" + file + "\"; COMP_WORDS=(" + words +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _orva3; printf \"%s\\n\" \"${COMPREPLY[@]}\"' 2>&1";
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), &pclose);
  std::string out;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

TEST_F(CliOptions, CompletionKnowsEveryCommandAndOptionOfTheHelpTexts) {
  run_result gen = run({"completion", "bash"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  const std::string &script = gen.out;
  const auto names = command_names(run({"--help"}).out);
  // The quoted empty word stands for a cursor after a space, with nothing typed yet; without it
  // "orva3" itself would be the word to complete.
  const std::string offered = complete(script, "orva3 \"\"", tree_.base());
  for (const std::string &name : names) {
    EXPECT_NE(offered.find(name + "\n"), std::string::npos) << name << "\n" << offered;
    // Every option a help text lists is offered after the command.
    const std::string help = run({name, "--help"}).out;
    const std::string options = complete(script, "orva3 " + name + " -", tree_.base());
    // Skips the usage lines, which may mention options too; only the lines of the options block
    // are read.
    std::istringstream lines(help.substr(help.find("options:\n")));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  -", 0) != 0) continue;
      std::istringstream words(line);
      // Takes the leading words that start with a dash and stops at the first that doesn't. A line
      // such as "  -q, --quiet  text" yields -q, with its comma removed, and --quiet.
      for (std::string w; words >> w && w[0] == '-';) {
        if (w.back() == ',') w.pop_back();
        EXPECT_NE(options.find(w + "\n"), std::string::npos) << name << " " << w << "\n" << options;
      }
    }
  }
  // These compare the whole output, so an extra offer or a changed order fails as well as a
  // missing one.
  EXPECT_EQ(complete(script, "orva3 serve --dialect \"\"", tree_.base()), "core\ncli\nstore\n");
  EXPECT_EQ(complete(script, "orva3 get --re", tree_.base()), "--recursive\n--readahead\n--reconnect\n");
  EXPECT_EQ(complete(script, "orva3 help comp", tree_.base()), "completion\n");
  // This offer is the sample tree's served folder, found because complete() runs in the tree's
  // base folder.
  EXPECT_EQ(complete(script, "orva3 serve ro", tree_.base()), "root\n");  // folders for ROOT
}

}  // namespace

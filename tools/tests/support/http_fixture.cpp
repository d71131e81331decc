// curl as the gateway's client, and the gateway started for a test.
#include "http_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli_runner.h"

namespace orva3test {
namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string out(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

int counter = 0;

}  // namespace

std::string find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

http_answer curl_get(const std::string &url, const std::vector<std::string> &extra, const std::string &dir) {
  static const std::string curl = find_program("curl");
  const std::string tag = dir + "/curl-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  std::vector<std::string> args = {"-s", "-S", "--path-as-is", "--max-time", "20", "-o", tag + ".body",
                                   "-D", tag + ".head", "-w", "%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  run_result r = run_cli(curl, args, dir);
  http_answer a;
  a.curl_exit = r.exit_code;
  a.status = std::atoi(r.out.c_str());
  a.body = slurp(tag + ".body");
  std::istringstream head(slurp(tag + ".head"));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.compare(0, 5, "HTTP/") == 0) continue;
    std::string name = line.substr(0, colon);
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t value = line.find_first_not_of(' ', colon + 1);
    a.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
  unlink((tag + ".body").c_str());
  unlink((tag + ".head").c_str());
  return a;
}

std::function<void(const std::string &)> log_lines::sink() {
  return [this](const std::string &line) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(line);
  };
}

std::vector<std::string> log_lines::take() {
  std::lock_guard<std::mutex> g(mu_);
  return std::exchange(lines_, {});
}

bool log_lines::any_contains(const std::string &text) {
  std::lock_guard<std::mutex> g(mu_);
  for (const std::string &l : lines_)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

running_gateway::running_gateway(int port, log_lines &log, orva3http::options opt) {
  opt.listen = {"127.0.0.1", 0};
  opt.target.host = "127.0.0.1";
  opt.target.port = port;
  opt.log = log.sink();
  std::string err;
  EXPECT_TRUE(gw_.start(opt, &err)) << err;
}

}  // namespace orva3test

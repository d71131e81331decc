// Log lines a server under test hands over, kept for the test thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orva3test {

struct captured_log {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(const std::string &l) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(l);
  }
  // The first line holding `part`, "" when none (waits up to 5 s for it).
  std::string find(const std::string &part) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> g(mu);
        for (const std::string &l : lines)
          if (l.find(part) != std::string::npos) return l;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
};

}  // namespace orva3test

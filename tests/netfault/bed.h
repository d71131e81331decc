// The test programs' view of the network-fault bed that bed.sh builds: where
// the server is, the faults, the served files, clocks and the figures
// report. The client is driven through its public C API only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace netfault {

// Where the bed put the server and its files (bed.sh's NETFAULT_*).
struct bed {
  std::string server;  // the server's address in its namespace
  int port = 0;
  std::string root;    // the served directory, readable here as well
};

// The bed of this run; fails the test (and returns an empty bed) when the
// program was started outside bed.sh.
const bed &the_bed();

// Runs fault.sh with these arguments (e.g. {"loss", "5"}); false when it
// fails. Returns once the fault is in force.
bool fault(const std::vector<std::string> &args);

// Milliseconds on the monotonic clock.
using clock = std::chrono::steady_clock;
double ms_between(clock::time_point a, clock::time_point b);
double ms_since(clock::time_point a);

// A fault for a while: the constructor puts it in force and returns; a
// thread heals the link ms milliseconds later. The destructor waits for the
// heal.
class fault_window {
 public:
  fault_window(const std::vector<std::string> &fault_args, int ms);
  ~fault_window();
  fault_window(const fault_window &) = delete;
  fault_window &operator=(const fault_window &) = delete;
  clock::time_point on() const { return on_; }
  // When the link carried everything again (waits for it).
  clock::time_point healed();
  // Whether the link carries everything again, without waiting.
  bool is_healed() const { return healed_flag_.load(); }

 private:
  std::atomic<bool> healed_flag_{false};
  clock::time_point on_;
  clock::time_point off_;
  std::thread healer_;
};

// The longest a call with this configuration may take while the server
// cannot be reached: one wait of timeout_ms, then per reconnect attempt its
// back-off (100 ms doubling, at most 2 s) and a connect bounded by the
// timeout.
double unreachable_bound_ms(int timeout_ms, int reconnect);
// The back-off waits of that many reconnect attempts, added up.
double backoff_total_ms(int reconnect);

// Bytes of a served file, by its name under the root ("media/big.bin").
const std::vector<unsigned char> &served(const std::string &name);

// The entry text that orva3c_open takes for a served file.
std::string entry_of(const std::string &name);

// Prints a measured figure and appends it to the report file named by
// NETFAULT_REPORT (when set), one line per figure.
void report(const std::string &line);

// Sets the client's configuration for a scenario: timeout, reconnect
// attempts and read-ahead bytes; the destructor restores the defaults and
// disconnects.
class client_config {
 public:
  client_config(int timeout_ms, int reconnect, int readahead);
  ~client_config();
  client_config(const client_config &) = delete;
  client_config &operator=(const client_config &) = delete;
};

// Connects to the bed's server and opens a served file; false (with the
// client's message added to the test's failures) when either fails.
bool connect_and_open(const std::string &name, int timeout_ms);

// Sequential reads of a served file in chunks, each compared with the file.
class sequential_reader {
 public:
  explicit sequential_reader(const std::string &name, int chunk = 256 << 10);
  // One orva3c_read_at at the current position: its result (bytes or a
  // client code). Bytes that differ from the file fail the test; the
  // position advances by what was read.
  int step();
  // Reads until the end of the file or the first failure; the last result.
  int to_end();
  const std::string &name() const { return name_; }
  long long pos() const { return pos_; }
  long long size() const { return static_cast<long long>(file_.size()); }
  bool done() const { return pos_ >= size(); }

 private:
  std::string name_;
  const std::vector<unsigned char> &file_;
  std::vector<unsigned char> buf_;
  long long pos_ = 0;
};

// Connects to the bed's server, opens the reader's file and reads it up to
// upto over the link as it is; false (with the failure added to the test)
// when any of it fails.
bool start_reading(sequential_reader &r, long long upto, int timeout_ms);

// MB/s (10^6 bytes per second) of bytes moved in ms milliseconds.
double mb_per_s(long long bytes, double ms);

}  // namespace netfault

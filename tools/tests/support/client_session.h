// Helpers for tests that drive the library's client against a reference
// server: connecting with a short timeout, and reading a whole remote file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orva3test {

// Disconnects the process-wide client on construction and destruction, and
// restores the default timeout.
struct client_guard {
  client_guard();
  ~client_guard();
};

// Reads the open remote file from 0 to its end with orva3c_read_at in
// pieces of `chunk` bytes, accepting short results. Returns the bytes, or
// stops early (with *code set to the failing result) on an error.
std::vector<unsigned char> read_whole(int chunk, int *code);

// The item text of the entry named `name` in the client's current item list,
// "" when absent.
std::string item_named(const std::string &name);

}  // namespace orva3test

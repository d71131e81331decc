// The requests a client sends, and how one is cut whole out of the bytes
// received so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orva3srv {

enum action : int32_t {
  act_close = 0,
  act_size = 1,
  act_read = 2,
  act_files = 3,
  act_open_file = 4,
  act_folders = 5,
  act_open_folder = 6,
  act_seek = 7,
  act_subtitle = 8,
  act_subfolders = 9,
  act_read_at = 10,
  act_handshake = 3320,
};

const char *action_name(int32_t a);

struct request {
  int32_t action = 0;
  uint32_t count = 0;  // Read, ReadAt
  uint64_t pos = 0;    // ReadAt, Seek
  std::string arg;     // the string of OpenFile, OpenFolder, Subtitle, Subfolders
};

enum class parsed { whole, more, bad };

// Cuts the request at the start of p[0..n): whole (with *used set to its
// length), more (the bytes so far begin one), or bad (an unknown action,
// or a string longer than max_string) which ends the connection.
parsed parse_request(const unsigned char *p, size_t n, size_t max_string, request *out, size_t *used);

}  // namespace orva3srv

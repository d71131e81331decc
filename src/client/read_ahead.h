// The read-ahead queue of one connection (client_file_read.cpp): every
// reply on the connection comes in the order of its request, so the state
// is one ordered queue of replies. Private to the client.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int k_read_slots = 8;  // replies queued: blocks plus the caller's part

struct read_reply {
  long long pos;         // file position of its first byte
  uint32_t asked;        // bytes requested
  uint32_t len;          // bytes it carries: asked, or a cli server's shorter answer
  uint32_t got;          // bytes received so far
  bool header;           // the length word is in (only cli replies have one)
  bool owned;            // data is the client's block (else the caller's buffer)
  unsigned char *data;
};

struct read_ahead {
  read_reply q[k_read_slots] = {};
  int first = 0, count = 0;
  long long last_end = -1;  // where the previous read ended: the sequential detector
  bool streaming = false;   // sequential access seen: reading ahead
  long long req_end = 0;    // end of everything requested
  size_t held = 0;          // bytes of the blocks the client owns
  size_t peak = 0;
  uint32_t ramp = 0;        // size of the next block while a run is young
};

// The read-ahead queue of one connection (client_file_read.cpp): every
// reply on the connection comes in the order of its request, so the state
// is one ordered queue of blocks, with what the replies tell of the link.
// Private to the client.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int k_read_slots = 48;   // blocks queued at once
constexpr int k_link_samples = 16;  // rate samples kept
constexpr int k_parked_slots = 16;  // blocks kept of the run before a seek

// One block request: received whole (its bytes served from memory) or in
// flight.
struct read_block {
  long long pos;        // file position of its first byte
  uint32_t asked;       // bytes requested
  uint32_t len;         // bytes it carries: asked, or a cli server's shorter answer
  uint32_t got;         // bytes received so far
  bool header;          // the length word is in (only cli replies have one)
  bool sentinel;        // a Size answer follows it (core)
  bool done;            // received whole, in step: its bytes may be used
  bool owned;           // data is the client's (else part of the caller's buffer, for one call)
  unsigned char *data;  // an owned core block has room for its sentinel after the data
  uint64_t sent_us;     // when its request went out
  uint64_t first_us;    // when its first byte came (0: not yet)
  uint64_t last_us;     // when its last receive returned
  uint32_t first_chunk; // bytes of its first receive
  int receives;         // receives it took
  bool waited;          // its first receive had to wait: its bytes were not there yet
};

// What the replies tell of the link.
struct link_meter {
  uint64_t rtt_us = 0;           // shortest seen; 0 before the first
  uint64_t connect_us = 0;       // what the last new line took to connect; 0 unknown
  uint64_t last_done_us = 0;     // when the last block was in
  bool serial = false;           // a block asked before the last was in came a round trip after it
  double rate[k_link_samples] = {};  // bytes per microsecond
  int n_rate = 0, next_rate = 0;
  uint32_t largest_in = 0;       // the largest block received whole
  // The pace: each of the last blocks' bytes over the time from when it
  // could start to come (its request, or the block before it in) to its
  // last byte. These spans follow each other, so their sum cannot show
  // more than the link carried, however the receives were scheduled.
  uint64_t span_bytes[k_link_samples] = {};
  uint64_t span_us[k_link_samples] = {};
  int n_span = 0, next_span = 0;
};

// The queue and the run it serves.
struct read_ahead {
  read_block q[k_read_slots] = {};
  int first = 0, count = 0;
  int received = 0;         // blocks at the front received whole
  long long last_end = -1;  // where the previous read ended: the sequential detector
  bool streaming = false;   // sequential access seen: reading ahead
  bool fresh_open = true;   // nothing read since the open: a read at 0 streams at once
  bool prelude = false;     // a new line's greeting, open and size come before any reply
  long long req_end = 0;    // end of the run's requests
  size_t held = 0;          // bytes of the blocks held
  size_t peak = 0;
  uint32_t ramp = 0;        // size of the next block while a run is young
  // Blocks of the run before the last seek, received whole: a layout that
  // looks at the end of a file and comes back finds them again.
  read_block parked[k_parked_slots] = {};
  int n_parked = 0;
  long long parked_at = 0;  // where the reader left that run
  link_meter link;
};


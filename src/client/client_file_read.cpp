// Reads of the open file: one exchange per call, or, with "readahead" set
// and sequential access, blocks requested ahead and kept in flight so that a
// slow link stays busy while the host works through what has arrived.
//
// Every reply on the connection comes in the order of its request, so the
// read-ahead state is one ordered queue of replies: blocks the client owns
// and, within one call, the part of the caller's own read that goes straight
// into the caller's buffer. Whatever is in flight is received before any
// other exchange (settle), and nothing survives the connection (drop).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

constexpr int k_max_in_flight = 4;  // block requests on the wire at once
constexpr int k_slots = 8;          // replies queued: blocks plus the caller's part

struct reply {
  long long pos;         // file position of its first byte
  uint32_t asked;        // bytes requested
  uint32_t len;          // bytes it carries: asked, or a cli server's shorter answer
  uint32_t got;          // bytes received so far
  bool header;           // the length word is in (only cli replies have one)
  bool owned;            // data is the client's block (else the caller's buffer)
  unsigned char *data;
};

struct read_ahead {
  reply q[k_slots];
  int first = 0, count = 0;
  long long last_end = -1;  // where the previous read ended: the sequential detector
  bool streaming = false;   // sequential access seen: reading ahead
  long long req_end = 0;    // end of everything requested
  size_t held = 0;          // bytes of the blocks the client owns
  size_t peak = 0;
  uint32_t ramp = 0;        // size of the next block while a run is young
};

// A run starts with small blocks that double up to the full size, so that
// a seek soon after (a demuxer looking at the end of a file) finds little
// in flight to wait for and throw away.
constexpr uint32_t k_first_block = 64 << 10;

read_ahead A;

constexpr const char *k_failed = "read failed";

bool cli() { return G_S.dialect == DIALECT_CLI; }
reply &at(int i) { return A.q[(A.first + i) % k_slots]; }

void pop_front() {
  reply &r = at(0);
  if (r.owned) {
    free(r.data);
    A.held -= r.asked;
  }
  A.first = (A.first + 1) % k_slots;
  A.count--;
}

void free_all() {
  while (A.count) pop_front();
  A.first = 0;
  A.streaming = false;
}

int in_flight() {
  int n = 0;
  for (int i = 0; i < A.count; ++i)
    if (!at(i).header || at(i).got < at(i).len) n++;
  return n;
}

// Assembles a request for len bytes at pos, in the dialect's form.
void put_request(exchange &x, long long pos, uint32_t len) {
  if (cli()) {
    x.send_action(ACT_SEEK, k_failed);
    x.send_u64(static_cast<uint64_t>(pos), k_failed);
    x.send_action(ACT_READ, k_failed);
    x.send_u32(len, k_failed);
  } else {
    x.send_action(ACT_READ_AT, k_failed);
    x.send_u32(len, k_failed);
    x.send_u64(static_cast<uint64_t>(pos), k_failed);
  }
}

// Receives a reply until it holds min(upto, its length) bytes. A cli server
// announces its length first; one above what was asked is a protocol fault.
// When nothing follows the reply in the stream (last), the length and the
// data come in one receive; bytes beyond the announced length are then a
// server out of step.
void fill(exchange &x, reply &r, uint32_t upto, bool last) {
  if (!r.header) {
    unsigned char head[4];
    size_t early = 0;
    if (last) {
      early = x.recv_split(head, sizeof head, r.data, upto, k_failed);
    } else {
      x.recv_exact(head, sizeof head, k_failed);
    }
    const uint32_t len = be32_get(head);
    if (x.ok() && (len > r.asked || early > len)) x.fail(XC_MISREAD, ORVA3C_E_PROTO, k_failed);
    if (!x.ok()) return;
    r.len = len;
    r.got = static_cast<uint32_t>(early);
    r.header = true;
  }
  // Whatever of the rest of this reply has arrived comes along, so that the
  // next reads find it without a system call.
  const uint32_t want = upto < r.len ? upto : r.len;
  if (r.got < want) {
    const size_t got = x.recv_some(r.data + r.got, want - r.got, r.len - r.got, k_failed);
    if (x.ok()) r.got += static_cast<uint32_t>(got);
  }
}

// Receives every reply still in flight, in order.
void settle_all(exchange &x) {
  for (int i = 0; i < A.count && x.ok(); ++i) fill(x, at(i), at(i).asked, i == A.count - 1);
}

void push(long long pos, uint32_t len, unsigned char *data, bool owned) {
  reply &r = A.q[(A.first + A.count) % k_slots];
  r = reply{pos, len, len, 0, !cli(), owned, data};
  A.count++;
  if (owned) {
    A.held += len;
    if (A.held > A.peak) A.peak = A.held;
  }
}

// One exchange for exactly this read, without read-ahead.
int one_exchange(exchange &x, long long pos, unsigned char *out, uint32_t want) {
  put_request(x, pos, want);
  reply r{pos, want, want, 0, !cli(), false, out};
  fill(x, r, want, true);
  return static_cast<int>(r.len);
}

uint32_t block_size() {
  uint32_t half = G_S.readahead / 2;
  if (half == 0) half = 1;
  return half < G_S.max_read ? half : G_S.max_read;
}

// Queues the part of [pos, end) not yet requested (into the caller's
// buffer) and blocks ahead of it, so that no more than readahead bytes
// beyond pos are ever asked for, and sends the new requests at once.
void request_ahead(exchange &x, long long pos, long long end, unsigned char *out) {
  const bool older = A.count > 0;
  if (end > A.req_end) {
    const uint32_t len = static_cast<uint32_t>(end - A.req_end);
    put_request(x, A.req_end, len);
    push(A.req_end, len, out + (A.req_end - pos), false);
    A.req_end = end;
  }
  const uint32_t full = block_size();
  while (A.count < k_slots - 1 && in_flight() < k_max_in_flight && A.req_end < G_S.fsize) {
    const long long left = G_S.fsize - A.req_end;
    const uint32_t blk = A.ramp < full ? A.ramp : full;
    const uint32_t len = left < blk ? static_cast<uint32_t>(left) : blk;
    if (A.req_end + len > pos + static_cast<long long>(G_S.readahead)) break;
    // Without memory for a block the read simply goes without it.
    auto *data = static_cast<unsigned char *>(malloc(len));
    if (!data) break;
    put_request(x, A.req_end, len);
    push(A.req_end, len, data, true);
    A.req_end += len;
    if (A.ramp < full) A.ramp = A.ramp > full / 2 ? full : A.ramp * 2;
  }
  x.flush();
  // The first reply to come was asked for earlier: it may be here already.
  if (older) x.expect_data();
}

// Serves [pos, end) from the queue: the bytes placed (fewer when a cli
// server answered short, then *short_reply is set), or 0 with x failed.
int serve(exchange &x, long long pos, long long end, unsigned char *out, bool *short_reply) {
  long long at_pos = pos;
  for (int i = 0; i < A.count && at_pos < end; ++i) {
    reply &r = at(i);
    if (r.pos + r.asked <= at_pos) continue;
    const uint32_t from = static_cast<uint32_t>(at_pos - r.pos);
    const uint32_t upto = static_cast<uint32_t>((end < r.pos + r.asked ? end : r.pos + r.asked) - r.pos);
    fill(x, r, upto, i == A.count - 1);
    if (!x.ok()) return 0;
    const uint32_t have = upto < r.len ? upto : r.len;
    if (have > from) {
      if (r.owned) memcpy(out + (at_pos - pos), r.data + from, have - from);
      at_pos += have - from;
    }
    if (have < upto) {
      *short_reply = true;
      break;
    }
  }
  return static_cast<int>(at_pos - pos);
}

// Receives the rest of every reply and frees it all; the read-ahead starts
// again from nothing.
void settle_and_free(exchange &x) {
  settle_all(x);
  free_all();
}

int read_queued(exchange &x, long long pos, unsigned char *out, uint32_t want) {
  const long long end = pos + want;
  const long long window_start = A.count ? at(0).pos : A.req_end;
  const bool in_window = G_S.readahead > 0 && A.streaming && pos >= window_start && pos <= A.req_end;
  if (!in_window) {
    // A seek (or read-ahead switched off): what is buffered is of no use.
    const bool sequential = G_S.readahead > 0 && pos == A.last_end;
    settle_and_free(x);
    if (!x.ok()) return 0;
    A.streaming = sequential;
    A.ramp = std::max(k_first_block, 2 * want);
    A.req_end = pos;
  }
  if (!A.streaming) {
    const int n = one_exchange(x, pos, out, want);
    A.last_end = x.ok() ? pos + n : -1;
    return n;
  }
  // Replies wholly before pos are of no more use: receive them, free them.
  while (A.count && at(0).pos + at(0).asked <= pos && x.ok()) {
    fill(x, at(0), at(0).asked, A.count == 1);
    if (x.ok()) pop_front();
  }
  request_ahead(x, pos, end, out);
  bool short_reply = false;
  const int done = x.ok() ? serve(x, pos, end, out, &short_reply) : 0;
  if (!x.ok()) return 0;
  // A short answer leaves a hole: start again from one exchange per call.
  if (short_reply) {
    settle_and_free(x);
  } else {
    while (A.count && at(0).pos + at(0).asked <= end) pop_front();
  }
  A.last_end = pos + done;
  return done;
}

}  // namespace

int file_read(exchange &x, long long pos, unsigned char *out, uint32_t want) {
  const int n = read_queued(x, pos, out, want);
  // After a failure the stream is out of step: nothing queued may be used.
  if (!x.ok()) file_read_drop();
  return x.ok() ? n : 0;
}

void file_read_settle(exchange &x, const char *fail_msg) {
  if (!A.count) return;
  settle_all(x);
  if (!x.ok()) {
    x.msg = fail_msg;
    file_read_drop();
  }
}

void file_read_drop() {
  free_all();
  A.req_end = 0;
  A.last_end = -1;
  A.peak = A.held;
}

size_t file_read_held() { return A.held; }
size_t file_read_peak() { return A.peak; }

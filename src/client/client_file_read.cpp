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

#include "file.h"

namespace {

constexpr int k_max_in_flight = 4;  // block requests on the wire at once

// A run starts with small blocks that double up to the full size, so that
// a seek soon after (a demuxer looking at the end of a file) finds little
// in flight to wait for and throw away.
constexpr uint32_t k_first_block = 64 << 10;

constexpr const char *k_failed = "read failed";

bool cli(const client &c) { return c.dialect.load(std::memory_order_relaxed) == DIALECT_CLI; }
read_reply &at(client &c, int i) { return c.ahead.q[(c.ahead.first + i) % k_read_slots]; }

void pop_front(client &c) {
  read_reply &r = at(c, 0);
  if (r.owned) {
    free(r.data);
    c.ahead.held -= r.asked;
  }
  c.ahead.first = (c.ahead.first + 1) % k_read_slots;
  c.ahead.count--;
}

void free_all(client &c) {
  while (c.ahead.count) pop_front(c);
  c.ahead.first = 0;
  c.ahead.streaming = false;
}

int in_flight(client &c) {
  int n = 0;
  for (int i = 0; i < c.ahead.count; ++i)
    if (!at(c, i).header || at(c, i).got < at(c, i).len) n++;
  return n;
}

// Assembles a request for len bytes at pos, in the dialect's form.
void put_request(const client &c, exchange &x, long long pos, uint32_t len) {
  if (cli(c)) {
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
void fill(exchange &x, read_reply &r, uint32_t upto, bool last) {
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
void settle_all(client &c, exchange &x) {
  for (int i = 0; i < c.ahead.count && x.ok(); ++i) fill(x, at(c, i), at(c, i).asked, i == c.ahead.count - 1);
}

void push(client &c, long long pos, uint32_t len, unsigned char *data, bool owned) {
  read_reply &r = c.ahead.q[(c.ahead.first + c.ahead.count) % k_read_slots];
  r = read_reply{pos, len, len, 0, !cli(c), owned, data};
  c.ahead.count++;
  if (owned) {
    c.ahead.held += len;
    if (c.ahead.held > c.ahead.peak) c.ahead.peak = c.ahead.held;
  }
}

// One exchange for exactly this read, without read-ahead.
int one_exchange(const client &c, exchange &x, long long pos, unsigned char *out, uint32_t want) {
  put_request(c, x, pos, want);
  read_reply r{pos, want, want, 0, !cli(c), false, out};
  fill(x, r, want, true);
  return static_cast<int>(r.len);
}

uint32_t block_size(const client &c) {
  uint32_t half = c.readahead / 2;
  if (half == 0) half = 1;
  return half < c.max_read ? half : c.max_read;
}

// Queues the part of [pos, end) not yet requested (into the caller's
// buffer) and blocks ahead of it, so that no more than readahead bytes
// beyond pos are ever asked for, and sends the new requests at once.
void request_ahead(client &c, exchange &x, long long pos, long long end, unsigned char *out) {
  const bool older = c.ahead.count > 0;
  if (end > c.ahead.req_end) {
    const uint32_t len = static_cast<uint32_t>(end - c.ahead.req_end);
    put_request(c, x, c.ahead.req_end, len);
    push(c, c.ahead.req_end, len, out + (c.ahead.req_end - pos), false);
    c.ahead.req_end = end;
  }
  const uint32_t full = block_size(c);
  while (c.ahead.count < k_read_slots - 1 && in_flight(c) < k_max_in_flight && c.ahead.req_end < c.fsize) {
    const long long left = c.fsize - c.ahead.req_end;
    const uint32_t blk = c.ahead.ramp < full ? c.ahead.ramp : full;
    const uint32_t len = left < blk ? static_cast<uint32_t>(left) : blk;
    if (c.ahead.req_end + len > pos + static_cast<long long>(c.readahead)) break;
    // Without memory for a block the read simply goes without it.
    auto *data = static_cast<unsigned char *>(malloc(len));
    if (!data) break;
    put_request(c, x, c.ahead.req_end, len);
    push(c, c.ahead.req_end, len, data, true);
    c.ahead.req_end += len;
    if (c.ahead.ramp < full) c.ahead.ramp = c.ahead.ramp > full / 2 ? full : c.ahead.ramp * 2;
  }
  x.flush();
  // The first reply to come was asked for earlier: it may be here already.
  if (older) x.expect_data();
}

// Serves [pos, end) from the queue: the bytes placed (fewer when a cli
// server answered short, then *short_reply is set), or 0 with x failed.
int serve(client &c, exchange &x, long long pos, long long end, unsigned char *out, bool *short_reply) {
  long long at_pos = pos;
  for (int i = 0; i < c.ahead.count && at_pos < end; ++i) {
    read_reply &r = at(c, i);
    if (r.pos + r.asked <= at_pos) continue;
    const uint32_t from = static_cast<uint32_t>(at_pos - r.pos);
    const uint32_t upto = static_cast<uint32_t>((end < r.pos + r.asked ? end : r.pos + r.asked) - r.pos);
    fill(x, r, upto, i == c.ahead.count - 1);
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
void settle_and_free(client &c, exchange &x) {
  settle_all(c, x);
  free_all(c);
}

int read_queued(client &c, exchange &x, long long pos, unsigned char *out, uint32_t want) {
  const long long end = pos + want;
  const long long window_start = c.ahead.count ? at(c, 0).pos : c.ahead.req_end;
  const bool in_window = c.readahead > 0 && c.ahead.streaming && pos >= window_start && pos <= c.ahead.req_end;
  if (!in_window) {
    // A seek (or read-ahead switched off): what is buffered is of no use.
    const bool sequential = c.readahead > 0 && pos == c.ahead.last_end;
    settle_and_free(c, x);
    if (!x.ok()) return 0;
    c.ahead.streaming = sequential;
    c.ahead.ramp = std::max(k_first_block, 2 * want);
    c.ahead.req_end = pos;
  }
  if (!c.ahead.streaming) {
    const int n = one_exchange(c, x, pos, out, want);
    c.ahead.last_end = x.ok() ? pos + n : -1;
    return n;
  }
  // Replies wholly before pos are of no more use: receive them, free them.
  while (c.ahead.count && at(c, 0).pos + at(c, 0).asked <= pos && x.ok()) {
    fill(x, at(c, 0), at(c, 0).asked, c.ahead.count == 1);
    if (x.ok()) pop_front(c);
  }
  request_ahead(c, x, pos, end, out);
  bool short_reply = false;
  const int done = x.ok() ? serve(c, x, pos, end, out, &short_reply) : 0;
  if (!x.ok()) return 0;
  // A short answer leaves a hole: start again from one exchange per call.
  if (short_reply) {
    settle_and_free(c, x);
  } else {
    while (c.ahead.count && at(c, 0).pos + at(c, 0).asked <= end) pop_front(c);
  }
  c.ahead.last_end = pos + done;
  return done;
}

}  // namespace

int file_read(client &c, exchange &x, long long pos, unsigned char *out, uint32_t want) {
  const int n = read_queued(c, x, pos, out, want);
  // After a failure the stream is out of step: nothing queued may be used.
  if (!x.ok()) file_read_drop(c);
  return x.ok() ? n : 0;
}

void file_read_settle(client &c, exchange &x, const char *fail_msg) {
  if (!c.ahead.count) return;
  settle_all(c, x);
  if (!x.ok()) {
    x.msg = fail_msg;
    file_read_drop(c);
  }
}

void file_read_drop(client &c) {
  free_all(c);
  c.ahead.req_end = 0;
  c.ahead.last_end = -1;
  c.ahead.peak = c.ahead.held;
}

size_t file_read_held(const client &c) { return c.ahead.held; }
size_t file_read_peak(const client &c) { return c.ahead.peak; }

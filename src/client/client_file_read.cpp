// Reads of the open file: one exchange per call, or, with "readahead" set
// and sequential access, blocks requested ahead and kept in flight so that a
// slow link stays busy while the host works through what has arrived.
//
// Every reply on the connection comes in the order of its request, so the
// read-ahead state is one ordered queue of blocks: those received whole
// (served from memory; the ones behind the reader are its back buffer) and
// those still in flight. Whatever is in flight is received before any other
// exchange (settle), and nothing survives the connection (drop).
//
// How much is kept in flight follows the link: each reply gives a sample of
// the round trip (request sent to its first byte) and of the link's rate
// (its bytes over the time they took to come, when they came over time
// rather than all at once from the socket's buffer), and the queue holds
// about twice their product: at least one block, at most "readahead" bytes
// ahead of the reader. A server that is slow per reply rather than per byte
// shows a short transfer after a long wait: a large product, large blocks.
//
// A cli server announces each reply's length and may answer short: the
// hole is asked for again. A core reply has no length, so a short answer
// would shift every later byte of the stream. A block is therefore followed
// by a Size request, whose 8-byte answer is known, and no byte of a block is
// handed out before the Size after it came back right. (From a server slow
// per reply, where a check costs a wait of its own, only a block that
// another request follows gets one: alone on the line, a short answer
// makes its read wait and fail.) A shift of d bytes moves that
// answer d bytes on: the bytes read in its place are either part of it and
// of what follows, which match only if the size's own bytes repeat with
// period d (never for d of 1 to 4 and a size below 4 GiB), or the file's
// bytes (d of 8 or more), which match only if the file holds its own size
// as 8 big-endian bytes at exactly that place. A mismatch fails the read
// and ends the connection; nothing of the block is used.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "connection.h"
#include "file.h"

namespace {

constexpr uint32_t k_first_block = 64 << 10; // the largest first block of a run
constexpr double k_block_us = 250'000;       // the longest a block may take the link
constexpr size_t k_start_target = 256 << 10; // in flight before the link was measured
constexpr double k_line_margin_us = 1000;    // a new line must save at least this
constexpr uint64_t k_slow_rtt_us = 2000;     // a round trip this long makes a link slow
constexpr int k_trusted_samples = 3;         // rate samples before the median is trusted

constexpr const char *k_failed = "read failed";

bool cli(const client &c) { return c.dialect.load(std::memory_order_relaxed) == DIALECT_CLI; }
read_block &at(client &c, int i) { return c.ahead.q[(c.ahead.first + i) % k_read_slots]; }
uint64_t now_us() { return plat_now_us(); }

// ---- the link -----------------------------------------------------------------

// The link's rate: the median of the samples, since a block whose pieces
// happened to come together looks far faster than the link.
double link_rate(const link_meter &m) {
  double r[k_link_samples];
  std::copy(m.rate, m.rate + m.n_rate, r);
  std::nth_element(r, r + m.n_rate / 2, r + m.n_rate);
  return r[m.n_rate / 2];
}

// Bytes per microsecond the link kept up over the last blocks (0: none
// yet). Never more than the link carried: a block whose pieces were read
// together after the client was held up (a loaded machine) makes the
// rate samples lie, not the pace.
double link_pace(const link_meter &m) {
  uint64_t bytes = 0, us = 0;
  for (int i = 0; i < m.n_span; ++i) {
    bytes += m.span_bytes[i];
    us += m.span_us[i];
  }
  return us ? static_cast<double>(bytes) / static_cast<double>(us) : 0;
}

void add_span(link_meter &m, const read_block &b, uint64_t prev_done) {
  const uint64_t start = std::max(prev_done, b.sent_us);
  m.span_bytes[m.next_span] = b.len;
  m.span_us[m.next_span] = std::max<uint64_t>(1, b.last_us > start ? b.last_us - start : 0);
  m.next_span = (m.next_span + 1) % k_link_samples;
  m.n_span = std::min(m.n_span + 1, k_link_samples);
}

void sample(client &c, const read_block &b) {
  link_meter &m = c.ahead.link;
  if (c.io || b.first_us == 0) return;  // the scripted transport has no link to measure
  const uint64_t rtt = std::max<uint64_t>(1, b.first_us - b.sent_us);
  if (m.rtt_us == 0 || rtt < m.rtt_us) m.rtt_us = rtt;
  const uint64_t prev_done = m.last_done_us;
  m.last_done_us = b.last_us;
  add_span(m, b, prev_done);
  m.largest_in = std::max(m.largest_in, b.len);
  // Bytes that were mostly in the socket's buffer before the client asked
  // say nothing of the link.
  const uint32_t first = std::min(b.first_chunk, b.len);
  if (!b.waited && first * 2 > b.len) return;
  // The bytes after the first receive over the time they took, and, for a
  // block that came right behind another (its first byte well within a
  // round trip of that one's last: not a server that takes its time per
  // reply), all its bytes over the time since that one was in: a link that
  // hands over bytes in bursts.
  double rate = 0;
  if (b.receives >= 2 && b.last_us > b.first_us)
    rate = static_cast<double>(b.len - first) / static_cast<double>(b.last_us - b.first_us);
  const uint64_t since = std::max(prev_done, b.sent_us);
  const bool behind = b.waited && prev_done > 0 && b.sent_us < prev_done;
  // Serial: the gap is more than half a round trip beyond what the first
  // piece took to come at the link's rate (a slow link hands over its
  // pieces far apart too).
  if (behind && m.n_rate > 0)
    m.serial = static_cast<double>(b.first_us - since) >=
               static_cast<double>(m.rtt_us) / 2 + static_cast<double>(first) / link_rate(m);
  // A block that came whole in its first receive shows when the server
  // answered, not how fast the link carries: a server slow per reply would
  // pass for a slow link, and a seek would leave what is in flight behind.
  if (behind && !m.serial && b.last_us > since && first < b.len)
    rate = std::max(rate, static_cast<double>(b.len) / static_cast<double>(b.last_us - since));
  if (rate <= 0) return;
  m.rate[m.next_rate] = rate;
  m.next_rate = (m.next_rate + 1) % k_link_samples;
  m.n_rate = std::min(m.n_rate + 1, k_link_samples);
}

// Too few rate samples for their median to be trusted: what one block
// showed (a burst, a server slow per reply) may not last.
bool link_young(const link_meter &m) { return m.n_rate < k_trusted_samples; }

// The largest block: half the window, at most max_read.
size_t block_limit(const client &c) {
  return std::min<size_t>(std::max<size_t>(c.readahead / 2, 1), c.max_read);
}


// Bytes to keep in flight: twice the product of the link's rate and the
// shortest round trip seen, within [one block, readahead].
size_t in_flight_target(client &c) {
  const link_meter &m = c.ahead.link;
  // A server that answers one request after the other gains nothing from
  // a second request in flight: one large block at a time, which needs no
  // Size check either.
  if (m.serial) return block_limit(c);
  size_t t = k_start_target;
  if (m.rtt_us > 0 && m.n_rate > 0) {
    const double rate = link_rate(m);
    const double rtt = static_cast<double>(m.rtt_us);
    t = static_cast<size_t>(std::min(2 * rate * rtt, 1e12));
  }
  const size_t most = std::max<size_t>(c.readahead, 1);
  return std::clamp<size_t>(t, std::min<size_t>(k_first_block, most), most);
}

// The size of a full block: a quarter of what is kept in flight once the
// link is measured (half before), so that when the reader takes a block
// what is still in flight covers a round trip on its own and the link does
// not idle until the next request's first byte; all of it for a server
// that answers one request after the other; within the window's half and
// max_read. A block is used only once it is in whole, so none takes longer
// than k_block_us at the link's pace (at its rate, for a serial server),
// and until a few blocks have measured the link none is more than twice
// the largest that came in: a reader (a player, a progress display) gets
// bytes several times a second on any link, also when its first bytes
// came in a burst far above its rate.
uint32_t block_size(client &c) {
  const size_t half = block_limit(c);
  const size_t t = in_flight_target(c);
  const link_meter &m = c.ahead.link;
  const size_t share = m.serial ? t : t / (m.n_rate > 0 ? 4 : 2);
  size_t b = std::max<size_t>(share, std::min<size_t>(k_first_block, half));
  if (link_young(m)) b = std::min(b, std::max<size_t>(k_start_target / 2, 2 * static_cast<size_t>(m.largest_in)));
  // A server slow per reply waits before each block whatever its size:
  // there the block's own transfer is what the reader waits for.
  const double per_us = m.serial ? (m.n_rate > 0 ? link_rate(m) : 0) : link_pace(m);
  if (per_us > 0)
    b = std::min(b, std::max<size_t>(k_first_block, static_cast<size_t>(std::min(per_us * k_block_us, 1e12))));
  return static_cast<uint32_t>(std::min(b, half));
}

// ---- the queue ------------------------------------------------------------------

void pop_front(client &c) {
  read_block &b = at(c, 0);
  if (b.owned) {
    free(b.data);
    c.ahead.held -= b.asked;
  }
  c.ahead.first = (c.ahead.first + 1) % k_read_slots;
  c.ahead.count--;
  if (c.ahead.received > 0) c.ahead.received--;
}

void free_all(client &c) {
  while (c.ahead.count) pop_front(c);
  c.ahead.first = 0;
  c.ahead.received = 0;
  c.ahead.streaming = false;
}

// Frees parked block i; the others keep their order.
void free_parked_at(read_ahead &a, int i) {
  free(a.parked[i].data);
  a.held -= a.parked[i].asked;
  std::copy(a.parked + i + 1, a.parked + a.n_parked, a.parked + i);
  a.n_parked--;
}

// Frees the blocks kept of the run before the last seek.
void free_parked(client &c) {
  while (c.ahead.n_parked > 0) free_parked_at(c.ahead, c.ahead.n_parked - 1);
}

// The parked block to free first: one the reader had passed when it left
// that run, else the one farthest ahead, so that a reader coming back finds
// what lies right where it left.
int parked_victim(const read_ahead &a) {
  int v = -1;
  for (int i = 0; i < a.n_parked; ++i)
    if (a.parked[i].pos + a.parked[i].len <= a.parked_at && (v < 0 || a.parked[i].pos < a.parked[v].pos)) v = i;
  if (v >= 0) return v;
  for (int i = 0; i < a.n_parked; ++i)
    if (v < 0 || a.parked[i].pos > a.parked[v].pos) v = i;
  return v;
}

// Frees parked blocks until need more bytes fit within cap.
void make_room(client &c, size_t need, size_t cap) {
  read_ahead &a = c.ahead;
  while (a.n_parked > 0 && a.held + need > cap) free_parked_at(a, parked_victim(a));
}

// Forgets the blocks still in flight (they went with the old line).
void drop_in_flight(client &c) {
  read_ahead &a = c.ahead;
  while (a.count > a.received) {
    read_block &b = at(c, a.count - 1);
    if (b.owned) {
      free(b.data);
      a.held -= b.asked;
    }
    a.count--;
  }
}

size_t bytes_in_flight(client &c) {
  size_t n = 0;
  for (int i = c.ahead.received; i < c.ahead.count; ++i) n += at(c, i).asked - at(c, i).got;
  return n;
}

// Assembles a request for len bytes at pos, in the dialect's form.
void put_request(client &c, exchange &x, long long pos, uint32_t len) {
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

constexpr uint32_t k_sentinel = 8;  // a Size answer

// Before another request follows the blocks in flight: the last, when it is
// a core block without its Size check, gets it.
void check_last(client &c, exchange &x) {
  if (cli(c) || c.ahead.count == c.ahead.received || at(c, c.ahead.count - 1).sentinel) return;
  x.send_action(ACT_SIZE, k_failed);
  at(c, c.ahead.count - 1).sentinel = true;
}

// Queues a block request for [pos, pos + len) into a block of its own, or,
// with into set, into that part of the caller's buffer; false without a
// slot or memory for it.
bool push(client &c, exchange &x, long long pos, uint32_t len, unsigned char *into = nullptr) {
  if (c.ahead.count >= k_read_slots) return false;
  unsigned char *data = into;
  if (!data) data = static_cast<unsigned char *>(malloc(len + (cli(c) ? 0 : k_sentinel)));
  if (!data) return false;
  // A core block gets its Size check as it is asked for: its 8 bytes come
  // right behind the block, so the block can be used as soon as it is in.
  // From a server that answers one request after the other a check is a
  // wait of its own: there a block still in flight gets it only once
  // another request follows it (alone on the line, a short answer cannot
  // be filled from another reply: the read waits and fails instead).
  check_last(c, x);
  put_request(c, x, pos, len);
  const bool checked_now = !cli(c) && (c.io || !c.ahead.link.serial);
  if (checked_now) x.send_action(ACT_SIZE, k_failed);
  read_block &b = c.ahead.q[(c.ahead.first + c.ahead.count) % k_read_slots];
  b = read_block{pos, len, len, 0, !cli(c), checked_now, false, into == nullptr, data, now_us(), 0, 0, 0, 0, false};
  c.ahead.count++;
  if (b.owned) {
    c.ahead.held += len;
    c.ahead.peak = std::max(c.ahead.peak, c.ahead.held);
  }
  return true;
}

// A receive that took longer than this waited for its bytes.
constexpr uint64_t k_waited_us = 30;

// Notes a receive of n bytes of block b's data (not its sentinel), begun at
// t0, for the link's samples.
void note_receive(read_block &b, size_t n, uint64_t t0) {
  if (n == 0 && b.receives > 0) return;
  const uint64_t now = now_us();
  if (b.receives++ == 0) {
    b.first_us = now;
    b.first_chunk = static_cast<uint32_t>(n);
    b.waited = now - t0 > k_waited_us;
  }
  b.last_us = now;
}

// Receives block i's length word (cli); a length above what was asked is
// a protocol fault.
void recv_header(exchange &x, read_block &b, bool last) {
  const uint64_t t0 = now_us();
  unsigned char head[4];
  size_t early = 0;
  if (last) {
    early = x.recv_split(head, sizeof head, b.data, b.asked, k_failed);
  } else {
    x.recv_exact(head, sizeof head, k_failed);
  }
  const uint32_t len = be32_get(head);
  if (x.ok() && (len > b.asked || early > len)) x.fail(XC_MISREAD, ORVA3C_E_PROTO, k_failed);
  if (!x.ok()) return;
  note_receive(b, early, t0);
  b.len = len;
  b.got = static_cast<uint32_t>(early);
  b.header = true;
}

// Checks the Size answer that follows a core block.
void check_sentinel(client &c, exchange &x, uint64_t size) {
  if (x.ok() && size != static_cast<uint64_t>(c.fsize))
    x.fail(XC_MISREAD, ORVA3C_E_PROTO, "server answered out of step");
}

// A cli server's short answer leaves a hole: it is asked for again, as a
// block of its own.
void ask_hole(client &c, exchange &x, const read_block &b) {
  if (b.len == 0 || b.len >= b.asked) return;
  if (push(c, x, b.pos + b.len, b.asked - b.len)) {
    x.flush();
    x.expect_data();
  }
}

// The replies a new line owes come first.
void take_prelude(client &c, exchange &x) {
  if (!c.ahead.prelude) return;
  c.ahead.prelude = false;
  line_swap_finish(c, x);
}

// Receives the next block in flight whole. An owned core block takes the
// Size answer after it along in the same receives.
void receive_next(client &c, exchange &x) {
  take_prelude(c, x);
  read_block &b = at(c, c.ahead.received);
  const bool last = c.ahead.received == c.ahead.count - 1;
  if (!b.header) recv_header(x, b, last);
  const uint32_t tail = b.sentinel && b.owned ? k_sentinel : 0;
  while (x.ok() && b.got < b.len + tail) {
    const uint64_t t0 = now_us();
    const size_t got = x.recv_some(b.data + b.got, 1, b.len + tail - b.got, k_failed);
    if (!x.ok()) return;
    if (b.got < b.len) note_receive(b, std::min<size_t>(got, b.len - b.got), t0);
    b.got += static_cast<uint32_t>(got);
  }
  if (x.ok() && b.sentinel) {
    uint64_t size = 0;
    if (tail) {
      size = be64_get(b.data + b.len);
    } else {
      x.recv_u64(&size, k_failed);
    }
    check_sentinel(c, x, size);
  }
  if (!x.ok()) return;
  b.got = b.len;
  b.done = true;
  c.ahead.received++;
  sample(c, b);
  ask_hole(c, x, b);
}

void settle_all(client &c, exchange &x) {
  while (x.ok() && c.ahead.received < c.ahead.count) receive_next(c, x);
}

// The block holding pos (received or in flight), or -1. A received block
// holds what its answer carried, one in flight what it asked for.
int find(client &c, long long pos) {
  for (int i = 0; i < c.ahead.count; ++i) {
    const read_block &b = at(c, i);
    const uint32_t span = b.done || b.header ? b.len : b.asked;
    if (pos >= b.pos && pos < b.pos + span) return i;
  }
  return -1;
}

// ---- one read ---------------------------------------------------------------------

// One exchange for exactly this read, without read-ahead: nothing follows
// its reply, so a short core answer cannot be filled from another.
int one_exchange(client &c, exchange &x, long long pos, unsigned char *out, uint32_t want) {
  put_request(c, x, pos, want);
  take_prelude(c, x);
  if (cli(c)) {
    read_block b{pos, want, want, 0, false, false, false, false, out, now_us(), 0, 0, 0, 0, false};
    recv_header(x, b, true);
    if (x.ok() && b.got < b.len) {
      const size_t got = x.recv_some(out + b.got, b.len - b.got, b.len - b.got, k_failed);
      b.got += static_cast<uint32_t>(got);
    }
    return x.ok() ? static_cast<int>(b.len) : 0;
  }
  x.recv_exact(out, want, k_failed);
  return x.ok() ? static_cast<int>(want) : 0;
}

// Most bytes kept behind the reader, for layouts that step back.
size_t back_limit(client &c) { return c.readahead / 4; }

// Frees usable blocks that lie wholly behind keep_from.
void trim_behind(client &c, long long keep_from) {
  while (c.ahead.count && at(c, 0).done && at(c, 0).pos + at(c, 0).len <= keep_from) pop_front(c);
}

// The block after one of size cur in a young run. A core block is used
// only once it is in whole, so after a seek the blocks start at the read's
// own size and double: the first bytes come after little more than a round
// trip. Where a block of an eighth of the link's product comes at once, or
// the server answers one request after the other (slow per reply, not per
// byte), the run starts big.
uint32_t next_ramp(const client &c, uint32_t cur, uint32_t full) {
  const link_meter &m = c.ahead.link;
  if (m.serial) return full;
  double quick = 0;
  if (m.rtt_us > 0 && m.n_rate > 0)
    quick = link_rate(m) * static_cast<double>(m.rtt_us) / 8;
  const double next = std::max(2.0 * cur, quick);
  return next >= full ? full : static_cast<uint32_t>(next);
}

// Requests blocks from req_end on until [pos, end) is covered and about the
// link's need is in flight, never more than readahead bytes ahead of pos,
// and sends them. What the blocks cannot hold of [pos, end) goes straight
// into the caller's buffer out.
void request_ahead(client &c, exchange &x, long long pos, long long end, unsigned char *out) {
  const bool older = c.ahead.received < c.ahead.count;
  const uint32_t full = block_size(c);
  // Until a few blocks have measured the link, two blocks at a time.
  size_t target = in_flight_target(c);
  if (link_young(c.ahead.link)) target = std::min<size_t>(target, 2 * static_cast<size_t>(full));
  const size_t cap = c.readahead + full;
  // A read larger than a block goes straight into the caller's buffer.
  const bool large = end - pos > full;
  // A server that answers one request after the other and whose wait per
  // reply is longer than a block takes to come gets one block at a time
  // beyond what this read needs: a second gains nothing there and costs a
  // Size check, a reply of its own. Where the transfer is the larger part
  // (a slow link taken for such a server), more keep the link busy.
  const link_meter &m = c.ahead.link;
  const bool wait_bound = m.serial && m.n_rate > 0 &&
                          link_rate(m) * static_cast<double>(m.rtt_us) >= static_cast<double>(full);
  const int most_ahead = wait_bound ? 1 : k_read_slots;
  while (c.ahead.req_end < c.fsize) {
    const bool needed = c.ahead.req_end < end;
    if (!needed && (bytes_in_flight(c) >= target || c.ahead.req_end >= pos + static_cast<long long>(c.readahead) ||
                    c.ahead.count - c.ahead.received >= most_ahead))
      break;
    const long long left = c.fsize - c.ahead.req_end;
    const uint32_t blk = std::min(c.ahead.ramp, full);
    const uint32_t len = left < blk ? static_cast<uint32_t>(left) : blk;
    make_room(c, len, cap);
    if ((needed && large) || c.ahead.held + len > cap || !push(c, x, c.ahead.req_end, len)) {
      // What the read skipped is not asked for then.
      const long long from = std::max(c.ahead.req_end, pos);
      if (!needed || !push(c, x, from, static_cast<uint32_t>(end - from), out + (from - pos))) break;
      c.ahead.req_end = end;
      continue;
    }
    c.ahead.req_end += len;
    if (c.ahead.ramp < full) c.ahead.ramp = next_ramp(c, c.ahead.ramp, full);
  }
  x.flush();
  // The first reply to come was asked for earlier: it may be here already.
  if (older) x.expect_data();
}

// Copies what the queue holds of [pos, end) into out, receiving blocks in
// order as far as needed: the bytes placed (0 when pos is not queued).
int serve(client &c, exchange &x, long long pos, long long end, unsigned char *out) {
  long long p = pos;
  while (p < end && x.ok()) {
    const int i = find(c, p);
    if (i < 0) break;
    while (x.ok() && c.ahead.received <= i) receive_next(c, x);
    if (!x.ok()) return 0;
    const read_block &b = at(c, i);
    if (p >= b.pos + b.len) continue;  // answered short: the hole is a block of its own now
    const long long stop = std::min(end, b.pos + static_cast<long long>(b.len));
    memcpy(out + (p - pos), b.data + (p - b.pos), static_cast<size_t>(stop - p));
    p = stop;
  }
  return static_cast<int>(p - pos);
}

// Whether a read at pos continues the run: inside what is queued, or a
// little ahead of it (a layout skipping a chunk it comes back for).
bool in_run(client &c, long long pos) {
  if (!c.ahead.streaming || c.readahead == 0) return false;
  if (find(c, pos) >= 0) return true;
  return pos >= c.ahead.req_end && pos < c.ahead.req_end + static_cast<long long>(back_limit(c)) && c.ahead.count > 0;
}

// Receives every part of the caller's buffer still in flight and takes it
// out of use: the caller's buffer is the caller's again.
void release_caller(client &c, exchange &x) {
  for (int i = 0; i < c.ahead.count && x.ok(); ++i) {
    if (at(c, i).owned) continue;
    while (x.ok() && c.ahead.received <= i) receive_next(c, x);
    // The run goes on from there: its bytes are not kept.
    if (i == c.ahead.count - 1) c.ahead.req_end = at(c, i).pos;
    at(c, i).pos = -1;
    at(c, i).len = 0;
    at(c, i).data = nullptr;
  }
}

void settle_and_free(client &c, exchange &x) {
  settle_all(c, x);
  free_all(c);
}

// A link slow enough that a seek's first read asks for what follows it too.
bool slow_link(client &c) { return c.ahead.link.rtt_us >= k_slow_rtt_us && !c.io; }

// What receiving what is in flight would take, in microseconds, when a new
// line to the server is expected to cost less: then a seek drops it with
// the old line; else 0. The drain takes its bytes over the link's rate; the
// new line takes a connect (a round trip when none was measured yet), and
// its greeting, reopening and Size go out with the seek's own request, so
// they cost no round trip of their own.
double drain_if_new_line_cheaper(client &c) {
  const link_meter &m = c.ahead.link;
  const size_t pending = bytes_in_flight(c);
  if (c.io || pending == 0 || m.rtt_us == 0) return 0;
  // Before the rate is known (the first blocks of a file), a slow link's
  // young run is left behind once it holds more than its first blocks.
  // Blocks that came in without a rate sample (a client held up on a
  // loaded machine reads them from its buffer) leave nothing to weigh: the
  // run is received, and nothing of it is asked for twice.
  if (m.n_rate == 0) {
    const bool first_blocks = m.n_span < k_trusted_samples;
    return first_blocks && slow_link(c) && pending > 2 * k_first_block ? 2.0 * static_cast<double>(m.rtt_us) : 0;
  }
  const double drain = static_cast<double>(pending) / link_rate(m);
  const double connect = static_cast<double>(m.connect_us ? m.connect_us : m.rtt_us);
  return drain > connect + k_line_margin_us ? drain : 0;
}

// Ends a run for a seek: receives what is in flight, or leaves it behind
// on the old line when a new one is cheaper.
void end_run(client &c, exchange &x) {
  // A connect that takes longer than the drain would is given up: the old
  // line is drained after all (and a server that cannot be reached costs
  // no more than that).
  if (const double drain_us = drain_if_new_line_cheaper(c)) {
    uint64_t connect_us = 0;
    const int rc = line_swap_begin(c, x, static_cast<int>(drain_us / 1000) + 1, &connect_us);
    c.ahead.link.connect_us = connect_us;
    if (rc == 0) {
      c.ahead.prelude = true;
      drop_in_flight(c);
      return;
    }
  }
  settle_all(c, x);
}

// Most bytes kept of a run that a seek ended: all it may hold (the back
// buffer, the window and a block), so that a block that came in whole but
// unread before a look at the end of the file is there when the reader
// comes back. The parked blocks yield to a later run that needs the room.
size_t park_limit(client &c) { return c.readahead + block_limit(c); }

// After a run ended (nothing in flight): its blocks, the earliest first and
// at most park_limit bytes, become the parked set. When pos lies in
// the parked set that was there before, that set becomes the queue again
// (true); otherwise it is freed.
bool park_run(client &c, long long pos) {
  read_ahead &a = c.ahead;
  int hit = -1;
  for (int i = 0; i < a.n_parked && hit < 0; ++i)
    if (pos >= a.parked[i].pos && pos < a.parked[i].pos + a.parked[i].len) hit = i;
  read_block keep[k_parked_slots];
  int n = 0;
  size_t bytes = 0;
  for (int i = 0; i < a.count; ++i) {
    read_block &b = at(c, i);
    if (!b.owned || !b.done || b.len == 0 || n == k_parked_slots || bytes + b.asked > park_limit(c)) continue;
    keep[n++] = b;
    bytes += b.asked;
    b.owned = false;  // moved: the queue no longer frees it or counts it
  }
  free_all(c);
  if (hit >= 0) {
    for (int i = 0; i < a.n_parked; ++i) a.q[i] = a.parked[i];
    a.count = a.received = a.n_parked;
  } else {
    free_parked(c);
  }
  a.n_parked = n;
  a.parked_at = a.last_end;
  for (int i = 0; i < n; ++i) a.parked[i] = keep[i];
  return hit >= 0;
}

// Where what the queue holds from pos on, without a gap, ends.
long long covered_end(client &c, long long pos) {
  for (int i = find(c, pos); i >= 0; i = find(c, pos)) pos = at(c, i).pos + at(c, i).len;
  return pos;
}

int read_queued(client &c, exchange &x, long long pos, unsigned char *out, uint32_t want) {
  const long long end = pos + want;
  if (!in_run(c, pos)) {
    // A seek (or read-ahead switched off): the run ends; on a slow link the
    // seek's own read starts a new one at once.
    const bool sequential =
        c.readahead > 0 && (pos == c.ahead.last_end || (c.ahead.fresh_open && pos == 0) || slow_link(c));
    end_run(c, x);
    if (!x.ok()) return 0;
    const bool back = c.readahead > 0 && park_run(c, pos);
    c.ahead.streaming = sequential || back;
    c.ahead.ramp = std::min(want, k_first_block);
    c.ahead.req_end = back ? covered_end(c, pos) : pos;
  }
  c.ahead.fresh_open = false;
  if (!c.ahead.streaming) {
    const int n = one_exchange(c, x, pos, out, want);
    c.ahead.last_end = x.ok() ? pos + n : -1;
    return n;
  }
  // A step ahead past the queue is asked for with what it skips, which a
  // layout that alternates comes back for.
  request_ahead(c, x, pos, end, out);
  int done = x.ok() ? serve(c, x, pos, end, out) : 0;
  release_caller(c, x);
  if (!x.ok()) return 0;
  if (done < static_cast<int>(want)) {
    // Nothing queued holds the rest (a hole that could not be asked for
    // again, or a cli server that answered nothing here): ask for it alone
    // and take the answer as it is; the run goes on after it.
    settle_and_free(c, x);
    if (!x.ok()) return 0;
    done += one_exchange(c, x, pos + done, out + done, want - static_cast<uint32_t>(done));
    if (!x.ok()) return 0;
    c.ahead.streaming = true;
    c.ahead.req_end = pos + done;
  }
  const long long keep = pos + done - static_cast<long long>(back_limit(c));
  trim_behind(c, keep);
  c.ahead.last_end = pos + done;
  return done;
}

}  // namespace

int file_read(client &c, exchange &x, long long pos, unsigned char *out, uint32_t want) {
  const int n = read_queued(c, x, pos, out, want);
  take_prelude(c, x);
  // After a failure the stream is out of step: nothing queued may be used.
  if (!x.ok()) file_read_drop(c);
  return x.ok() ? n : 0;
}

void file_read_before_request(client &c, exchange &x) { check_last(c, x); }

void file_read_settle(client &c, exchange &x, const char *fail_msg) {
  if (c.ahead.received == c.ahead.count) return;
  settle_all(c, x);
  if (!x.ok()) {
    x.msg = fail_msg;
    file_read_drop(c);
  }
}

void file_read_drop(client &c) {
  free_all(c);
  free_parked(c);
  c.ahead.req_end = 0;
  c.ahead.last_end = -1;
  c.ahead.fresh_open = true;
  c.ahead.prelude = false;
  c.ahead.peak = c.ahead.held;
  c.ahead.link = link_meter{};
}

size_t file_read_held(const client &c) { return c.ahead.held; }
size_t file_read_peak(const client &c) { return c.ahead.peak; }


// libavformat's I/O over the library's positioned reads, for the benchmarks
// that demux through the client: the position and size the callbacks keep,
// with a count of reads and of reads elsewhere than the last one ended.
#pragma once

#include <cstdint>
#include <cstdio>

#include "orva3c.h"

extern "C" {
#include <libavformat/avformat.h>
}

struct remote_file {
  long long pos = 0, size = 0;
  long long reads = 0, jumps = 0, last_end = 0;
};

inline int remote_read(void *opaque, uint8_t *buf, int size) {
  auto *r = static_cast<remote_file *>(opaque);
  r->reads++;
  if (r->pos != r->last_end) r->jumps++;
  const int n = orva3c_read_at(r->pos, buf, size);
  r->last_end = r->pos + (n > 0 ? n : 0);
  if (n < 0) return AVERROR(EIO);
  if (n == 0) return AVERROR_EOF;
  r->pos += n;
  return n;
}

inline int64_t remote_seek(void *opaque, int64_t offset, int whence) {
  auto *r = static_cast<remote_file *>(opaque);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return r->size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += r->pos; break;
    case SEEK_END: offset += r->size; break;
    default: return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  r->pos = offset;
  return offset;
}

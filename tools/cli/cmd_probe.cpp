// orva3 probe: opens a remote media file through libavformat, reading it
// with orva3c_read_at the way a player would, and prints what it holds.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli.h"
#include "json.h"
#include "orva3c.h"
#include "remote.h"

namespace orva3cli {
namespace {

// Demuxes a file that lives on a server and prints its container and stream facts as text or JSON.
// cmd_probe connects, opens the file and gives libavformat an I/O context whose callbacks, read_cb
// and seek_cb, share one remote struct: the position, the size and the first read failure.
// libavformat pulls bytes through them while it opens the input and looks for stream info; the
// printers then just read the filled AVFormatContext. When a step fails, av_failure looks in the
// same struct to tell a broken transfer from unreadable media. The session ends before the client
// is closed.
constexpr int k_io_buffer = 64 << 10;

// Position of the custom I/O inside the remote file.
struct remote {
  // orva3c_read_at takes an absolute offset, so the current position has to live here: read_cb
  // advances it and seek_cb replaces it.
  long long pos = 0;
  long long size = 0;
  // The first failed read: the demuxer may read (and fail) again after it,
  // and what follows a lost connection ("not connected") hides the cause.
  int first_error = 0;
  std::string first_message;
};

// The demuxer may ask for more than the client reads at once (a large
// attached picture, for one): such a read is split, and ends early only at
// the end of the file.
int read_cb(void *opaque, uint8_t *buf, int size) {
  auto *r = static_cast<remote *>(opaque);
  int total = 0;
  while (total < size) {
    // The position and the place in buf advance together, so a short read carries on where it
    // stopped. With size 100 and a first answer of 60 bytes, the second call asks for at most 40
    // bytes, stored at buf + 60.
    int n = orva3c_read_at(r->pos, buf + total, std::min(size - total, k_read_max));
    if (n < 0) {
      if (r->first_error == 0) {
        r->first_error = n;
        r->first_message = orva3c_last_error();
      }
      // libavformat sees just a general I/O error; the client's own code and message stay in the
      // struct for av_failure.
      return AVERROR(EIO);
    }
    if (n == 0) break;
    r->pos += n;
    total += n;
  }
  // A read callback reports the end with AVERROR_EOF, not with 0. A partly filled buffer is
  // returned first as a normal count.
  return total > 0 ? total : AVERROR_EOF;
}

// Seeking causes no traffic: it turns the request into an absolute offset, which the next read_cb
// uses.
int64_t seek_cb(void *opaque, int64_t offset, int whence) {
  auto *r = static_cast<remote *>(opaque);
  // AVSEEK_FORCE is a flag that may be combined with whence, so it is masked off before the
  // comparison.
  switch (whence & ~AVSEEK_FORCE) {
    // A question about the size, not a move: the position stays as it is.
    case AVSEEK_SIZE: return r->size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += r->pos; break;
    // With size 1000 and offset -100, the new position is 900.
    case SEEK_END: offset += r->size; break;
    default: return AVERROR(EINVAL);
  }
  // Checked before the position is stored, so a refused seek leaves it unchanged.
  if (offset < 0) return AVERROR(EINVAL);
  r->pos = offset;
  return offset;
}

struct av_session {
  AVIOContext *io = nullptr;
  AVFormatContext *fmt = nullptr;
  // The format context goes first because it still refers to io, which avformat_close_input leaves
  // alone when the I/O is custom. The buffer is freed through io->buffer, since libavformat may
  // have replaced the one first allocated. Members that are still null are fine here.
  ~av_session() {
    avformat_close_input(&fmt);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

void print_stream(const AVStream *s) {
  const AVCodecParameters *p = s->codecpar;
  const char *codec = avcodec_get_name(p->codec_id);
  const char *type = av_get_media_type_string(p->codec_type);
  std::printf("  #%d %s: %s", s->index, type ? type : "unknown", codec);
  if (p->codec_type == AVMEDIA_TYPE_AUDIO)
    std::printf(", %d Hz, %d channel%s", p->sample_rate, p->ch_layout.nb_channels,
                p->ch_layout.nb_channels == 1 ? "" : "s");
  else if (p->codec_type == AVMEDIA_TYPE_VIDEO)
    std::printf(", %dx%d", p->width, p->height);
  // Zero means the rate is unknown. The division drops the remainder: 128500 bit/s prints as 128
  // kb/s.
  if (p->bit_rate > 0) std::printf(", %lld kb/s", static_cast<long long>(p->bit_rate / 1000));
  if (const AVDictionaryEntry *lang = av_dict_get(s->metadata, "language", nullptr, 0))
    std::printf(", language %s", lang->value);
  if (s->disposition & AV_DISPOSITION_ATTACHED_PIC) std::printf(", attached picture");
  std::printf("\n");
}

void print_format(const AVFormatContext *f, long long size) {
  std::printf("container: %s (%s)\n", f->iformat->name,
              f->iformat->long_name ? f->iformat->long_name : "");
  std::printf("size:      %lld bytes\n", size);
  // The duration counts units of 1/AV_TIME_BASE second, so 90500000 prints as 90.500 s.
  if (f->duration != AV_NOPTS_VALUE)
    std::printf("duration:  %.3f s\n", static_cast<double>(f->duration) / AV_TIME_BASE);
  else
    std::printf("duration:  unknown\n");
  if (f->bit_rate > 0) std::printf("bit rate:  %lld kb/s\n", static_cast<long long>(f->bit_rate / 1000));
  std::printf("streams:   %u\n", f->nb_streams);
  for (unsigned i = 0; i < f->nb_streams; ++i) print_stream(f->streams[i]);
}

// The same as JSON: {"file","container","format","size","duration",
// "bit_rate","streams":[{"index","type","codec",...}]}; unknown values are
// null, members that do not apply to a stream's type are left out.
void add_stream_json(yyjson_mut_doc *d, yyjson_mut_val *arr, const AVStream *s) {
  const AVCodecParameters *p = s->codecpar;
  const char *type = av_get_media_type_string(p->codec_type);
  yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, arr);
  yyjson_mut_obj_add_int(d, o, "index", s->index);
  yyjson_mut_obj_add_strcpy(d, o, "type", type ? type : "unknown");
  yyjson_mut_obj_add_strcpy(d, o, "codec", avcodec_get_name(p->codec_id));
  if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
    yyjson_mut_obj_add_int(d, o, "width", p->width);
    yyjson_mut_obj_add_int(d, o, "height", p->height);
  } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
    yyjson_mut_obj_add_int(d, o, "sample_rate", p->sample_rate);
    yyjson_mut_obj_add_int(d, o, "channels", p->ch_layout.nb_channels);
  }
  // Unlike the text output, this is in bit/s, not kb/s.
  if (p->bit_rate > 0)
    yyjson_mut_obj_add_int(d, o, "bit_rate", p->bit_rate);
  else
    yyjson_mut_obj_add_null(d, o, "bit_rate");
  if (const AVDictionaryEntry *lang = av_dict_get(s->metadata, "language", nullptr, 0))
    yyjson_mut_obj_add_strcpy(d, o, "language", lang->value);
  else
    yyjson_mut_obj_add_null(d, o, "language");
  yyjson_mut_obj_add_bool(d, o, "attached_picture", (s->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0);
}

void print_format_json(const AVFormatContext *f, const std::string &path, long long size) {
  json_mut_doc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc *d = doc.get();
  yyjson_mut_val *o = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, o);
  yyjson_mut_obj_add_strncpy(d, o, "file", path.data(), path.size());
  yyjson_mut_obj_add_strcpy(d, o, "container", f->iformat->name);
  yyjson_mut_obj_add_strcpy(d, o, "format", f->iformat->long_name ? f->iformat->long_name : "");
  yyjson_mut_obj_add_int(d, o, "size", size);
  if (f->duration != AV_NOPTS_VALUE)
    yyjson_mut_obj_add_real(d, o, "duration", static_cast<double>(f->duration) / AV_TIME_BASE);
  else
    yyjson_mut_obj_add_null(d, o, "duration");
  if (f->bit_rate > 0)
    yyjson_mut_obj_add_int(d, o, "bit_rate", f->bit_rate);
  else
    yyjson_mut_obj_add_null(d, o, "bit_rate");
  yyjson_mut_val *arr = yyjson_mut_obj_add_arr(d, o, "streams");
  for (unsigned i = 0; i < f->nb_streams; ++i) add_stream_json(d, arr, f->streams[i]);
  // yyjson allocates the text with malloc by default, hence free. It gives null when writing
  // fails, and "{}" is printed then.
  std::unique_ptr<char, decltype(&free)> text(yyjson_mut_write(d, 0, nullptr), &free);
  std::printf("%s\n", text ? text.get() : "{}");
}

int av_failure(const char *call, int err, const remote &r, const target &t, const std::string &path) {
  char text[256];
  av_strerror(err, text, sizeof text);
  // A recorded read failure wins over libavformat's error, which would merely repeat the EIO that
  // read_cb returned. This also decides the exit code: k_remote here, k_media below.
  if (r.first_error < 0) {
    fail(k_remote, r.first_error == ORVA3C_E_IO
                       ? "lost the connection to " + host_port(t) + " while reading " + path + " (" + r.first_message + ")"
                       : "reading " + path + " from " + host_port(t) + " failed: " + r.first_message);
    if (verbose())
      fail(k_remote, "(" + std::string(call) + " -> orva3c_read_at returned " + std::to_string(r.first_error) + ")");
    return k_remote;
  }
  return fail(k_media, std::string("the media could not be understood: ") + text + " (" + call + ")");
}

}  // namespace

int cmd_probe(int argc, char **argv) {
  args a;
  std::string err;
  target t;
  transfer_defaults tr;
  if (!parse_args(argc, argv, &a, &err) || !read_transfer_options(a, {4 << 20, k_reconnect_default}, &tr, &err))
    return usage_error(err);
  if (a.pos.size() != 2) return usage_error("probe needs HOST[:PORT] PATH");
  if (!parse_target(a.pos[0], &t, &err)) return usage_error(err);
  if (!set_transfer_options(tr, &err)) return fail(k_local, err);
  const std::string path = clean_remote_path(a.pos[1]);
  if (!connect_to(t)) return k_connect;
  remote_item entry;
  if (int code = open_remote(path, &entry); code != k_ok) return code;
  av_log_set_level(AV_LOG_ERROR);
  remote rem;
  rem.size = orva3c_size();
  int code = k_ok;
  {
    av_session av;
    auto *buf = static_cast<unsigned char *>(av_malloc(k_io_buffer));
    // No write callback and a write flag of 0 make the context read-only. It keeps a pointer to
    // rem, which is declared outside this block so that it outlives av.
    av.io = buf ? avio_alloc_context(buf, k_io_buffer, 0, &rem, read_cb, nullptr, seek_cb) : nullptr;
    av.fmt = av.io ? avformat_alloc_context() : nullptr;
    if (!av.fmt) {
      // Without a context nothing else owns buf. Once io exists, the av_session destructor frees
      // it.
      if (!av.io) av_free(buf);
      code = fail(k_local, "out of memory setting up libavformat");
    } else {
      av.fmt->pb = av.io;
      av.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
      // On failure this frees the context and sets av.fmt to null, so the destructor does not free
      // it again.
      int e = avformat_open_input(&av.fmt, path.c_str(), nullptr, nullptr);
      if (e < 0) {
        code = av_failure("avformat_open_input", e, rem, t, path);
      } else if ((e = avformat_find_stream_info(av.fmt, nullptr)) < 0) {
        code = av_failure("avformat_find_stream_info", e, rem, t, path);
      } else {
        if (a.has("--json")) {
          print_format_json(av.fmt, path, rem.size);
        } else {
          std::printf("file:      %s\n", path.c_str());
          print_format(av.fmt, rem.size);
        }
      }
    }
  }
  // Reached on success and on media failure alike, after av is gone, so no callback can run on a
  // closed client.
  orva3c_close();
  return code;
}

}  // namespace orva3cli

/*
 * Makes the benchmark's media by running ffmpeg commands through the shell: a synthetic film is
 * encoded once, then rewrapped into the other containers, and a noise track is written as FLAC.
 * The commands are chained, so the first failure stops the rest and leaves *out untouched.
 */
#include "media.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace player {

namespace {

// Any nonzero status counts as failure, including the shell's own when it cannot find ffmpeg.
bool run(const std::string &cmd) {
  if (std::system(cmd.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return false;
}

}  // namespace

bool make_media(const std::string &dir, int film_s, int audio_s, std::vector<media_file> *out) {
  // -y replaces files left by an earlier run without asking, and -nostdin keeps ffmpeg from
  // reading the terminal.
  const std::string ff = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
  const std::string d = dir + "/";
  // A GOP of 2 s: a seek lands on a key frame at most 2 s before its target.
  const std::string film = ff +
                           "-f lavfi -i testsrc2=size=1280x720:rate=25 "
                           "-f lavfi -i sine=frequency=440:sample_rate=48000 "
                           "-t " + std::to_string(film_s) +
                           " -c:v libx264 -preset ultrafast -b:v 8M -maxrate 8M -bufsize 4M -g 50"
                           " -c:a aac -b:a 128k -ac 2 ";
  // Two independent noise channels: the encoder finds little to squeeze.
  const std::string noise = ff + "-filter_complex \"anoisesrc=seed=1:sample_rate=48000:amplitude=0.4[a];"
                                 "anoisesrc=seed=2:sample_rate=48000:amplitude=0.4[b];[a][b]amerge\" -t " +
                            std::to_string(audio_s) + " -c:a flac ";
  // Reads film_end.mp4, so that file must be encoded first. -c copy keeps the encoded streams, so
  // differences between the film files come from the container and not from another encode.
  const std::string remux = ff + "-i " + d + "film_end.mp4 -c copy ";
  const bool ok = run(film + d + "film_end.mp4") && run(remux + "-movflags +faststart " + d + "film_front.mp4") &&
                  run(remux + d + "film.mkv") && run(remux + d + "film.ts") && run(noise + d + "noise.flac");
  if (!ok) return false;
  const std::pair<const char *, const char *> files[] = {{"film_front.mp4", "mp4 front"},
                                                         {"film_end.mp4", "mp4 end"},
                                                         {"film.mkv", "mkv"},
                                                         {"film.ts", "mpegts"},
                                                         {"noise.flac", "flac"}};
  out->clear();
  // Sizes are read once ffmpeg has finished; file_size throws if a file is not there.
  for (auto [name, layout] : files)
    out->push_back({name, layout, static_cast<long long>(std::filesystem::file_size(d + name))});
  return true;
}

}  // namespace player

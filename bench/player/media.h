// The media files a player benchmark demuxes: one film in the layouts that
// phones, encoders and broadcast write (MP4 with its index at the front and
// at the end, Matroska, MPEG-TS) and a lossless audio file, made with the
// ffmpeg command-line tool into a directory.
#pragma once

#include <string>
#include <vector>

namespace player {

struct media_file {
  std::string name;    // file name inside the directory
  std::string layout;  // short label for the report
  long long size = 0;  // bytes
};

// Writes the set into dir: the film `film_s` seconds long (H.264 at about
// 8 Mbit/s with AAC audio), the audio file `audio_s` seconds long. False
// (with a message on stderr) when ffmpeg is missing or fails.
bool make_media(const std::string &dir, int film_s, int audio_s, std::vector<media_file> *out);

}  // namespace player

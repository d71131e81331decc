// The answers that involve the server's files: a file (whole, a range, or
// not modified), and the subtitles of a media file.
#pragma once

#include <string>

#include "http_exchange.h"

namespace orva3http {

// GET/HEAD /f/NAME.
MHD_Result serve_file(exchange &x, const std::string &name);
// GET /s/NAME: the subtitles the server has for the media file NAME, as
// JSON; GET /v/NAME: the subtitle file NAME as WebVTT.
MHD_Result serve_subtitle_list(exchange &x, const std::string &name);
MHD_Result serve_webvtt(exchange &x, const std::string &name);

// The largest piece read from the server for one step of a body; with the
// response's buffer of the same size this bounds a body's own memory.
constexpr size_t k_body_block = 256 * 1024;

}  // namespace orva3http

// Subtitles for the browser's <track>: SubRip text converted to WebVTT.
#pragma once

#include <string>
#include <string_view>

namespace orva3http {

// Converts SubRip (any line endings, an optional byte-order mark; text that
// is not UTF-8 is read as Latin-1) to WebVTT: the "WEBVTT" header, each
// cue's times with '.' before the milliseconds and two-digit hours, the
// <b>, <i> and <u> tags kept, other markup dropped, and "&", "<" and "-->"
// in the text escaped. Blocks without a valid timing line are skipped.
std::string srt_to_vtt(std::string_view srt);

}  // namespace orva3http

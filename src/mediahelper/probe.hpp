#pragma once
// The report of one opened video in the shape of ffprobe's
// `-show_format -show_streams -show_chapters -of json`: the same members with the same names,
// types and text forms (numbers that ffprobe writes as text are text here, durations "%f",
// rates "num/den"), so that metadata::parse_report reads the same facts from either.

#include <string>

#include "mediahelper/input.hpp"

namespace telvaro::mediahelper {

std::string probe_report(const Input& input);

// A tag's text as ffprobe writes it: each invalid UTF-8 sequence (as av_utf8_decode reads it,
// also surrogates, U+FFFE/U+FFFF and codes past U+10FFFF) replaced by one U+FFFD.
std::string ffprobe_text(const char* text);

}  // namespace telvaro::mediahelper

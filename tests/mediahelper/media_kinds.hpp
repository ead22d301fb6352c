#pragma once
// Videos of every kind the catalogue meets, made once per test program by the installed ffmpeg
// (and cut or mixed by hand for the broken ones), in one folder removed at exit.

#include <string>
#include <vector>

namespace telvaro::mediahelper::testing {

struct MediaKind {
  std::string name;
  std::string path;
  // What the file is known to hold, so a fixture that came out differently fails the test
  // rather than passing as something it is not.
  bool probes = true;  // ffprobe reads it
  bool hdr = false;
  std::size_t audio = 0;
  std::size_t subtitles = 0;
  std::size_t chapters = 0;
};

// The kinds the probe must read as ffprobe does.
const std::vector<MediaKind>& probe_kinds();
// Videos for the stills, each with the duration whose preview positions lie inside it.
struct StillsKind {
  std::string name;
  std::string path;
  double duration;
};
const std::vector<StillsKind>& stills_kinds();
// Damaged and foreign files: truncated at several points, with bytes overwritten, empty, random
// bytes, the head of one container before the body of another.
const std::vector<std::string>& broken_files();

}  // namespace telvaro::mediahelper::testing

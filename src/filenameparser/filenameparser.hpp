#pragma once
// Reads series, season, episode, release group and picture quality out of a video's file name
// and its folders, without touching the file. The tables are built once and only read
// afterwards, and each thread keeps its own token buffer, so `parse` may run on many threads at
// once. A parse takes time in proportion to the path's length.

#include <cstdint>
#include <string>
#include <string_view>

namespace telvaro::filenameparser {

// What a file name tells about its video; every field is empty or 0 when the name says nothing.
struct ParsedName {
  std::string parsed_series;  // cleaned series or show name
  std::int32_t parsed_season = 0;
  std::int32_t parsed_episode = 0;
  std::string release_group;  // a fan group's bracket pair, a scene group after a dash, ...
  // Lower case: a picture height and "p" or "i" ("1080p", "720p", "1080i", "1072p" for
  // 1904x1072), or "4k".
  std::string detected_quality;

  bool operator==(const ParsedName&) const = default;
};

// Takes the path below the library folder ("Show/Season 2/Show - 05.mkv"): the folders fill
// what the file name leaves out (a season, a series, a whole release folder's name around an
// opaque file name), so folders above the library must not be part of it. A bare file name or
// a full path are read the same way; never fails.
ParsedName parse(std::string_view path);

}  // namespace telvaro::filenameparser

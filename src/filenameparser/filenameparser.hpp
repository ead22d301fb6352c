#pragma once
// Reads series, season, episode, release group and picture quality out of a video's file
// name, without touching the file. The patterns are compiled once and only read afterwards,
// so `parse` may run on many threads at once.

#include <cstdint>
#include <string>
#include <string_view>

namespace telvaro::filenameparser {

// What a file name tells about its video; every field is empty or 0 when the name says nothing.
struct ParsedName {
  std::string parsed_series;  // cleaned series or show name
  std::int32_t parsed_season = 0;
  std::int32_t parsed_episode = 0;
  std::string release_group;     // text of the release group's bracket pair
  std::string detected_quality;  // "2160p", "4k", "1080p", "720p", "576p" or "480p"

  bool operator==(const ParsedName&) const = default;
};

// Accepts a full path or a bare file name; never fails.
ParsedName parse(std::string_view path);

}  // namespace telvaro::filenameparser

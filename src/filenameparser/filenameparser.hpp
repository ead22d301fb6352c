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
  // The episode's own title, from the words after its number and before the release words
  // ("Show.S01E05.Tiger.and.Dragon.720p" gives "Tiger and Dragon"); empty for no episode.
  std::string episode_title;
  // What a name that reads as no episode calls its video, and the year after that title
  // ("Paper.Moons.2008.1080p.BluRay" gives "Paper Moons" and 2008). Only names that look like a
  // release (a year, a release word or a fan group) give one: a name a person wrote stays theirs.
  std::string parsed_title;
  std::int32_t parsed_year = 0;

  bool operator==(const ParsedName&) const = default;
};

// Takes the path below the library folder ("Show/Season 2/Show - 05.mkv"): the folders fill
// what the file name leaves out (a season, a series, a whole release folder's name around an
// opaque file name), so folders above the library must not be part of it. A bare file name or
// a full path are read the same way; never fails.
ParsedName parse(std::string_view path);

}  // namespace telvaro::filenameparser

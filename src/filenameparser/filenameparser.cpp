#include "filenameparser/filenameparser.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <optional>

#include "core/text.hpp"

namespace telvaro::filenameparser {
namespace {

// How an episode pattern's captures are laid out: series first, then the season (or none),
// then the episode.
struct EpisodePattern {
  RE2 re;
  int season_group;  // 0 when the pattern has no season
  int episode_group;
};

RE2::Options pattern_options() {
  // File names are bytes, not necessarily UTF-8: in UTF-8 mode an invalid byte (a Latin-1
  // "é" in an old rip's name) stops "." from matching at all. Every token the patterns look
  // for is ASCII, so reading the name byte by byte gives the same captures for valid UTF-8.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

struct Patterns {
  RE2::Options options = pattern_options();
  // Tried in this order; the first that matches decides series, season and episode. Each
  // series capture is the shortest that lets the rest match.
  std::array<EpisodePattern, 4> episode{{
      {RE2(R"((?i)^(.*?)\s*[._ -]+s(\d{1,2})e(\d{1,4})(?:\D|$))", options), 2, 3},
      {RE2(R"((?i)^(.*?)\s*[._ -]+(\d{1,2})x(\d{1,4})(?:\D|$))", options), 2, 3},
      {RE2(R"((?i)^(.*?)\s*[._ -]+(?:episode|ep)[._ -]*(\d{1,4})(?:\D|$))", options), 0, 2},
      {RE2(R"((?i)^(.*?)\s+-\s+(\d{1,4})(?:\D|$))", options), 0, 2},
  }};
  // No word boundaries: "x1080p" still counts. The leftmost match wins.
  RE2 quality{R"((?i)(2160p|4k|1080p|720p|576p|480p))", options};
  // A bracket pair with something inside, followed only by white space up to the end.
  RE2 group{R"(\[([^\]]+)]\s*$)", options};
};

const Patterns& patterns() {
  static const Patterns kCompiled;
  return kCompiled;
}

std::string_view view(const re2::StringPiece& piece) {
  return {piece.data(), piece.size()};
}

// Where a capture taken from `text` ends, as an offset into `text`.
std::size_t end_in(std::string_view text, std::string_view capture) {
  return static_cast<std::size_t>(capture.data() + capture.size() - text.data());
}

bool is_quality_text(std::string_view text) {
  const std::string low = core::ascii_lower(text);
  for (std::string_view q : {"2160p", "4k", "1080p", "720p", "576p", "480p"}) {
    if (low == q) return true;
  }
  return false;
}

// The byte length of the white space character (core::is_space) starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const core::Rune rune = core::decode_rune(s.substr(i));
  return core::is_space(rune.code) ? rune.size : 0;
}

// Dots and underscores become blanks, separators and brackets are trimmed from the ends
// (those inside stay), and runs of white space shrink to one blank.
std::string clean(std::string_view text) {
  std::string replaced(text);
  for (char& c : replaced) {
    if (c == '.' || c == '_') c = ' ';
  }
  std::string_view s = replaced;
  constexpr std::string_view kTrim = " -_[]()";
  const std::size_t first = s.find_first_not_of(kTrim);
  if (first == std::string_view::npos) return {};
  s = s.substr(first, s.find_last_not_of(kTrim) - first + 1);

  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = space_at(s, i);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    while (n != 0) {
      i += n;
      n = space_at(s, i);
    }
    if (!out.empty() && i < s.size()) out.push_back(' ');
  }
  return out;
}

// A bracket pair that opens the name, as fan releases use for their group:
// "[SubGroup] Show Title - 07". Gives the text inside and where the pair ends.
struct LeadingPair {
  std::string_view inside;
  std::size_t end;
};

std::optional<LeadingPair> leading_pair(std::string_view name) {
  std::size_t open = 0;
  while (open < name.size()) {
    const std::size_t n = space_at(name, open);
    if (n == 0) break;
    open += n;
  }
  if (open >= name.size() || name[open] != '[') return std::nullopt;
  const std::size_t close = name.find(']', open + 1);
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  return LeadingPair{name.substr(open + 1, close - open - 1), close + 1};
}

std::int32_t number(std::string_view digits) {
  std::int32_t value = 0;
  if (digits.empty()) return value;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// An episode number that is really a quality mark: the digits of "1080p" or "4K".
bool is_quality_number(std::string_view digits, std::string_view after) {
  if (after.empty()) return false;
  const char next = core::ascii_lower(after.front());
  if (next == 'k') return digits == "4";
  if (next != 'p') return false;
  return digits == "2160" || digits == "1080" || digits == "720" || digits == "576" ||
         digits == "480";
}

struct EpisodeMatch {
  std::string_view series;
  std::string_view season;
  std::string_view episode;
};

// The match of one episode pattern whose episode number is not a quality mark. When the
// shortest series capture ends in one ("Show - 1080p"), the search goes on with longer
// captures, as a backtracking matcher would for a pattern that excluded quality marks.
std::optional<EpisodeMatch> match_episode(const EpisodePattern& pattern, std::string_view name) {
  std::array<re2::StringPiece, 4> groups;
  const int count = pattern.episode_group + 1;
  std::size_t offset = 0;  // the series capture starts at 0 and is at least this long
  for (;;) {
    // Matching the rest of the name with a series capture starting at `offset` is the same
    // as matching the whole name with one at least `offset` long: the patterns look at
    // nothing before the series' end.
    const re2::StringPiece rest(name.data() + offset, name.size() - offset);
    if (!pattern.re.Match(rest, 0, rest.size(), RE2::ANCHOR_START, groups.data(), count)) {
      return std::nullopt;
    }
    const std::string_view episode = view(groups[pattern.episode_group]);
    const std::size_t series_end = end_in(name, view(groups[1]));
    if (!is_quality_number(episode, name.substr(end_in(name, episode)))) {
      EpisodeMatch match{name.substr(0, series_end), {}, episode};
      if (pattern.season_group != 0) match.season = view(groups[pattern.season_group]);
      return match;
    }
    // The series capture never spans a line feed, so it can only grow past a rejected
    // end that is not one.
    if (name[series_end] == '\n') return std::nullopt;
    offset = series_end + 1;
  }
}

// The series capture without a fan release's leading group pair.
std::string series_name(std::string_view capture) {
  if (auto pair = leading_pair(capture)) return clean(capture.substr(pair->end));
  return clean(capture);
}

std::string release_group(std::string_view name, const Patterns& p) {
  re2::StringPiece groups[2];
  if (!p.group.Match(name, 0, name.size(), RE2::UNANCHORED, groups, 2)) return {};
  const std::string_view trailing = core::trim_space(view(groups[1]));
  if (!is_quality_text(trailing)) return std::string(trailing);
  // "[SubGroup] Show - 07 [720p]": the trailing pair only repeats the quality, and the group
  // is the pair in front.
  if (auto pair = leading_pair(name)) {
    const std::string_view leading = core::trim_space(pair->inside);
    if (!is_quality_text(leading)) return std::string(leading);
  }
  return {};
}

}  // namespace

ParsedName parse(std::string_view path) {
  const Patterns& p = patterns();
  std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    name = name.substr(0, dot);
  }

  ParsedName parsed;
  parsed.release_group = release_group(name, p);

  re2::StringPiece quality;
  if (p.quality.Match(name, 0, name.size(), RE2::UNANCHORED, &quality, 1)) {
    parsed.detected_quality = core::ascii_lower(view(quality));
  }

  for (const EpisodePattern& pattern : p.episode) {
    if (auto match = match_episode(pattern, name)) {
      parsed.parsed_series = series_name(match->series);
      parsed.parsed_season = number(match->season);
      parsed.parsed_episode = number(match->episode);
      break;
    }
  }
  return parsed;
}

}  // namespace telvaro::filenameparser

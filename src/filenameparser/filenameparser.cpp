#include "filenameparser/filenameparser.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <string>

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
  // Episode forms beyond those four, tried only when none of them matches: a season of up to
  // four digits or with a separator before the E ("S013E18", "S01.E05"), the German "Folge"
  // and an episode word opening the name ("Episode 03" in a season folder), an E and the
  // episode alone ("Show E23", "E13 - Title").
  std::array<EpisodePattern, 3> more_episode{{
      {RE2(R"((?i)^(.*?)(?:^|[._ -]+)s(\d{1,4})[._ -]?e(\d{1,4})(?:\D|$))", options), 2, 3},
      {RE2(R"((?i)^(.*?)(?:^|[._ -]+)(?:episode|ep|folge)[._ -]*(\d{1,4})(?:\D|$))", options), 0,
       2},
      {RE2(R"((?i)^(.*?)(?:^|[._ -]+)e(\d{1,4})(?:\D|$))", options), 0, 2},
  }};
  // A fan release's bare episode number: the last word of the name once its leading group and
  // trailing bracket pairs are gone ("[Grp] Show 225 [1080p]"), with an optional version.
  EpisodePattern bare_episode{RE2(R"((?i)^(.*?)[._ ]+(\d{1,4})(?:v\d{1,2})?$)", options), 0, 2};
  // No word boundaries: "x1080p" still counts. The leftmost match wins.
  RE2 quality{R"((?i)(2160p|4k|1080p|720p|576p|480p))", options};
  // A picture size written out: "1920x1080", "(1280x720 x264)".
  RE2 resolution{R"((?i)(?:^|\D)(\d{3,4})x(\d{3,4})(?:\D|$))", options};
  // A bracket pair with something inside, followed only by white space up to the end.
  RE2 group{R"(\[([^\]]+)]\s*$)", options};
  // A season named at the end of a series capture: "Show Season 2", "Show S2", "Show 2nd
  // Season", "Show Staffel 3", "Show 3. Staffel", "Show Second Season".
  RE2 season_suffix{
      R"((?i)^(.*?)[ -]*\b(?:(?:season|staffel|saison)[ -]*(\d{1,3})|s(\d{1,3})|(\d{1,2})(?:st|nd|rd|th)[ -]+season|(\d{1,2})\.? *staffel|(first|second|third|fourth|fifth|sixth|seventh|eighth|ninth|tenth)[ -]+season)$)",
      options};
  // A year closing a series name: "Doctor Who 2005", "Show (2019".
  RE2 year_suffix{R"(^(.*[^ (\[])[ (\[]+(?:19|20)\d\d$)", options};
  // A folder that holds one season of a series: "Season 06", "Staffel 2", "S01"; or its
  // specials.
  RE2 season_folder{R"((?i)^(?:season|staffel|saison|series|s)[ ._-]*(\d{1,3})$)", options};
  RE2 specials_folder{R"((?i)^(?:specials?|extras|sp)$)", options};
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

// An episode number that is really something else: the digits of a quality mark ("1080p",
// "4K") or of an ordinal ("2nd Season").
bool is_not_episode(std::string_view digits, std::string_view after) {
  if (after.empty()) return false;
  const char next = core::ascii_lower(after.front());
  if (after.size() >= 2) {
    const std::string suffix = core::ascii_lower(after.substr(0, 2));
    if (suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th") return true;
  }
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

// The match of one episode pattern whose episode number is no quality mark or ordinal. When
// the shortest series capture ends in one ("Show - 1080p"), the search goes on with longer
// captures, as a backtracking matcher would for a pattern that excluded them.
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
    if (!is_not_episode(episode, name.substr(end_in(name, episode)))) {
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

// The marks release names carry beside the title: picture, source, codec, audio and subtitle
// marks. A bracket pair of nothing but these (and sites) is no release group.
constexpr std::string_view kMarks[] = {
    "10bit",    "1080i",   "1080p",  "2160p",  "480p",     "576p",    "720p",     "8bit",
    "aac",      "ac3",     "amzn",   "atmos",  "atvp",     "audio",   "av1",      "avc",
    "bd",       "bdremux", "bdrip",  "bluray", "brrip",    "cam",     "complete", "cr",
    "dd",       "ddp",     "dl",     "dsnp",   "dts",      "dual",    "dub",      "dubbed",
    "dv",       "dvd",     "dvdrip", "eac3",   "eng",      "english", "flac",     "fhd",
    "german",   "h",       "h264",   "h265",   "hd",       "hdr",     "hdr10",    "hdrip",
    "hdtv",     "hevc",    "hi10",   "hi10p",  "hmax",     "hulu",    "internal", "jap",
    "japanese", "ma",      "mp3",    "multi",  "multisub", "nf",      "opus",     "proper",
    "remux",    "repack",  "sdr",    "sub",    "subbed",   "subs",    "tvrip",    "uhd",
    "vostfr",   "vp9",     "web",    "webdl",  "webrip",   "x264",    "x265",     "xvid",
    "4k",       "batch",   "divx",   "truehd", "dovi",     "ddp5",    "dd5",      "aac2",
    "hq",       "lq",      "raw"};

// Sharing sites that tag what they pass on ("[rarbg]", "[eztv.re]", "[YTS.MX]"), with the
// parts of their addresses. Some of them are also the names of groups ("x265-RARBG").
constexpr std::string_view kSites[] = {"rarbg", "eztv", "ettv", "yts", "yify", "www", "com",
                                       "org",   "net",  "to",   "re",  "mx",   "ag",  "am"};

bool is_in(std::string_view word, std::span<const std::string_view> list) {
  const std::string low = core::ascii_lower(word);
  return std::find(list.begin(), list.end(), low) != list.end();
}

bool is_mark(std::string_view word) {
  return is_in(word, kMarks);
}

bool is_tag(std::string_view word) {
  return is_mark(word) || is_in(word, kSites);
}

bool is_resolution(std::string_view word) {
  const std::size_t x = word.find_first_of("xX");
  if (x == std::string::npos || x < 3 || x > 4 || word.size() - x - 1 < 3 ||
      word.size() - x - 1 > 4) {
    return false;
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (i != x && (word[i] < '0' || word[i] > '9')) return false;
  }
  return true;
}

// The text of a bracket pair that is no group: only marks from kTags, picture sizes and plain
// numbers ("1080p HEVC", "BD 1920x1080 FLAC 5.1"), or a CRC32 checksum ("29EA865B").
bool is_not_group(std::string_view text) {
  text = core::trim_space(text);
  if (text.size() == 8 &&
      text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
    return true;
  }
  bool tagged = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(" ._,+&/-", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (!word.empty()) {
      if (is_tag(word) || is_resolution(word)) {
        tagged = true;
      } else if (word.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
      }
    }
    start = end + 1;
  }
  return tagged;
}

// Whether a bracket pair's text names a release group: some letter or digit, no bracket, and
// not only marks or a checksum.
bool is_group(std::string_view text) {
  if (text.find_first_of("[]") != std::string_view::npos) return false;
  const bool named = std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80;
  });
  return named && !is_not_group(text);
}

// The series capture without a fan release's leading group pair.
std::string series_name(std::string_view capture) {
  if (auto pair = leading_pair(capture)) return clean(capture.substr(pair->end));
  return clean(capture);
}

// A scene release's group: the word after the last hyphen that follows the release's marks
// ("Show.S01E02.720p.HDTV.x264-GROUP"), found only when the word in front of that hyphen is a
// mark itself or the hyphen comes after the episode or quality mark at `marks_end`, so that a
// hyphenated title ("Spider-Man") never gives one.
std::string scene_group(std::string_view name, std::size_t marks_end) {
  // Trailing bracket pairs (a site's tag, a checksum) stand after the group.
  while (!name.empty()) {
    name = core::trim_space(name);
    if (name.empty() || (name.back() != ']' && name.back() != ')')) break;
    const std::size_t open = name.find_last_of(name.back() == ']' ? '[' : '(');
    if (open == std::string_view::npos ||
        !is_not_group(name.substr(open + 1, name.size() - open - 2))) {
      break;
    }
    name = name.substr(0, open);
  }
  const std::size_t hyphen = name.rfind('-');
  if (hyphen == std::string_view::npos || hyphen == 0 || hyphen + 1 >= name.size()) return {};
  const std::string_view group = name.substr(hyphen + 1);
  for (char c : group) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '&' || c == '@';
    if (!word) return {};
  }
  if (group.find_first_not_of("0123456789") == std::string_view::npos || is_mark(group)) return {};
  const std::string_view before = name.substr(0, hyphen);
  const std::string_view last_word = before.substr(before.find_last_of(" ._[]()") + 1);
  const bool after_marks = marks_end > 0 && hyphen >= marks_end;
  if (!after_marks && !is_mark(last_word)) return {};
  return std::string(group);
}

std::string release_group(std::string_view name, std::size_t marks_end, const Patterns& p) {
  re2::StringPiece groups[2];
  if (p.group.Match(name, 0, name.size(), RE2::UNANCHORED, groups, 2)) {
    const std::string_view trailing = core::trim_space(view(groups[1]));
    if (!is_not_group(trailing)) return std::string(trailing);  // as it stands, marks aside
  }
  if (std::string scene = scene_group(name, marks_end); !scene.empty()) return scene;
  // "[SubGroup] Show - 07 [720p]": the trailing pair only names marks, and the group is the
  // pair in front.
  if (auto pair = leading_pair(name)) {
    const std::string_view leading = core::trim_space(pair->inside);
    if (is_group(leading)) return std::string(leading);
  }
  return {};
}

// The quality a picture size written in the name stands for: its height when that is a usual
// one, else what its width usually goes with (a film cropped to 1920x800 is a 1080p release).
std::string quality_of_size(std::string_view name, const Patterns& p) {
  re2::StringPiece size[3];
  if (!p.resolution.Match(name, 0, name.size(), RE2::UNANCHORED, size, 3)) return {};
  const std::int32_t width = number(view(size[1]));
  const std::int32_t height = number(view(size[2]));
  for (std::int32_t usual : {2160, 1080, 720, 576, 480}) {
    if (height == usual) return std::to_string(usual) + "p";
  }
  if (width >= 3800) return "2160p";
  if (width >= 1900) return "1080p";
  if (width >= 1200) return "720p";
  if (width >= 1000) return "576p";
  if (width >= 600) return "480p";
  return {};
}

// "_-_" and ".-." separate like " - ": "Anime_-_03", "Show.-.05".
std::string spaced_dashes(std::string_view name) {
  std::string out(name);
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    if (out[i] == '-' && (out[i - 1] == '_' || out[i - 1] == '.') &&
        (out[i + 1] == '_' || out[i + 1] == '.')) {
      out[i - 1] = ' ';
      out[i + 1] = ' ';
    }
  }
  return out;
}

// The name with a fan release's leading group pair and every trailing bracket pair cut off:
// where a bare episode number would stand last.
std::string_view core_title(std::string_view name) {
  if (auto pair = leading_pair(name)) name = name.substr(pair->end);
  for (;;) {
    name = core::trim(name, " ._");
    if (name.empty() || (name.back() != ']' && name.back() != ')')) return name;
    const std::size_t open = name.find_last_of(name.back() == ']' ? '[' : '(');
    if (open == std::string_view::npos) return name;
    name = name.substr(0, open);
  }
}

constexpr std::array<std::string_view, 10> kOrdinals{
    "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth"};

// Moves a season named at the end of the series into the season (when the name gave none) and
// drops a closing year: "Show 2nd Season" is "Show", season 2; "Doctor Who 2005" is "Doctor Who".
void tidy_series(ParsedName& parsed, const Patterns& p) {
  re2::StringPiece g[7];
  const std::string& series = parsed.parsed_series;
  if (p.season_suffix.Match(series, 0, series.size(), RE2::ANCHOR_BOTH, g, 7)) {
    std::int32_t season = 0;
    for (int i = 2; i <= 5; ++i) {
      if (!g[i].empty()) season = number(view(g[i]));
    }
    if (!g[6].empty()) {
      const std::string word = core::ascii_lower(view(g[6]));
      for (std::size_t i = 0; i < kOrdinals.size(); ++i) {
        if (word == kOrdinals[i]) season = static_cast<std::int32_t>(i) + 1;
      }
    }
    if (parsed.parsed_season == 0) parsed.parsed_season = season;
    parsed.parsed_series = clean(view(g[1]));
  }
  re2::StringPiece year[2];
  if (p.year_suffix.Match(parsed.parsed_series, 0, parsed.parsed_series.size(), RE2::ANCHOR_BOTH,
                          year, 2)) {
    parsed.parsed_series = clean(view(year[1]));
  }
}

// The folders above a name stand in for what it leaves out: "Show/Season 06/E13 - Title.mkv"
// is episode 13 of season 6 of "Show". Only an episode's name borrows a series, so a film in
// a "Movies" folder stays a film.
void from_folders(ParsedName& parsed, std::string_view path, const Patterns& p) {
  if (parsed.parsed_episode == 0) return;
  std::string_view folders = path.substr(0, path.rfind('/') + 1);
  auto up = [&folders]() -> std::string_view {
    folders = core::trim(folders, "/");
    const std::size_t slash = folders.rfind('/');
    std::string_view last = folders.substr(slash + 1);  // npos + 1 == 0
    folders = slash == std::string_view::npos ? std::string_view{} : folders.substr(0, slash);
    return last;
  };
  std::string_view folder = up();
  if (folder.empty()) return;
  re2::StringPiece season[2];
  const bool season_folder =
      p.season_folder.Match(folder, 0, folder.size(), RE2::ANCHOR_BOTH, season, 2);
  if (season_folder ||
      p.specials_folder.Match(folder, 0, folder.size(), RE2::ANCHOR_BOTH, nullptr, 0)) {
    if (season_folder && parsed.parsed_season == 0) parsed.parsed_season = number(view(season[1]));
    folder = up();
  }
  if (parsed.parsed_series.empty() && !folder.empty()) {
    ParsedName named;
    named.parsed_series = series_name(folder);
    tidy_series(named, p);
    parsed.parsed_series = named.parsed_series;
  }
}

}  // namespace

ParsedName parse(std::string_view path) {
  const Patterns& p = patterns();
  std::string_view base = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  if (const std::size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    base = base.substr(0, dot);
  }
  const std::string spaced = spaced_dashes(base);
  const std::string_view name = spaced;

  ParsedName parsed;
  re2::StringPiece mark;  // the quality mark, when the name has one
  const bool marked = p.quality.Match(name, 0, name.size(), RE2::UNANCHORED, &mark, 1);
  parsed.detected_quality = marked ? core::ascii_lower(view(mark)) : quality_of_size(name, p);

  std::optional<EpisodeMatch> match;
  for (const EpisodePattern& pattern : p.episode) {
    if ((match = match_episode(pattern, name))) break;
  }
  for (const EpisodePattern& pattern : p.more_episode) {
    if (match) break;
    match = match_episode(pattern, name);
  }
  if (!match && leading_pair(name)) {
    const std::string_view title = core_title(name);
    if (auto bare = match_episode(p.bare_episode, title)) {
      const std::int32_t n = number(bare->episode);
      const bool year = bare->episode.size() == 4 && n >= 1900 && n < 2100;
      if (!year)
        match = EpisodeMatch{name.substr(0, end_in(name, bare->series)), {}, bare->episode};
    }
  }
  std::size_t marks_end = 0;  // where the episode or quality mark ends, 0 when there is none
  if (match) {
    parsed.parsed_series = series_name(match->series);
    parsed.parsed_season = number(match->season);
    parsed.parsed_episode = number(match->episode);
    marks_end = end_in(name, match->episode);
    tidy_series(parsed, p);
  }
  if (marked) marks_end = std::max(marks_end, end_in(name, view(mark)));
  parsed.release_group = release_group(name, marks_end, p);
  from_folders(parsed, path, p);
  return parsed;
}

}  // namespace telvaro::filenameparser

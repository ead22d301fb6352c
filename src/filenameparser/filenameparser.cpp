#include "filenameparser/filenameparser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

// The name is cut into tokens (words between separators, each knowing whether it stands in a
// bracket pair and which separators came before it), each token is classified with the tables
// below, and the reading looks at the classified tokens: an episode form, a season form, where
// the title ends, the group and the quality. Every step is one pass or a bounded look around a
// token, so a name costs time in proportion to its length.

namespace telvaro::filenameparser {
namespace {

// ---------------------------------------------------------------------------------------------
// Tables. A new release word, kind word or season word is a word added to a list here.

enum class Tag : std::uint8_t {
  none,
  strong,  // a source, codec, audio, language or scene word: the title ends before it
  weak,    // a release word that may also be part of a title ("Final", "Real", "Complete")
  repost,  // kFollowerWords: what may follow a group: reposting bots' words ("-xpost",
           // "-Obfuscated"), a container (".mk3d"), ".sample"
};

// Release words, in lower case. A new one is a word added to one of these lists.
// Sources, codecs, audio, languages and scene words: a title ends before them.
constexpr std::string_view kStrongWords[] = {
    // sources and streaming services
    "bluray", "blu", "ray", "bd", "bdremux", "remux", "dvd", "dvdr", "dvd5", "dvd9", "dvdscr",
    "dvdivx", "hdtv", "pdtv", "sdtv", "dsr", "dvb", "web", "webdl", "webcap", "dl", "hdcam", "cam",
    "hdts", "ts", "telesync", "scr", "vhs", "hddvd", "uhd", "ultrahd", "hdlight", "hd", "fhd", "sd",
    "hq", "lq", "itunes", "hditunes", "amzn", "nf", "netflix", "hulu", "hbo", "hmax", "atvp",
    "dsnp", "dcu", "ntsc", "pal", "secam", "ws", "fs", "bs11", "cx", "mbs",
    // codecs and picture
    "x264", "x265", "h264", "h265", "h262", "hevc", "avc", "vc1", "xvid", "divx", "dxva", "av1",
    "vp8", "vp9", "mpeg2", "wmv", "10bit", "8bit", "hi10", "hi10p", "hdr", "hdr10", "sdr", "dv",
    "dovi", "bt2020", "bt709", "3d", "hybrid", "bit", "aacx2", "aacx3", "hsbs", "theora", "rmvb",
    "avchd", "ogg", "ogm",
    // audio
    "aac", "ac3", "ac3d", "eac3", "dd", "ddp", "dts", "dtses", "dtshd", "dtsx", "ma", "hra",
    "truehd", "atmos", "flac", "mp3", "mp2", "opus", "vorbis", "pcm", "lpcm", "lc", "dual", "audio",
    "dualaudio", "multi", "stereo", "mono", "dolby",
    // languages and subtitles
    "eng", "english", "jap", "jpn", "japanese", "jp", "ger", "german", "swissgerman", "french",
    "truefrench", "fr", "vf", "vff", "vfq", "vo", "vost", "vostfr", "ita", "italian", "esp", "spa",
    "spanish", "espa\xc3\xb1ol", "castellano", "latino", "rus", "russian", "ru", "ukr", "pl", "nl",
    "nlsubs", "swesub", "sub", "subs", "subbed", "subtitle", "subtitles", "subtitulado", "dubbed",
    "dub", "dublado", "legenda", "legendas", "multisub", "multisubs", "multiple", "hardsub",
    "softsub", "hc", "chs", "cht", "big5", "gb", "pt", "br", "kor", "korean", "chi", "chinese",
    "hindi", "cc", "sdh", "forced", "fastsub",
    // scene and release words
    "proper", "repack", "rerip", "internal", "limited", "festival", "stv", "readnfo", "nfofix",
    "dirfix", "prooffix", "proof", "convert", "upscaled", "imax", "unrated", "uncut", "extended",
    "remastered", "uncensored", "censored", "theatrical", "criterion", "retail", "custom", "batch",
    "preair", "reencoded", "doku", "integral"};

// Release words that may also be part of a title ("The Final Season", "Test Real").
constexpr std::string_view kWeakWords[] = {"line",     "dc",      "real",    "final",
                                           "complete", "fix",     "fixed",   "end",
                                           "raw",      "version", "edition", "complet"};

// Words that may follow a group without being one: "-xpost", "-Obfuscated", ".mk3d",
// ".sample".
constexpr std::string_view kFollowerWords[] = {
    "mp4",        "mkv",         "avi",       "mk3d",    "sample", "xpost", "postbot",
    "obfuscated", "asrequested", "scrambled", "rakuten", "rp",     "repost"};

// Audio and codec words that carry numbers: "DD5", "AAC2", "HEVC10", "FLAC1", "Atmos7".
constexpr std::string_view kNumberedStems[] = {"aac",   "dd",     "ddp",  "flac", "dts",  "hevc",
                                               "atmos", "opus",   "eac3", "pcm",  "lpcm", "avc",
                                               "xvid",  "truehd", "mpeg", "hdr"};
// Language words, which some titles hold ("Bokura Ga Ita"): they end a title only when another
// release word follows them.
constexpr std::string_view kLanguages[] = {
    "eng",   "english", "jap",     "jpn", "japanese", "ger",       "german", "french",
    "fr",    "ita",     "italian", "esp", "spa",      "spanish",   "rus",    "russian",
    "ru",    "ukr",     "pl",      "nl",  "kor",      "korean",    "chi",    "chinese",
    "hindi", "pt",      "br",      "jp",  "latino",   "castellano"};

// Sharing sites that tag what they pass on ("[rarbg]", "[eztv.re]", "[YTS.MX]"), with the parts
// of their addresses. A bracket pair of them names no group; a bare trailing word may.
constexpr std::string_view kSites[] = {"rarbg", "rartv", "eztv",   "ettv",     "tgx", "yts",
                                       "yify",  "1337x", "glodls", "publichd", "www"};
// The last part of an address: "Addic7ed.com", "[tvu.org.ru]", "www.divx-overnet.com".
constexpr std::string_view kDomainEnds[] = {"com", "org", "net", "ru", "info", "re", "mx",
                                            "ag",  "am",  "to",  "cc", "me",   "tv"};

// Words of anime releases that say what kind of video it is. With a number ("ED2", "OVA_01",
// "OP4a") the number is the episode of that kind, and the word stays in the series so that
// openings stay apart from the episodes; alone at the end of a title some are dropped.
struct KindWord {
  std::string_view word;
  bool numbered;  // takes a number as its episode
  bool dropped;   // dropped from the end of a series that has no episode
};
constexpr KindWord kKindWords[] = {
    {"ova", true, true}, {"ona", true, true},      {"oad", true, true},      {"oav", true, true},
    {"sp", true, false}, {"special", true, false}, {"ncop", true, true},     {"nced", true, true},
    {"op", true, false}, {"ed", true, false},      {"ex", true, false},      {"pv", true, true},
    {"cm", false, true}, {"preview", false, true}, {"trailer", false, true}, {"menu", false, true},
    {"tv", false, true},
};

// Words after which a number belongs to the title: "Part 2", "No.6", "Movie 9", "CD2".
constexpr std::string_view kTitleNumberWords[] = {"part", "pt",  "no",   "movie", "film",
                                                  "cd",   "ver", "teil", "disc",  "chapter"};
// Words that open a volume ("Vol.03"): the title ends before them.
constexpr std::string_view kVolumeWords[] = {"vol", "volume"};
// Words that open an episode number.
constexpr std::string_view kEpisodeWords[] = {"ep", "episode", "episodio", "folge", "cap"};
// What cameras and phones name their recordings by: the prefix, then a running number or a
// date and time ("DSC_0001", "IMG_20230101_123456", "MVI_0042", "GOPR0123").
constexpr std::string_view kCameraPrefixes[] = {"dsc", "dscf", "dscn", "img",  "mvi", "mov",
                                                "vid", "pxl",  "dji",  "gopr", "gh",  "gx",
                                                "mah", "cimg", "sam",  "clip", "mvc", "sdc"};
// Words that open a season number.
constexpr std::string_view kSeasonWords[] = {"season", "seasons", "saison", "staffel", "temporada",
                                             "tem",    "temp",    "livre",  "series"};
constexpr std::string_view kOrdinalWords[] = {"first", "second",  "third",  "fourth", "fifth",
                                              "sixth", "seventh", "eighth", "ninth",  "tenth"};
// Season numbers written as words after a season word ("Saison sept").
constexpr std::string_view kNumberWords[] = {"one", "two",   "three", "four", "five",
                                             "six", "seven", "eight", "nine", "ten"};
constexpr std::string_view kFrenchNumberWords[] = {"un",  "deux", "trois", "quatre", "cinq",
                                                   "six", "sept", "huit",  "neuf",   "dix"};
constexpr std::string_view kRomanNumerals[] = {
    "i", "ii", "iii", "iv", "v", "vi", "vii", "viii", "ix", "x", "xi", "xii", "xiii", "xiv", "xv"};
// Folders whose files are films: nothing in them is read as an episode by default.
constexpr std::string_view kFilmFolders[] = {"movies", "movie", "films", "film", "filme", "kino"};
// Words between a group and the end of the name: "by Group", "par Group".
constexpr std::string_view kByWords[] = {"by", "par"};

// ---------------------------------------------------------------------------------------------
// Small helpers.

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}
bool has_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return is_alpha(c) || static_cast<unsigned char>(c) >= 0x80; });
}
bool has_alnum(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80;
  });
}

// Whether `s` equals the lower-case `lower`, ignoring ASCII case.
bool same(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (core::ascii_lower(s[i]) != lower[i]) return false;
  }
  return true;
}
bool starts(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && same(s.substr(0, lower.size()), lower);
}
template <std::size_t N>
int index_in(std::string_view s, const std::string_view (&list)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (same(s, list[i])) return static_cast<int>(i);
  }
  return -1;
}

// The value of a run of at most nine digits.
std::int32_t value_of(std::string_view digits) {
  std::int32_t v = 0;
  for (char c : digits.substr(0, 9)) v = v * 10 + (c - '0');
  return v;
}

// The length of the leading digit run of `s`.
std::size_t digit_run(std::string_view s, std::size_t from = 0) {
  std::size_t i = from;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i - from;
}

struct TagWord {
  std::string_view word;
  Tag tag;
};

// The release word lists in one sorted table, built once.
struct TagTable {
  std::array<TagWord, std::size(kStrongWords) + std::size(kWeakWords) + std::size(kFollowerWords)>
      words{};
  TagTable() {
    std::size_t n = 0;
    for (std::string_view w : kStrongWords) words[n++] = {w, Tag::strong};
    for (std::string_view w : kWeakWords) words[n++] = {w, Tag::weak};
    for (std::string_view w : kFollowerWords) words[n++] = {w, Tag::repost};
    std::sort(words.begin(), words.end(),
              [](const TagWord& a, const TagWord& b) { return a.word < b.word; });
  }
};

Tag table_tag(std::string_view word) {
  static const TagTable kTable;
  char buf[24];
  if (word.empty() || word.size() > sizeof buf) return Tag::none;
  for (std::size_t i = 0; i < word.size(); ++i) buf[i] = core::ascii_lower(word[i]);
  const std::string_view low(buf, word.size());
  const auto it = std::lower_bound(kTable.words.begin(), kTable.words.end(), low,
                                   [](const TagWord& a, std::string_view b) { return a.word < b; });
  return it != kTable.words.end() && it->word == low ? it->tag : Tag::none;
}

// A release word, also in the forms that carry numbers or suffixes: "DD5", "AAC2", "HEVC10",
// "FLAC1", "WEBRip", "HDTVMux", "448kbps", "6ch", "10bit".
Tag tag_of(std::string_view word) {
  if (Tag t = table_tag(word); t != Tag::none) return t;
  if (word.size() < 2) return Tag::none;
  std::size_t stem = word.size();
  while (stem > 0 && is_digit(word[stem - 1])) --stem;
  if (stem > 1 && stem < word.size() && index_in(word.substr(0, stem), kNumberedStems) >= 0) {
    return Tag::strong;
  }
  const std::size_t lead = digit_run(word);
  if (lead > 0) {
    const std::string_view unit = word.substr(lead);
    if (same(unit, "kbps") || same(unit, "ch") || same(unit, "bit") || same(unit, "mb") ||
        same(unit, "gb") || same(unit, "fps")) {
      return Tag::strong;
    }
  }
  for (std::string_view suffix : {std::string_view("rip"), std::string_view("mux")}) {
    if (word.size() >= suffix.size() && same(word.substr(word.size() - suffix.size()), suffix)) {
      const std::string_view front = word.substr(0, word.size() - suffix.size());
      if (front.empty() || table_tag(front) != Tag::none || same(front, "br") ||
          same(front, "bdrip") || same(front, "brrip") || same(front, "dvb")) {
        return Tag::strong;
      }
    }
  }
  return Tag::none;
}

// ---------------------------------------------------------------------------------------------
// Tokens.

// What lay between a token and the one before it.
enum Sep : std::uint8_t {
  sep_blank = 1,  // white space
  sep_dot = 2,
  sep_under = 4,
  sep_dash = 8,
  sep_other = 16,   // "," "+" and the like
  sep_bracket = 32  // a bracket opened or closed
};

enum class Kind : std::uint8_t {
  word,
  number,
  punct,           // no letter or digit
  season_episode,  // "S01E02", "1x05", "S06xE01": a season, b episode (-1 for "1xAll")
  season,          // "S01", "S2", "Temporada1", "第2期": a season
  episode,         // "E05", "Ep05", "#01", "第01話": a episode
  episode_word,    // "Ep", "Episode", "Folge", "Cap": a number follows
  season_word,     // "Season", "Saison", "Staffel": a number follows
  ordinal,         // "2nd", "Second": a value
  kind_word,       // "OVA", "ED2", "OP4a": a attached number or -1; b index into kKindWords
  title_number_word,
  volume_word,
  quality,   // "1080p", "4K", "1280x720": a height (0 for 4K), b 'p', 'i' or 'k'
  crc,       // "29EA865B"
  version,   // "v2"
  tag,       // see `tag`
  number_of  // "1of4": a, b
};

struct Token {
  std::string_view text;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::int32_t bracket = -1;  // the bracket pair it stands in, -1 outside
  std::uint8_t sep = 0;       // Sep flags of what came before it
  Kind kind = Kind::word;
  Tag tag = Tag::none;
  std::int32_t a = 0;
  std::int32_t b = 0;
  std::int32_t version = 0;  // "05v2": 2
};

struct Bracket {
  std::uint32_t open = 0;   // offset of the opening character
  std::uint32_t close = 0;  // offset of the closing character
  std::uint32_t inner_begin = 0;
  std::uint32_t first = 0;  // tokens [first, last)
  std::uint32_t last = 0;
  bool square = false;  // "[...]" or "【...】", as groups use
};

// The byte length of a bracket character at s[i] and its kind: 1..4 for openers
// ( [ ( { 【 （ ), -1..-4 for closers, 0 for none.
int bracket_at(std::string_view s, std::size_t i, std::size_t& len) {
  len = 1;
  switch (s[i]) {
    case '[':
      return 1;
    case '(':
      return 2;
    case '{':
      return 3;
    case ']':
      return -1;
    case ')':
      return -2;
    case '}':
      return -3;
    default:
      break;
  }
  if (static_cast<unsigned char>(s[i]) == 0xE3 && i + 2 < s.size() &&
      static_cast<unsigned char>(s[i + 1]) == 0x80) {
    len = 3;
    if (static_cast<unsigned char>(s[i + 2]) == 0x90) return 1;  // 【 opens like [
    if (static_cast<unsigned char>(s[i + 2]) == 0x91) return -1;
  }
  if (static_cast<unsigned char>(s[i]) == 0xEF && i + 2 < s.size() &&
      static_cast<unsigned char>(s[i + 1]) == 0xBC) {
    len = 3;
    if (static_cast<unsigned char>(s[i + 2]) == 0x88) return 2;  // （ opens like (
    if (static_cast<unsigned char>(s[i + 2]) == 0x89) return -2;
  }
  len = 1;
  return 0;
}

// The byte length of a separator at s[i] and its Sep flag, or 0.
std::size_t separator_at(std::string_view s, std::size_t i, std::uint8_t& flag) {
  switch (s[i]) {
    case '.':
      flag = sep_dot;
      return 1;
    case '_':
      flag = sep_under;
      return 1;
    case '-':
      flag = sep_dash;
      return 1;
    case ',':
    case '+':
    case '&':
    case ';':
    case '=':
    case '/':
    case '\\':
      flag = sep_other;
      return 1;
    default:
      break;
  }
  if (static_cast<unsigned char>(s[i]) < 0x80) {
    if (core::is_space(static_cast<unsigned char>(s[i]))) {
      flag = sep_blank;
      return 1;
    }
    return 0;
  }
  const core::Rune rune = core::decode_rune(s.substr(i));
  if (rune.size > 0 && core::is_space(rune.code)) {
    flag = sep_blank;
    return rune.size;
  }
  if (rune.code == 0x2605 || rune.code == 0x2606 || rune.code == 0x30FB) {  // ★ ☆ ・
    flag = sep_other;
    return rune.size;
  }
  return 0;
}

struct Tokens {
  std::vector<Token> list;
  std::vector<Bracket> brackets;
};

// Cuts `name` into tokens. A bracket pair counts only when its closing character follows; inside
// a pair, other bracket characters separate. Each closing character is searched for at most
// once per kind, so this is linear however the brackets are laid out.
void tokenize(std::string_view name, Tokens& out) {
  out.list.clear();
  out.brackets.clear();
  std::size_t next_close[3] = {0, 0, 0};  // cached search results: offset + 1, or npos
  bool none_left[3] = {false, false, false};
  std::int32_t open_bracket = -1;
  int open_kind = 0;
  std::uint8_t sep = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t len = 1;
    const int br = bracket_at(name, i, len);
    if (br > 0 && open_bracket < 0 && br <= 3) {
      const int k = br - 1;
      // The closer of this kind after i: the cached one when it lies ahead.
      std::size_t close = std::string_view::npos;
      if (!none_left[k]) {
        if (next_close[k] > i) {
          close = next_close[k] - 1;
        } else {
          for (std::size_t j = i + len; j < name.size();) {
            std::size_t l2 = 1;
            if (bracket_at(name, j, l2) == -br) {
              close = j;
              break;
            }
            j += l2;
          }
          if (close == std::string_view::npos) {
            none_left[k] = true;
          } else {
            next_close[k] = close + 1;
          }
        }
      }
      if (close != std::string_view::npos) {
        Bracket b;
        b.open = static_cast<std::uint32_t>(i);
        b.close = static_cast<std::uint32_t>(close);
        b.inner_begin = static_cast<std::uint32_t>(i + len);
        b.first = b.last = static_cast<std::uint32_t>(out.list.size());
        b.square = br == 1;
        out.brackets.push_back(b);
        open_bracket = static_cast<std::int32_t>(out.brackets.size() - 1);
        open_kind = br;
        sep |= sep_bracket;
        i += len;
        continue;
      }
    }
    if (br < 0 && open_bracket >= 0 && -br == open_kind &&
        i == out.brackets[static_cast<std::size_t>(open_bracket)].close) {
      out.brackets[static_cast<std::size_t>(open_bracket)].last =
          static_cast<std::uint32_t>(out.list.size());
      open_bracket = -1;
      sep |= sep_bracket;
      i += len;
      continue;
    }
    if (br != 0 && open_bracket >= 0) {  // another kind of bracket inside a pair separates
      sep |= sep_other;
      i += len;
      continue;
    }
    std::uint8_t flag = 0;
    if (const std::size_t n = separator_at(name, i, flag); n > 0) {
      sep |= flag;
      i += n;
      continue;
    }
    // A word: up to the next separator or counted bracket character.
    const std::size_t start = i;
    while (i < name.size()) {
      std::size_t l = 1;
      if (bracket_at(name, i, l) != 0) break;
      std::uint8_t f2 = 0;
      if (separator_at(name, i, f2) > 0) break;
      i += l;
    }
    if (i == start) {  // a stray bracket character outside any pair
      i += len;
      {
        Token t;
        t.text = name.substr(start, i - start);
        t.begin = static_cast<std::uint32_t>(start);
        t.end = static_cast<std::uint32_t>(i);
        t.bracket = open_bracket;
        t.sep = sep;
        t.kind = Kind::punct;
        out.list.push_back(t);
        sep = 0;
      }
      continue;
    }
    Token t;
    t.text = name.substr(start, i - start);
    t.begin = static_cast<std::uint32_t>(start);
    t.end = static_cast<std::uint32_t>(i);
    t.bracket = open_bracket;
    t.sep = sep;
    out.list.push_back(t);
    sep = 0;
  }
  if (open_bracket >= 0) {
    out.brackets[static_cast<std::size_t>(open_bracket)].last =
        static_cast<std::uint32_t>(out.list.size());
  }
}

// ---------------------------------------------------------------------------------------------
// Classification of single tokens.

constexpr std::string_view kCjkNumber = "\xe7\xac\xac";  // 第
constexpr std::string_view kCjkEpisode[] = {"\xe8\xa9\xb1", "\xe8\xaf\x9d",
                                            "\xe9\x9b\x86"};                 // 話 话 集
constexpr std::string_view kCjkSeason[] = {"\xe6\x9c\x9f", "\xe5\xad\xa3"};  // 期 季

bool is_crc(std::string_view s) {
  if (s.size() != 8) return false;
  bool digit = false, letter = false;
  for (char c : s) {
    if (is_digit(c)) {
      digit = true;
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      letter = true;
    } else {
      return false;
    }
  }
  return digit && letter;
}

// "v2": a version of at most two digits.
bool is_version(std::string_view s) {
  return s.size() >= 2 && s.size() <= 3 && (s[0] == 'v' || s[0] == 'V') && all_digits(s.substr(1));
}

// A picture height that names a quality ("1080p", "720i"): 3 or 4 digits and p or i.
bool quality_mark(std::string_view s, Token& t) {
  if (s.size() == 2 && s[0] == '4' && (s[1] == 'k' || s[1] == 'K')) {
    t.a = 0;
    t.b = 'k';
    return true;
  }
  const std::size_t n = digit_run(s);
  if ((n != 3 && n != 4) || s.size() != n + 1) return false;
  const char c = core::ascii_lower(s[n]);
  if (c != 'p' && c != 'i') return false;
  const std::int32_t h = value_of(s.substr(0, n));
  if (h < 240 || h > 4320) return false;
  t.a = h;
  t.b = static_cast<unsigned char>(c);
  return true;
}

// A picture size: "1280x720", "1280×720", "1280*720", "1440x1080p".
bool picture_size(std::string_view s, Token& t) {
  const std::size_t w = digit_run(s);
  if (w < 3 || w > 4) return false;
  std::size_t i = w;
  if (i < s.size() && (s[i] == 'x' || s[i] == 'X' || s[i] == '*')) {
    ++i;
  } else if (s.substr(i, 2) == "\xc3\x97") {  // ×
    i += 2;
  } else {
    return false;
  }
  const std::size_t h = digit_run(s, i);
  if (h < 3 || h > 4) return false;
  std::size_t rest = i + h;
  if (rest < s.size() && (s[rest] == 'p' || s[rest] == 'P')) ++rest;
  if (rest != s.size()) return false;
  const std::int32_t width = value_of(s.substr(0, w));
  const std::int32_t height = value_of(s.substr(i, h));
  // Usual heights stand for themselves; a usual width with a cropped height stands for the
  // width's class (a film cropped to 1920x800 is a 1080p release); anything else for its height.
  constexpr std::int32_t kHeights[] = {2160, 1440, 1080, 720, 576, 540, 480, 360};
  t.b = 'p';
  for (std::int32_t usual : kHeights) {
    if (height == usual) {
      t.a = height;
      return true;
    }
  }
  constexpr std::pair<std::int32_t, std::int32_t> kWidths[] = {
      {3840, 2160}, {2560, 1440}, {1920, 1080}, {1280, 720}, {1024, 576},
      {854, 480},   {848, 480},   {720, 480},   {704, 480},  {640, 480}};
  for (auto [usual, cls] : kWidths) {
    if (width == usual) {
      t.a = cls;
      return true;
    }
  }
  t.a = height;
  return true;
}

// "S01E02", "S01E02E03", "S01E01-E02", "S013E18", "S2014E11", "S06xE01", "S07D1", "S01", "S2".
bool season_form(std::string_view s, Token& t) {
  if (s.size() < 2 || (s[0] != 's' && s[0] != 'S')) return false;
  const std::size_t n = digit_run(s, 1);
  if (n == 0 || n > 4) return false;
  t.a = value_of(s.substr(1, n));
  std::size_t i = 1 + n;
  if (i == s.size()) {
    t.kind = Kind::season;
    return true;
  }
  if (s[i] == 'x' || s[i] == 'X') ++i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    const std::size_t m = digit_run(s, i + 1);
    if (m == 0 || m > 4) return false;
    const std::size_t after = i + 1 + m;
    // More episodes may follow ("E02E03"); anything else must not be a digit.
    if (after < s.size() && is_digit(s[after])) return false;
    if (after < s.size() && !(s[after] == 'e' || s[after] == 'E') && has_letter(s.substr(after)) &&
        s.size() - after > 3) {
      return false;
    }
    t.kind = Kind::season_episode;
    t.b = value_of(s.substr(i + 1, m));
    return true;
  }
  if (i < s.size() && (s[i] == 'd' || s[i] == 'D') && all_digits(s.substr(i + 1))) {
    t.kind = Kind::season;  // a disc of the season
    return true;
  }
  return false;
}

// "1x05", "01x05", "1940x01", "1x05x1080p", "1xAll".
bool cross_form(std::string_view s, Token& t) {
  const std::size_t n = digit_run(s);
  if (n == 0 || n > 4 || n + 1 >= s.size() || (s[n] != 'x' && s[n] != 'X')) return false;
  const std::int32_t season = value_of(s.substr(0, n));
  if (n == 3 || (n == 4 && (season < 1900 || season > 2099))) return false;
  const std::string_view rest = s.substr(n + 1);
  if (same(rest, "all")) {
    t.kind = Kind::season_episode;
    t.a = season;
    t.b = -1;
    return true;
  }
  const std::size_t m = digit_run(rest);
  if (m == 0 || m > 3) return false;
  if (m < rest.size() && is_digit(rest[m])) return false;
  if (m < rest.size() && !(rest[m] == 'x' || rest[m] == 'X')) return false;
  t.kind = Kind::season_episode;
  t.a = season;
  t.b = value_of(rest.substr(0, m));
  return true;
}

// The number a word opens with and what follows: "05v2" is 5 version 2, "01v2" ...
bool number_with_version(std::string_view s, Token& t) {
  const std::size_t n = digit_run(s);
  if (n == 0 || n > 4 || n + 2 > s.size() || n + 3 < s.size()) return false;
  if ((s[n] != 'v' && s[n] != 'V') || !all_digits(s.substr(n + 1))) return false;
  t.kind = Kind::number;
  t.a = value_of(s.substr(0, n));
  t.b = static_cast<std::int32_t>(n);
  t.version = value_of(s.substr(n + 1));
  return true;
}

// "E05", "e01", "Ep05", "EP05", "#01", "#01v2", "第01話"; a number of up to four digits,
// optionally with a version.
bool episode_form(std::string_view s, Token& t) {
  std::size_t i = 0;
  if (s[0] == '#') {  // NOLINT(bugprone-branch-clone): "#" and "e" are one letter each
    i = 1;
  } else if (starts(s, "ep") && s.size() > 2 && is_digit(s[2])) {
    i = 2;
  } else if ((s[0] == 'e' || s[0] == 'E') && s.size() > 1 && is_digit(s[1])) {
    i = 1;
  } else if (s.substr(0, kCjkNumber.size()) == kCjkNumber) {
    const std::size_t n = digit_run(s, kCjkNumber.size());
    if (n == 0) return false;
    const std::string_view unit = s.substr(kCjkNumber.size() + n);
    t.a = value_of(s.substr(kCjkNumber.size(), n));
    for (std::string_view u : kCjkEpisode) {
      if (unit == u) {
        t.kind = Kind::episode;
        return true;
      }
    }
    for (std::string_view u : kCjkSeason) {
      if (unit == u) {
        t.kind = Kind::season;
        return true;
      }
    }
    return false;
  } else {
    return false;
  }
  const std::size_t n = digit_run(s, i);
  if (n == 0 || n > 4) return false;
  const std::string_view rest = s.substr(i + n);
  if (!rest.empty() && !is_version(rest)) return false;
  t.kind = Kind::episode;
  t.a = value_of(s.substr(i, n));
  return true;
}

// "OVA", "ED2", "OP4a", "EX01", "OVA3", "SP01".
bool kind_form(std::string_view s, Token& t) {
  for (std::size_t k = 0; k < std::size(kKindWords); ++k) {
    const KindWord& kw = kKindWords[k];
    if (!starts(s, kw.word)) continue;
    const std::string_view rest = s.substr(kw.word.size());
    if (rest.empty()) {
      t.kind = Kind::kind_word;
      t.a = -1;
      t.b = static_cast<std::int32_t>(k);
      return true;
    }
    const std::size_t n = digit_run(rest);
    if (!kw.numbered || n == 0 || n > 3) continue;
    if (rest.size() > n + 1 || (rest.size() == n + 1 && !is_alpha(rest[n]))) continue;
    t.kind = Kind::kind_word;
    t.a = value_of(rest.substr(0, n));
    t.b = static_cast<std::int32_t>(k);
    return true;
  }
  return false;
}

// "2nd", "3rd", "Second".
bool ordinal_form(std::string_view s, Token& t) {
  if (const int i = index_in(s, kOrdinalWords); i >= 0) {
    t.a = i + 1;
    return true;
  }
  const std::size_t n = digit_run(s);
  if (n == 0 || n > 2 || s.size() != n + 2) return false;
  const std::string_view suffix = s.substr(n);
  if (!same(suffix, "st") && !same(suffix, "nd") && !same(suffix, "rd") && !same(suffix, "th")) {
    return false;
  }
  t.a = value_of(s.substr(0, n));
  return true;
}

void classify(Token& t) {
  const std::string_view s = t.text;
  if (!has_alnum(s)) {
    t.kind = Kind::punct;
    return;
  }
  if (all_digits(s)) {
    t.kind = Kind::number;
    t.a = value_of(s);
    t.b = static_cast<std::int32_t>(s.size());
    return;
  }
  if (quality_mark(s, t) || picture_size(s, t)) {
    t.kind = Kind::quality;
    return;
  }
  if (season_form(s, t) || cross_form(s, t) || episode_form(s, t)) return;
  if (number_with_version(s, t)) return;
  if (is_version(s)) {
    t.kind = Kind::version;
    t.a = value_of(s.substr(1));
    return;
  }
  if (is_crc(s)) {
    t.kind = Kind::crc;
    return;
  }
  if (index_in(s, kEpisodeWords) >= 0) {
    t.kind = Kind::episode_word;
    return;
  }
  if (index_in(s, kSeasonWords) >= 0) {
    t.kind = Kind::season_word;
    return;
  }
  // "Temporada1": a season word with its number attached.
  for (std::string_view w : kSeasonWords) {
    if (s.size() > w.size() && starts(s, w) && all_digits(s.substr(w.size())) &&
        s.size() - w.size() <= 3) {
      t.kind = Kind::season;
      t.a = value_of(s.substr(w.size()));
      return;
    }
  }
  if (ordinal_form(s, t)) {
    t.kind = Kind::ordinal;
    return;
  }
  if (index_in(s, kTitleNumberWords) >= 0) {
    t.kind = Kind::title_number_word;
    return;
  }
  if (index_in(s, kVolumeWords) >= 0) {
    t.kind = Kind::volume_word;
    return;
  }
  // "1of4"
  if (const std::size_t n = digit_run(s); n > 0 && n <= 3 && s.size() > n + 2 &&
                                          same(s.substr(n, 2), "of") &&
                                          all_digits(s.substr(n + 2))) {
    t.kind = Kind::number_of;
    t.a = value_of(s.substr(0, n));
    t.b = value_of(s.substr(n + 2));
    return;
  }
  if (kind_form(s, t)) return;
  // Some quality marks stand inside a longer word: "x1080p", "2x1080p", "0720p".
  if (s.size() > 4) {
    const char last = core::ascii_lower(s.back());
    if (last == 'p' || last == 'i') {
      std::size_t d = s.size() - 1;
      while (d > 0 && is_digit(s[d - 1])) --d;
      const std::size_t n = s.size() - 1 - d;
      if (n >= 3 && n <= 4 && (d == 0 || !is_digit(s[d - 1]))) {
        Token q;
        if (quality_mark(s.substr(d), q)) {
          t.kind = Kind::quality;
          t.a = q.a;
          t.b = q.b;
          return;
        }
      }
    }
  }
  t.tag = tag_of(s);
  if (t.tag != Tag::none) t.kind = Kind::tag;
}

// ---------------------------------------------------------------------------------------------
// Classification in context.

bool is_mark(const Token& t) {
  return t.kind == Kind::tag || t.kind == Kind::quality || t.kind == Kind::crc ||
         t.kind == Kind::version;
}
bool is_strong_tag(const Token& t) {
  return (t.kind == Kind::tag && t.tag == Tag::strong) || t.kind == Kind::quality;
}
bool is_year(const Token& t) {
  return t.kind == Kind::number && t.b == 4 && t.a >= 1900 && t.a <= 2099;
}
// A standard picture height written without its "p": "[720]", "1080.BD".
bool is_bare_height(const Token& t) {
  return t.kind == Kind::number &&
         (t.a == 480 || t.a == 576 || t.a == 720 || t.a == 1080 || t.a == 2160) &&
         t.b == (t.a >= 1000 ? 4 : 3);
}
bool spaced_dash(const Token& t) {
  return (t.sep & sep_dash) != 0 && (t.sep & (sep_blank | sep_under | sep_dot)) != 0;
}

// Codec and audio marks that tokens split: "H.264", "VC-1", "DD5.1", "AAC2.0", "7.1".
void classify_in_context(std::vector<Token>& list) {
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    Token& t = list[i];
    Token& next = list[i + 1];
    // "s03-x01": a season and the episode after an x.
    if (t.kind == Kind::season && (next.sep == sep_dash || next.sep == sep_blank) &&
        next.text.size() > 1 && next.text.size() <= 3 &&
        (next.text[0] == 'x' || next.text[0] == 'X') && all_digits(next.text.substr(1))) {
      t.kind = Kind::season_episode;
      t.b = value_of(next.text.substr(1));
      next.kind = Kind::punct;
      continue;
    }
    if (next.kind != Kind::number || next.bracket != t.bracket || (next.sep & sep_blank) != 0) {
      continue;
    }
    if ((same(t.text, "h") && (next.a == 264 || next.a == 265 || next.a == 262)) ||
        (same(t.text, "vc") && next.a == 1)) {
      t.kind = next.kind = Kind::tag;
      t.tag = next.tag = Tag::strong;
    } else if (t.kind == Kind::tag && t.tag == Tag::strong && next.b == 1 && next.sep == sep_dot) {
      next.kind = Kind::tag;
      next.tag = Tag::strong;
    }
  }
  // "5.1" after a mark: "DTS 5.1", "AC3 2.0".
  for (std::size_t i = 1; i + 1 < list.size(); ++i) {
    Token& t = list[i];
    Token& next = list[i + 1];
    if (t.kind == Kind::number && t.b == 1 && next.kind == Kind::number && next.b == 1 &&
        (next.sep == sep_dot) && is_mark(list[i - 1])) {
      t.kind = next.kind = Kind::tag;
      t.tag = next.tag = Tag::strong;
    }
  }
}

// What a bracket pair holds.
struct BracketInfo {
  bool any_mark = false;  // some release word, quality, checksum or version
  bool all_marks = true;  // nothing but those, numbers and sites: no group
  bool site = false;      // an address or a sharing site
  bool year = false;      // only a year: "(2009)"
  bool number = false;    // opens with a number: "[01]", "(01-04)", "[24（END）]", "[01_of_24]"
  bool season_episode = false;  // holds a season or episode form: "(Season 9_ Episode 15)"
  bool crc = false;             // only a checksum
  bool alnum = false;           // some letter or digit
  bool kind = false;            // only a kind word: "(TV)", "(Special)"
  bool mostly_marks = false;    // more marks than words: "[x264.He-aac.{Jpn}+Sub{Fr}]"
};

BracketInfo describe(const Bracket& b, const std::vector<Token>& list) {
  BracketInfo info;
  const std::uint32_t n = b.last - b.first;
  if (n == 0) {
    info.all_marks = false;
    return info;
  }
  bool plain_only_numbers = true;
  std::uint32_t marks = 0, words = 0;
  for (std::uint32_t i = b.first; i < b.last; ++i) {
    const Token& t = list[i];
    if (t.kind == Kind::punct) continue;
    info.alnum = true;
    if (is_mark(t)) info.any_mark = true;
    if (t.kind == Kind::season_episode || t.kind == Kind::season || t.kind == Kind::episode ||
        t.kind == Kind::season_word || t.kind == Kind::episode_word) {
      info.season_episode = true;
    }
    const bool site = index_in(t.text, kSites) >= 0 ||
                      (index_in(t.text, kDomainEnds) >= 0 && (t.sep & sep_dot) != 0);
    if (site) info.site = true;
    if (!(is_mark(t) || t.kind == Kind::number || site)) {
      info.all_marks = false;
      ++words;
    } else {
      ++marks;
    }
    if (t.kind != Kind::number && t.kind != Kind::version && !same(t.text, "of") &&
        !same(t.text, "end")) {
      plain_only_numbers = false;
    }
  }
  const Token& first = list[b.first];
  info.year = n == 1 && is_year(first);
  info.crc = n == 1 && first.kind == Kind::crc;
  info.number = first.kind == Kind::number && plain_only_numbers && !info.year && first.b <= 4;
  info.kind = n == 1 && first.kind == Kind::kind_word;
  if (!info.alnum) info.all_marks = false;
  info.mostly_marks = marks > words;
  return info;
}

// ---------------------------------------------------------------------------------------------
// Reading one name.

struct Reading {
  std::string series;
  std::int32_t season = 0;
  std::int32_t episode = 0;
  std::string group;
  std::string quality;
  bool explicit_episode = false;  // a season or episode form, not a bare number
  bool has_marks = false;         // some release word or quality
  bool has_year = false;
  bool dated = false;               // "2014.10.31": a daily show
  bool found_episode = false;       // episode read (0 may be an episode)
  bool from_leading_group = false;  // the series of a fan release without an episode
  std::string title;                // what stands where a series would, even without an episode
  bool only_marks = true;           // nothing but release words and punctuation
  bool title_after_number = false;  // "01 - Title": the title may be the episode's own
  std::string episode_title;        // the words after the episode mark: "S01E05.Tiger.and.Dragon"
  std::string film_title;           // what a name that is no episode calls its video
  std::int32_t year = 0;            // the year after a film's title
};

// The series as a person writes it: separators become blanks, a leading group's leftovers and
// separators are trimmed from the ends, "Simpsons, The" becomes "The Simpsons".
std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool blank = false;
  while (i < text.size()) {
    const char c = text[i];
    std::uint8_t flag = 0;
    std::size_t n = 0;
    if (c == '.' && i > 0 && i + 1 < text.size() && is_digit(text[i - 1]) &&
        is_digit(text[i + 1])) {
      n = 0;  // "1.11", "3.0": a number's point stays
    } else if (c == '.' || c == '_') {
      n = 1;
    } else if (static_cast<unsigned char>(c) < 0x80
                   ? core::is_space(static_cast<unsigned char>(c))
                   : (separator_at(text, i, flag) > 0 && flag == sep_blank)) {
      n = static_cast<unsigned char>(c) < 0x80 ? 1 : separator_at(text, i, flag);
    }
    if (n > 0) {
      blank = true;
      i += n;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
    ++i;
  }
  // Trim separators and dashes at both ends.
  std::string_view v = out;
  constexpr std::string_view kTrim = " -_~:,;+";
  const std::size_t first = v.find_first_not_of(kTrim);
  if (first == std::string_view::npos) return {};
  v = v.substr(first, v.find_last_not_of(kTrim) - first + 1);
  std::string result(v);
  // "Simpsons, The" -> "The Simpsons".
  for (std::string_view article :
       {std::string_view(", The"), std::string_view(", A"), std::string_view(", An")}) {
    if (result.size() > article.size() + 1 &&
        std::string_view(result).substr(result.size() - article.size()) == article) {
      // "Simpsons , The": what stood before the comma is trimmed too.
      std::string_view rest = std::string_view(result).substr(0, result.size() - article.size());
      rest = rest.substr(0, rest.find_last_not_of(kTrim) + 1);
      result = std::string(article.substr(2)) + " " + std::string(rest);
      break;
    }
  }
  return result;
}

// The quality text of a quality token.
std::string quality_text(const Token& t) {
  if (t.b == 'k') return "4k";
  return std::to_string(t.a) + static_cast<char>(t.b);
}

// The value of a season number written after a season word: "2", "VII", "sept", "two".
std::int32_t season_number(const Token& t) {
  if (t.kind == Kind::number && t.b <= 4) return t.a;
  if (t.kind == Kind::number_of) return t.a;
  if (int i = index_in(t.text, kRomanNumerals); i >= 0) return i + 1;
  if (int i = index_in(t.text, kFrenchNumberWords); i >= 0) return i + 1;
  if (int i = index_in(t.text, kNumberWords); i >= 0) return i + 1;
  return -1;
}

class Reader {
 public:
  Reader(std::string_view name, const std::vector<Token>& list,
         const std::vector<Bracket>& brackets, const std::vector<BracketInfo>& infos)
      : name_(name), t_(list), br_(brackets), info_(infos), n_(list.size()) {}

  Reading read();

 private:
  bool in_bracket(std::size_t i) const { return t_[i].bracket >= 0; }
  const BracketInfo& info(std::size_t i) const {
    return info_[static_cast<std::size_t>(t_[i].bracket)];
  }
  const Bracket& bracket(std::size_t i) const {
    return br_[static_cast<std::size_t>(t_[i].bracket)];
  }
  bool opens_bracket(std::size_t i) const { return in_bracket(i) && bracket(i).first == i; }
  bool plain_bracket(std::size_t i) const {
    const BracketInfo& b = info(i);
    return b.alnum && !b.any_mark && !b.year && !b.number && !b.crc && !b.site &&
           !b.season_episode && !b.kind;
  }
  bool group_bracket(std::size_t i) const {
    const BracketInfo& b = info(i);
    if (!b.alnum || b.all_marks || b.site || b.year || b.number || b.crc || b.season_episode ||
        b.kind || b.mostly_marks) {
      return false;
    }
    const Bracket& br = bracket(i);
    const std::string_view inner = name_.substr(br.inner_begin, br.close - br.inner_begin);
    return inner.find_first_of("[]") == std::string_view::npos;
  }
  std::size_t skip_punct(std::size_t i) const {
    while (i < n_ && t_[i].kind == Kind::punct) ++i;
    return i;
  }
  bool is_number(std::size_t i) const { return i < n_ && t_[i].kind == Kind::number; }
  // A number that stands for an episode number: at most four digits, no year.
  bool episode_number(std::size_t i) const {
    return is_number(i) && t_[i].b <= 4 && !is_year(t_[i]);
  }
  // Whether token i opens a season phrase; gives the season.
  bool season_phrase(std::size_t i, std::int32_t& season) const;
  // Whether token i opens an explicit episode form; gives the episode (and a season).
  bool episode_phrase(std::size_t i, std::int32_t& episode, std::int32_t& season) const;
  bool stops_title(std::size_t i, std::size_t start, bool years) const;
  std::size_t walk(std::size_t start, bool years) const;
  std::size_t bare_episode(std::size_t start, std::size_t zone_end, std::size_t search_end,
                           bool grouped, bool& leading) const;
  // The group, and in `at` where a scene group starts (the name's length for any other).
  std::string release_group(std::size_t title_end, std::int32_t lead_group,
                            std::uint32_t& at) const;
  std::string scene_group(std::size_t title_end, std::uint32_t& at) const;
  std::string episode_title(std::size_t after, std::uint32_t group_at) const;
  std::int32_t film_year(std::size_t title_end, std::size_t& last) const;
  std::uint32_t close_end(const Bracket& b) const {
    std::size_t len = 1;
    bracket_at(name_, b.close, len);
    return b.close + static_cast<std::uint32_t>(len);
  }

  std::string_view name_;
  const std::vector<Token>& t_;
  const std::vector<Bracket>& br_;
  const std::vector<BracketInfo>& info_;
  std::size_t n_;
};

bool Reader::season_phrase(std::size_t i, std::int32_t& season) const {
  const Token& t = t_[i];
  if (t.kind == Kind::season) {
    season = t.a;
    return true;
  }
  // "Series 2" only before an episode: "Series" alone more often names a folder or a title.
  const bool series_word = same(t.text, "series");
  if (t.kind == Kind::season_word && i + 1 < n_ && !spaced_dash(t_[i + 1]) &&
      (!series_word ||
       (i + 2 < n_ && (t_[i + 2].kind == Kind::episode_word || t_[i + 2].kind == Kind::episode)))) {
    const std::int32_t v = season_number(t_[i + 1]);
    if (v >= 0) {
      season = v;
      return true;
    }
  }
  if (t.kind == Kind::ordinal && i + 1 < n_ && t_[i + 1].kind == Kind::season_word &&
      !same(t_[i + 1].text, "series")) {
    season = t.a;
    return true;
  }
  // "3. Staffel"
  if (t.kind == Kind::number && t.b <= 2 && i + 1 < n_ && same(t_[i + 1].text, "staffel")) {
    season = t.a;
    return true;
  }
  return false;
}

bool Reader::episode_phrase(std::size_t i, std::int32_t& episode, std::int32_t& season) const {
  const Token& t = t_[i];
  switch (t.kind) {
    case Kind::season_episode:
      if (t.b < 0) return false;
      season = t.a;
      episode = t.b;
      return true;
    case Kind::episode:
      episode = t.a;
      return true;
    case Kind::episode_word:
      if (i + 1 < n_ && t_[i + 1].kind == Kind::number && t_[i + 1].b <= 4) {
        episode = t_[i + 1].a;
        if (same(t.text, "cap") && t_[i + 1].a >= 100) {  // "Cap.1503": season 15, episode 3
          season = t_[i + 1].a / 100;
          episode = t_[i + 1].a % 100;
        }
        return true;
      }
      return false;
    case Kind::kind_word:
      if (!kKindWords[static_cast<std::size_t>(t.b)].numbered) return false;
      if (t.a >= 0) {
        episode = t.a;
        return true;
      }
      // "OVA_01", "OVA 2", "Special 1"; the two-letter words only joined ("ED_2").
      if (i + 1 < n_ && episode_number(i + 1) && t_[i + 1].bracket == t.bracket &&
          (t_[i + 1].sep & sep_dash) == 0 &&
          ((t_[i + 1].sep & sep_blank) == 0 ||
           kKindWords[static_cast<std::size_t>(t.b)].word.size() > 2)) {
        episode = t_[i + 1].a;
        return true;
      }
      return false;
    case Kind::number_of:
      episode = t.a;
      return true;
    case Kind::number:
      // "1 of 6", "14.of.21", "[01_of_24]"
      if (t.b <= 3 && i + 2 < n_ && same(t_[i + 1].text, "of") && is_number(i + 2)) {
        episode = t.a;
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Whether token i (outside a plain bracket) ends the title that started at `start`.
bool Reader::stops_title(std::size_t i, std::size_t start, bool years) const {
  const Token& t = t_[i];
  if (in_bracket(i) && (t_[start].bracket != t.bracket)) {
    if (!opens_bracket(i)) return false;
    if (plain_bracket(i)) return false;
    if (!years && info(i).year) return false;
    return true;
  }
  std::int32_t a = 0, b = 0;
  if (season_phrase(i, a) || episode_phrase(i, a, b)) return true;
  switch (t.kind) {
    case Kind::quality:
    case Kind::crc:
    case Kind::version:
    case Kind::season_episode:
      return true;
    case Kind::tag:
      if (t.tag != Tag::strong || i == start) return false;
      if (index_in(t.text, kLanguages) >= 0) return i + 1 >= n_ || is_mark(t_[i + 1]);
      return true;
    case Kind::volume_word:
      return i > start && is_number(i + 1);
    case Kind::number:
      return years && is_year(t) && i > start;
    default:
      return false;
  }
}

std::size_t Reader::walk(std::size_t start, bool years) const {
  std::size_t i = start;
  while (i < n_) {
    if (stops_title(i, start, years)) break;
    if (in_bracket(i) && t_[start].bracket != t_[i].bracket) {
      i = bracket(i).last;  // a plain pair is part of the title
      continue;
    }
    ++i;
  }
  return i;
}

// The bare episode number of a name without an episode form, or npos. `leading` tells that it
// opens the title ("01 - Title").
std::size_t Reader::bare_episode(std::size_t start, std::size_t zone_end, std::size_t search_end,
                                 bool grouped, bool& leading) const {
  leading = false;
  const std::size_t limit = std::min(n_, search_end + 1);
  // "Title - 05", "Title_-_05v2", "Title - (01-04)", "Title.-.05", also after marks.
  for (std::size_t i = start + 1; i < n_; ++i) {
    if (!spaced_dash(t_[i])) continue;
    if (in_bracket(i) && !(opens_bracket(i) && info(i).number)) continue;
    if (episode_number(i)) return i;
  }
  // "01 - Title", "003. Title", "[Grp] 06 Title".
  if (episode_number(start) && t_[start].b <= 3 && !in_bracket(start) && start + 1 < n_) {
    const Token& next = t_[start + 1];
    if (spaced_dash(next) || ((next.sep & sep_dot) && (next.sep & sep_blank)) ||
        (grouped && next.sep == sep_blank && next.kind == Kind::word)) {
      leading = true;
      return start;
    }
  }
  // A number after the title: "Show.Name.10.720p", "[Grp] Show 225 [720p]", "Test.13.HDTV",
  // "The.Animatrix.08.A.Detective.Story".
  for (std::size_t i = start; i < search_end; ++i) {
    if (in_bracket(i) || !episode_number(i)) continue;
    const Token& t = t_[i];
    if (i > start && t_[i - 1].kind == Kind::title_number_word) continue;
    if (i > start && t_[i - 1].kind == Kind::number && !is_year(t_[i - 1]) && (t.sep & sep_dot)) {
      continue;  // "1.11"
    }
    std::size_t next = i + 1;
    while (next < n_ && t_[next].kind == Kind::version) ++next;
    if (next < n_ && t_[next].kind == Kind::number && t_[next].sep == sep_dot) continue;  // "1.11"
    const bool at_end = next >= n_;
    const bool range = next < n_ && t_[next].kind == Kind::number &&
                       (t_[next].sep == sep_dash || t_[next].sep == sep_other);
    if (next < n_ && (is_year(t_[next]) || (in_bracket(next) && info(next).year))) continue;
    const bool stopper = at_end || next >= search_end || stops_title(next, start, true) ||
                         spaced_dash(t_[next]) || range || t.version > 0;
    const bool leading_zero = t.text[0] == '0' && t.b > 1;
    if (stopper) {
      if (t.b == 1 && !leading_zero && !range) {
        // A single digit is a sequel's number unless a checksum, a group or nothing follows.
        const bool closing = at_end || (in_bracket(next) && opens_bracket(next) &&
                                        (info(next).crc || group_bracket(next)));
        if (!closing) continue;
      }
      return i;
    }
    if (i >= zone_end) continue;  // after a year only a number that ends the title counts
    if (leading_zero || (t.sep & (sep_dot | sep_dash)) || grouped) return i;
  }
  // "[01]", "(9)", "[01_of_24]", "[24（END）]"
  for (std::size_t i = start; i < limit; ++i) {
    if (opens_bracket(i) && info(i).number && !is_bare_height(t_[i]) && episode_number(i)) {
      return i;
    }
  }
  return std::string_view::npos;
}

// A scene release's group: the words after the last release word ("x264-GROUP",
// "HDTV.x264-GRP-xpost", "x264.dxva EuReKA", "HDTVMux by Group"), never a hyphenated title.
// Gives where it starts in `at`.
std::string Reader::scene_group(std::size_t title_end, std::uint32_t& at) const {
  std::size_t k = n_;  // the group ends before token k
  // What may follow a group: a site's or a checksum's bracket pair, an address, what a reposting
  // bot adds, and release words after a dash ("-English", ".-.Dual.Audio.+.Legendas").
  std::uint32_t attached_open = 0, attached_end = 0;  // a pair right after it: "2HD[AOEU]"
  while (k > title_end) {
    const std::size_t i = k - 1;
    const Token& t = t_[i];
    if (t.kind == Kind::punct) {
      --k;
      continue;
    }
    if (in_bracket(i)) {
      const BracketInfo& b = info(i);
      const Bracket& br = bracket(i);
      if (attached_end == 0 && !b.site && !b.crc && br.first > 0 && br.last == n_ &&
          !in_bracket(br.first - 1) && t_[br.first - 1].end == br.open &&
          close_end(br) == name_.size() && t_[br.first - 1].kind == Kind::word) {
        attached_open = br.open;
        attached_end = close_end(br);
        k = br.first;
        continue;
      }
      // Any other pair after it: the caller weighs it against the group.
      k = br.first;
      continue;
    }
    if ((index_in(t.text, kDomainEnds) >= 0 && (t.sep & sep_dot)) || same(t.text, "www")) {
      // An address: back to its "www" (a few words at most), else to the name in front of
      // its endings.
      std::size_t www = std::string_view::npos;
      for (std::size_t x = i + 1, left = 8; x-- > title_end && left-- > 0;) {
        if (same(t_[x].text, "www")) {
          www = x;
          break;
        }
        if (t_[x].sep & (sep_blank | sep_under)) break;
      }
      if (www != std::string_view::npos) {
        k = www;
      } else {
        std::size_t x = i;
        while (x > title_end && t_[x].sep == sep_dot &&
               index_in(t_[x - 1].text, kDomainEnds) >= 0) {
          --x;
        }
        k = (x > title_end && (t_[x].sep & sep_dot)) ? x - 1 : x;
      }
      continue;
    }
    if (t.kind == Kind::tag && t.tag == Tag::repost) {
      --k;
      continue;
    }
    if (index_in(t.text, kByWords) >= 0 && k < n_) {
      --k;
      continue;
    }
    if (t.kind == Kind::tag) {
      // Release words after the group: "-GRP-English", "-GRP.-.Dual.Audio", "-GRP.Dubbed".
      std::size_t j = i;
      while (j > title_end && t_[j].kind == Kind::tag && !(t_[j].sep & sep_dash)) --j;
      if (j > title_end && t_[j].kind == Kind::tag && (t_[j].sep & sep_dash) &&
          t_[j - 1].kind == Kind::word && !in_bracket(j - 1)) {
        k = j;
        continue;
      }
      if (j > title_end + 1 && j < i && t_[j].kind == Kind::word && t_[j].sep == sep_dash &&
          !in_bracket(j) && is_mark(t_[j - 1]) && is_mark(t_[j - 2])) {
        k = j + 1;
        continue;
      }
    }
    break;
  }
  if (k <= title_end) return {};
  // The run of plain words ending at k - 1, and the mark in front of it.
  std::size_t first = k;
  while (first > title_end) {
    const Token& t = t_[first - 1];
    if (in_bracket(first - 1)) break;
    const bool plain = t.kind == Kind::word || t.kind == Kind::punct ||
                       t.kind == Kind::episode_word || t.kind == Kind::title_number_word ||
                       t.kind == Kind::ordinal || t.kind == Kind::volume_word;
    if (!plain) break;
    --first;
    if (k - first > 5) return {};
  }
  if (first == k || first == 0) return {};
  const std::size_t m = first - 1;
  const Token& before = t_[m];
  const bool after_form = before.kind == Kind::season_episode || before.kind == Kind::season ||
                          before.kind == Kind::episode || before.kind == Kind::number ||
                          (in_bracket(m) && info(m).season_episode);
  const bool after_mark = is_mark(before) || (in_bracket(m) && info(m).any_mark);
  if (!after_mark && !after_form) return {};
  std::size_t start = first;
  for (std::size_t i = first; i + 1 < k; ++i) {  // "by Group", "par Group"
    if (index_in(t_[i].text, kByWords) >= 0 && (t_[i + 1].sep & sep_blank)) start = i + 1;
  }
  if (start == first) {
    const std::uint8_t lead = t_[first].sep;  // After an episode form only a dash joins the group:
                                              // "Show - S05E16 - Felina" has none,
    // "Show.1xAll-GRP" and "[Cap.105]-GRP" have one.
    if (after_form && !after_mark && (lead & ~sep_bracket) != sep_dash) return {};
    if (!(lead & sep_dash)) {
      // Without a dash in front only the last word, or the last words joined by dashes.
      std::size_t j = k - 1;
      while (j > first && t_[j].sep == sep_dash) --j;
      start = j;
    }
    for (std::size_t i = start + 1; i < k; ++i) {
      if (t_[i].sep & sep_blank) return {};
    }
  }
  const std::uint32_t from = t_[start].begin;
  std::uint32_t to = t_[k - 1].end;
  if (attached_end != 0 && attached_open == to) to = attached_end;
  const std::string_view group = name_.substr(from, to - from);
  if (!has_letter(group)) return {};
  at = from;
  return std::string(group);
}

std::string Reader::release_group(std::size_t title_end, std::int32_t lead_group,
                                  std::uint32_t& group_at) const {
  group_at = static_cast<std::uint32_t>(name_.size());
  std::uint32_t after = static_cast<std::uint32_t>(name_.size());
  if (title_end < n_) after = in_bracket(title_end) ? bracket(title_end).open : t_[title_end].begin;
  // The last group pair after the title.
  std::int32_t trailing = -1, paren = -1;
  for (std::size_t b = 0; b < br_.size(); ++b) {
    const Bracket& br = br_[b];
    if (static_cast<std::int32_t>(b) == lead_group || br.first == br.last || br.open < after) {
      continue;
    }
    if (!group_bracket(br.first)) continue;
    if (br.square) {
      trailing = static_cast<std::int32_t>(b);
    } else if (!info_[b].any_mark) {
      paren = static_cast<std::int32_t>(b);
    }
  }
  std::uint32_t scene_at = 0;
  std::string scene = scene_group(title_end, scene_at);
  auto inner = [&](std::int32_t b) {
    const Bracket& br = br_[static_cast<std::size_t>(b)];
    return std::string(core::trim_space(name_.substr(br.inner_begin, br.close - br.inner_begin)));
  };
  // A pair written onto the scene group is part of it ("2HD[AOEU]").
  // So is a pair just after it: "x264-GRP.[VTV]".
  bool after_scene = false;
  if (trailing >= 0 && !scene.empty()) {
    const std::size_t open = br_[static_cast<std::size_t>(trailing)].open;
    const std::size_t end = scene_at + scene.size();
    after_scene = open >= end &&
                  name_.substr(end, open - end).find_first_not_of(" ._") == std::string_view::npos;
  }
  if (trailing >= 0 && !after_scene &&
      (scene.empty() || br_[static_cast<std::size_t>(trailing)].open >= scene_at + scene.size())) {
    return inner(trailing);
  }
  // "[720p]-ank": a group written onto the last pair of marks wins over a leading one.
  const bool onto_pair = !scene.empty() && scene_at >= 2 && name_[scene_at - 1] == '-' &&
                         (name_[scene_at - 2] == ']' || name_[scene_at - 2] == ')');
  if (!scene.empty() && (lead_group < 0 || onto_pair)) {
    group_at = scene_at;
    return scene;
  }
  if (lead_group >= 0) return inner(lead_group);
  if (paren >= 0) return inner(paren);
  if (!scene.empty()) {
    group_at = scene_at;
    return scene;
  }
  // "ulshd-the.right.stuff.1983.1080p": a renamer's lower-case group in front.
  if (n_ > 2 && !in_bracket(0) && t_[1].sep == sep_dash && t_[2].sep == sep_dot &&
      name_.find(' ') == std::string_view::npos && t_[0].kind == Kind::word &&
      t_[0].text.size() <= 8 && std::all_of(t_[0].text.begin(), t_[0].text.end(), [](char c) {
        return c >= 'a' && c <= 'z';
      })) {
    return std::string(t_[0].text);
  }
  return {};
}

// The episode's own title: the words from token `after` (past the numbers of a range or a
// double episode) up to the first release word, bracket pair, year or form, and never into the
// scene group starting at `group_at`. Empty when no word with a letter stands there.
std::string Reader::episode_title(std::size_t after, std::uint32_t group_at) const {
  std::size_t i = after;
  while (i < n_ && !in_bracket(i) &&
         (t_[i].kind == Kind::punct || t_[i].kind == Kind::episode ||
          t_[i].kind == Kind::season_episode || t_[i].kind == Kind::version ||
          (t_[i].kind == Kind::number && (t_[i].sep & (sep_dash | sep_other)) != 0 &&
           !spaced_dash(t_[i])) ||
          (i == after && i > 0 && t_[i].kind == Kind::number && t_[i].sep == sep_dot &&
           t_[i - 1].kind == Kind::number))) {  // "07.5"
    ++i;
  }
  const std::size_t first = i;
  std::size_t last = i;  // one past the last word taken
  for (; i < n_ && !in_bracket(i) && t_[i].begin < group_at; ++i) {
    const Token& t = t_[i];
    std::int32_t a = 0, b = 0;
    if (t.kind == Kind::quality || t.kind == Kind::crc || t.kind == Kind::version ||
        t.kind == Kind::season_episode || t.kind == Kind::episode || is_year(t) ||
        season_phrase(i, a) || (i > first && episode_phrase(i, a, b))) {
      break;
    }
    if (t.kind == Kind::tag && t.tag == Tag::strong &&
        (index_in(t.text, kLanguages) < 0 || i + 1 >= n_ || is_mark(t_[i + 1]))) {
      break;
    }
    // "S08E12.FINAL.MULTi": a weak release word before another one ends it too.
    if (t.kind == Kind::tag && t.tag == Tag::weak && i + 1 < n_ && is_mark(t_[i + 1])) break;
    if (t.kind != Kind::punct) last = i + 1;
  }
  if (last <= first) return {};
  std::string title = clean(name_.substr(t_[first].begin, t_[last - 1].end - t_[first].begin));
  if (!has_letter(title)) return {};
  return title;
}

// The year after a film's title ending at `title_end` ("Title.2008", "Title (2008)"), else the
// last year after it; 0 for none. `last` is where that year stands when a second year follows
// it at once ("Title.2049.2017": 2017, and 2049 stays in the title); untouched otherwise.
std::int32_t Reader::film_year(std::size_t title_end, std::size_t& last) const {
  const auto year_at = [&](std::size_t j) -> std::int32_t {
    if (j >= n_ || (j > 0 && same(t_[j - 1].text, "bt"))) return 0;  // "BT.2020" is a colour space
    if (!in_bracket(j) && is_year(t_[j])) return t_[j].a;
    if (opens_bracket(j) && info(j).year) return t_[j].a;
    return 0;
  };
  const std::size_t at = skip_punct(title_end);
  if (const std::int32_t year = year_at(at); year > 0) {
    const std::size_t next = skip_punct(at + 1);
    if (const std::int32_t second = year_at(next); second > 0 && !in_bracket(at)) {
      last = at;
      return second;
    }
    return year;
  }
  std::int32_t year = 0;
  for (std::size_t j = at; j < n_; ++j) {
    if (const std::int32_t y = year_at(j); y > 0) year = y;
  }
  return year;
}

Reading Reader::read() {
  Reading r;
  for (const Token& t : t_) {
    if (is_strong_tag(t)) r.has_marks = true;
    if (!is_mark(t) && t.kind != Kind::punct) r.only_marks = false;
  }
  // The leading pairs: a fan release's group, release words, a site.
  std::size_t i = skip_punct(0);
  if (i + 1 < n_ && t_[i].kind == Kind::number && !in_bracket(i) && opens_bracket(i + 1) &&
      bracket(i + 1).square) {
    i = i + 1;  // "37 [Group] Title - 37"
  }
  std::int32_t lead_group = -1;
  while (i < n_ && opens_bracket(i)) {
    const Bracket& b = bracket(i);
    if (lead_group < 0 && b.square && group_bracket(i)) {
      lead_group = t_[i].bracket;
      i = skip_punct(b.last);
      continue;
    }
    if (info(i).all_marks || info(i).site) {
      i = skip_punct(b.last);
      continue;
    }
    break;
  }
  // "www.Site.com - Title": an address in front.
  if (i < n_ && same(t_[i].text, "www") && !in_bracket(i)) {
    std::size_t j = i + 1;
    while (j < n_ && t_[j].sep == sep_dot && !in_bracket(j)) ++j;
    if (j - 1 > i && index_in(t_[j - 1].text, kDomainEnds) >= 0) i = skip_punct(j);
  }
  // "From [ WWW.SITE.COM ] - Title"
  if (i + 1 < n_ && same(t_[i].text, "from") && opens_bracket(i + 1) && info(i + 1).site) {
    i = skip_punct(bracket(i + 1).last);
  }
  const std::size_t title_start = i;
  if (title_start >= n_) {
    std::uint32_t unused = 0;
    if (lead_group >= 0) r.group = release_group(n_, lead_group, unused);
    return r;
  }

  // Where the title ends: before the first form, mark or year; with years passed over, where
  // a bare episode number may still stand.
  const std::size_t zone_end = walk(title_start, true);
  const std::size_t search_end = walk(title_start, false);

  // Explicit forms anywhere after the title's start.
  std::size_t episode_at = std::string_view::npos, season_at = std::string_view::npos;
  std::int32_t episode = 0, season = 0, form_season = 0;
  for (std::size_t j = title_start; j < n_; ++j) {
    std::int32_t e = 0, s = -1;
    if (episode_at == std::string_view::npos && episode_phrase(j, e, s)) {
      episode_at = j;
      episode = e;
      form_season = s;
    }
    std::int32_t ss = 0;
    if (season_at == std::string_view::npos && season_phrase(j, ss)) {
      season_at = j;
      season = ss;
    }
    if (t_[j].kind == Kind::season_episode && t_[j].b < 0 && season_at == std::string_view::npos) {
      season_at = j;  // "1xAll"
      season = t_[j].a;
    }
    if (episode_at != std::string_view::npos && season_at != std::string_view::npos) break;
  }
  if (form_season >= 0 && episode_at != std::string_view::npos) {
    if (season_at == std::string_view::npos || season_at > episode_at) season = form_season;
    if (season_at == std::string_view::npos || season_at > episode_at) season_at = episode_at;
  }
  r.explicit_episode = episode_at != std::string_view::npos || season_at != std::string_view::npos;

  // Dated shows: "2014.10.31", "2010-11-23", "31.10.2014".
  std::size_t date_at = std::string_view::npos;
  const auto day_or_month = [&](std::size_t j) {
    return is_number(j) && t_[j].b == 2 && t_[j].a >= 1 && t_[j].a <= 31 &&
           !(t_[j].sep & sep_blank);
  };
  for (std::size_t j = title_start; j + 2 < n_ && j < search_end + 1; ++j) {
    const bool year_first = is_year(t_[j]) && day_or_month(j + 1) && day_or_month(j + 2);
    const bool year_last = day_or_month(j) && day_or_month(j + 1) && is_year(t_[j + 2]) &&
                           !(t_[j + 2].sep & sep_blank) && j > title_start;
    if (year_first || year_last) {
      date_at = j;
      break;
    }
  }
  std::size_t last_year = std::string_view::npos;  // where the last year stands
  for (std::size_t j = title_start; j < n_; ++j) {
    if ((is_year(t_[j]) && !in_bracket(j) && j > title_start) ||
        (opens_bracket(j) && info(j).year)) {
      r.has_year = true;
      last_year = j;
    }
  }
  // A year after an episode word or a bare number, with no season, dates a film: "Title
  // Episode 4 A Subtitle (1977)", "Title.10.Words.2011". Episodes name their year first.
  const auto film_year_after = [&](std::size_t at) {
    return last_year != std::string_view::npos && last_year > at &&
           season_at == std::string_view::npos && date_at == std::string_view::npos;
  };
  if (episode_at != std::string_view::npos && t_[episode_at].kind == Kind::episode_word &&
      film_year_after(episode_at)) {
    episode_at = std::string_view::npos;
    r.explicit_episode = false;
  }

  std::size_t start = title_start;
  std::size_t title_end = zone_end;
  std::uint32_t title_end_offset = 0;  // when the title ends inside a token ("Toradora_ED2")
  bool leading = false;
  std::size_t bare_at = std::string_view::npos;  // a bare episode number
  if (episode_at != std::string_view::npos) {
    r.found_episode = true;
    r.episode = episode;
    const Token& form = t_[episode_at];
    if (form.kind == Kind::kind_word && episode_at >= zone_end) {
      title_end = episode_at;
      title_end_offset = form.begin + static_cast<std::uint32_t>(
                                          kKindWords[static_cast<std::size_t>(form.b)].word.size());
    } else {
      title_end = std::min(title_end, episode_at);
    }
  } else {
    // A date ends where a bare number may stand: "Show.Name.101.Event.2010.11.23".
    const std::size_t bare_end = std::min(search_end, date_at);
    std::size_t bare =
        bare_episode(title_start, std::min(zone_end, bare_end), bare_end, lead_group >= 0, leading);
    if (bare != std::string_view::npos && date_at != std::string_view::npos && bare > date_at) {
      bare = std::string_view::npos;
    }
    if (bare == std::string_view::npos && season_at != std::string_view::npos &&
        season_at >= title_start) {
      // After a season: "Show S2 - 05", "Show (Season 2) - 01", "Show 2nd Season - 05".
      std::size_t after = season_at + 1;
      if (t_[season_at].kind != Kind::season && after < n_) ++after;
      if (in_bracket(season_at)) after = bracket(season_at).last;
      if (after < n_) {
        const std::size_t end = walk(after, false);
        bool unused = false;
        bare = bare_episode(after - 1, std::min(end, after), end, lead_group >= 0, unused);
      }
    }
    if (bare != std::string_view::npos && !leading && film_year_after(bare)) {
      // After a dash the number stays an episode in a fan release: "Title.2.-.10.(2016).[Grp]".
      bool fan_release = lead_group >= 0;
      for (std::size_t b = 0; b < br_.size() && !fan_release; ++b) {
        fan_release = br_[b].square && br_[b].first < br_[b].last && group_bracket(br_[b].first);
      }
      if (!spaced_dash(t_[bare]) || !fan_release) bare = std::string_view::npos;
    }
    if (bare != std::string_view::npos) {
      bare_at = bare;
      const Token& t = t_[bare];
      r.found_episode = true;
      r.episode = t.a;
      // "117" is season 1, episode 17, and "0307" season 3, episode 7, in names without a fan
      // group; larger episode parts are long-running shows' numbers ("445").
      const bool three = t.b == 3 && t.text[0] != '0' && t.a % 100 <= 39;
      const bool four = t.b == 4 && t.text[0] == '0' && t.a >= 100;
      if (lead_group < 0 && season_at == std::string_view::npos && (three || four)) {
        season = t.a / 100;
        r.episode = t.a % 100;
      }
      if (leading) {
        r.title_after_number = true;
        start = bare + 1;
        while (start < n_ && t_[start].kind == Kind::version) ++start;
        const std::size_t zone = walk(start, true);
        title_end = zone;
        for (std::size_t j = start + 1; j < zone; ++j) {
          if (spaced_dash(t_[j]) && !in_bracket(j)) {
            title_end = j;
            break;
          }
        }
      } else {
        title_end = std::min(title_end, bare);
      }
    }
  }
  if (season_at != std::string_view::npos) {
    r.season = season;
    if (season_at < title_end) title_end = season_at;
  } else {
    r.season = season;
  }
  if (date_at != std::string_view::npos && !r.found_episode) {
    r.dated = true;
    title_end = std::min(title_end, date_at);
  }
  // Trailing kind words ("- PV", "ONA") go when there is no episode; a trailing plain pair is
  // rather a group when nothing else followed.
  std::size_t end = title_end;
  while (end > start) {
    const Token& t = t_[end - 1];
    if (t.kind == Kind::punct || t.kind == Kind::version || t.kind == Kind::episode_word ||
        (t.kind == Kind::title_number_word && episode_at == end)) {
      --end;
      continue;
    }
    if (!r.found_episode && t.kind == Kind::kind_word && t.a < 0 &&
        kKindWords[static_cast<std::size_t>(t.b)].dropped && end - 1 > start) {
      --end;
      continue;
    }
    if (!r.found_episode && in_bracket(end - 1) && bracket(end - 1).first > start &&
        t_[start].bracket != t.bracket) {
      end = bracket(end - 1).first;
      continue;
    }
    break;
  }
  if (end > start || title_end_offset != 0) {
    const Token& first = t_[start];
    std::uint32_t from = first.begin;
    // A title opening with a pair that it goes beyond keeps the pair: "(The) Show".
    if (opens_bracket(start) && end > bracket(start).last) from = bracket(start).open;
    std::uint32_t to = title_end_offset;
    if (to == 0) {
      const Token& last = t_[end - 1];
      to = last.end;
      if (last.bracket >= 0 && last.bracket != first.bracket) to = close_end(bracket(end - 1));
    }
    if (to > from) r.series = clean(name_.substr(from, to - from));
  }
  r.title = r.series;
  const bool readable = r.found_episode || season_at != std::string_view::npos || r.dated;
  if (!readable) {
    // A fan release without an episode number names its series ("[Grp] Title [720p]"); a film
    // names its year.
    r.from_leading_group = lead_group >= 0 && !r.has_year && !r.series.empty();
    if (!r.from_leading_group) r.series.clear();
  }

  // Quality: the first mark; else a bare height in a pair of marks or after the episode.
  for (std::size_t j = 0; j < n_ && r.quality.empty(); ++j) {
    const Token& t = t_[j];
    if (t.kind == Kind::quality) {
      r.quality = quality_text(t);
    } else if (t.kind == Kind::season_episode) {
      // "1x05x1080p"
      const std::string_view s = t.text;
      if (s.size() > 5 && (core::ascii_lower(s.back()) == 'p')) {
        std::size_t d = s.size() - 1;
        while (d > 0 && is_digit(s[d - 1])) --d;
        Token q;
        if (d > 0 && quality_mark(s.substr(d), q)) r.quality = quality_text(q);
      }
    }
  }
  if (r.quality.empty()) {
    const std::size_t from = episode_at != std::string_view::npos ? episode_at + 1 : title_end;
    for (std::size_t j = 0; j < n_; ++j) {
      const Token& t = t_[j];
      if (!is_bare_height(t)) continue;
      const bool in_marks =
          in_bracket(j) && (info(j).any_mark || bracket(j).last - bracket(j).first == 1);
      const bool after = j >= from && r.found_episode && !(t.a == r.episode);
      if (in_marks || after) {
        r.quality = std::to_string(t.a) + "p";
        break;
      }
    }
  }
  std::uint32_t group_at = 0;
  r.group = release_group(std::max(end, start), lead_group, group_at);
  if (episode_at != std::string_view::npos || (r.found_episode && !leading)) {
    // Where the episode's own title starts: after the form and the number it takes.
    std::size_t after = episode_at;
    if (after == std::string_view::npos) {
      after = bare_at + 1;
    } else if (t_[after].kind == Kind::episode_word ||
               (t_[after].kind == Kind::kind_word && t_[after].a < 0)) {
      after += 2;
    } else if (t_[after].kind == Kind::number) {
      after += 3;  // "1 of 6"
    } else {
      after += 1;
    }
    r.episode_title = episode_title(after, group_at);
  }
  if (!readable && (r.has_year || r.has_marks || r.from_leading_group) && !r.title.empty()) {
    std::size_t last = std::string_view::npos;
    r.year = film_year(title_end, last);
    r.film_title = r.title;
    // "Blade.Runner.2049.2017": the first of two years belongs to the title.
    if (last != std::string_view::npos && end > start) {
      r.film_title = clean(name_.substr(t_[start].begin, t_[last].end - t_[start].begin));
    }
    // "ulshd-the.right.stuff.1983": a renamer's group in front is no part of the title.
    if (!r.group.empty() && r.film_title.size() > r.group.size() + 1 &&
        r.film_title.compare(0, r.group.size(), r.group) == 0 &&
        r.film_title[r.group.size()] == '-') {
      r.film_title = clean(std::string_view(r.film_title).substr(r.group.size() + 1));
    }
  }
  // "[B-G_&_m.3.3.w]", "[bodlerov_&_torrents_ru]": underscores around an ampersand stand for
  // blanks.
  if (r.group.find("_&_") != std::string::npos) {
    std::replace(r.group.begin(), r.group.end(), '_', ' ');
  }
  return r;
}

Reading read_name(std::string_view name) {
  // Kept per thread: a scan reads many names, and the buffers stay as large as the longest.
  thread_local Tokens tokens;
  thread_local std::vector<BracketInfo> infos;
  tokenize(name, tokens);
  for (Token& t : tokens.list) classify(t);
  classify_in_context(tokens.list);
  infos.clear();
  for (const Bracket& b : tokens.brackets) infos.push_back(describe(b, tokens.list));
  Reading r = Reader(name, tokens.list, tokens.brackets, infos).read();
  if (tokens.list.capacity() > 4096) {  // an unusually long name: give its memory back
    tokens.list = {};
    tokens.brackets = {};
    infos = {};
  }
  return r;
}

// Letters and digits only, lower case: "Mind.Field" and "Mind Field" are the same series.
std::string key(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (is_alpha(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80) {
      out.push_back(core::ascii_lower(c));
    }
  }
  return out;
}

bool is_film_folder(std::string_view folder) {
  return index_in(folder, kFilmFolders) >= 0;
}

// "Season 06", "S01", "Staffel 2", "SEASON-06", "Saison 12 Français", "Series 3".
bool is_season_folder(std::string_view folder, std::int32_t& season) {
  if (starts(folder, "series") && folder.size() > 6) {
    std::size_t i = 6;
    while (i < folder.size() &&
           (folder[i] == ' ' || folder[i] == '.' || folder[i] == '_' || folder[i] == '-')) {
      ++i;
    }
    if (i > 6 && all_digits(folder.substr(i)) && folder.size() - i <= 3) {
      season = value_of(folder.substr(i));
      return true;
    }
  }
  const Reading r = read_name(folder);
  if (r.found_episode || !r.title.empty() || !r.explicit_episode) return false;
  season = r.season;
  return true;
}

bool is_specials_folder(std::string_view folder) {
  return same(folder, "specials") || same(folder, "special") || same(folder, "extras") ||
         same(folder, "sp");
}

}  // namespace

// Whether the name is one a camera or phone gave its recording: one of its prefixes, a blank,
// "_" or "-" or nothing, then runs of digits (at least three in the first) split by those
// separators. Such a name counts its recordings, not episodes of a series called "IMG".
bool is_camera_name(std::string_view name) {
  for (std::string_view prefix : kCameraPrefixes) {
    if (!starts(name, prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    if (!rest.empty() && (rest.front() == '_' || rest.front() == '-' || rest.front() == ' ')) {
      rest.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    if (digits < 3) continue;
    for (std::size_t i = digits; i < rest.size(); ++i) {
      const char c = rest[i];
      if (!is_digit(c) && c != '_' && c != '-' && c != ' ') return false;
    }
    return true;
  }
  return false;
}

ParsedName parse(std::string_view path) {
  std::string_view folders = path;
  const std::size_t slash = path.find_last_of("/\\");
  std::string_view base = path;
  if (slash != std::string_view::npos) {
    base = path.substr(slash + 1);
    folders = path.substr(0, slash);
  } else {
    folders = {};
  }
  if (const std::size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    base = base.substr(0, dot);
  }
  if (is_camera_name(base)) return {};
  Reading r = read_name(base);

  // The folders, from the nearest up.
  auto up = [&folders]() -> std::string_view {
    while (!folders.empty() && (folders.back() == '/' || folders.back() == '\\')) {
      folders.remove_suffix(1);
    }
    const std::size_t cut = folders.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? folders : folders.substr(cut + 1);
    folders = cut == std::string_view::npos ? std::string_view{} : folders.substr(0, cut);
    return last;
  };
  bool film = false;          // a folder for films ("Movies")
  bool dated_folder = false;  // the parent names a year, as a film's folder does
  {
    std::string_view rest = folders;
    while (!rest.empty()) {
      const std::size_t cut = rest.find_last_of("/\\");
      const std::string_view f = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
      if (is_film_folder(f)) film = true;
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(0, cut);
    }
  }
  std::string_view parent = up();
  if (!parent.empty() && !all_digits(parent)) {
    const Reading p = read_name(parent);
    if (p.has_year && !p.found_episode) dated_folder = true;
    const bool folder_episode = p.explicit_episode && p.found_episode;
    const bool file_empty = !r.found_episode && (r.title.empty() || r.only_marks);
    if ((!r.explicit_episode && folder_episode) ||
        (file_empty && p.found_episode && !p.series.empty())) {
      // A release folder around a file with an opaque or partial name: the folder's name is the
      // release's ("Show.S02E05.1080p.WEB-DL-GRP/1a2b3c.mkv").
      r.series = p.series;
      r.season = p.season;
      r.episode = p.episode;
      r.found_episode = p.found_episode;
      r.explicit_episode = true;
      r.episode_title = p.episode_title;
      if (!r.has_marks || r.group.empty()) r.group = p.group;
      if (r.quality.empty()) r.quality = p.quality;
    } else if (folder_episode && p.season == r.season && p.episode == r.episode &&
               !p.series.empty()) {
      // The same episode: a file name that only adds an episode title in front keeps the
      // release's series ("Title - Show S2 (Ep 6)" in "Show.S02E06...").
      const std::string file_key = key(r.series), folder_key = key(p.series);
      if (file_key.empty() || (file_key.size() > folder_key.size() &&
                               file_key.compare(file_key.size() - folder_key.size(),
                                                folder_key.size(), folder_key) == 0)) {
        r.series = p.series;
      }
      if (r.episode_title.empty()) r.episode_title = p.episode_title;
      if (r.quality.empty()) r.quality = p.quality;
      if (r.group.empty()) r.group = p.group;
    } else if (r.group.empty() && p.has_marks && !p.group.empty() && !p.explicit_episode) {
      // A film's release folder names its group ("Film.2010.DVDRip.XviD-GRP/grp-film.avi").
      r.group = p.group;
      if (r.quality.empty()) r.quality = p.quality;
    }
    // A film's file with an opaque name ("abc123.mkv", "grp-film.avi") takes the title of its
    // release folder.
    if (!r.found_episode && (r.film_title.empty() || r.only_marks || r.film_title == r.group) &&
        !p.found_episode && p.has_marks && !p.film_title.empty()) {
      r.film_title = p.film_title;
      r.year = p.year;
    }
  }
  // In a film's folder only an episode form makes an episode.
  if ((film && !r.explicit_episode) || (r.from_leading_group && dated_folder)) {
    r.series.clear();
    r.season = 0;
    r.episode = 0;
    r.found_episode = false;
    r.from_leading_group = false;
  }
  // Season and series folders fill what an episode's name leaves out:
  // "Show/Season 06/E13 - Title.mkv" is episode 13 of season 6 of "Show".
  if (r.found_episode || r.season > 0) {
    std::string_view folder = parent;
    std::int32_t season = 0;
    if (!folder.empty() && (is_season_folder(folder, season) || is_specials_folder(folder))) {
      if (r.season == 0) r.season = season;
      folder = up();
    }  // "Show/Season 1/01 - Title.mkv": the title after the number is the episode's.
    const bool own_title = r.title_after_number && folder.data() != parent.data();
    if ((r.series.empty() || own_title) && !folder.empty() && !all_digits(folder)) {
      if (own_title && r.episode_title.empty()) r.episode_title = std::move(r.series);
      r.series = read_name(folder).title;
    }
  }
  ParsedName parsed;
  parsed.parsed_series = std::move(r.series);
  parsed.parsed_season = r.season;
  parsed.parsed_episode = r.episode;
  parsed.release_group = std::move(r.group);
  parsed.detected_quality = std::move(r.quality);
  if (r.found_episode) {
    parsed.episode_title = std::move(r.episode_title);
  } else if (r.season == 0) {
    parsed.parsed_title = std::move(r.film_title);
    parsed.parsed_year = r.year;
  }
  return parsed;
}

}  // namespace telvaro::filenameparser

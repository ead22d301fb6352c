/*
 * Checks how subtitle files lying beside a video are found and how their text is turned into
 * WebVTT. The `find` tests fill a temporary folder and compare the list that comes back: which
 * names belong to a video, the language read from them, the order and the errors. The conversion
 * tests mostly work through tables: `file_of` writes the bytes of a case and describes them as a
 * `Subtitle`, `web_vtt` converts it, and the whole output is compared, header included. `utf16`
 * and `utf16_without_bom` build the input for the encoding cases. Some inputs are sized around 64
 * KiB, because files are read in pieces of that size and lines are cut at it. `write_web_vtt` is
 * tested for its piecewise output and for stopping when its receiver fails.
 */
#include "sidecar/sidecar.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace telvaro::sidecar {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// `Subtitle` and outside the unnamed one below. With it a failed comparison of two lists shows the
// fields of each entry.
void PrintTo(const Subtitle& s, std::ostream* os) {
  *os << "{" << s.path << ", " << s.name << ", " << s.language << ", " << s.format << ", "
      << (s.playable ? "playable" : "not playable") << "}";
}

namespace {

using testing::TempDir;

TEST(Find, TakesTheFilesNamedAfterTheVideoAndReadsTheirLanguage) {
  TempDir dir;
  // Two-letter and three-letter codes end up as the same two letters: "de", "ger" and "deu" all
  // give "de", whatever the case. A part that is no known code is passed over, as in
  // "Film.forced.en.srt", and if none is left the language is "und", as for "Film.german.srt". Of
  // these 19 names 12 are expected back.
  for (const char* name : {
           "Film.mkv",
           "Film.srt",
           "Film.de.srt",
           "Film.ger.srt",
           "Film_deu.srt",
           "Film.forced.en.srt",
           "Film.ENG.vtt",
           "Film.jpn.ASS",
           "Film.german.srt",
           "Film.ssa",
           "Film..fre.srt",   // empty parts are skipped
           "Film.en-US.srt",  // "-" splits parts after the video's name
           "Film_spa_forced.srt",
           "Film-de.srt",  // "-" right after the video's name does not belong
           "film.de.srt",  // the video's name is compared with its case
           "Filmabend.srt",
           "Film.de.txt",
           "Film.srt.bak",
           "Other.de.srt",
       }) {
    // One byte that is no subtitle is enough: these files are still expected as playable, so the
    // name decides and not the content.
    dir.write(name, "x");
  }
  // The name would fit, but it is a folder, so it must not show up in the list.
  std::filesystem::create_directory(dir.path() / "Film.fr.srt");

  // The text after `<<` is evaluated only when the assertion fails, so `error()` is not called on
  // a result that holds a list.
  auto found = find(dir.file("Film.mkv"));
  ASSERT_TRUE(found) << found.error().message();
  // The path is the folder plus the name, while the name keeps its spelling. The format is
  // expected in small letters: "Film.jpn.ASS" gives "ass".
  auto sub = [&](const std::string& name, const char* language, const char* format) {
    return Subtitle{dir.file(name), name, language, format, true};
  };
  // Sorted by name in byte order: capitals before small letters, "." before "_".
  EXPECT_EQ(*found, (std::vector<Subtitle>{
                        sub("Film..fre.srt", "fr", "srt"),
                        sub("Film.ENG.vtt", "en", "vtt"),
                        sub("Film.de.srt", "de", "srt"),
                        sub("Film.en-US.srt", "en", "srt"),
                        sub("Film.forced.en.srt", "en", "srt"),
                        sub("Film.ger.srt", "de", "srt"),
                        sub("Film.german.srt", "und", "srt"),
                        sub("Film.jpn.ASS", "ja", "ass"),
                        sub("Film.srt", "und", "srt"),
                        sub("Film.ssa", "und", "ssa"),
                        sub("Film_deu.srt", "de", "srt"),
                        sub("Film_spa_forced.srt", "es", "srt"),
                    }));
}

TEST(Find, MatchesTheStemBeforeTheLastDotOfTheVideoName) {
  TempDir dir;
  dir.write("Show.S01E02.1080p.mkv", "x");
  dir.write("Show.S01E02.1080p.jpn.srt", "x");
  dir.write("Show.S01E02.srt", "x");  // a shorter name is another video's
  dir.write("NoExtension.en.srt", "x");

  // The stem is "Show.S01E02.1080p". Cut at an earlier dot, it would let "Show.S01E02.srt" in as
  // well and the size would be 2.
  auto found = find(dir.file("Show.S01E02.1080p.mkv"));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].language, "ja");

  // Without a dot the whole name is the stem.
  found = find(dir.file("NoExtension"));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].path, dir.file("NoExtension.en.srt"));

  // Finding no subtitles is a success with an empty list. The video itself does not exist here
  // either, and that is no error: only the folder has to be readable.
  found = find(dir.file("Lonely.mkv"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->empty());
}

TEST(Find, FailsWhenTheFolderCannotBeListed) {
  TempDir dir;
  const std::string file = dir.write("plain-file", "x");

  // The message names the folder that could not be opened, not the video. The kind is checked as
  // well, so that callers can tell a missing folder from other failures without reading the text.
  auto missing = find(dir.file("gone/Film.mkv"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("gone") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(core::ErrorKind::not_exist));

  // Here the parent of the video's path is a plain file, which is a different error from a missing
  // folder.
  auto not_folder = find(file + "/Film.mkv");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().message(), "open " + file + ": not a directory");
}

// Writes `content` under `name` and returns the entry that `find` might give for it. The format is
// passed separately and need not fit the name, so tests can use a name such as "Film.x" for
// several formats. The language is fixed, as the conversion tests do not look at it.
Subtitle file_of(const TempDir& dir, const std::string& name, std::string_view content,
                 std::string format) {
  return Subtitle{dir.write(name, content), name, "und", std::move(format), true};
}

TEST(WebVTT, ConvertsSrtLineByLine) {
  // The last line gets a line feed even if the file ends without one, but an empty file gets no
  // extra line. Only the comma of a full hh:mm:ss,mmm is changed: in "100:00:01,0000" the match
  // starts at the second digit, giving "100:00:01.0000". In "00:00:00,000:00,000" the first twelve
  // characters match, and the second comma stays because no complete timestamp is left around it.
  struct Case {
    const char* what;
    std::string srt;
    std::string vtt;
  } cases[] = {
      {"empty file", "", "WEBVTT\n\n"},
      {"one cue", "1\n00:00:01,000 --> 00:00:04,250\nHello\n",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:04.250\nHello\n"},
      {"windows line ends", "1\r\n00:00:01,000 --> 00:00:04,250\r\nHello\r\n\r\n2\r\n",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:04.250\nHello\n\n2\n"},
      {"no line feed at the end", "1\n00:00:01,000 --> 00:00:02,000\nBye\r",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nBye\n"},
      {"lone line feed", "\n", "WEBVTT\n\n\n"},
      // A browser reads a carriage return alone as a line end in WebVTT, as old Mac files
      // meant it: the cues get line feeds.
      {"a carriage return alone ends a line", "a\rb\n", "WEBVTT\n\na\nb\n"},
      {"old Mac line ends", "1\r00:00:01,000 --> 00:00:02,000\rHi\r\r2\r",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nHi\n\n2\n"},
      {"mixed line ends", "a\r\nb\rc\n\rd", "WEBVTT\n\na\nb\nc\n\nd\n"},
      {"timestamps anywhere in a line", "He said 00:00:01,500 twice: 12:34:56,789,00:00:00,000.\n",
       "WEBVTT\n\nHe said 00:00:01.500 twice: 12:34:56.789,00:00:00.000.\n"},
      {"only complete timestamps", "0:00:01,000 00:00:01,00 00:0a:01,000 00-00-01,000\n",
       "WEBVTT\n\n0:00:01,000 00:00:01,00 00:0a:01,000 00-00-01,000\n"},
      {"digits around a timestamp", "100:00:01,0000\n", "WEBVTT\n\n100:00:01.0000\n"},
      {"overlapping candidates", "00:00:00,000:00,000\n", "WEBVTT\n\n00:00:00.000:00,000\n"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "1\r\n",
       "WEBVTT\n\n1\n"},
      {"only a byte order mark", "\xEF\xBB\xBF", "WEBVTT\n\n"},
      {"a byte order mark further in stays", "a\n\xEF\xBB\xBF\n", "WEBVTT\n\na\n\xEF\xBB\xBF\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each case writes the same file name again, so the cases must run one after the other, each
    // converted before the next is written.
    auto out = web_vtt(file_of(dir, "Film.srt", c.srt, "srt"));
    EXPECT_FALSE(out.error) << c.what << ": " << out.error->message();
    EXPECT_EQ(out.vtt, c.vtt) << c.what;
  }
}

// UTF-16 text of `text` (ASCII and the code points given as \u escapes by the caller),
// little or big endian, with its byte order mark.
std::string utf16(std::u16string_view text, bool little_endian) {
  // Neither mark contains a NUL byte, so building the string from a literal keeps both bytes.
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  // Works unit by unit without checking pairs: a character above U+FFFF goes out as its two
  // halves, and a lone surrogate passes through unchanged, which one of the cases below needs.
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    // The braces make a string of exactly two characters, NUL included: "a" (0x0061) becomes 61 00
    // in little endian and 00 61 in big endian.
    out += little_endian ? std::string{low, high} : std::string{high, low};
  }
  return out;
}

TEST(WebVTT, ReadsEveryEncodingAsUtf8) {
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows; unsplit, \x9F and the "e" would be read as one number. The same split recurs in the
  // tables below.
  const std::string cue_utf8 =
      "1\n00:00:01.000 --> 00:00:02.000\nGr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x98\x80\n";
  // What cannot be decoded in UTF-16 becomes U+FFFD (EF BF BD): each lone surrogate, and the
  // single byte "x" left at the end, which then forms a last line of its own. Bytes that are not
  // valid UTF-8 are read as Windows-1252 one by one, and only for the line they are in: C0 AF
  // becomes two characters, while a valid line beside it stays as it is. 0x81 has no character in
  // Windows-1252 and comes out as U+0081.
  struct Case {
    const char* what;
    std::string srt;
    std::string vtt;
  } cases[] = {
      {"utf-16 little endian",
       utf16(u"1\r\n00:00:01,000 --> 00:00:02,000\r\nGr\u00FC\u00DFe \U0001F600\r\n", true),
       "WEBVTT\n\n" + cue_utf8},
      {"utf-16 big endian",
       utf16(u"1\n00:00:01,000 --> 00:00:02,000\nGr\u00FC\u00DFe \U0001F600\n", false),
       "WEBVTT\n\n" + cue_utf8},
      {"utf-16 with a lone surrogate and an odd last byte",
       utf16(u"a\xD800"
             "b\n\xDC00\n",
             true) +
           "x",
       "WEBVTT\n\na\xEF\xBF\xBD"
       "b\n\xEF\xBF\xBD\n\xEF\xBF\xBD\n"},
      {"windows-1252",
       "1\r\n00:00:01,000 --> 00:00:02,000\r\n\x93Gr\xFC\xDF"
       "e\x94 \x80\x81\r\n",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\n\xE2\x80\x9CGr\xC3\xBC\xC3\x9F"
       "e\xE2\x80\x9D \xE2\x82\xAC\xC2\x81\n"},
      {"half utf-8, half windows-1252, line by line",
       "Gr\xC3\xBC\xC3\x9F"
       "e\nGr\xFC\xDF"
       "e\n",
       "WEBVTT\n\nGr\xC3\xBC\xC3\x9F"
       "e\nGr\xC3\xBC\xC3\x9F"
       "e\n"},
      {"utf-8 byte order mark and a windows-1252 line",
       "\xEF\xBB\xBF"
       "caf\xE9\n",
       "WEBVTT\n\ncaf\xC3\xA9\n"},
      {"overlong, surrogate and cut sequences are no utf-8",
       "\xC0\xAF\n\xED\xA0\x80\n\xE2\x82\n\xF4\x90\x80\x80\n",
       "WEBVTT\n\n\xC3\x80\xC2\xAF\n\xC3\xAD\xC2\xA0\xE2\x82\xAC\n\xC3\xA2\xE2\x80\x9A\n"
       "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto out = web_vtt(file_of(dir, "Film.srt", c.srt, "srt"));
    EXPECT_FALSE(out.error) << c.what << ": " << out.error->message();
    EXPECT_EQ(out.vtt, c.vtt) << c.what;
  }
}

// UTF-16 of `text` without a byte order mark.
std::string utf16_without_bom(std::u16string_view text, bool little_endian) {
  // Both marks are two bytes long, so the same cut fits either byte order.
  return utf16(text, little_endian).substr(2);
}

// Files without a byte order mark: UTF-16 is told by its NUL bytes, and 8-bit text that is not
// UTF-8 is Shift-JIS when it fits it well, else Windows-1252.
TEST(WebVTT, TellsTheEncodingOfFilesWithoutAByteOrderMark) {
  // Plain ASCII, so these lines read the same in Shift-JIS, Windows-1252 and UTF-8: only the bytes
  // after them can tell the encodings apart.
  const std::string timing = "1\r\n00:00:01,000 --> 00:00:02,000\r\n";
  const std::string cue = "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\n";
  // ASCII in UTF-16 has a NUL in every unit, as the second byte in little endian and the first in
  // big endian. That gives both the encoding and its byte order away.
  const std::u16string timing16 = u"1\r\n00:00:01,000 --> 00:00:02,000\r\n";
  // The same detection has to work for all the formats, so SRT, VTT and ASS each have a Shift-JIS
  // and a UTF-16 case. In the case of the cut-off character, 82 A0 is "あ" and the final 82 lacks
  // its second byte: it becomes U+FFFD and must not turn the whole file into Windows-1252.
  struct Case {
    const char* what;
    std::string file;
    std::string format;
    std::string vtt;
  } cases[] = {
      {"shift-jis",
       timing + "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\x81\x41\x90\xA2\x8A\x45\x81\x49\r\n",
       "srt", cue + "こんにちは、世界！\n"},
      {"shift-jis, katakana and kanji, two cues",
       timing +
           "\x8E\x9A\x96\x8B\x82\xCC\x83\x65\x83\x58\x83\x67\r\n\r\n2\r\n"
           "00:00:03,000 --> 00:00:04,000\r\n\x82\xA0\x82\xE8\x82\xAA\x82\xC6\x82\xA4\x81\x42\r\n",
       "srt", cue + "字幕のテスト\n\n2\n00:00:03.000 --> 00:00:04.000\nありがとう。\n"},
      {"shift-jis, a cut-off character at the end", timing + "\x82\xA0\x82\xA0\x82", "srt",
       cue + "ああ\xEF\xBF\xBD\n"},
      {"shift-jis vtt",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n\x82\xA0\x82\xE8\x82\xAA\x82\xC6\x82\xA4\n", "vtt",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nありがとう\n"},
      {"shift-jis ass",
       "[Events]\nDialogue: "
       "0,0:00:01.00,0:00:02.00,Default,,0,0,0,,\x82\xA0\x82\xE8\x82\xAA\x82\xC6\x82\xA4\n",
       "ass", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nありがとう\n\n"},
      // Accented letters before a letter look like Shift-JIS pairs, but never like kana.
      {"windows-1252 german",
       timing + "F\xFCr Gr\xFC\xDF"
                "e und \xC4rger, s\xFC\xDF\r\n",
       "srt", cue + "Für Grüße und Ärger, süß\n"},
      {"windows-1252 french", timing + "D\xE9j\xE0 vu \x96 \xE0 c\xF4t\xE9\x85\r\n", "srt",
       cue + "Déjà vu – à côté…\n"},
      {"utf-16 little endian", utf16_without_bom(timing16 + u"Gr\u00FC\u00DFe \u3042\r\n", true),
       "srt", cue + "Grüße あ\n"},
      {"utf-16 big endian", utf16_without_bom(timing16 + u"Gr\u00FC\u00DFe \u3042\r\n", false),
       "srt", cue + "Grüße あ\n"},
      {"utf-16 with text that is mostly japanese",
       utf16_without_bom(u"1\n00:00:01,000 --> 00:00:02,000\n\u3053\u3093\u306B\u3061\u306F\u3001"
                         u"\u4E16\u754C\u3042\u308A\u304C\u3068\u3046\n",
                         true),
       "srt", "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nこんにちは、世界ありがとう\n"},
      {"utf-16 vtt",
       utf16_without_bom(u"WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\n\u00E9t\u00E9\r\n", true),
       "vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nété\n"},
      {"utf-16 ass",
       utf16_without_bom(
           u"[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,\u00E9t\u00E9\n", false),
       "ass", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nété\n\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto out = web_vtt(file_of(dir, "Film.x", c.file, c.format));
    EXPECT_FALSE(out.error) << c.what << ": " << out.error->message();
    EXPECT_EQ(out.vtt, c.vtt) << c.what;
    // A NUL in the output would mean that UTF-16 was passed on as 8-bit text.
    EXPECT_EQ(out.vtt.find('\0'), std::string::npos) << c.what;
  }
}

TEST(WebVTT, ConvertsVttFilesThatAreNotUtf8) {
  // A VTT file that has to be decoded also gets its line ends changed to line feeds and a line
  // feed at its end, but no second header. Commas stay, even in "1,000", as its times already use
  // dots. The lone C3 at the end of the last case is no complete UTF-8 sequence, so it is read as
  // "Ã" (C3 83).
  struct Case {
    const char* what;
    std::string file;
    std::string vtt;
  } cases[] = {
      {"windows-1252", "WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\nf\xFCr 1,000\r\n",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nf\xC3\xBCr 1,000\n"},
      {"utf-16", utf16(u"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n\u00E9t\u00E9\n", true),
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n\xC3\xA9t\xC3\xA9\n"},
      {"a sequence cut off by the end of the file", "WEBVTT\n\n\xC3", "WEBVTT\n\n\xC3\x83\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto out = web_vtt(file_of(dir, "Film.vtt", c.file, "vtt"));
    EXPECT_FALSE(out.error) << c.what << ": " << out.error->message();
    EXPECT_EQ(out.vtt, c.vtt) << c.what;
  }
}

TEST(WebVTT, DecodesCharactersSplitAcrossReadPieces) {
  // Pieces of 64 KiB are read at a time: a UTF-8 sequence and a UTF-16 surrogate pair lying
  // across the first boundary are still one character.
  TempDir dir;
  // Filled to 65535 bytes with a line feed wherever the size is a multiple of 100, so no line
  // comes near the 64 KiB limit. The two bytes of "ü" are then the last byte of the first piece
  // and the first byte of the second.
  std::string vtt = "WEBVTT\n\n";
  while (vtt.size() < 65535) vtt += vtt.size() % 100 == 0 ? '\n' : 'v';
  vtt += "\xC3\xBC\n";  // "ü" from byte 65535 on
  auto same = web_vtt(file_of(dir, "Film.vtt", vtt, "vtt"));
  EXPECT_FALSE(same.error);
  // Compared inside EXPECT_TRUE, so a mismatch does not print both long texts.
  EXPECT_TRUE(same.vtt == vtt);

  // The byte order mark takes 2 bytes and each unit 2 more, so the loop ends at 32766 units: 2 +
  // 65532 = 65534. The first half of the pair fills the last two bytes of the first piece, and the
  // second half opens the next.
  std::u16string text;
  while (2 + text.size() * 2 < 65534) text += text.size() % 50 == 0 ? u'\n' : u'a';
  text += u"\U0001F600\n";  // the pair's halves at bytes 65534 and 65536
  auto out = web_vtt(file_of(dir, "Film.srt", utf16(text, true), "srt"));
  EXPECT_FALSE(out.error);
  std::string expected = "WEBVTT\n\n";
  // Leaves out the last three units, the two halves of the pair and the line feed, which are added
  // below as UTF-8. The rest is ASCII, so each unit is one byte.
  for (std::size_t i = 0; i + 3 < text.size(); ++i) expected += static_cast<char>(text[i]);
  expected += "\xF0\x9F\x98\x80\n";
  EXPECT_TRUE(out.vtt == expected);
}

TEST(WebVTT, ReturnsVttFilesByteForByte) {
  TempDir dir;
  // The byte order mark, the CR LF line ends and the comma would all be changed in an SRT file;
  // here they must come back untouched, as the text is already UTF-8.
  std::string vtt = "\xEF\xBB\xBFWEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\n1,000 ok\r\n";
  vtt += std::string(200'000, 'v');  // longer than one piece and than any SRT line may be
  // The format is compared without regard to case.
  for (const char* format : {"vtt", "VTT"}) {
    auto out = web_vtt(file_of(dir, "Film.vtt", vtt, format));
    EXPECT_FALSE(out.error) << format;
    EXPECT_EQ(out.vtt, vtt) << format;
  }
}

TEST(WebVTT, ConvertsLargeFilesAcrossReadPieces) {
  // Many cues of different lengths, so that line ends fall on every position of a piece.
  std::string srt = "\xEF\xBB\xBF", want = "WEBVTT\n\n";
  // The text is 0 to 96 characters long; at every 97th cue it is empty, which leaves blank lines
  // that must be kept. Some cues end before they start, such as number 600 with 00:10:00,600 -->
  // 00:10:00,500: SRT is converted line by line and times are not compared.
  for (int i = 1; i <= 20'000; ++i) {
    const std::string text(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    srt += fmt::format("{}\r\n00:{:02}:{:02},{:03} --> 00:{:02}:{:02},500\r\n{}\r\n\r\n", i,
                       i / 60 % 60, i % 60, i % 1000, i / 60 % 60, i % 60, text);
    want += fmt::format("{}\n00:{:02}:{:02}.{:03} --> 00:{:02}:{:02}.500\n{}\n\n", i, i / 60 % 60,
                        i % 60, i % 1000, i / 60 % 60, i % 60, text);
  }
  TempDir dir;
  const Subtitle subtitle = file_of(dir, "Film.SRT", srt, "SRT");
  auto out = web_vtt(subtitle);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.vtt, want);

  // Streamed in bounded pieces that add up to the same output.
  std::string streamed;
  std::size_t pieces = 0, largest = 0;
  // Returning success asks for the next piece. The view is copied into `streamed` at once, so
  // nothing here relies on it after the call.
  auto done = write_web_vtt(subtitle, [&](std::string_view piece) -> core::Result<void> {
    streamed += piece;
    ++pieces;
    largest = std::max(largest, piece.size());
    return {};
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(streamed, want);
  // The output is over 1 MB, so handing it over as a whole would fail both this check and the
  // next, which allows at most 131072 bytes a piece.
  EXPECT_GT(pieces, 5u);
  EXPECT_LE(largest, 2u * 65536u);
}

TEST(WebVTT, AcceptsLinesUpTo64KiB) {
  // Exactly the limit, not counting the line end. The four endings, LF, CR LF, none and CR, must
  // all give the same output. The "1" line put before it shifts the long line by two bytes, so it
  // runs across the boundary between two read pieces.
  const std::string longest(65536, 'x');
  TempDir dir;
  for (const std::string& srt : {longest + "\n", longest + "\r\n", longest, longest + "\r"}) {
    auto out = web_vtt(file_of(dir, "Film.srt", "1\n" + srt, "srt"));
    EXPECT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(out.vtt, "WEBVTT\n\n1\n" + longest + "\n");
  }
}

// A line longer than 64 KiB is converted in parts, each cut where it splits no character and
// no timestamp, so the output is the whole line as one.
TEST(WebVTT, ConvertsLinesLongerThan64KiB) {
  const std::string head = "1\r\n00:00:01,000 --> 00:00:02,000\r\n";
  const std::string converted = "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\n";
  // One byte over the limit, the shortest line that has to be cut.
  const std::string too_long(65537, 'x');
  std::string timestamps, timestamps_vtt;  // 300 KB of them, in a line with no other break
  // Each round adds 16 characters, so the loop ends after 18750 rounds. Round 1234 adds
  // "34:00:01,234 -->". A cut inside a timestamp would leave its comma unchanged, as neither half
  // is complete, and the comparison would show it.
  for (int i = 0; timestamps.size() < 300'000; ++i) {
    timestamps += fmt::format("{:02}:00:01,{:03} -->", i % 100, i % 1000);
    timestamps_vtt += fmt::format("{:02}:00:01.{:03} -->", i % 100, i % 1000);
  }
  // 65536 is 3 * 21845 + 1, so a cut exactly 65536 bytes into the line would fall after the first
  // byte of a character, and its parts would no longer be valid UTF-8.
  std::string euros;  // three bytes each: 64 KiB holds no whole number of them
  while (euros.size() < 200'000) euros += "\xE2\x82\xAC";
  // In the case with digits only, any place might lie inside the start of a timestamp, so the line
  // must still be cut somewhere without losing or doubling a digit.
  struct Case {
    const char* what;
    std::string srt;
    std::string vtt;  // after `converted`
  } cases[] = {
      {"a line feed after it", head + too_long + "\n2\n", too_long + "\n2\n"},
      {"CR LF after it", head + too_long + "\r\n", too_long + "\n"},
      {"at the end of the file", head + too_long, too_long + "\n"},
      {"a megabyte", head + std::string(1'000'000, 'x') + "\n", std::string(1'000'000, 'x') + "\n"},
      {"timestamps all along", head + timestamps + "\n", timestamps_vtt + "\n"},
      {"digits only", head + std::string(200'000, '7') + "\n", std::string(200'000, '7') + "\n"},
      {"characters of three bytes", head + euros + "\n", euros + "\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const Subtitle subtitle = file_of(dir, "Film.srt", c.srt, "srt");
    auto out = web_vtt(subtitle);
    EXPECT_FALSE(out.error) << c.what << ": " << out.error->message();
    EXPECT_TRUE(out.vtt == converted + c.vtt) << c.what;
  }
}

// Ends inside [Events], so the lines of a case are read as events. The styles have a Format line
// too, which must not set the field order of the dialogue. Of the ten fields here Text is the
// last, so it keeps its commas.
constexpr std::string_view kAssHead =
    "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
    "Style: Default,Arial,20\n\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

TEST(WebVTT, ConvertsAssDialogueToCues) {
  // A blank line ends a cue in WebVTT and "-->" marks a timing line, so the first is dropped from
  // the text and the second escaped. Fractions are decimal: .5 is 500 ms, .05 is 50 ms, and .1234
  // is cut to 123 ms. If Text is not the last field, the fields after it are taken from the end of
  // the line: with "End, Text, Start", "0:00:02.00,hallo, du,0:00:01.00" gives the text "hallo,
  // du". A later Format line holds for the dialogue after it. Lines that cannot be used are
  // skipped without an error.
  struct Case {
    const char* what;
    std::string events;  // after kAssHead
    std::string cues;    // after the WEBVTT header
  } cases[] = {
      {"plain line", "Dialogue: 0,0:00:01.00,0:00:04.25,Default,,0,0,0,,Hallo Welt\n",
       "00:00:01.000 --> 00:00:04.250\nHallo Welt\n\n"},
      {"commas in the text", "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Ja, nein, doch\n",
       "00:00:01.000 --> 00:00:02.000\nJa, nein, doch\n\n"},
      {"override blocks removed",
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\an8\\pos(10,20)}{\\b1}fett{\\b0} "
       "und {\\i1}schr\xC3\xA4g\n",
       "00:00:01.000 --> 00:00:02.000\nfett und schr\xC3\xA4g\n\n"},
      {"line breaks and hard spaces",
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,eins\\Nzwei\\ndrei\\hvier\n",
       "00:00:01.000 --> 00:00:02.000\neins\nzwei\ndrei vier\n\n"},
      {"empty lines dropped so the cue goes on",
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,\\Neins\\N\\N{\\b1}\\Nzwei\\N\n",
       "00:00:01.000 --> 00:00:02.000\neins\nzwei\n\n"},
      {"drawings dropped",
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\p1}m 0 0 l 100 0 100 100{\\p0}Text\n"
       "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\pos(1,2)\\p2}m 0 0 l 1 1\n",
       "00:00:01.000 --> 00:00:02.000\nText\n\n"},
      {"markup characters escaped",
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,a <b> & c --> d\n",
       "00:00:01.000 --> 00:00:02.000\na &lt;b&gt; &amp; c --&gt; d\n\n"},
      {"time order, comments skipped",
       "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,zweite\n"
       "Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Notiz\n"
       "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,erste\n"
       "Dialogue: 0,0:00:05.00,0:00:07.00,Default,,0,0,0,,dritte\n",
       "00:00:03.000 --> 00:00:04.000\nerste\n\n00:00:05.000 --> 00:00:06.000\nzweite\n\n"
       "00:00:05.000 --> 00:00:07.000\ndritte\n\n"},
      {"times of every precision and long hours",
       "Dialogue: 0,0:00:01.5,0:00:02.05,Default,,0,0,0,,a\n"
       "Dialogue: 0,0:00:03,0:00:03.1234,Default,,0,0,0,,b\n"
       "Dialogue: 0,12:3:04.00,123:03:04.00,Default,,0,0,0,,c\n",
       "00:00:01.500 --> 00:00:02.050\na\n\n00:00:03.000 --> 00:00:03.123\nb\n\n"
       "12:03:04.000 --> 123:03:04.000\nc\n\n"},
      {"unreadable or empty times skipped",
       "Dialogue: 0,0:00:01.00,0:00:01.00,Default,,0,0,0,,gleich\n"
       "Dialogue: 0,0:00:02.00,0:00:01.00,Default,,0,0,0,,r\xC3\xBC"
       "ckw\xC3\xA4rts\n"
       "Dialogue: 0,0:0a:01.00,0:00:02.00,Default,,0,0,0,,kaputt\n"
       "Dialogue: 0,0:00:61.00,0:01:02.00,Default,,0,0,0,,61 Sekunden\n"
       "Dialogue: 0,0:00:01.00\n",
       ""},
      {"another field order",
       "Format: End, Text, Start\nDialogue: 0:00:02.00,hallo, du,0:00:01.00\n"
       "Format: Start,End,Text\nDialogue: 0:00:03.00,0:00:04.00,da\n",
       "00:00:01.000 --> 00:00:02.000\nhallo, du\n\n00:00:03.000 --> 00:00:04.000\nda\n\n"},
      {"dialogue outside the events", "[Fonts]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,x\n",
       ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto out = web_vtt(file_of(dir, "Film.ass", std::string(kAssHead) + c.events, "ass"));
    EXPECT_FALSE(out.error) << c.what << ": " << out.error->message();
    EXPECT_EQ(out.vtt, "WEBVTT\n\n" + c.cues) << c.what;
  }
}

TEST(WebVTT, ConvertsSsaAndAssInAnyEncoding) {
  // Without a Format line the usual order of ten fields applies: Start and End are the second and
  // third, Text is the tenth, and "!Effect" in the ninth is not shown. A file without events is no
  // error and gives just the header.
  struct Case {
    const char* what;
    std::string file;
    std::string format;
    std::string vtt;
  } cases[] = {
      {"ssa without a Format line, windows line ends",
       "[Script Info]\r\nScriptType: v4.00\r\n\r\n[Events]\r\n"
       "Dialogue: Marked=0,0:00:01.00,0:00:02.00,Default,NTP,0000,0000,0000,!Effect,Salut\r\n",
       "ssa", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nSalut\n\n"},
      {"no events section", "[Script Info]\nTitle: leer\n", "ASS", "WEBVTT\n\n"},
      {"empty file", "", "ass", "WEBVTT\n\n"},
      {"windows-1252",
       "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Gr\xFC\xDF"
       "e\n",
       "ass",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nGr\xC3\xBC\xC3\x9F"
       "e\n\n"},
      {"utf-16",
       utf16(u"[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,\u00E9t\u00E9\n", true),
       "ass", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n\xC3\xA9t\xC3\xA9\n\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto out = web_vtt(file_of(dir, "Film.x", c.file, c.format));
    EXPECT_FALSE(out.error) << c.what << ": " << out.error->message();
    EXPECT_EQ(out.vtt, c.vtt) << c.what;
  }
}

TEST(WebVTT, FailsForOtherFormatsAndUnreadableFiles) {
  TempDir dir;
  // The content looks like ASS and `file_of` marks the entry as playable, yet the conversion
  // fails: it goes by the format alone.
  for (const char* format : {"txt", "sub", ""}) {
    auto out = web_vtt(file_of(dir, "Film.txt", "[Script Info]\n", format));
    ASSERT_TRUE(out.error) << format;
    EXPECT_EQ(out.error->message(),
              fmt::format("subtitle format {} is not browser-playable", format));
    // A failure before anything was converted leaves the output empty, without even the header.
    EXPECT_EQ(out.vtt, "");
  }

  // Built by hand, because `file_of` would create the file.
  const Subtitle gone{dir.file("gone.srt"), "gone.srt", "und", "srt", true};
  auto out = web_vtt(gone);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "open " + gone.path + ": no such file or directory");
  EXPECT_TRUE(out.error->is(core::ErrorKind::not_exist));
  EXPECT_EQ(out.vtt, "");

  // A folder can be opened for reading on Linux, so the message speaks of "read" and not of "open"
  // as for the missing file.
  const Subtitle folder{dir.path().string(), "x.srt", "und", "srt", true};
  out = web_vtt(folder);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "read " + folder.path + ": is a directory");

  // A named pipe is refused at once instead of waiting for a writer that never comes.
  const Subtitle pipe{dir.file("pipe.srt"), "pipe.srt", "und", "srt", true};
  // Checked first, because without the pipe the call below would fail for another reason, a
  // missing file.
  ASSERT_EQ(mkfifo(pipe.path.c_str(), 0644), 0);
  out = web_vtt(pipe);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "read " + pipe.path + ": not a regular file");
}

TEST(WriteWebVTT, StopsWhenTheReceiverFails) {
  std::string srt;
  // 30 bytes a line make 300,000 bytes, more than two of the largest pieces allowed, so a
  // conversion that ignored the failure would call the receiver again.
  for (int i = 0; i < 10'000; ++i) srt += "00:00:01,000 --> 00:00:02,000\n";
  TempDir dir;
  int calls = 0;
  auto done = write_web_vtt(file_of(dir, "Film.srt", srt, "srt"),
                            [&](std::string_view) -> core::Result<void> {
                              ++calls;
                              return core::fail("client gone");
                            });
  ASSERT_FALSE(done);
  // The receiver's own error comes back with nothing added, so the caller can tell it from an
  // error in reading the file.
  EXPECT_EQ(done.error().message(), "client gone");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace telvaro::sidecar

/*
 * Pins the text format of the configuration through exact bytes and exact error messages. load is
 * tested first: on a missing file, which it creates, on accepted and rejected spellings, and on
 * files it cannot open or read. save is then checked by loading its result back and by looking at
 * the file itself, its mode and its folder. The last tests call the helpers in detail directly for
 * the quoting, list and comment rules that whole files depend on. The tests share kDefaultFile and
 * mode_of but no files, as those that touch the disk make their own temporary folders.
 */
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace telvaro::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::read_file;
using testing::TempDir;

// Compared byte for byte, so the order of the keys, the spacing and the quoting all count. A new
// setting or a changed default has to be entered here, and a new key also raises the line count of
// 27 that EveryValueReadsBackUnchanged expects. ReplacesTheFileWhole derives its expected size
// from this text as well.
constexpr std::string_view kDefaultFile =
    "# Telvaro\n"
    "listen_address = \"localhost:8080\"\n"
    "allowed_hosts = []\n"
    "database_path = \"data/library.db\"\n"
    "libraries = []\n"
    "thumbnail_dir = \"data/thumbnails\"\n"
    "thumbnail_width = 480\n"
    "thumbnail_count = 3\n"
    "scan_interval = \"30m0s\"\n"
    "scan_workers = 0\n"
    "watch_libraries = true\n"
    "ffmpeg_path = \"ffmpeg\"\n"
    "ffprobe_path = \"ffprobe\"\n"
    "probe_timeout = \"1m0s\"\n"
    "thumbnail_timeout = \"2m0s\"\n"
    "media_tools = \"helper\"\n"
    "language = \"auto\"\n"
    "active_theme = \"\"\n"
    "preferred_audio_language = \"\"\n"
    "preferred_subtitle_language = \"\"\n"
    "convert_video = false\n"
    "max_conversions = 2\n"
    "conversion_dir = \"data/conversions\"\n"
    "conversion_cache_size = 1024\n"
    "conversion_idle = \"1m0s\"\n"
    "seek_previews = true\n"
    "seek_preview_width = 240\n";

// The mask drops the file type bits that st_mode also carries, so the result can be compared with
// a plain octal mode such as 0600. When stat fails, the failure is recorded and the test goes on
// with the zeroed structure, which yields 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Neither folder of the path exists beforehand, so load has to create etc and etc/telvaro before
// it can write the file.
TEST(Load, MissingFileIsCreatedWithTheDefaults) {
  TempDir dir;
  std::string path = dir.file("etc/telvaro/config.toml");
  auto cfg = load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(*cfg, Config{});
  EXPECT_EQ(read_file(path), kDefaultFile);
  EXPECT_EQ(mode_of(dir.file("etc/telvaro")), 0755u);
  EXPECT_EQ(mode_of(path), 0644u);
  // Nothing else is left in the folder.
  auto entries = std::distance(std::filesystem::directory_iterator(dir.file("etc/telvaro")),
                               std::filesystem::directory_iterator());
  // The distance between a fresh iterator and the end iterator is the number of entries. A
  // temporary file left beside config.toml would make it 2.
  EXPECT_EQ(entries, 1);
  // A second start reads what the first one wrote.
  auto again = load(path);
  ASSERT_TRUE(again);
  // The language is still "auto" here because the first start wrote that key out; a file without
  // it would give "de".
  EXPECT_EQ(*again, Config{});
}

TEST(Load, FileForms) {
  struct Case {
    std::string name;
    std::string file;
    // Sets just the fields the file is meant to change. The whole Config is compared afterwards,
    // so a line that also altered some other setting would fail the case.
    std::function<void(Config&)> expect;  // applied to the defaults of an existing file
  };
  const std::vector<Case> cases = {
      {"header, blank lines and sections",
       "# Telvaro\n\n   \n[server]\nlanguage = \"en\"\n[paths.more]\nactive_theme = t\n",
       [](Config& c) {
         // Section headers are skipped and add no prefix: active_theme below [paths.more] sets the
         // same field as it would at the top of the file.
         c.language = "en";
         c.active_theme = "t";
       }},
      {"bare text", "language = en\n", [](Config& c) { c.language = "en"; }},
      {"quoted text", "language = \"en\"", [](Config& c) { c.language = "en"; }},
      {"raw and single quotes", "ffmpeg_path = `/opt/ff\\bin`\nlanguage = 'x'\n",
       [](Config& c) {
         // Backquotes keep the backslash as it is, so \b stays two characters. Single quotes work
         // here because they hold exactly one character.
         c.ffmpeg_path = "/opt/ff\\bin";
         c.language = "x";
       }},
      {"unbalanced quote stays", "active_theme = \"abc\n",
       [](Config& c) { c.active_theme = "\"abc"; }},
      {"bracketed list", "libraries = [\"/a\", \"/b\"]\n",
       [](Config& c) {
         c.libraries = {"/a", "/b"};
       }},
      {"list without brackets", "libraries = \"/a\",\"/b\"\n",
       [](Config& c) {
         // The line begins and ends with a double quote but is not one quoted text; without
         // brackets it is still split at the comma between the entries.
         c.libraries = {"/a", "/b"};
       }},
      {"list of bare paths", "libraries = [/a, /b]\n",
       [](Config& c) {
         c.libraries = {"/a", "/b"};
       }},
      {"empty list", "libraries = []\n", [](Config& c) { c.libraries = {}; }},
      {"host names", "allowed_hosts = [media.lan, \"Kino.Local\"]\n",
       [](Config& c) {
         // The capitals of "Kino.Local" are kept; reading does not fold the case of host names.
         c.allowed_hosts = {"media.lan", "Kino.Local"};
       }},
      {"list of one empty entry", "libraries = [\"\"]\n", [](Config& c) { c.libraries = {}; }},
      {"unquoted comma splits", "libraries = [/media/a,b]\n",
       [](Config& c) {
         // A path that contains a comma must be quoted, or it becomes two entries, here /media/a
         // and b.
         c.libraries = {"/media/a", "b"};
       }},
      {"hash starts a comment anywhere outside a quoted value",
       "libraries = [/a#1, /b]\nactive_theme = x#y\n",
       [](Config& c) {
         // The hash is not inside quotes, so the line is cut to "libraries = [/a". The second
         // entry and the closing bracket are gone, and the lone opening bracket is still removed
         // from the first entry.
         c.libraries = {"/a"};
         c.active_theme = "x";
       }},
      {"comment after a number", "thumbnail_width = 480 # px\n",
       [](Config& c) { c.thumbnail_width = 480; }},
      {"signed numbers", "thumbnail_width = +640\nthumbnail_count = -1\nscan_workers = 0\n",
       [](Config& c) {
         c.thumbnail_width = 640;
         // A negative count is read as it stands; load checks that a number fits 32 bits, not that
         // it makes sense for the setting.
         c.thumbnail_count = -1;
         c.scan_workers = 0;
       }},
      {"number limits", "thumbnail_width = 2147483647\nthumbnail_count = -2147483648\n",
       [](Config& c) {
         c.thumbnail_width = 2147483647;
         // Written as a subtraction because 2147483648 does not fit a 32-bit int, and a minus sign
         // is applied only after the literal has been given its type.
         c.thumbnail_count = -2147483647 - 1;
       }},
      {"durations", "scan_interval = 1h30m\n", [](Config& c) { c.scan_interval = 90min; }},
      {"quoted duration", "scan_interval = \"30m0s\"\n",
       [](Config& c) { c.scan_interval = 30min; }},
      {"zero duration", "scan_interval = 0\n", [](Config& c) { c.scan_interval = 0s; }},
      {"tool time limits", "probe_timeout = 90s\nthumbnail_timeout = \"0s\"\n",
       [](Config& c) {
         c.probe_timeout = 90s;
         c.thumbnail_timeout = 0s;
       }},
      {"equals sign in the value", "active_theme = a = b\n",
       [](Config& c) { c.active_theme = "a = b"; }},
      {"last value wins", "language = en\nlanguage = fr\n", [](Config& c) { c.language = "fr"; }},
      {"unknown and differently cased keys are ignored", "Language = en\ncolour = red\n",
       [](Config&) {}},
      {"CR LF lines", "language = en\r\nscan_workers = 8\r\n",
       [](Config& c) {
         // The CR has to go along with the LF, or the language would be "en" followed by a CR and
         // the number 8 would not parse.
         c.language = "en";
         c.scan_workers = 8;
       }},
      {"byte-order mark before a key makes it unknown", "\xEF\xBB\xBFlanguage = en\n",
       [](Config&) {}},
      {"Unicode white space is trimmed", "\u00a0language = \u3000en\u2003\n",
       [](Config& c) { c.language = "en"; }},
      {"last line without newline", "scan_workers = 2", [](Config& c) { c.scan_workers = 2; }},
      {"switches", "watch_libraries = false\nconvert_video = true\n",
       [](Config& c) {
         c.watch_libraries = false;
         c.convert_video = true;
       }},
      {"switch spellings", "watch_libraries = F\nwatch_libraries = \"True\"\n",
       [](Config& c) { c.watch_libraries = true; }},
      {"the language left to the browser", "language = \"auto\"\n",
       [](Config& c) { c.language = "auto"; }},
      {"the media tools, quoted or bare", "media_tools = \"programs\"\nmedia_tools = helper\n",
       [](Config& c) { c.media_tools = "helper"; }},
      {"the programs as media tools", "media_tools = `programs` # ffprobe and ffmpeg\n",
       [](Config& c) { c.media_tools = "programs"; }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto cfg = load(dir.write("config.toml", c.file));
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().message();
    // A file without the language key has always meant German; only a first start (no file)
    // leaves the language to the browser.
    Config want;
    want.language = "de";
    c.expect(want);
    EXPECT_EQ(*cfg, want) << c.name;
    // Reading an existing file must leave it alone, even where keys are missing or unknown.
    EXPECT_EQ(read_file(dir.file("config.toml")), c.file) << c.name << ": file rewritten";
  }
}

// The messages are compared whole. Value errors name the key first and then use the wording of
// Go's strconv and time packages, including the quoted input.
TEST(Load, Failures) {
  struct Case {
    std::string file;
    std::string message;
  };
  // A bad line is reported after its comment and outer white space are removed, so "  just words #
  // comment" becomes "just words". A byte-order mark is not white space: once the comment behind
  // it is cut, the mark remains as a line without an equals sign. Numbers must be bare, so "480"
  // in quotes fails although a quoted duration is accepted. 2147483648 and -2147483649 lie one
  // beyond the 32-bit limits.
  const std::vector<Case> cases = {
      {"language en\n", "invalid config line: language en"},
      {"[ok]\n  just words # comment\n", "invalid config line: just words"},
      {"\xEF\xBB\xBF# Telvaro\n", "invalid config line: \xEF\xBB\xBF"},
      {"thumbnail_width = \"480\"\n",
       R"(config thumbnail_width: strconv.ParseInt: parsing "\"480\"": invalid syntax)"},
      {"thumbnail_count = 3.5\n",
       R"(config thumbnail_count: strconv.ParseInt: parsing "3.5": invalid syntax)"},
      {"scan_workers =\n", R"(config scan_workers: strconv.ParseInt: parsing "": invalid syntax)"},
      {"scan_workers = 2147483648\n",
       R"(config scan_workers: strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"scan_workers = -2147483649\n",
       R"(config scan_workers: strconv.ParseInt: parsing "-2147483649": value out of range)"},
      {"scan_interval = 10\n", R"(config scan_interval: time: missing unit in duration "10")"},
      {"scan_interval = \"1d\"\n",
       R"(config scan_interval: time: unknown unit "d" in duration "1d")"},
      {"scan_interval = soon\n", R"(config scan_interval: time: invalid duration "soon")"},
      {"probe_timeout = 60\n", R"(config probe_timeout: time: missing unit in duration "60")"},
      {"watch_libraries = yes\n",
       R"(config watch_libraries: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"media_tools = \"Helper\"\n",
       R"(config media_tools: "Helper" is not "helper" or "programs")"},
      {"media_tools = \n", R"(config media_tools: "" is not "helper" or "programs")"},
      // The first failing line stops the reading.
      {"scan_workers = x\nlanguage\n",
       R"(config scan_workers: strconv.ParseInt: parsing "x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto cfg = load(dir.write("config.toml", c.file));
    ASSERT_FALSE(cfg) << c.file;
    EXPECT_EQ(cfg.error().message(), c.message) << c.file;
  }
}

TEST(Load, LongLines) {
  TempDir dir;
  // 65,535 bytes before the newline is the longest line that is read.
  std::string longest = "# " + std::string(65533, 'x');
  auto ok = load(dir.write("ok.toml", longest + "\nlanguage = en\n"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->language, "en");
  // One hash, 65,533 filler bytes and the CR again make 65,535, so this line just fits.
  auto crlf = load(dir.write("crlf.toml", "#" + std::string(65533, 'x') + "\r\n"));
  EXPECT_TRUE(crlf);  // the CR counts towards the limit

  // One byte more fails in the first line, in a last line without a newline, and before CR LF. In
  // the second file the valid language line has already been read, yet load returns the error and
  // no partly filled Config.
  for (const std::string& file :
       {longest + "x\nlanguage = en\n", "language = en\n" + longest + "x", longest + "x\r\n"}) {
    auto cfg = load(dir.write("long.toml", file));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "bufio.Scanner: token too long");
  }
  // An invalid line before the long one is reported first.
  auto early = load(dir.write("early.toml", "oops\n" + longest + "xx\n"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "invalid config line: oops");
}

TEST(Load, UnreadableFiles) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder.toml"));
  // Something does exist at this path, so load reports the failed read and does not try to write
  // defaults.
  auto folder = load(dir.file("folder.toml"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.file("folder.toml") + ": is a directory");

  dir.write("plain", "x");
  // A plain file stands where a folder is needed. That is a different error from a missing file,
  // so load stops at opening and creates nothing.
  auto blocked = load(dir.file("plain/config.toml"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "open " + dir.file("plain/config.toml") + ": not a directory");

  if (::geteuid() != 0) {  // root may write anywhere
    // Missing, and the defaults cannot be written.
    std::filesystem::create_directory(dir.file("locked"));
    ::chmod(dir.file("locked").c_str(), 0555);
    // Mode 0555 still lets the folder be searched, so the file is found to be missing and load
    // goes on to create it. The failure then comes from making the folder sub, which is why the
    // message names mkdir and not open.
    auto denied = load(dir.file("locked/sub/config.toml"));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "mkdir " + dir.file("locked/sub") + ": permission denied");
  }
}

// Fills the fields with values that would be misread if written bare, saves them, and requires an
// equal Config back. The checks on the text then fix which spelling was used to achieve that.
TEST(SaveLoad, EveryValueReadsBackUnchanged) {
  Config c;
  c.listen_address = "0.0.0.0:9000";
  c.allowed_hosts = {"media.lan", "[::1]", "kino, # x"};
  c.database_path = "/srv/tv # main/library.db";
  // These entries hold list commas, comment hashes, backslashes, the three kinds of quotes,
  // brackets, control characters, bytes that are not UTF-8, an equals sign and outer spaces. Any
  // of these could split, cut, trim or alter an entry if save did not quote and escape it.
  c.libraries = {"/media/Filme, alt",
                 "/media/Serien #2",
                 "C:\\Videos\\\"neu\"",
                 "/media/[x]",
                 "/media/`raw`",
                 "/media/'q'",
                 "/médias/日本語 🎬",
                 "tab\tnew\nline\rbell\a\x01\x7f",
                 "bad\xff\xfe utf8",
                 "=",
                 " padded "};
  c.thumbnail_dir = "thumbs, # and \"quotes\"";
  c.thumbnail_width = -1;
  c.thumbnail_count = 2147483647;
  c.scan_interval = 1500ms;
  c.probe_timeout = -2s;
  c.thumbnail_timeout = 2500ms;
  c.scan_workers = 0;
  c.watch_libraries = false;
  c.convert_video = true;
  c.media_tools = "programs";
  c.seek_previews = false;
  c.seek_preview_width = 320;
  c.ffmpeg_path = "\u00a0nbsp\u200b\u2028";
  c.ffprobe_path = "'";
  c.language = "\\";
  c.active_theme = "#";
  c.preferred_audio_language = "\"";
  c.preferred_subtitle_language = "[de]";
  c.max_conversions = 0;
  c.conversion_dir = "/var/cache/telvaro conversions";
  c.conversion_cache_size = 2147483647;
  c.conversion_idle = 1500ms;

  TempDir dir;
  std::string path = dir.file("config.toml");
  ASSERT_TRUE(save(path, c));
  auto back = load(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);

  std::string text = read_file(path);
  // Quotes and backslashes are escaped, and the stray bytes become \xff and \xfe. Written raw
  // inside quotes, such bytes would come back as U+FFFD. Printable characters beyond ASCII, such
  // as the Japanese text and the emoji, stay readable.
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "libraries = [\"/media/Filme, alt\", \"/media/Serien #2\", "
                        "\"C:\\\\Videos\\\\\\\"neu\\\"\", \"/media/[x]\", \"/media/`raw`\", "
                        "\"/media/'q'\", \"/médias/日本語 🎬\", "
                        "\"tab\\tnew\\nline\\rbell\\a\\x01\\x7f\", \"bad\\xff\\xfe utf8\", "
                        "\"=\", \" padded \"]\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("scan_interval = \"1.5s\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("thumbnail_width = -1\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("ffmpeg_path = \"\\u00a0nbsp\\u200b\\u2028\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("probe_timeout = \"-2s\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("thumbnail_timeout = \"2.5s\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("watch_libraries = false\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("convert_video = true\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("conversion_idle = \"1.5s\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("media_tools = \"programs\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("seek_previews = false\nseek_preview_width = 320\n"));
  // The heading and 26 settings take one line each. A newline inside a value, as in the "tab"
  // entry, must appear as \n, or the count would be higher and the file would no longer load.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);

  // Covers zero, whole and fractional units, a negative value and a single nanosecond, which would
  // be lost if durations were rounded when written.
  for (auto d : {core::Nanoseconds(0), core::Nanoseconds(90min), core::Nanoseconds(45s),
                 core::Nanoseconds(500ms), core::Nanoseconds(-2h), core::Nanoseconds(1)}) {
    c.scan_interval = d;
    ASSERT_TRUE(save(path, c));
    EXPECT_EQ(load(path)->scan_interval, d);
  }
}

TEST(Save, ReplacesTheFileWhole) {
  TempDir dir;
  // The old file is one comment of 5,001 bytes, longer than the new text, so leftovers from
  // overwriting in place would show up in the size check below.
  std::string path = dir.write("config.toml", std::string(5000, '#') + "\n");
  ::chmod(path.c_str(), 0600);
  Config c;
  c.libraries = {"/media/Filme", "/media/Serien"};
  ASSERT_TRUE(save(path, c));
  std::string text = read_file(path);
  EXPECT_THAT(text, ::testing::HasSubstr("\nlibraries = [\"/media/Filme\", \"/media/Serien\"]\n"));
  // The two entries go between the brackets of "libraries = []", so the file grows by exactly
  // their text, quotes and separator included, and by nothing else.
  EXPECT_EQ(text.size(),
            kDefaultFile.size() + std::string_view("\"/media/Filme\", \"/media/Serien\"").size());
  EXPECT_EQ(mode_of(path), 0600u);  // the owner's choice is kept
  auto entries = std::distance(std::filesystem::directory_iterator(dir.path()),
                               std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1);  // no temporary file left behind

  // A link to the file stays a link; its target gets the new text.
  std::string target = dir.write("real/config.toml", "");
  std::string link = dir.file("link.toml");
  std::filesystem::create_symlink(target, link);
  ASSERT_TRUE(save(link, Config{}));
  // Renaming a new file over the link's own path would turn the link into a plain file and leave
  // the target empty.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(target), kDefaultFile);
}

TEST(Save, Failures) {
  // An empty name finds no file and cannot be created either, so the error shows an empty path
  // after "open".
  auto nameless = load("");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "open : no such file or directory");

  TempDir dir;
  dir.write("plain", "x");
  auto blocked = save(dir.file("plain/sub/config.toml"), Config{});
  ASSERT_FALSE(blocked);
  // The error names plain, the part of the path that is a file, and not the deeper folder sub that
  // was to be created.
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir.file("plain") + ": not a directory");

  if (::geteuid() != 0) {  // root may write anywhere
    std::filesystem::create_directory(dir.file("locked"));
    ::chmod(dir.file("locked").c_str(), 0555);
    // Here the folder already exists, so no mkdir can fail; the refusal comes when the file is
    // written, and the message names config.toml.
    auto denied = save(dir.file("locked/config.toml"), Config{});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(),
              "open " + dir.file("locked/config.toml") + ": permission denied");
  }
}

// Adding to the copy's list must not reach the original, and cloning a default Config must give an
// empty list.
TEST(Clone, IsIndependent) {
  Config a;
  a.libraries = {"/a"};
  Config b = a.clone();
  b.libraries.push_back("/b");
  EXPECT_THAT(a.libraries, ElementsAre("/a"));
  EXPECT_THAT(Config{}.clone().libraries, IsEmpty());
}

TEST(Unquote, Literals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"/media/Filme\"", "/media/Filme"},
      {"/media/Filme", "/media/Filme"},
      {"  'x'  ", "x"},
      {"'ä'", "ä"},
      {"'xy'", "'xy'"},
      {"''", "''"},
      {"\"abc", "\"abc"},
      {"\"\"", ""},
      {"`a\\n\"b`", "a\\n\"b"},
      {"`a`b`", "`a`b`"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\x41\101\u00e4\U0001F3AC")", "AAä🎬"},
      {R"("\xff")", "\xff"},
      {R"("\'")", R"("\'")"},
      {R"('\'')", "'"},
      {R"("\q")", R"("\q")"},
      {R"("\400")", R"("\400")"},
      {R"("\uD800")", R"("\uD800")"},
      {R"("\x4")", R"("\x4")"},
      {R"("a"b")", R"("a"b")"},
      {"\"bad\xff\"", "bad\uFFFD"},  // a raw invalid byte is replaced; \xff keeps it
      {"\"x\\\"", "\"x\\\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::unquote(in), out) << in;
}

// Empty entries are dropped, whether bare or quoted, and doubled brackets are removed. A quote
// protects commas only when it opens an entry and is closed again: x"a,b" splits into x"a and b",
// and an unclosed "a,b splits too. An escaped quote does not close the entry, so "/a\",b" stays
// whole.
TEST(ParseArray, Entries) {
  using List = std::vector<std::string>;
  const std::vector<std::pair<std::string, List>> cases = {
      {"", {}},
      {"[]", {}},
      {"[ ]", {}},
      {"[[\"/a\"]]", {"/a"}},
      {"[\"/a\", , \"\", \"/b\"]", {"/a", "/b"}},
      {"[\"/a,b\", \"/c\"]", {"/a,b", "/c"}},
      {"[\"/a\\\",b\"]", {"/a\",b"}},
      {"[`/x,y`, /z]", {"/x,y", "/z"}},
      {"[x\"a,b\"]", {"x\"a", "b\""}},
      {"[\"a,b]", {"\"a", "b"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::parse_array(in), out) << in;
}

// A double quote protects a hash only at the start of a value or list entry and only if it is
// closed. In a"b#c" it comes too late, and in "open# the end is missing, so both are cut at the
// hash. Single quotes give no protection: 'a#' becomes 'a. The space before a removed comment
// stays in the result.
TEST(CutComment, OnlyQuotedValuesProtectAHash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"key = \"a#b\" # note", "key = \"a#b\" "},
      {"key = a\"b#c\"", "key = a\"b"},
      {"key = \"open#", "key = \"open"},
      {"# \"x\"", ""},
      {"libraries = [\"/a#\", \"/b#\"]#", "libraries = [\"/a#\", \"/b#\"]"},
      {"key = 'a#'", "key = 'a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::cut_comment(in), out) << in;
}

}  // namespace
}  // namespace telvaro::config

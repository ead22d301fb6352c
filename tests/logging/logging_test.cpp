/*
 * Tests the way of a log record from `Logger` through `CaptureHandler`, which keeps it in a
 * `Store`, and `TextHandler`, which writes it as a text line to a `Sink`. Most tests log through a
 * `Fixture` and compare both ends, since the stored entry and the written line differ in places.
 * The `Rotation` tests work on real files in a temporary folder. The queue tests put a
 * `QueuedSink` before an output that is blocked on purpose, and check that callers go on and that
 * each line is either written or counted as dropped.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace telvaro::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::read_file;
using testing::TempDir;

// Has no lock, so a test may read `lines` only when no thread can still be writing: after a join,
// a flush or a close.
class MemorySink final : public Sink {
 public:
  core::Result<void> write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

// Members are initialised in the order they are declared, so `log`, which takes the sink and the
// store, has to stay last. Records below info are disabled.
struct Fixture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<Store> store = std::make_shared<Store>(1000);
  Logger log{
      std::make_shared<CaptureHandler>(std::make_shared<TextHandler>(sink, Level::info), store)};
};

// Cuts "time=… " off a text line so the rest can be compared exactly.
std::string without_time(const std::string& line) {
  // The time value holds no space, so the first one ends it. Without a space, npos + 1 wraps to 0
  // and the whole line comes back.
  auto space = line.find(' ');
  return line.substr(space + 1);
}

// Sets the local zone for one test and puts the old one back, while no other thread runs.
// NOLINTBEGIN(concurrency-mt-unsafe)
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The value is copied into a string because the next setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later
    // conversions.
    tzset();
  }
  ~ZoneGuard() {
    // An empty optional means TZ was not set at all, which is not the same as set to an empty
    // text, so it is removed again.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};
// NOLINTEND(concurrency-mt-unsafe)

TEST(Store, KeepsTheNewestThousandOldestFirst) {
  Fixture f;
  // One record more than the store holds, so "0" falls out and "1" becomes the oldest.
  for (int i = 0; i < 1001; ++i) f.log.info(std::to_string(i));
  // Zero, a negative limit and one above the capacity all give the full content.
  for (int limit : {0, -5, 5000, 1000}) {
    auto all = f.store->list(limit);
    ASSERT_EQ(all.size(), 1000u) << limit;
    EXPECT_EQ(all.front().message, "1") << limit;
    EXPECT_EQ(all.back().message, "1000") << limit;
  }
  // A smaller limit cuts from the old end and keeps the order: 998, 999, 1000.
  auto newest = f.store->list(3);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0].message, "998");
  EXPECT_EQ(newest[2].message, "1000");
  // The capacity bounds the store only; the sink got all 1001 lines.
  EXPECT_EQ(f.sink->lines.size(), 1001u);
}

TEST(Store, ListIsACopyAndShortWhileFilling) {
  Store store(3);
  store.add(Record{{}, Level::info, "a", {}});
  store.add(Record{{}, Level::info, "b", {}});
  // The limit is above both the two records held and the capacity of three, so only what exists
  // may come back.
  auto before = store.list(5);
  store.add(Record{{}, Level::info, "c", {}});
  // The fourth record pushes out "a", while the list taken earlier must still show it.
  store.add(Record{{}, Level::info, "d", {}});
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].message, "a");
  auto after = store.list(0);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].message, "b");
  EXPECT_EQ(after[2].message, "d");
}

TEST(Capture, ManyThreadsWriteWholeLines) {
  auto sink = std::make_shared<MemorySink>();  // not thread-safe itself: the handler serialises
  // Far smaller than the 800 records to come, so old ones are being dropped while other threads
  // add and list.
  auto store = std::make_shared<Store>(50);
  Logger log(
      std::make_shared<CaptureHandler>(std::make_shared<TextHandler>(sink, Level::info), store));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread logs through its own derived logger, but all of them share one handler, sink
      // and store.
      auto mine = log.with({{"thread", t}});
      for (int i = 0; i < 200; ++i) {
        mine.info("tick", "i", i);
        // Reads the store while the other threads add to it; the result does not matter.
        if (i % 50 == 0) (void)store->list(10);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(sink->lines.size(), 800u);
  for (const auto& line : sink->lines) {
    // A torn line would have no newline and two run together would have two. The total of 4 × 200
    // lines is checked above.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_NE(line.find(" level=INFO msg=tick thread="), std::string::npos) << line;
  }
  EXPECT_EQ(store->list(0).size(), 50u);
}

TEST(Capture, DisabledLevelsAreNeitherWrittenNorCaptured) {
  Fixture f;
  // Below the info threshold, so it must not reach the store either, although the store has no
  // level of its own here.
  f.log.debug("hidden", "k", 1);
  f.log.warn("shown");
  EXPECT_EQ(f.store->list(0).size(), 1u);
  ASSERT_EQ(f.sink->lines.size(), 1u);
  EXPECT_EQ(without_time(f.sink->lines[0]), "level=WARN msg=shown\n");
}

TEST(Capture, AccessRecordAttributesAreTexts) {
  Fixture f;
  f.log.info("http", "method", "GET", "path", "/api/videos", "status", 200, "duration", 1234us);
  auto entry = f.store->list(1).at(0);
  EXPECT_EQ(entry.level, "INFO");
  EXPECT_EQ(entry.message, "http");
  // The stored attributes are a map sorted by key, while the text line below keeps the order of
  // the call. Both show 1234us as 1.234ms.
  EXPECT_EQ(
      entry.attributes,
      (std::map<std::string, std::string>{
          {"duration", "1.234ms"}, {"method", "GET"}, {"path", "/api/videos"}, {"status", "200"}}));
  EXPECT_EQ(without_time(f.sink->lines.at(0)),
            "level=INFO msg=http method=GET path=/api/videos status=200 duration=1.234ms\n");
}

TEST(Capture, ValueTexts) {
  Fixture f;
  f.log.error("mixed", {{"error", core::Error("open x: no such file")},
                        {"ok", true},
                        {"neg", -7},
                        {"big", std::uint64_t{18446744073709551615u}},
                        {"half", 0.5},
                        {"million", 1e6},
                        {"tiny", 1.5e-7},
                        {"wait", 90s},
                        {"none", 0ns},
                        group("req", {{"id", 7}, {"tag", "a b"}}),
                        {"dup", 1},
                        {"dup", 2}});
  // A copy, so that operator[] may be used: a missing key yields an empty text and fails its
  // check.
  auto a = f.store->list(1).at(0).attributes;
  EXPECT_EQ(a["error"], "open x: no such file");
  EXPECT_EQ(a["ok"], "true");
  EXPECT_EQ(a["neg"], "-7");
  EXPECT_EQ(a["big"], "18446744073709551615");
  EXPECT_EQ(a["half"], "0.5");
  EXPECT_EQ(a["million"], "1e+06");
  EXPECT_EQ(a["tiny"], "1.5e-07");
  EXPECT_EQ(a["wait"], "1m30s");
  EXPECT_EQ(a["none"], "0s");
  EXPECT_EQ(a["req"], "[id=7 tag=a b]");
  EXPECT_EQ(a["dup"], "2");  // the later attribute wins
  // The line differs from the store in two places: the group is spread into `req.id` and `req.tag`
  // instead of one bracketed text, and both `dup` attributes are written.
  EXPECT_EQ(without_time(f.sink->lines.at(0)),
            "level=ERROR msg=mixed error=\"open x: no such file\" ok=true neg=-7 "
            "big=18446744073709551615 half=0.5 million=1e+06 tiny=1.5e-07 wait=1m30s none=0s "
            "req.id=7 req.tag=\"a b\" dup=1 dup=2\n");
}

TEST(Capture, EverydayArgumentTypes) {
  Fixture f;
  std::string name = "Filme";
  const std::string& ref = name;
  std::string_view view = "view";
  std::filesystem::path path = "/media/a b.mkv";
  std::size_t count = 3;
  long long wide = -1;
  core::Result<int> failed = core::fail("boom");
  // Keys and values alternate, except that a finished `Attr` stands alone without a key before it.
  // Lvalues, references and views must compile here without casts.
  f.log.warn("types", "name", name, "ref", ref, "view", view, "path", path, "count", count, "wide",
             wide, "ms", 250ms, "error", failed.error(), Attr("attr", 1.25f));
  f.log.info("braced", {{"name", name}, {"path", path}, {"count", count}});
  EXPECT_EQ(without_time(f.sink->lines.at(0)),
            "level=WARN msg=types name=Filme ref=Filme view=view path=\"/media/a b.mkv\" count=3 "
            "wide=-1 ms=250ms error=boom attr=1.25\n");
  EXPECT_EQ(without_time(f.sink->lines.at(1)),
            "level=INFO msg=braced name=Filme path=\"/media/a b.mkv\" count=3\n");
}

TEST(Capture, GroupPrefixesEveryAttributeWhateverTheOrder) {
  Fixture f;
  f.log.with_group("g").with({{"x", 1}}).info("first");
  // `x` is bound before the group is opened. The store still names it `g.x`, whereas the text line
  // writes plain `x`.
  f.log.with({{"x", 1}}).with_group("g").info("second", "y", 2);
  // Nested groups are joined from the outside in, giving `g.h.z`.
  f.log.with_group("g").with_group("h").info("third", "z", 3);
  auto entries = f.store->list(0);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].attributes, (std::map<std::string, std::string>{{"g.x", "1"}}));
  EXPECT_EQ(entries[1].attributes,
            (std::map<std::string, std::string>{{"g.x", "1"}, {"g.y", "2"}}));
  EXPECT_EQ(entries[2].attributes, (std::map<std::string, std::string>{{"g.h.z", "3"}}));
  // The text line keeps attributes bound before a group outside it.
  EXPECT_EQ(without_time(f.sink->lines[0]), "level=INFO msg=first g.x=1\n");
  EXPECT_EQ(without_time(f.sink->lines[1]), "level=INFO msg=second x=1 g.y=2\n");
  EXPECT_EQ(without_time(f.sink->lines[2]), "level=INFO msg=third g.h.z=3\n");
}

TEST(Capture, LongTextsKeepTheirStartAndEndWhereverTheyEnter) {
  // 20 MB between the line that says what happened and the one that says why it stopped, as a
  // failing tool's complaint arrives in a failure's message.
  std::string complaint = "first: cannot open\n";
  while (complaint.size() < 20'000'000) complaint += "Invalid data found when processing input\n";
  complaint += "last: giving up";
  const std::filesystem::path path(complaint);
  const core::Error error(complaint);
  // Each case sends the same text in by another route, because each argument type is converted in
  // its own way and one that missed the limit would let all 20 MB through. `key` says where the
  // stored text is to be found.
  struct Case {
    const char* what;
    std::function<void(const Logger&)> log;
    std::string key;  // empty: the message
  } cases[] = {
      {"the message", [&](const Logger& l) { l.error(complaint, "n", 1); }, ""},
      {"a string", [&](const Logger& l) { l.error("scan file", "error", complaint); }, "error"},
      {"a string view",
       [&](const Logger& l) { l.error("scan file", "error", std::string_view(complaint)); },
       "error"},
      {"a C string", [&](const Logger& l) { l.error("scan file", "error", complaint.c_str()); },
       "error"},
      {"a failure", [&](const Logger& l) { l.error("scan file", "error", error); }, "error"},
      {"a path", [&](const Logger& l) { l.error("scan file", "path", path); }, "path"},
      {"a bound attribute",
       [&](const Logger& l) {
         l.with({{"job", complaint}}).error("scan");
       },
       "job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.log(f.log);
    ASSERT_EQ(f.sink->lines.size(), 1u);
    const std::string& line = f.sink->lines[0];
    // The 200 bytes are room for what surrounds the text, such as time, level and keys. Newlines
    // take two bytes in the line, as a backslash and an n.
    EXPECT_LE(line.size(), kMaxText + 200);
    EXPECT_THAT(line, ::testing::HasSubstr("first: cannot open\\n"));
    EXPECT_THAT(line, ::testing::HasSubstr("\\nlast: giving up"));
    const auto entries = f.store->list(0);
    ASSERT_EQ(entries.size(), 1u);
    const std::string& text = c.key.empty() ? entries[0].message : entries[0].attributes.at(c.key);
    EXPECT_LE(text.size(), kMaxText);
    // The stored text keeps real newlines, unlike the written line, and both its ends must survive
    // the cut.
    EXPECT_TRUE(text.starts_with("first: cannot open\n")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("\nlast: giving up")) << text.substr(text.size() - 40);
    EXPECT_LE(entries[0].json().size(), kMaxText + 200);
  }
  // A text within the bound is kept as it is.
  Fixture f;
  // Exactly at the limit, so the bound is inclusive, for the message and for an attribute alike.
  const std::string fits(kMaxText, 'x');
  f.log.info(fits, "k", fits);
  EXPECT_EQ(f.store->list(0).at(0).message, fits);
  EXPECT_EQ(f.store->list(0).at(0).attributes.at("k"), fits);
}

TEST(Entry, JsonForm) {
  ZoneGuard zone("UTC");
  // 120 ms is written as ".12": trailing zeros of the fraction are dropped. With 880 ms more the
  // time is a whole second, 03:56, and the fraction disappears altogether.
  auto t = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 5h + 3min + 55s + 120ms;
  EXPECT_EQ((Entry{t, "INFO", "started", {}}.json()),
            R"({"time":"2026-12-15T05:03:55.12Z","level":"INFO","message":"started"})");
  // The attributes come out sorted by key whatever order they were given in, and `<` is written as
  // an escape. The entry before had no attributes and so no such key.
  EXPECT_EQ((Entry{t + 880ms, "WARN", "x<y", {{"z", "1"}, {"a", "\"q\""}}}.json()),
            R"({"time":"2026-12-15T05:03:56Z","level":"WARN","message":"x\u003cy",)"
            R"("attributes":{"a":"\"q\"","z":"1"}})");
  // Inside a larger document, as the log endpoint writes a list of them.
  std::string out;
  core::JsonWriter w(out);
  w.begin_array();
  // Writes into a writer that already has an array open; the comma between the two entries comes
  // without the caller's help.
  Entry{t, "INFO", "a", {}}.write_json(w);
  Entry{t, "INFO", "b", {}}.write_json(w);
  w.end_array();
  EXPECT_EQ(out, R"([{"time":"2026-12-15T05:03:55.12Z","level":"INFO","message":"a"},)"
                 R"({"time":"2026-12-15T05:03:55.12Z","level":"INFO","message":"b"}])");
}

TEST(TextLine, Times) {
  auto t = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 4h + 3min + 55s + 123456789ns;
  {
    // In a POSIX TZ text the offset is what must be added to local time to get UTC, so "CET-1"
    // lies east: 04:03 UTC becomes 05:03+01:00.
    ZoneGuard zone("CET-1");
    EXPECT_EQ(format_time_millis(t), "2026-12-15T05:03:55.123+01:00");
    EXPECT_EQ(format_time_nanos(t), "2026-12-15T05:03:55.123456789+01:00");
    // The millisecond form keeps its three digits even when they are all zero, so times in the log
    // line up.
    EXPECT_EQ(format_time_millis(t - 123456789ns), "2026-12-15T05:03:55.000+01:00");
  }
  {
    // A zone name made of digits and signs needs the angle brackets. Three and a half hours west
    // of UTC turns 04:03 into 00:33.
    ZoneGuard zone("<-0330>3:30");
    EXPECT_EQ(format_time_millis(t), "2026-12-15T00:33:55.123-03:30");
  }
  ZoneGuard zone("UTC");
  EXPECT_EQ(format_time_millis(t), "2026-12-15T04:03:55.123Z");
  // One nanosecond more makes the fraction 123456790, and the nanosecond form drops the last zero.
  EXPECT_EQ(format_time_nanos(t + 1ns), "2026-12-15T04:03:55.12345679Z");
}

TEST(TextLine, Quoting) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Quotes are needed for an empty text, a space, an equals sign, a quote, and characters that are
  // invisible or invalid. Letters beyond ASCII stay bare, as does a lone backslash, which is
  // doubled in this source only. A byte that is not valid UTF-8 is written by its hex value.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"bell\a", "\"bell\\a\""},
      {"nul\x01", "\"nul\\x01\""},
      {"del\x7f", "\"del\\x7f\""},
      {"Müller/Überlänge", "Müller/Überlänge"},
      {"日本語", "日本語"},
      {"nbsp\u00a0x", "\"nbsp\\u00a0x\""},
      {"zw\u200bj", "\"zw\\u200bj\""},
      {"bad\xff", "\"bad\\xff\""},
      {"/media/Filme/a.mkv", "/media/Filme/a.mkv"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The value serves as message and as attribute, so both places must quote alike.
    f.log.info(c.value, "k", c.value);
    EXPECT_EQ(without_time(f.sink->lines.at(0)),
              "level=INFO msg=" + c.written + " k=" + c.written + "\n")
        << c.value;
  }
  Fixture f;
  // Keys follow the same quoting, or the space would split this one in two.
  f.log.info("x", "a key", 1);
  EXPECT_EQ(without_time(f.sink->lines.at(0)), "level=INFO msg=x \"a key\"=1\n");
  // Checks the part that `without_time` cuts off elsewhere: three digits of fraction, then Z or an
  // offset.
  EXPECT_THAT(f.sink->lines[0],
              MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
                           "(Z|[+-][0-9]{2}:[0-9]{2}) level=INFO .*\n"));
}

TEST(Levels, Names) {
  // A level between two names takes the name below it plus the distance: 5 is WARN+1 and -1 is
  // DEBUG+3. Below DEBUG the distance is negative, so -6 is DEBUG-2.
  const std::vector<std::pair<int, std::string>> cases = {
      {-4, "DEBUG"},   {0, "INFO"},     {4, "WARN"},   {8, "ERROR"},   {2, "INFO+2"},
      {-6, "DEBUG-2"}, {-1, "DEBUG+3"}, {5, "WARN+1"}, {12, "ERROR+4"}};
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(level_name(static_cast<Level>(level)), name) << level;
  }
  Fixture f;
  // 2 lies above the info threshold of 0, so the record is kept, and both outputs show the
  // composed name.
  f.log.log(static_cast<Level>(2), "between", {});
  EXPECT_EQ(f.store->list(1).at(0).level, "INFO+2");
  EXPECT_EQ(without_time(f.sink->lines.at(0)), "level=INFO+2 msg=between\n");
}

TEST(Logger, DefaultDiscardsAndOddArgumentsAreKept) {
  Logger none;
  none.error("nowhere", "k", 1);  // must not crash
  // Without a handler even the error level counts as disabled.
  EXPECT_FALSE(none.enabled(Level::error));
  Fixture f;
  // A last argument without a partner is kept under `!BADKEY` instead of being lost.
  f.log.info("odd", "k", 1, "dangling");
  EXPECT_EQ(without_time(f.sink->lines.at(0)), "level=INFO msg=odd k=1 !BADKEY=dangling\n");
}

// Gives each test a log path in a temporary folder of its own. `path_` is built from `dir_`, so
// `dir_` must be declared first. Neither `logs` nor `logs/sub` exists yet, which leaves creating
// them to the writer.
class Rotation : public ::testing::Test {
 protected:
  std::string read(const std::string& suffix) { return read_file(path_ + suffix); }
  bool exists(const std::string& suffix) { return std::filesystem::exists(path_ + suffix); }
  TempDir dir_;
  std::string path_ = dir_.file("logs/sub/telvaro.log");
};

TEST_F(Rotation, RotatesBeforeAWriteWouldPassTheThreshold) {
  auto writer = RotatingWriter::new_rotating_writer(path_, 100);
  ASSERT_TRUE(writer) << writer.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("logs/sub").c_str(), &st), 0);
  // st_mode also holds the file type, which the mask removes.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // 40 bytes. (Not string + "\n": GCC 12 at -O1 takes that for a copy out of bounds.)
  auto line = [](char c) {
    std::string text(40, c);
    text.back() = '\n';
    return text;
  };
  // Two lines fit in 100 bytes, the third rotates: files hold "aa", "bb", "cc", … in turn.
  for (char c : std::string("aabbccddeeff")) {
    // Two lines make 80 bytes and a third would make 120, past the limit of 100, so the third
    // write rotates first and no line is split between files.
    auto n = (*writer)->write(line(c));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 40u);
  }
  // Five rotations: the oldest two pairs are gone, .3 holds what .2 held before.
  EXPECT_EQ(read(""), line('f') + line('f'));
  EXPECT_EQ(read(".1"), line('e') + line('e'));
  EXPECT_EQ(read(".2"), line('d') + line('d'));
  EXPECT_EQ(read(".3"), line('c') + line('c'));
  // At most three older files are kept beside the current one.
  EXPECT_FALSE(exists(".4"));

  // A write larger than the threshold goes alone into a fresh file, and rotates again next time.
  std::string huge(150, 'h');
  // No file could hold these 150 bytes within the limit, yet they are neither refused nor split.
  // The rotation before them moves the "f" lines to .1.
  ASSERT_TRUE((*writer)->write(huge));
  EXPECT_EQ(read(""), huge);
  EXPECT_EQ(read(".1"), line('f') + line('f'));
  ASSERT_TRUE((*writer)->write(line('i')));
  EXPECT_EQ(read(""), line('i'));
  EXPECT_EQ(read(".1"), huge);

  ASSERT_TRUE((*writer)->close());
  // A second close and a write after it report a failure rather than touching a closed file.
  EXPECT_FALSE((*writer)->close());
  EXPECT_FALSE((*writer)->write("late\n"));
}

TEST_F(Rotation, RecordsOfEndlessComplaintsDoNotWipeTheOlderFiles) {
  // Each of these records once held all 20 MB: each went alone into a fresh file, and three of
  // them left nothing of what came before.
  auto writer = RotatingWriter::new_rotating_writer(path_, 1 << 20);
  ASSERT_TRUE(writer);
  class FileSink final : public Sink {
   public:
    explicit FileSink(std::shared_ptr<RotatingWriter> w) : writer_(std::move(w)) {}
    // The writer returns the number of bytes, which a sink has no use for; only success or failure
    // is passed on.
    core::Result<void> write(std::string_view line) override {
      TELVARO_TRY(writer_->write(line));
      return {};
    }

   private:
    std::shared_ptr<RotatingWriter> writer_;
  };
  Logger log(std::make_shared<TextHandler>(std::make_shared<FileSink>(*writer), Level::info));
  for (int i = 0; i < 20; ++i) log.info("scan complete", "n", i);
  // A control byte is written as four characters, so uncut this text would grow to 80 MB in the
  // file. A limit on the raw text alone must still leave the escaped line small.
  const std::string complaint(20'000'000, '\x01');  // NOLINT(bugprone-string-constructor): meant
  for (int i = 0; i < 5; ++i) log.error("scan file", "path", "/v/a.mkv", "error", complaint);
  EXPECT_FALSE(exists(".1"));
  const std::string file = read("");
  EXPECT_THAT(file, ::testing::HasSubstr("msg=\"scan complete\" n=0\n"));
  // Five cut records and twenty short ones together stay far below the limit, so the early lines
  // are still in the current file.
  EXPECT_LT(file.size(), std::size_t{200'000});
}

TEST_F(Rotation, AppendsToAnExistingFile) {
  // The file exists before the writer opens it, and opening must not truncate it.
  dir_.write("logs/sub/telvaro.log", "old\n");
  auto writer = RotatingWriter::new_rotating_writer(path_, 1000);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write("new\n"));
  EXPECT_EQ(read(""), "old\nnew\n");
}

TEST_F(Rotation, FailedReopenStopsFileLoggingButNotTheConsole) {
  auto writer = RotatingWriter::new_rotating_writer(path_, 10);
  ASSERT_TRUE(writer);
  // Nine of the ten bytes are used, so the next write has to rotate.
  ASSERT_TRUE((*writer)->write("12345678\n"));
  // The open descriptor would still accept writes after this; only the rotation, which needs the
  // path, notices that the folder is gone.
  std::filesystem::remove_all(dir_.file("logs"));
  auto failed = (*writer)->write("rotates\n");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("telvaro.log"));
  // Two bytes would fit in a new file, but after the failed reopen the writer does not try again.
  EXPECT_FALSE((*writer)->write("x\n"));  // and stays off
}

TEST_F(Rotation, FolderThatCannotBeCreated) {
  // A plain file takes the folder's name, so mkdir cannot succeed. The error must name the step,
  // the path and the reason.
  dir_.write("logs", "a file where the folder should be");
  auto writer = RotatingWriter::new_rotating_writer(dir_.file("logs/telvaro.log"), 100);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message(), "mkdir " + dir_.file("logs") + ": not a directory");
}

TEST_F(Rotation, OutputSinkWritesTheFileAfterStandardError) {
  auto writer = RotatingWriter::new_rotating_writer(path_, 1 << 20);
  ASSERT_TRUE(writer);
  auto sink = std::make_shared<OutputSink>(*writer);
  auto store = std::make_shared<Store>(10);
  Logger log(
      std::make_shared<CaptureHandler>(std::make_shared<TextHandler>(sink, Level::info), store));
  ::testing::internal::CaptureStderr();
  // Has to run between the start and the end of the capture, or the line goes to the real standard
  // error.
  log.info("to both", "n", 1);
  std::string console = ::testing::internal::GetCapturedStderr();
  // Both outputs get the same bytes, including the time, so the line is formatted once and not per
  // output.
  EXPECT_EQ(console, read(""));
  EXPECT_THAT(console, ::testing::EndsWith(" level=INFO msg=\"to both\" n=1\n"));
}

// ---- the queue between the loggers and the outputs

// Writes each line to a file descriptor, waiting as long as the descriptor makes it wait.
class FdSink final : public Sink {
 public:
  // Borrows the descriptor and never closes it, so its owner must outlive the sink.
  explicit FdSink(int fd) : fd_(fd) {}
  core::Result<void> write(std::string_view line) override {
    return core::write_all(fd_, line, "pipe");
  }

 private:
  int fd_;
};

// A pipe whose buffer is full from the start: the next write to it waits until it is read.
class FullPipe {
 public:
  FullPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = core::Fd(fds[0]);
    write_ = core::Fd(fds[1]);
    // The pipe is non-blocking only while it is filled: a full pipe then answers EAGAIN instead of
    // hanging the constructor. The old flags are put back at the end, since the test needs later
    // writes to block.
    const int flags = ::fcntl(write_.get(), F_GETFL);
    ::fcntl(write_.get(), F_SETFL, flags | O_NONBLOCK);
    // Until the pipe says it is full: another failure (no memory for a page) is tried again.
    const std::string block(4096, '#');
    // Other failures are tolerated up to 1000 times, so a lasting error cannot keep the loop going
    // forever.
    for (int failures = 0; failures < 1000;) {
      auto n = ::write(write_.get(), block.data(), block.size());
      if (n > 0) {
        // Counts the bytes the pipe really took, which `text` later skips.
        filler_ += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN) {
        break;
      } else {
        ++failures;
      }
    }
    ::fcntl(write_.get(), F_SETFL, flags);
  }
  int writing_end() const { return write_.get(); }
  // Lets a writer that waits on the pipe go on (its write fails).
  void close_reading_end() { read_.reset(); }

  // Reads from a thread of its own until the writing end is closed; `text` then returns what
  // came after the filler.
  void start_reading() {
    // The read loop ends at 0, which read returns once the writing end is closed, or at a failure.
    reader_ = std::async(std::launch::async, [this] {
      std::string all;
      char buf[65536];
      for (ssize_t n; (n = ::read(read_.get(), buf, sizeof buf)) > 0;) {
        all.append(buf, static_cast<std::size_t>(n));
      }
      return all;
    });
  }
  std::string text() {
    // Must come before `get`: while the writing end is open the reader waits for more, and `get`
    // would wait with it. Whoever writes to the pipe has to be finished by now, and
    // `start_reading` must have been called, as an empty future has nothing to get.
    write_.reset();
    std::string all = reader_.get();
    // substr throws when the start lies past the end, so a text shorter than the filler gives an
    // empty result.
    return all.size() >= filler_ ? all.substr(filler_) : std::string();
  }

 private:
  core::Fd read_;
  core::Fd write_;
  std::size_t filler_ = 0;
  std::future<std::string> reader_;
};

// Cuts a whole output into lines without their newlines and times.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(without_time(line));
  return lines;
}

TEST(QueuedSink, ABlockedOutputHoldsUpNoCallerAndTheDroppedLinesAreCountedAndReported) {
  // Declared before the queue so that it is destroyed after it: the sink inside writes to this
  // pipe's descriptor.
  FullPipe pipe;
  constexpr int kLines = 2000;
  // Each line is longer than 50 bytes, so 2000 of them exceed 100,000, far past the 16384 given
  // here. With the output stuck, some must be dropped.
  auto queue = std::make_shared<QueuedSink>(std::make_shared<FdSink>(pipe.writing_end()), 16384);
  // Room for every record, so a gap in the store could not come from its own limit.
  auto store = std::make_shared<Store>(kLines);
  Logger log(
      std::make_shared<CaptureHandler>(std::make_shared<TextHandler>(queue, Level::info), store));
  // Logs from another thread, so that a logger that does wait shows up as a timeout and not as a
  // hanging test.
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) log.info("line", "n", i);
  });
  if (logging.wait_for(60s) != std::future_status::ready) {
    // FAIL leaves the function, and the destructor of a future from std::async waits for its task.
    // Closing the reading end frees the blocked write, so that wait can end.
    pipe.close_reading_end();
    FAIL() << "logging waited for the output";
  }
  // Logging has finished, so this count is final; the last check of the test confirms it.
  const std::uint64_t dropped = queue->dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kLines));
  // The store has every record, dropped or not, in order.
  auto entries = store->list(0);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(entries[i].attributes.at("n"), std::to_string(i));

  // Reading has to start before `close`, which waits for the queued lines to go out, and nothing
  // leaves a full pipe that no one reads.
  pipe.start_reading();
  queue->close();
  // Every line that was queued, oldest first, and the count of those that were not: at the end,
  // and before when the writer caught up for a moment.
  std::uint64_t reported = 0;
  std::vector<int> numbers;
  for (const auto& line : split_lines(pipe.text())) {
    constexpr std::string_view kLine = "level=INFO msg=line n=";
    constexpr std::string_view kReport = "level=WARN msg=\"log lines dropped\" count=";
    if (line.starts_with(kLine)) {
      numbers.push_back(std::stoi(line.substr(kLine.size())));
    } else {
      ASSERT_TRUE(line.starts_with(kReport)) << line;
      // There may be several reports, each with the lines dropped since the one before, so they
      // are added up.
      reported += std::stoull(line.substr(kReport.size()));
    }
  }
  EXPECT_EQ(reported, dropped);
  // Each of the 2000 lines is either in the output or in the count, never in both.
  EXPECT_EQ(numbers.size() + dropped, static_cast<std::size_t>(kLines));
  ASSERT_FALSE(numbers.empty());
  // The first line met an empty queue, so it cannot have been dropped.
  EXPECT_EQ(numbers.front(), 0);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // The numbers are sorted, so a line written twice would stand beside its copy.
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
  EXPECT_EQ(queue->dropped(), dropped);
}

// Keeps the lines it is given, each only once the gate is open.
class GatedSink final : public Sink {
 public:
  core::Result<void> write(std::string_view line) override {
    std::unique_lock lock(mu_);
    // Waiting releases the mutex, so `open` and `lines` can still take it while a writer is held
    // here.
    opened_.wait(lock, [this] { return open_; });
    lines_.emplace_back(line);
    return {};
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    opened_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, as the queue's thread may be adding lines meanwhile.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
  std::vector<std::string> lines_;
};

TEST(QueuedSink, WritesEverythingQueuedBeforeItEndsAndLaterLinesAtOnce) {
  auto gated = std::make_shared<GatedSink>();
  std::vector<std::string> sent;
  for (int i = 0; i < 500; ++i) sent.push_back(std::to_string(i) + "\n");
  {
    // At the end of the block the locals go in reverse order: `opener` is joined, which has opened
    // the gate, and then the queue's destructor must write all 500 lines before it returns.
    QueuedSink queue(gated);
    for (const auto& line : sent) EXPECT_TRUE(queue.write(line));
    // Each write has reported success although nothing is out yet: success means queued, not
    // written.
    EXPECT_TRUE(gated->lines().empty());
    // The output comes free while the queue is being destroyed (or just before).
    std::jthread opener([&] { gated->open(); });
  }
  EXPECT_EQ(gated->lines(), sent);

  auto memory = std::make_shared<MemorySink>();
  QueuedSink queue(memory);
  EXPECT_TRUE(queue.write("flushed\n"));
  // Waits until the line has reached the sink; without it the next check would race with the
  // queue's thread.
  queue.flush();
  EXPECT_THAT(memory->lines, ElementsAre("flushed\n"));
  queue.close();
  // Closing twice must do no harm.
  queue.close();
  // With the queue closed the line goes straight to the output, so it can be checked without a
  // flush.
  EXPECT_TRUE(queue.write("after close\n"));
  EXPECT_THAT(memory->lines, ElementsAre("flushed\n", "after close\n"));
  EXPECT_EQ(queue.dropped(), 0u);
}

}  // namespace
}  // namespace telvaro::logging

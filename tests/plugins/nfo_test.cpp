// NFO files beside real videos in a temporary folder, written from and read into a real
// catalogue file.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "plugins/anidb_fixture.hpp"
#include "plugins/fixture.hpp"

namespace telvaro::plugins {
namespace {

namespace fs = std::filesystem;
using telvaro::testing::read_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Puts video rows into the catalogue and reads them back, while the NFO files themselves go
// through the service or the temporary folder. A row needs no video file behind it, since the NFO
// path is derived from the stored path alone.
class NfoTest : public PluginsTest {
 protected:
  // The umask belongs to the process and comes from whoever starts the tests. Fixing it at 022
  // keeps the expected mode 0644 independent of that.
  NfoTest() { ::umask(022); }

  // Sets path and filename over whatever v holds, so one prepared Video can serve several cases.
  // ASSERT needs a function returning void; a failed insert is therefore recorded and 0 returned.
  std::int64_t video(const std::string& path, library::Video v = {}) {
    v.path = path;
    v.filename = fs::path(path).filename();
    auto id = library::insert_video(ctx_, *db_, v);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  // After a failure an empty Video comes back instead of a dereferenced error, and the comparisons
  // that follow fail in the ordinary way.
  library::Video get(std::int64_t id) {
    auto v = lib_->get(ctx_, id);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : library::Video{};
  }

  // Names in the folder that are temporary files of ours.
  std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (name.starts_with(".nfo-") || name.starts_with(".anidb-cover-")) out.push_back(name);
    }
    return out;
  }
};

// The extension starts at the last dot of the file name, so "Film.2020.1080p.MKV" loses just
// ".MKV" and the dot in the folder "/v.d" does not count. A leading dot does count: ".versteckt"
// becomes ".nfo", where std::filesystem would see a name without extension.
TEST(NfoPath, ReplacesTheExtensionOfTheFileNameOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/v/Film.mkv", "/v/Film.nfo"},
      {"/v/Film.2020.1080p.MKV", "/v/Film.2020.1080p.nfo"},
      {"/v/ohne_endung", "/v/ohne_endung.nfo"},
      {"/v.d/ohne_endung", "/v.d/ohne_endung.nfo"},
      {"/v/.versteckt", "/v/.nfo"},
      {"relativ.mp4", "relativ.nfo"},
  };
  for (const auto& [video, want] : cases) EXPECT_EQ(nfo_path(video), want) << video;
}

TEST_F(NfoTest, WritesTheExactLayoutWithEscapesAndPermissions) {
  library::Video v;
  v.title = "Tom & \"Jerry\" <Die 'Jagd'>";
  // Mixes what XML treats in different ways. Tab and line ends become numeric references, as a
  // parser would turn a literal CR LF into a single LF. The control byte 0x01 is not allowed in
  // XML 1.0 and 0xff is not UTF-8, so both are replaced by U+FFFD and do not come back.
  v.description = "Zeile 1\nZeile 2\tmit Tab\r\nEnde \x01 kaputt \xff!";
  // Split at the commas, trimmed and rid of empty entries, this leaves two tags: krimi and 80er.
  v.tags = " krimi , , 80er ,";
  // The identifiers are written in the order of their keys, not in this one, so gewicht comes
  // first in the file.
  v.external_ids = R"({"tmdb":1234567,"type":"movie","gewicht":2.5})";
  const std::string path = dir_.file("Tom und Jerry.mkv");
  const auto id = video(path, v);
  ASSERT_TRUE(service_->write_nfo(ctx_, id));
  const std::string nfo = dir_.file("Tom und Jerry.nfo");
  EXPECT_EQ(read_file(nfo),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<movie>\n"
            "  <title>Tom &amp; &#34;Jerry&#34; &lt;Die &#39;Jagd&#39;&gt;</title>\n"
            "  <plot>Zeile 1&#xA;Zeile 2&#x9;mit Tab&#xD;&#xA;Ende \uFFFD kaputt \uFFFD!</plot>\n"
            "  <tag>krimi</tag>\n"
            "  <tag>80er</tag>\n"
            "  <uniqueid type=\"gewicht\">2.5</uniqueid>\n"
            "  <uniqueid type=\"tmdb\">1234567</uniqueid>\n"
            "  <uniqueid type=\"type\">movie</uniqueid>\n"
            "</movie>");
  struct stat st {};
  ASSERT_EQ(::stat(nfo.c_str(), &st), 0);
  // A file readable by its owner alone would shut out other programs running under another
  // account, so the mode counts as part of the result.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(leftovers(dir_.path()), ::testing::IsEmpty());

  // Read back: the tags joined by comma and blank, identifiers as strings, the line ends kept.
  ASSERT_TRUE(service_->read_nfo(ctx_, id));
  const auto back = get(id);
  EXPECT_EQ(back.title, v.title);
  EXPECT_EQ(back.description, "Zeile 1\nZeile 2\tmit Tab\r\nEnde \uFFFD kaputt \uFFFD!");
  EXPECT_EQ(back.tags, "krimi, 80er");
  // Element text carries no JSON type, so the numbers 2.5 and 1234567 return as strings. Writing
  // them again gives the same elements.
  EXPECT_EQ(back.external_ids, R"({"gewicht":"2.5","tmdb":"1234567","type":"movie"})");
  // The video had no record, so the file has no anidb element, and reading it stores the empty
  // object.
  EXPECT_EQ(back.anidb_json, "{}");
}

TEST_F(NfoTest, RoundTripOfAFullRecordIsByteIdentical) {
  library::Video v;
  v.title = "Haruhi";
  v.description = "Erste Zeile\nZweite & letzte";
  // The record brings the tag "Schule". Tags are compared with regard to case, so it is written
  // beside the video's own "schule".
  v.tags = "anime,schule";
  v.external_ids = R"({"anidb":4711})";
  v.anidb_json = to_json(full_record());
  const auto id = video(dir_.file("haruhi.mkv"), v);
  ASSERT_TRUE(service_->write_nfo(ctx_, id));
  const std::string first = read_file(dir_.file("haruhi.nfo"));
  // The record's Japanese title and its tag names after the video's own.
  EXPECT_THAT(first, HasSubstr("  <originaltitle>涼宮ハルヒの憂鬱</originaltitle>\n"
                               "  <plot>Erste Zeile&#xA;Zweite &amp; letzte</plot>\n"
                               "  <tag>anime</tag>\n  <tag>schule</tag>\n  <tag>Schule</tag>\n"
                               "  <uniqueid type=\"anidb\">4711</uniqueid>\n"
                               "  <anidb id=\"4711\" restricted=\"false\">\n"
                               "    <title>Suzumiya Haruhi no Yuuutsu</title>\n"));
  EXPECT_THAT(first, HasSubstr("    <ratings>\n"
                               "      <permanent count=\"5\" votes=\"100\">8.25</permanent>\n"
                               "      <temporary count=\"6\">8.5</temporary>\n"
                               "      <review count=\"1\">9</review>\n"
                               "    </ratings>\n"));
  EXPECT_THAT(first,
              HasSubstr("        <seiyuu id=\"10\" picture=\"s.jpg\">Hirano Aya</seiyuu>\n"));
  EXPECT_TRUE(first.ends_with("  </anidb>\n</movie>"));

  ASSERT_TRUE(service_->read_nfo(ctx_, id));
  const auto back = get(id);
  // The record's tag now stands among the video's own. The second writing meets it in both places
  // and writes it once, which is why the file stays the same to the byte.
  EXPECT_EQ(back.tags, "anime, schule, Schule");
  EXPECT_EQ(back.external_ids, R"({"anidb":"4711"})");
  // Compared as JSON text, so any field of the record lost or changed on its way through XML shows
  // up here.
  EXPECT_EQ(back.anidb_json, to_json(full_record()));
  ASSERT_TRUE(service_->write_nfo(ctx_, id));
  EXPECT_EQ(read_file(dir_.file("haruhi.nfo")), first);
}

TEST_F(NfoTest, ColumnsAndFilesMapBothWays) {
  AniDBResult record;
  record.id = 9;
  record.titles = {{"en", "official", "English"}, {"ja", "official", "日本語"}};
  record.tags.resize(2);
  record.tags[0].id = 1;
  record.tags[0].name = "Mecha";
  // This tag gets no name, and must not turn into an empty tag element in the file.
  record.tags[1].id = 2;
  struct Case {
    std::string_view name;
    library::Video columns;
    std::vector<std::string_view> in_file;
    std::vector<std::string_view> not_in_file;
  };
  library::Video defaults;
  library::Video with_record;
  with_record.tags = "eigen";
  with_record.anidb_json = to_json(record);
  library::Video without_id;
  // An id of 0 counts as no record at all: the title beside it is not written either.
  without_id.anidb_json = R"({"id":0,"title":"x"})";
  library::Video broken;
  // Neither column can be used: one is not JSON, the other is JSON but an array where an object of
  // identifiers belongs. Writing still succeeds and leaves those elements out.
  broken.anidb_json = "{kaputt";
  broken.external_ids = "[1,2]";
  const Case cases[] = {
      {"defaults",
       defaults,
       {"  <title></title>\n</movie>"},
       {"uniqueid", "anidb", "originaltitle", "<tag>"}},
      {"a stored record",
       with_record,
       {"<originaltitle>日本語</originaltitle>", "<tag>eigen</tag>\n  <tag>Mecha</tag>\n  <anidb"},
       {"<tag></tag>"}},
      {"a record without id", without_id, {}, {"anidb", "originaltitle"}},
      {"columns that do not decode", broken, {}, {"anidb", "uniqueid"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own path, and so its own NFO file.
    const auto id = video(dir_.file("case" + std::to_string(++n) + ".mp4"), c.columns);
    ASSERT_TRUE(service_->write_nfo(ctx_, id));
    const std::string file = read_file(dir_.file("case" + std::to_string(n) + ".nfo"));
    for (auto want : c.in_file) EXPECT_THAT(file, HasSubstr(want));
    for (auto unwanted : c.not_in_file) EXPECT_THAT(file, Not(HasSubstr(unwanted)));
  }

  // A file without title, plot or anidb empties those columns; identifiers keep the last of a
  // type; tags from other software are read as they are.
  library::Video filled;
  // Filled beforehand so that the empty columns below are the work of the reading and not the
  // state of a new row.
  filled.title = "Alt";
  filled.description = "Alt";
  filled.tags = "alt";
  filled.anidb_json = to_json(record);
  const auto id = video(dir_.file("fremd.avi"), filled);
  dir_.write("fremd.nfo",
             "<?xml version=\"1.0\"?>\n<movie>\n<year>1999</year><uniqueid type=\"imdb\" "
             "default=\"true\">tt1</uniqueid>\n<tag> a </tag><tag>b</tag>"
             "<uniqueid type=\"imdb\">tt2</uniqueid><uniqueid>ohne</uniqueid></movie>\n\n");
  ASSERT_TRUE(service_->read_nfo(ctx_, id));
  const auto back = get(id);
  EXPECT_EQ(back.title, "");
  EXPECT_EQ(back.description, "");
  // Reading does not trim: the tags " a " and "b" are joined by a comma and a blank, which gives "
  // a , b".
  EXPECT_EQ(back.tags, " a , b");
  // An identifier without a type is kept under the empty key, and the later imdb value tt2 has
  // replaced tt1.
  EXPECT_EQ(back.external_ids, R"({"":"ohne","imdb":"tt2"})");
  EXPECT_EQ(back.anidb_json, "{}");
}

// The year, genres and rating as other media software writes them, and what is no such value.
TEST(NfoDocument, ReadsTheYearGenresAndRatingOfOtherSoftware) {
  // In year and rating 0 stands for no value. A value that does not fit as a whole is dropped
  // rather than repaired: "2001x" is not read as 2001, and a rating of 11 or -3 is not moved to
  // the nearest bound. A date gives its year only when that has four digits, so "99-01-01" gives
  // none.
  struct Case {
    const char* what;
    std::string body;  // the children of <movie>
    std::int32_t year;
    std::vector<std::string> genres;
    double rating;
  } cases[] = {
      {"the plain elements",
       "<year>1999</year><genre>Drama</genre><genre>Krimi</genre>"
       "<rating>7.5</rating>",
       1999,
       {"Drama", "Krimi"},
       7.5},
      {"a premiere date, genres in one element, a decimal comma",
       "<premiered>2004-11-05</premiered><genre>Action / Sci-Fi /</genre><rating> 6,25 </rating>",
       2004,
       {"Action", "Sci-Fi"},
       6.25},
      {"the year before the dates", "<aired>2010-01-01</aired><year>2009</year>", 2009, {}, 0},
      {"an episode's air date", "<aired>2010-01-01</aired>", 2010, {}, 0},
      {"the default of several ratings, scaled by its maximum",
       "<ratings><rating name=\"imdb\" max=\"10\"><value>8</value></rating>"
       "<rating name=\"tmdb\" max=\"100\" default=\"true\"><value>64</value>"
       "<votes>12</votes></rating></ratings>",
       0,
       {},
       6.4},
      {"the first of ratings without a default",
       "<ratings><rating name=\"imdb\"><value>8.1</value></rating>"
       "<rating name=\"x\"><value>2</value></rating></ratings>",
       0,
       {},
       8.1},
      {"a plain rating before the list",
       "<rating>5</rating><ratings><rating default=\"true\"><value>9</value></rating></ratings>",
       0,
       {},
       5},
      {"no values", "<year>unbekannt</year><genre> </genre><rating>N/A</rating>", 0, {}, 0},
      {"values out of range",
       "<year>0</year><premiered>99-01-01</premiered><rating>11</rating>",
       0,
       {},
       0},
      {"a negative rating and a year with more", "<year>2001x</year><rating>-3</rating>", 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto nfo = read_nfo_document("<movie>" + c.body + "</movie>");
    ASSERT_TRUE(nfo) << nfo.error().message();
    EXPECT_EQ(nfo->year, c.year);
    EXPECT_EQ(nfo->genres, c.genres);
    // Ratings are stored on a scale of ten: 64 with a maximum of 100 becomes 6.4. Such results are
    // not exact in binary, hence the comparison that allows for rounding.
    EXPECT_DOUBLE_EQ(nfo->rating, c.rating);
  }

  // The genres are held to the limits of the tags.
  std::string many;
  // The loop runs 501 times and each element holds two genres, so 1002 names meet a limit of 1000.
  // Counting elements instead of the split names would let this pass.
  for (std::size_t i = 0; i <= kMaxTags / 2; ++i) many += "<genre>a / b</genre>";
  const std::pair<std::string, std::string> too_much[] = {
      {many, "more than 1000 genres"},
      {"<genre>x / " + std::string(kMaxTagBytes + 1, 'g') + "</genre>",
       "a genre is longer than 256 bytes"},
  };
  for (const auto& [body, message] : too_much) {
    auto refused = read_nfo_document("<movie>" + body + "</movie>");
    ASSERT_FALSE(refused) << message;
    EXPECT_EQ(refused.error().message(), message);
    EXPECT_TRUE(refused.error().is(core::ErrorKind::too_large));
  }
}

// "NFO lesen" stores the year, genres and rating as well, and writing puts them in the file.
TEST_F(NfoTest, YearGenresAndRatingGoBothWays) {
  library::Video v;
  v.title = "Film";
  v.year = 1984;
  // The empty entry and the trailing blank must not reach the file, where two genre elements are
  // expected.
  v.genres = "Drama, , Science Fiction ";
  v.rating = 7.25;
  const auto id = video(dir_.file("film.mkv"), v);
  ASSERT_TRUE(service_->write_nfo(ctx_, id));
  EXPECT_EQ(read_file(dir_.file("film.nfo")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<movie>\n"
            "  <title>Film</title>\n"
            "  <year>1984</year>\n"
            "  <rating>7.25</rating>\n"
            "  <genre>Drama</genre>\n"
            "  <genre>Science Fiction</genre>\n"
            "</movie>");
  ASSERT_TRUE(lib_->import_metadata(ctx_, id, {}));
  ASSERT_TRUE(service_->read_nfo(ctx_, id));
  const auto back = get(id);
  EXPECT_EQ(back.year, 1984);
  // Differs from the stored "Drama, , Science Fiction ": reading joins the file's two genre
  // elements by a comma and a blank.
  EXPECT_EQ(back.genres, "Drama, Science Fiction");
  EXPECT_DOUBLE_EQ(back.rating, 7.25);
}

TEST_F(NfoTest, ReadFailuresLeaveTheVideoUnchanged) {
  struct Case {
    std::string_view name;
    std::string content;  // of the NFO file; "<folder>" makes a folder of that name
    std::string_view want;
  };
  std::string deep;
  // All opening tags come before the closing ones, so the elements nest instead of standing side
  // by side. The parser has to stop at its 256 levels; one that recursed without a bound could run
  // out of stack.
  for (int i = 0; i < 100'000; ++i) deep += "<tag>";
  for (int i = 0; i < 100'000; ++i) deep += "</tag>";
  const Case cases[] = {
      {"not XML", "Titel: Alien", "XML syntax error on line 1:"},
      {"another root", "<?xml version=\"1.0\"?>\n<tvshow><title>X</title></tvshow>",
       "expected element type <movie> but have <tvshow>"},
      {"0 bytes", "", "XML syntax error on line 1: no document element found"},
      {"invalid UTF-8", "<movie><title>Caf\xe9</title></movie>",
       "XML syntax error on line 1: invalid UTF-8"},
      {"a document type",
       "<!DOCTYPE movie [<!ENTITY e SYSTEM \"/etc/passwd\">]><movie><title>&e;</title></movie>",
       "XML syntax error on line 1: a document type declaration is not allowed"},
      {"nested 100,000 levels", "<movie>" + deep + "</movie>",
       "XML document nested too deeply on line 1: more than 256 levels"},
      {"a bad number in the record", "<movie><anidb id=\"1x\"/></movie>",
       "xml: cannot read the number \"1x\" of <anidb id>"},
      {"a folder of that name", "<folder>", "read "},
  };
  // Gives the title, tags, identifiers and record values of their own, so a reading that stored
  // some columns before it failed would be noticed.
  library::Video v;
  v.title = "Bleibt";
  v.tags = "bleibt";
  v.external_ids = R"({"tmdb":1})";
  v.anidb_json = R"({"id":5})";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = "fail" + std::to_string(++n);
    const auto id = video(dir_.file(stem + ".mkv"), v);
    // A folder can be opened like a file and fails only when it is read, so this message starts
    // with "read " and not with "open ".
    if (c.content == "<folder>") {
      fs::create_directory(dir_.file(stem + ".nfo"));
    } else {
      dir_.write(stem + ".nfo", c.content);
    }
    // Taken from the catalogue rather than from v, because the comparison below covers the whole
    // row, including what the insert set.
    const auto before = get(id);
    auto read = service_->read_nfo(ctx_, id);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message(), StartsWith(c.want));
    EXPECT_EQ(get(id), before);
  }
  // No file at all, and no such video.
  const auto id = video(dir_.file("ohne.mkv"), v);
  auto missing = service_->read_nfo(ctx_, id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir_.file("ohne.nfo") + ": no such file or directory");
  // No row has this id, so the lookup fails and its error is handed on unchanged, with no file
  // path in it.
  auto unknown = service_->read_nfo(ctx_, 999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "sql: no rows in result set");
}

// Gives "t0,t1," for n = 2. The comma at the end yields an empty entry that the writer drops, and
// lets a caller append one more tag directly.
std::string comma_list(std::size_t n, std::string_view prefix = "t") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{},", prefix, i);
  return out;
}

// The record's tag names join the video's own once each (a hash lookup per name: 80,000 tags
// once took 12 seconds), up to the cap of tags; a file past any limit is not written, since it
// could not be read back, and an existing one stays.
TEST_F(NfoTest, WritingKeepsTagsOnceAndRefusesWhatCouldNotBeReadBack) {
  AniDBResult record;
  record.id = 3;
  // The names t0 to t599 are the ones comma_list makes with its default prefix, which is how a
  // case below shares some of them.
  for (std::size_t i = 0; i < 600; ++i) {
    AniDBTag tag;
    tag.id = static_cast<std::int32_t>(i + 1);
    tag.name = fmt::format("t{}", i);
    record.tags.push_back(tag);
  }
  auto columns = [](std::string title, std::string description, std::string tags,
                    std::string anidb_json = "{}") {
    library::Video v;
    v.title = std::move(title);
    v.description = std::move(description);
    v.tags = std::move(tags);
    v.anidb_json = std::move(anidb_json);
    return v;
  };
  struct Case {
    std::string_view name;
    library::Video columns;
    std::size_t tags;       // in the written file
    std::string_view want;  // the end of the failure text; "" when written
  };
  // In the first case the video owns own0 to own399 and t0 to t199, 600 tags. The record adds its
  // 600, of which 200 are already there: 600 + 400 = 1000, exactly the cap. With 900 own tags and
  // none shared it would be 1500, which is refused.
  const Case cases[] = {
      {"own and record tags at the cap, the shared ones once",
       columns("", "", comma_list(400, "own") + comma_list(200, "t"), to_json(record)), kMaxTags,
       ""},
      {"one own tag past the cap", columns("", "", comma_list(kMaxTags + 1)), 0,
       ": more than 1000 tags"},
      {"80,000 own tags", columns("", "", comma_list(80'000)), 0, ": more than 1000 tags"},
      {"record tags past the cap", columns("", "", comma_list(900, "own"), to_json(record)), 0,
       ": more than 1000 tags"},
      {"a tag past 256 bytes", columns("", "", "kurz, " + std::string(kMaxTagBytes + 1, 'x')), 0,
       ": a tag is longer than 256 bytes"},
      {"a title past 4096 bytes", columns(std::string(kMaxTitleBytes + 1, 't'), "", ""), 0,
       ": the title is longer than 4096 bytes"},
      {"a description past 64 KiB", columns("", std::string(kMaxDescriptionBytes + 1, 'd'), ""), 0,
       ": the description is longer than 65536 bytes"},
      {"every limit reached",
       columns(std::string(kMaxTitleBytes, 't'), std::string(kMaxDescriptionBytes, 'd'),
               comma_list(kMaxTags - 1) + std::string(kMaxTagBytes, 'x')),
       kMaxTags, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = "tags" + std::to_string(++n);
    const auto id = video(dir_.file(stem + ".mkv"), c.columns);
    // An older file with content that is no XML: after a refusal it must still be there, and after
    // a success it must be gone, or the parsing below would fail.
    dir_.write(stem + ".nfo", "alt");
    auto written = service_->write_nfo(ctx_, id);
    if (!c.want.empty()) {
      ASSERT_FALSE(written);
      // A failure to write names the NFO file, unlike the limits met in reading, whose text stands
      // alone.
      EXPECT_EQ(written.error().message(),
                "write " + dir_.file(stem + ".nfo") + std::string(c.want));
      EXPECT_TRUE(written.error().is(core::ErrorKind::too_large));
      EXPECT_EQ(read_file(dir_.file(stem + ".nfo")), "alt");
      continue;
    }
    ASSERT_TRUE(written) << written.error().message();
    auto nfo = read_nfo_document(read_file(dir_.file(stem + ".nfo")));
    ASSERT_TRUE(nfo) << nfo.error().message();
    EXPECT_EQ(nfo->tags.size(), c.tags);
    // A set drops duplicates, so equal sizes show that no tag was written twice.
    EXPECT_EQ(std::set<std::string>(nfo->tags.begin(), nfo->tags.end()).size(), c.tags);
    // Whatever the writer accepts, the service must be able to read again. The two sets of limits
    // have to agree, also where everything stands exactly at its limit.
    ASSERT_TRUE(service_->read_nfo(ctx_, id));
  }
  EXPECT_THAT(leftovers(dir_.path()), ::testing::IsEmpty());
}

// What an NFO file may bring into a video is capped where it is read: the file's size, its
// tags (counted as they come), the length of each text, the identifiers and the record.
TEST_F(NfoTest, ReadingRefusesAFileBeyondTheLimits) {
  auto movie = [](std::string_view inner) {
    return "<?xml version=\"1.0\"?>\n<movie>" + std::string(inner) + "</movie>";
  };
  // Makes tags side by side, not nested, so the count of elements is tested and not the depth.
  auto tags = [](std::size_t n, std::size_t length = 1) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "<tag>" + std::string(length, 'x') + "</tag>";
    return out;
  };
  std::string ids;
  // An entry such as "typ0":"wert" with its comma takes at least 14 bytes of JSON, so 5000 of them
  // pass 65,536 bytes together, though no single one is long and the element limit of 50,000 is
  // far off.
  for (int i = 0; i < 5000; ++i) ids += fmt::format("<uniqueid type=\"typ{}\">wert</uniqueid>", i);
  std::string big_record = "<anidb id=\"1\"><episodes>";
  // The summaries alone come to about kMaxRecordBytes; the ids and field names around them push
  // the stored JSON over the limit.
  for (int i = 0; i < 30; ++i) {
    big_record += fmt::format("<episode id=\"{}\"><summary>{}</summary></episode>", i + 1,
                              std::string(kMaxRecordBytes / 30, 's'));
  }
  big_record += "</episodes></anidb>";
  struct Case {
    std::string_view name;
    std::string content;
    std::string want;  // the failure text; "" when read
  };
  // Which limit answers depends on the order of the checks. 200,000 tags are stopped by the
  // parser's cap on elements, before the cap of 1000 tags is reported. A plot as long as the read
  // limit, plus the markup around it, makes the file too large to be read at all, so the shorter
  // limit for descriptions is not reached.
  const Case cases[] = {
      {"every text at its limit",
       movie("<title>" + std::string(kMaxTitleBytes, 't') + "</title><plot>" +
             std::string(kMaxDescriptionBytes, 'p') + "</plot>" + tags(kMaxTags - 1) +
             tags(1, kMaxTagBytes)),
       ""},
      {"a title past 4096 bytes",
       movie("<title>" + std::string(kMaxTitleBytes + 1, 't') + "</title>"),
       "the title is longer than 4096 bytes"},
      {"an original title past 4096 bytes",
       movie("<originaltitle>" + std::string(kMaxTitleBytes + 1, 't') + "</originaltitle>"),
       "the title is longer than 4096 bytes"},
      {"a plot past 64 KiB",
       movie("<plot>" + std::string(kMaxDescriptionBytes + 1, 'p') + "</plot>"),
       "the description is longer than 65536 bytes"},
      {"1001 tags", movie(tags(kMaxTags + 1)), "more than 1000 tags"},
      {"a tag past 256 bytes", movie(tags(1, kMaxTagBytes + 1)), "a tag is longer than 256 bytes"},
      {"200,000 elements", movie(tags(200'000)),
       "XML document too large on line 2: more than 50000 elements"},
      {"identifiers past 64 KiB", movie(ids),
       "the external identifiers are longer than 65536 bytes"},
      {"a record past the stored limit", movie(big_record),
       fmt::format("the AniDB record is longer than {} bytes", kMaxRecordBytes)},
      {"a file past the read limit", movie("<plot>" + std::string(kNfoReadLimit, 'p') + "</plot>"),
       "read "},
  };
  library::Video v;
  v.title = "Bleibt";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = "gross" + std::to_string(++n);
    const auto id = video(dir_.file(stem + ".mkv"), v);
    dir_.write(stem + ".nfo", c.content);
    auto read = service_->read_nfo(ctx_, id);
    if (c.want.empty()) {
      EXPECT_TRUE(read) << read.error().message();
      continue;
    }
    ASSERT_FALSE(read);
    // Here "read " is only a mark: the full text holds the path, which is not known until the loop
    // has chosen the name.
    if (c.want == "read ") {
      EXPECT_EQ(read.error().message(),
                "read " + dir_.file(stem + ".nfo") +
                    fmt::format(": the file is larger than {} MiB", kNfoReadLimit >> 20));
    } else {
      EXPECT_EQ(read.error().message(), c.want);
    }
    EXPECT_TRUE(read.error().is(core::ErrorKind::too_large));
    EXPECT_EQ(get(id).title, "Bleibt");
  }
}

TEST_F(NfoTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  library::Video v;
  v.title = "Neu";
  // Makes the file far longer than the 100 bytes allowed below, so the writing breaks off part
  // way.
  v.description = std::string(4096, 'x');
  const auto id = video(dir_.file("gut.mkv"), v);
  const std::string good = "<?xml version=\"1.0\"?>\n<movie><title>Gut</title></movie>";
  dir_.write("gut.nfo", good);

  // The disk refuses more bytes half way through the file.
  std::signal(SIGXFSZ, SIG_IGN);
  // Passing this limit raises SIGXFSZ, which ends a process by default. With the signal ignored,
  // the write call fails with an error instead, as it would on a real refusal.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tight = old;
  // Lowers the soft limit alone. The hard one stays, since a process without privileges could not
  // raise it again.
  tight.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto written = service_->write_nfo(ctx_, id);
  // Put back before the result is looked at: a failing ASSERT leaves the test at once, and the
  // limit would then hold for the tests that follow in this process.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write " + dir_.file("gut.nfo") + ": file too large");
  // The old content is whole because new content goes to a temporary file, which takes the name by
  // a rename after it is complete.
  EXPECT_EQ(read_file(dir_.file("gut.nfo")), good);
  EXPECT_THAT(leftovers(dir_.path()), ::testing::IsEmpty());

  // A folder where the file should be.
  const auto folder = video(dir_.file("ordner.mkv"));
  // The temporary file can be written here and only the rename fails, as a file cannot replace a
  // folder. The check for leftovers then shows that it was removed.
  fs::create_directory(dir_.file("ordner.nfo"));
  auto onto_folder = service_->write_nfo(ctx_, folder);
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().message(),
            "rename " + dir_.file("ordner.nfo") + ": is a directory");
  EXPECT_THAT(leftovers(dir_.path()), ::testing::IsEmpty());

  // A folder that refuses new files (root may write anywhere but in /sys).
  std::string refusing = "/sys";
  // Permission bits do not stop root, so a folder with mode 0555 would accept the file and the
  // test would prove nothing.
  if (::geteuid() != 0) {
    fs::create_directory(dir_.file("nur-lesen"));
    ::chmod(dir_.file("nur-lesen").c_str(), 0555);
    refusing = dir_.file("nur-lesen");
  }
  const auto locked = video(refusing + "/film.mkv");
  auto refused = service_->write_nfo(ctx_, locked);
  ASSERT_FALSE(refused);
  // Names the NFO file the caller knows, not the temporary one that could not be created.
  EXPECT_EQ(refused.error().message(), "open " + refusing + "/film.nfo: permission denied");
  // As root, refusing still names /sys, whose mode must not be touched.
  if (::geteuid() != 0) ::chmod(refusing.c_str(), 0755);
}

TEST_F(NfoTest, WriteAllWritesEveryVideoInOrderAndStopsAtTheFirstFailure) {
  // An empty catalogue is a success with nothing written, not a failure.
  auto none = service_->write_all_nfo(ctx_);
  EXPECT_EQ(none.written, 0);
  EXPECT_FALSE(none.failure);

  video(dir_.file("a.mkv"));
  // The folder fehlt does not exist yet, so the second of three videos fails. That separates what
  // came before, which is written and counted, from what comes after, which is not tried.
  video(dir_.file("fehlt/b.mkv"));
  video(dir_.file("c.mkv"));
  auto stopped = service_->write_all_nfo(ctx_);
  EXPECT_EQ(stopped.written, 1);
  ASSERT_TRUE(stopped.failure);
  EXPECT_EQ(stopped.failure->message(),
            "open " + dir_.file("fehlt/b.nfo") + ": no such file or directory");
  EXPECT_TRUE(fs::exists(dir_.file("a.nfo")));
  EXPECT_FALSE(fs::exists(dir_.file("c.nfo")));

  fs::create_directory(dir_.file("fehlt"));
  auto all = service_->write_all_nfo(ctx_);
  // A new run starts from the beginning: a.nfo is written again and counts, which makes 3 and not
  // 2.
  EXPECT_EQ(all.written, 3);
  EXPECT_FALSE(all.failure);
  EXPECT_TRUE(fs::exists(dir_.file("c.nfo")));

  core::CancelSource cancel;
  // Cancelled before the call, so not one file is written, although all three videos could be. The
  // cancellation comes back as the failure beside the count.
  cancel.cancel();
  auto cancelled = service_->write_all_nfo(cancel.context());
  ASSERT_TRUE(cancelled.failure);
  EXPECT_EQ(cancelled.written, 0);
  EXPECT_TRUE(cancelled.failure->is(core::ErrorKind::cancelled));
}

}  // namespace
}  // namespace telvaro::plugins

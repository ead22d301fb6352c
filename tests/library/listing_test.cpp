/*
 * Checks what the catalogue service gives back for stored rows: a single video by id, lists with
 * filters, search, sort and paging, and the matching counts. Rows go in through the fixture's
 * video() and insert(), and the ids that insert() returns are what ids() is compared with
 * afterwards. Filter and search cases run the same Query through both ids() and count(), so the
 * two must agree on which rows match. Where order isn't the subject, the comparison leaves it
 * open. Tables of cases hold the boundary values, and the failure tests look at the kind of the
 * error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"

namespace telvaro::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

using ListingTest = CatalogueTest;

// Fills the fields with values that differ from the defaults and compares the whole struct, so a
// column that is written or read wrongly shows up as a difference.
TEST_F(ListingTest, GetReadsEveryColumnIntoItsField) {
  Video v = video("Show.S02E05.mkv");
  v.hash = "abc";
  v.duration = 1234.5;
  v.video_codec = "hevc";
  v.width = 3840;
  v.height = 2160;
  v.fps = 23.976;
  v.bitrate = 12345678;
  v.hdr = true;
  v.subtitle_json = R"([{"language":"ger"}])";
  v.chapters_json = R"([{"title":"One"}])";
  v.poster = "/posters/1.jpg";
  v.last_played = 4242;
  v.playback_position = 99.5;
  v.watched = true;
  v.favorite = true;
  v.tags = "anime";
  v.description = "plot";
  v.external_ids = R"({"tmdb":"1"})";
  v.anidb_json = R"({"aid":3})";
  v.year = 1999;
  v.genres = "Drama, Krimi";
  v.rating = 7.5;
  v.video_duration = 1200;
  v.parsed_series = "Show";
  v.parsed_season = 2;
  v.parsed_episode = 5;
  v.release_group = "GRP";
  v.detected_quality = "2160p";
  // The id is known only after the insert. It has to go into v, because the comparison below
  // covers the id too.
  v.id = insert(v);

  auto got = service_->get(ctx_, v.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, v);
}

// Inserting and then deleting gives an id that did exist once. Both the kind and the exact text of
// the failure are fixed here.
TEST_F(ListingTest, GetOfAMissingRowIsTheNotFoundFailure) {
  auto id = insert(video("gone.mkv"));
  ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM videos WHERE id=?", {id}));
  auto got = service_->get(ctx_, id);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(core::ErrorKind::not_found));
  EXPECT_EQ(got.error().message(), "sql: no rows in result set");
}

// A video that was never played has to read back as no value, which is different from a stored
// time of 0.
TEST_F(ListingTest, NeverPlayedVideoHasNoLastPlayed) {
  auto id = insert(video("new.mkv"));
  auto got = service_->get(ctx_, id);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->last_played.has_value());
}

// Reads the same row through a SELECT with its columns reversed. Reading by position would put
// values into the wrong fields, so equality with v shows that the names decide.
TEST_F(ListingTest, ScanVideoMatchesColumnsByName) {
  Video v = video("a.mkv");
  v.parsed_series = "Series";
  v.parsed_season = 3;
  v.parsed_episode = 7;
  v.release_group = "Group";
  v.detected_quality = "720p";
  v.id = insert(v);

  // The same columns in another order, as a different statement might select them.
  std::string reversed;
  {
    std::vector<std::string> names;
    // Splits the column list at its commas. For "id,path" the first comma is at 2, so "id" is
    // taken and start becomes 3. The next find gives npos, which min() turns into the size 7, so
    // "path" is taken and start becomes 8, which ends the loop.
    std::string_view list = kVideoColumns;
    for (std::size_t start = 0; start <= list.size();) {
      auto end = std::min(list.find(',', start), list.size());
      names.emplace_back(list.substr(start, end - start));
      start = end + 1;
    }
    std::reverse(names.begin(), names.end());
    for (const auto& n : names) reversed += (reversed.empty() ? "" : ",") + n;
  }
  // The optional is empty until the callback has run, and the Result inside it tells whether the
  // scan worked. That is why the checks below dereference once for the Result and twice for the
  // Video.
  std::optional<core::Result<Video>> scanned;
  ASSERT_TRUE(db_->query_one(ctx_, "SELECT " + reversed + " FROM videos", {},
                             [&](const database::Row& row) { scanned = scan_video(row); }));
  ASSERT_TRUE(*scanned) << scanned->error().message();
  EXPECT_EQ(**scanned, v);

  // A row with only two of the columns must give a failure, not a Video with the remaining fields
  // left at their defaults.
  std::optional<core::Result<Video>> partial;
  ASSERT_TRUE(db_->query_one(ctx_, "SELECT id,path FROM videos", {},
                             [&](const database::Row& row) { partial = scan_video(row); }));
  EXPECT_FALSE(*partial);
}

TEST_F(ListingTest, EmptyQueryListsFirstSixtyNewestFirst) {
  // The rows get added_at 1000 to 1069, and each new id goes to the front, so the vector ends up
  // in the order the default listing should have.
  std::vector<std::int64_t> by_age;  // newest first
  for (int i = 0; i < 70; ++i)
    by_age.insert(by_age.begin(), insert(video(fmt::format("v{}.mkv", i), 1000 + i)));
  auto listed = ids(Query{});
  // With 70 rows and no limit given, the page ends after 60, which leaves out the ten oldest, 1000
  // to 1009.
  EXPECT_EQ(listed, std::vector<std::int64_t>(by_age.begin(), by_age.begin() + 60));
}

// There are 250 rows, more than the largest page, so the number of rows returned comes from the
// limit and not from the size of the table.
TEST_F(ListingTest, LimitIsClampedAndOffsetSkips) {
  for (int i = 0; i < 250; ++i) insert(video(fmt::format("v{}.mkv", i), 1000 + i));
  struct Case {
    std::int32_t limit;
    std::size_t rows;
  };
  // Limits from 1 to 200 are taken as they are. Anything outside falls back to 60, so 201 gives 60
  // rows and not 200.
  for (auto [limit, rows] :
       {Case{200, 200}, Case{201, 60}, Case{0, 60}, Case{-5, 60}, Case{1, 1}, Case{37, 37}}) {
    Query q;
    q.limit = limit;
    EXPECT_EQ(ids(q).size(), rows) << "limit " << limit;
  }

  // The first 200 ids in the default order serve as the reference that the smaller pages are cut
  // from.
  Query all;
  all.limit = 200;
  auto first = ids(all);
  Query page;
  page.limit = 5;
  page.offset = 10;
  EXPECT_EQ(ids(page), std::vector<std::int64_t>(first.begin() + 10, first.begin() + 15));
  page.offset = -3;  // the database reads a negative offset as none
  EXPECT_EQ(ids(page), std::vector<std::int64_t>(first.begin(), first.begin() + 5));
  // Only two of the 250 rows lie past offset 248, so the page is shorter than its limit of 5.
  page.offset = 248;
  EXPECT_EQ(ids(page).size(), 2u);
}

// The widths lie on or just beside the limits 3840, 1920 and 1280. Width alone decides the class:
// 1920x800 counts as 1080p, and 1280x2000 as 720p in spite of its height.
TEST_F(ListingTest, FiltersSelectTheMatchingRows) {
  auto with = [&](const std::string& name, auto change) {
    Video v = video(name);
    change(v);
    return insert(v);
  };
  auto uhd = with("uhd.mkv", [](Video& v) {
    v.width = 3840;
    v.height = 2160;
    v.video_codec = "hevc";
  });
  auto almost_uhd = with("almost.mkv", [](Video& v) { v.width = 3839; });
  auto scope = with("scope.mkv", [](Video& v) {
    v.width = 1920;
    v.height = 800;
    v.watched = true;
  });
  auto hd = with("hd.mkv", [](Video& v) {
    v.width = 1280;
    v.height = 2000;
    v.favorite = true;
  });
  auto sd = with("sd.avi", [](Video& v) {
    v.width = 1279;
    v.video_codec = "mpeg4";
  });
  // A width of 0 still belongs to a class: the row is expected under "sd", so the four resolutions
  // together cover all six rows.
  auto none = with("broken.avi", [](Video& v) {
    v.width = 0;
    v.video_codec = "";
  });

  struct Case {
    std::string name;
    Query query;
    std::vector<std::int64_t> expected;
  };
  auto q = [](auto change) {
    Query query;
    change(query);
    return query;
  };
  // A value that isn't known, such as "8k" or the state "favorites", filters nothing and lists all
  // rows. An unknown codec is different: it is compared exactly, so "HEVC" finds nothing.
  std::vector<Case> cases = {
      {"nothing", Query{}, {uhd, almost_uhd, scope, hd, sd, none}},
      {"4k", q([](Query& x) { x.resolution = "4k"; }), {uhd}},
      {"1080p", q([](Query& x) { x.resolution = "1080p"; }), {almost_uhd, scope}},
      {"720p", q([](Query& x) { x.resolution = "720p"; }), {hd}},
      {"sd", q([](Query& x) { x.resolution = "sd"; }), {sd, none}},
      {"unknown resolution",
       q([](Query& x) { x.resolution = "8k"; }),
       {uhd, almost_uhd, scope, hd, sd, none}},
      {"codec", q([](Query& x) { x.codec = "hevc"; }), {uhd}},
      {"codec is exact", q([](Query& x) { x.codec = "HEVC"; }), {}},
      {"watched", q([](Query& x) { x.state = "watched"; }), {scope}},
      {"unwatched", q([](Query& x) { x.state = "unwatched"; }), {uhd, almost_uhd, hd, sd, none}},
      {"favorite", q([](Query& x) { x.state = "favorite"; }), {hd}},
      {"favorites is no state",
       q([](Query& x) { x.state = "favorites"; }),
       {uhd, almost_uhd, scope, hd, sd, none}},
      {"favorites collection", q([](Query& x) { x.collection = "favorites"; }), {hd}},
      {"unknown collection",
       q([](Query& x) { x.collection = "favorite"; }),
       {uhd, almost_uhd, scope, hd, sd, none}},
      {"4k collection and sd",
       q([](Query& x) {
         // Collection and resolution must both hold. No width is at once 3840 or more and below
         // 1280, so the result is empty.
         x.collection = "4k";
         x.resolution = "sd";
       }),
       {}},
      {"codec and resolution",
       q([](Query& x) {
         x.codec = "h264";
         x.resolution = "1080p";
       }),
       {almost_uhd, scope}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ids(c.query), UnorderedElementsAreArray(c.expected)) << c.name;
    EXPECT_EQ(count(c.query), static_cast<std::int32_t>(c.expected.size())) << c.name;
  }
}

// Puts "50" into a different searched column in each row, so a column dropped from the search
// loses exactly one expected id.
TEST_F(ListingTest, SearchLooksInEightColumnsWithLikeWildcards) {
  auto with = [&](const std::string& name, auto change) {
    Video v = video(name);
    change(v);
    return insert(v);
  };
  // The title is replaced so that only the file name holds the searched text. The rows below set
  // their titles for the same reason.
  auto by_filename = with("Movie 50.mkv", [](Video& v) { v.title = "x"; });
  auto by_title = with("a.mkv", [](Video& v) { v.title = "Fifty 50 Shades"; });
  auto by_tags = with("b.mkv", [](Video& v) {
    v.title = "b";
    v.tags = "top50";
  });
  auto by_description = with("c.mkv", [](Video& v) {
    v.title = "c";
    v.description = "won 50% of";
  });
  auto by_series = with("d.mkv", [](Video& v) {
    v.title = "d";
    v.parsed_series = "Agent-50";
  });
  // The titles read from the name, which the cards show.
  auto by_film_title = with("f.mkv", [](Video& v) {
    v.title = "f";
    v.parsed_title = "Film 50";
  });
  auto by_episode_title = with("g.mkv", [](Video& v) {
    v.title = "g";
    v.episode_title = "Room50";
  });
  // Must not be found by "50": its path holds the text but is not searched, and "5 0" in the title
  // has a separator between the digits.
  auto other = with("e.mkv", [](Video& v) {
    v.title = "5 0";
    v.path = "/media/50/e.mkv";
  });
  auto by_genres = with("h.mkv", [](Video& v) {
    v.title = "h";
    v.genres = "Drama, Area 50";
  });

  struct Case {
    std::string search;
    std::vector<std::int64_t> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"50",
            {by_filename, by_title, by_tags, by_description, by_series, by_film_title,
             by_episode_title, by_genres}},
           // "%" keeps its LIKE meaning: "50%" is "50" followed by anything.
           {"50%",
            {by_filename, by_title, by_tags, by_description, by_series, by_film_title,
             by_episode_title, by_genres}},
           {"t_50", {by_series}},  // "_" is a separator, as the dash in "Agent-50"
           {"fifty", {by_title}},  // ASCII letters without regard to case
           {"SHADES", {by_title}},
           {"%",
            {by_filename, by_title, by_tags, by_description, by_series, by_film_title,
             by_episode_title, other, by_genres}},
           {"film 50", {by_film_title}},
           {"room5", {by_episode_title}},
           {"drama", {by_genres}},
           {"'; DROP TABLE videos; --", {}},
           {"nothing like it", {}},
       }) {
    Query q;
    q.search = c.search;
    EXPECT_THAT(ids(q), UnorderedElementsAreArray(c.expected)) << c.search;
    EXPECT_EQ(count(q), static_cast<std::int32_t>(c.expected.size())) << c.search;
  }
  // The search text with the quote and DROP TABLE was used as plain text, so all nine rows are
  // still there.
  EXPECT_EQ(count(Query{}), 9);

  // The genres an NFO file or the user gives later are found as well.
  ASSERT_TRUE(db_->execute(ctx_, "UPDATE videos SET genres='Drama' WHERE id=?", {other}));
  // The update above went straight to the table, so the search has to see genres that were not
  // there when the row was inserted.
  Query drama;
  drama.search = "Drama";
  EXPECT_THAT(ids(drama), UnorderedElementsAreArray({by_genres, other}));
}

// Spaces, dots, underscores and dashes are one kind of separator, in the search and in the
// texts, and a run of them matches any run of them; other characters still have to be there.
TEST_F(ListingTest, SearchTakesSeparatorsForOneAnother) {
  auto named = [&](const std::string& filename, const std::string& title = "x") {
    Video v = video(filename);
    v.title = title;
    return insert(v);
  };
  auto dotted = named("Kaze.no.Tabi.03.mkv");
  // With separators folded this reads "[grp] kaze no tabi 04 [1080p] mkv", which is why a search
  // without the dash finds it.
  auto spaced = named("[Grp] Kaze no Tabi - 04 [1080p].mkv");
  auto underscored = named("Kaze_no_Tabi_05.mkv");
  // Has no separators inside the name, so it matches only searches that have none there either,
  // such as "kazeno".
  auto joined = named("KazenoTabi06.mkv");
  auto titled = named("k.mkv", "Mobile-Suit Gundam");
  auto other = named("Northern.Lights.mkv");

  struct Case {
    std::string search;
    std::vector<std::int64_t> expected;
  };
  // "Kaze no%05" is two pieces that must follow one another, "kaze no" and then "05". "Kazeno
  // Tabi" finds nothing, because the joined name lacks its separator and the others have one too
  // many.
  for (const auto& c : std::vector<Case>{
           {"Kaze no Tabi 03", {dotted}},
           {"kaze.no.tabi.04", {spaced}},
           {"Kaze no Tabi 04", {spaced}},  // " - " is one run of separators
           {"kaze-no_tabi 05", {underscored}},
           {"Kaze no Tabi", {dotted, spaced, underscored}},
           {"Kaze  no", {dotted, spaced, underscored}},
           {"kazeno", {joined}},  // no separator in the search: the texts as they are
           {"Kaze no%05", {underscored}},
           {"Tabi 0", {dotted, spaced, underscored}},
           {"mobile suit gundam", {titled}},
           {"Mobile.Suit", {titled}},
           {"northern lights", {other}},
           {"nothern", {}},  // not a fuzzy search
           {"Kaze no Tabi 0x", {}},
           {"Kazeno Tabi", {}},
       }) {
    Query q;
    q.search = c.search;
    EXPECT_THAT(ids(q), UnorderedElementsAreArray(c.expected)) << c.search;
    EXPECT_EQ(count(q), static_cast<std::int32_t>(c.expected.size())) << c.search;
  }
}

TEST_F(ListingTest, SortOrders) {
  auto with = [&](const std::string& name, std::int64_t added, std::optional<std::int64_t> played) {
    Video v = video(name, added);
    v.last_played = played;
    return insert(v);
  };
  // The order of insertion, of added_at, of names and of last_played all differ, so one order
  // can't pass for another.
  auto b = with("b.mkv", 300, std::nullopt);
  auto a = with("A.mkv", 100, 50);
  auto c = with("c.mkv", 200, 70);
  auto d = with("D.mkv", 400, std::nullopt);

  Query q;
  EXPECT_EQ(ids(q), (std::vector<std::int64_t>{d, b, c, a}));
  // "oldest" is not a known sort and gives the default order, newest first.
  q.sort = "oldest";
  EXPECT_EQ(ids(q), (std::vector<std::int64_t>{d, b, c, a}));
  // Upper and lower case count as equal here. By byte value the order would be A, D, b, c.
  q.sort = "name";
  EXPECT_EQ(ids(q), (std::vector<std::int64_t>{a, b, c, d}));
  q.sort = "recent";
  auto recent = ids(q);
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent[0], c);
  EXPECT_EQ(recent[1], a);
  // Neither b nor d was ever played, so they tie behind the played ones and their order is left
  // open.
  EXPECT_THAT((std::vector<std::int64_t>{recent[2], recent[3]}), UnorderedElementsAreArray({b, d}));
}

// Offset 10 leaves two of the twelve rows for the page, while the count still covers all twelve.
TEST_F(ListingTest, CountIgnoresSortLimitAndOffset) {
  for (int i = 0; i < 12; ++i) insert(video(fmt::format("v{}.mkv", i)));
  Query q;
  q.limit = 5;
  q.offset = 10;
  q.sort = "name";
  EXPECT_EQ(count(q), 12);
  EXPECT_THAT(ids(q), ::testing::SizeIs(2));
  // A limit of 0 stands for the default page size, so the list is empty because of the search and
  // not because of the limit.
  EXPECT_THAT(ids(Query{.search = "nothing",
                        .resolution = "",
                        .codec = "",
                        .state = "",
                        .sort = "",
                        .collection = "",
                        .limit = 0,
                        .offset = 0}),
              IsEmpty());
}

// The context is cancelled before the calls. Both must fail with the cancelled kind instead of
// answering with the row or an empty list.
TEST_F(ListingTest, CancelledContextStopsTheQuery) {
  insert(video("a.mkv"));
  core::CancelSource source;
  source.cancel();
  auto listed = service_->list(source.context(), Query{});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().is(core::ErrorKind::cancelled));
  auto counted = service_->count(source.context(), Query{});
  ASSERT_FALSE(counted);
  EXPECT_TRUE(counted.error().is(core::ErrorKind::cancelled));
}

}  // namespace
}  // namespace telvaro::library

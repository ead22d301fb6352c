// The listing answered from indexes gives exactly what a plain scan with the same conditions
// gives: the search through its trigram index against LIKE over every row, every sort order
// from an index, and counts remembered until the catalogue changes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "fixture.hpp"

namespace telvaro::library {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class IndexedListingTest : public CatalogueTest {
 protected:
  // What the search finds, from every row without an index: the rows where one of the eight
  // texts, with ASCII letters folded and each run of spaces, dots, underscores and dashes made
  // one space, holds the pieces of the search between its "%" in their order (the search folded
  // the same way), sorted by the one key with ties in the order SQLite's sorter leaves them.
  static std::string fold(std::string_view text) {
    std::string out;
    for (char c : text) {
      const bool separator = c == ' ' || c == '.' || c == '_' || c == '-';
      if (separator && !out.empty() && out.back() == ' ') continue;
      out += separator ? ' ' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
  }
  static bool matches(std::string_view text, std::string_view search) {
    const std::string folded = fold(text), wanted = fold(search);
    std::size_t at = 0, from = 0;
    for (;;) {
      const std::size_t cut = wanted.find('%', from);
      const std::string piece = wanted.substr(from, cut - from);
      const std::size_t found = folded.find(piece, at);
      if (found == std::string::npos) return false;
      at = found + piece.size();
      if (cut == std::string::npos) return true;
      from = cut + 1;
    }
  }
  std::vector<std::int64_t> plain_like(const std::string& search, std::string_view sort) {
    std::string_view order = sort == "name"     ? "filename COLLATE NOCASE"
                             : sort == "recent" ? "COALESCE(last_played,0) DESC"
                                                : "added_at DESC";
    const std::string sql = fmt::format(
        "SELECT id, filename, title, tags, description, parsed_series, parsed_title, "
        "episode_title, genres FROM videos NOT INDEXED "
        "ORDER BY {}",
        order);
    std::vector<std::int64_t> out;
    EXPECT_TRUE(db_->query(ctx_, sql, {}, [&](const database::Row& row) {
      for (int column = 1; column <= 8; ++column) {
        if (matches(row.text(column), search)) {
          out.push_back(row.int64(0));
          break;
        }
      }
    }));
    return out;
  }

  // Every row of the search, one page of one row at a time (so that both ways of reaching the
  // rows are taken: the page size and offset decide), then as one page.
  void expect_same_as_plain_like(const std::string& search) {
    for (std::string_view sort : {"", "name", "recent"}) {
      const auto expected = plain_like(search, sort);
      Query q;
      q.search = search;
      q.sort = std::string(sort);
      EXPECT_EQ(count(q), static_cast<std::int32_t>(expected.size())) << search << " " << sort;
      q.limit = 200;
      EXPECT_EQ(ids(q), expected) << search << " " << sort;
      std::vector<std::int64_t> paged;
      q.limit = 1;
      for (q.offset = 0; q.offset <= static_cast<std::int32_t>(expected.size()); ++q.offset) {
        auto page = ids(q);
        paged.insert(paged.end(), page.begin(), page.end());
      }
      EXPECT_EQ(paged, expected) << search << " " << sort << " one row per page";
    }
  }

  std::vector<std::string> plan(const std::string& sql) {
    std::vector<std::string> steps;
    EXPECT_TRUE(db_->query(ctx_, "EXPLAIN QUERY PLAN " + sql, {},
                           [&](const database::Row& row) { steps.push_back(row.text(3)); }));
    return steps;
  }
};

TEST_F(IndexedListingTest, SearchGivesWhatLikeOverEveryRowGives) {
  struct Row {
    std::string filename, title, tags, description, series;
    std::int64_t added_at;
    std::optional<std::int64_t> last_played;
    std::string genres = {};
  };
  const std::vector<Row> rows = {
      {"Show.S01E01.mkv", "Show – Episode 1", "", "", "Show", 500, 10},
      {"show.s01e02.mkv", "Show – Episode 2", "", "", "Show", 500, std::nullopt},
      {"SHOW.S01E03.mkv", "Show – Episode 3", "drama", "", "Show", 400, 10},
      {"Über Mädchen.mkv", "Über Mädchen", "", "", "", 300, 20},
      {"über mädchen 2.mkv", "über mädchen 2", "", "", "", 300, std::nullopt},
      {"ÜBER MÄDCHEN 3.mkv", "ÜBER MÄDCHEN 3", "", "", "", 300, 5},
      {"k-sign.mkv", "\u212Aelvin", "", "", "", 200, std::nullopt},  // KELVIN SIGN
      {"Kelvin.mkv", "x", "", "", "", 200, 7},
      {"kelvin 2.mkv", "x", "", "", "", 200, std::nullopt},
      {"50 Percent.mkv", "x", "", "won 50% of it", "", 100, std::nullopt},
      {"a.mkv", "Say \"hi\" now", "", "", "", 100, 3},
      {"b.mkv", "Agent", "", "", "Show", 100, std::nullopt},  // pieces in two columns
      {"Epi_ode.mkv", "Epizode", "", "", "", 100, std::nullopt},
      {"ab.mkv", "ab", "top50", "", "", 100, std::nullopt},
      {"c.mkv", "Café crème", "", "", "", 50, std::nullopt},
      {"g.mkv", "x", "", "", "", 50, std::nullopt, "Drama, Krimi"},
  };
  for (const auto& r : rows) {
    Video v = video(r.filename, r.added_at);
    v.title = r.title;
    v.tags = r.tags;
    v.description = r.description;
    v.parsed_series = r.series;
    v.last_played = r.last_played;
    v.genres = r.genres;
    insert(v);
  }
  // Rows written later through the catalogue's own operations and removed rows count too.
  auto changed = insert(video("later.mkv", 600));
  ASSERT_TRUE(service_->update_metadata(ctx_, changed, "Show Later", "", "show"));
  ASSERT_TRUE(service_->import_metadata(
      ctx_, insert(video("imported.mkv", 650)),
      {.title = "Imported", .description = "", .tags = "", .genres = "Krimi, Western"}));
  auto removed = insert(video("Show removed.mkv", 700));
  ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM videos WHERE id=?", {removed}));
  Video rescanned = video("Show.S01E01.mkv", 500);
  rescanned.path = "/media/Show.S01E01.mkv";
  rescanned.parsed_series = "Renamed Series";
  ASSERT_TRUE(store_scanned(ctx_, *db_, rescanned));

  for (const std::string search : {
           "show",
           "SHOW",
           "Show – Episode",
           "episode 2",
           "s01e0",
           "Show%Agent",
           "krimi",
           "Western",
           "Show%Episode 3",
           "über",
           "Über",
           "ÜBER",
           "mädchen",
           "MÄDCHEN",
           "kelvin",
           "Kelvin",
           "\u212Aelvin",
           "50%",
           "50",
           "%",
           "_",
           "Epi_ode",
           "Epi\\_ode",
           "ab",
           "a",
           "é",
           "café",
           "CAFÉ",
           "\"hi\"",
           "say \"",
           "Renamed",
           "Later",
           "removed",
           "nothing like it",
           "'; DROP TABLE videos; --",
           "abc\xff",
           "x%%%y",
           "___",
           "drama",
           "show s01e01",
           "Show.S01E0",
           "show - episode",
           "Show–Episode",
           "s01e02 mkv",
           "epi ode",
           "über-mädchen",
           ". ",
           "-%_",
       }) {
    expect_same_as_plain_like(search);
  }
}

// The index is asked for a search's rarest piece alone when others are common; whichever it
// is asked for, the rows are those of the LIKE.
TEST_F(IndexedListingTest, SearchesWithCommonWordsGiveWhatLikeGives) {
  for (int i = 1; i <= 150; ++i) {
    Video v = video(fmt::format("Show {} - Episode {}.mkv", i % 3, i), i);
    v.title = fmt::format("Episode {}", i);
    insert(v);
  }
  const auto expect_all = [&] {
    for (const std::string search : {
             "Episode 77",
             "episode 1",
             "Show 1 - Episode 12",
             "Show 2%Episode 14",
             "isode 14",
             "Episode",
             "Show - Episode",
             "Episode 99 Show",
             "Episode 1.mkv",
             "Show.1 Episode.12",
             "show_2_-_episode_14",
             "1 episode 1",
         }) {
      expect_same_as_plain_like(search);
    }
  };
  expect_all();
  // Fewer rows: the pieces that were common are rare now.
  ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM videos WHERE added_at > 20"));
  expect_all();
}

// The library page's cards read the same rows with only the card's columns.
TEST_F(IndexedListingTest, CardsHoldTheCardsValuesOfTheSameRows) {
  for (int i = 1; i <= 5; ++i) {
    Video v = video(fmt::format("Card {}.mkv", i), i);
    v.width = 1920 + i;
    v.height = 1080 - i;
    v.duration = 60.5 * i;
    v.thumbnail = i % 2 == 0 ? "" : "thumb.jpg";
    v.favorite = i % 2 == 0;
    v.playback_position = i == 3 ? 12.5 : 0;
    v.description = "long text";
    insert(v);
  }
  for (const std::string search : {"", "card", "Card 3"}) {
    Query q;
    q.search = search;
    q.sort = "name";
    auto full = service_->list(ctx_, q);
    auto cards = service_->list(ctx_, q, Fields::card);
    ASSERT_TRUE(full && cards);
    ASSERT_EQ(cards->size(), full->size()) << search;
    for (std::size_t i = 0; i < cards->size(); ++i) {
      const Video& c = (*cards)[i];
      const Video& f = (*full)[i];
      EXPECT_EQ(std::tie(c.id, c.title, c.width, c.height, c.duration, c.thumbnail, c.favorite,
                         c.playback_position),
                std::tie(f.id, f.title, f.width, f.height, f.duration, f.thumbnail, f.favorite,
                         f.playback_position));
      EXPECT_EQ(c.path, "");  // not read
      EXPECT_EQ(c.description, "");
    }
  }
}

TEST_F(IndexedListingTest, NoListingSortsTheTable) {
  struct Filter {
    std::string Query::*field;
    std::string value;
  };
  const std::vector<Filter> filters = {
      {&Query::search, ""},           {&Query::state, "watched"},       {&Query::resolution, "4k"},
      {&Query::collection, "recent"}, {&Query::collection, "no-cover"}, {&Query::search, "show"},
      {&Query::codec, "h264"},
  };
  std::vector<Query> queries;
  for (std::string sort : {"", "name", "recent", "unknown"}) {
    for (const auto& filter : filters) {
      Query q;
      q.sort = sort;
      q.*filter.field = filter.value;
      queries.push_back(q);
    }
  }
  for (const auto& q : queries) {
    // The ordered form is the one taken when many rows match; the other sorts only matches.
    for (const auto& step : plan(listing_sql(q, false))) {
      EXPECT_THAT(step, Not(HasSubstr("TEMP B-TREE"))) << listing_sql(q, false);
      EXPECT_THAT(step, Not(HasSubstr("videos_search"))) << listing_sql(q, false);
    }
  }
  // A search with a piece of three characters reaches its rows through the search index.
  Query search;
  search.search = "show";
  EXPECT_THAT(plan(listing_sql(search, true)),
              ::testing::Contains(HasSubstr("videos_search VIRTUAL TABLE")));
}

TEST_F(IndexedListingTest, CountsFollowEveryWrite) {
  auto a = insert(video("Alpha.mkv"));
  insert(video("Beta.mkv"));
  Query search;
  search.search = "alpha";
  Query favorites;
  favorites.collection = "favorites";
  EXPECT_EQ(count(Query{}), 2);
  EXPECT_EQ(count(search), 1);
  EXPECT_EQ(count(favorites), 0);

  ASSERT_TRUE(service_->toggle_favorite(ctx_, a));
  EXPECT_EQ(count(favorites), 1);
  insert(video("Alpha 2.mkv"));
  EXPECT_EQ(count(search), 2);
  EXPECT_EQ(count(Query{}), 3);

  // A write by another connection to the same file (another program, the sqlite3 shell).
  {
    auto other = database::open(db_->path());
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE((*other)->execute(ctx_, "UPDATE videos SET favorite=1, title='Alpha 3'"));
  }
  EXPECT_EQ(count(favorites), 3);
  EXPECT_EQ(count(search), 3);
  auto collections = service_->smart_collections(ctx_);
  ASSERT_TRUE(collections);
  EXPECT_EQ((*collections)[3].id, "favorites");
  EXPECT_EQ((*collections)[3].count, 3);
  ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM videos WHERE id=?", {a}));
  EXPECT_EQ(count(search), 2);
  EXPECT_EQ(count(Query{}), 2);
}

}  // namespace
}  // namespace telvaro::library

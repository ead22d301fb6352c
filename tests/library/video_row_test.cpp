/*
 * Checks that the `videos` table, the column table `kVideoTable` and the `Video` struct agree, and
 * that storing a scan again replaces only what a scan may know. Both tests walk `kVideoTable` and
 * reach the struct through the member pointer held in `column.member`, so a column added there is
 * compared without touching the loops. The first test sets the table against the live schema, the
 * second stores a file, changes its row by SQL, stores a differing record for the same path and
 * compares the row member by member.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "fixture.hpp"

namespace telvaro::library {
namespace {

using VideoRowTest = CatalogueTest;

// The declared SQLite type a member's column must have.
std::string_view sql_type(const VideoMember& member) {
  // `slot` is a pointer to member, so `T` is the member's type once decay has removed the
  // reference. What is neither text nor double, such as a bool or an optional integer, falls
  // through to INTEGER.
  return std::visit(
      [](auto slot) -> std::string_view {
        using T = std::decay_t<decltype(std::declval<Video>().*slot)>;
        if constexpr (std::is_same_v<T, std::string> ||
                      std::is_same_v<T, std::optional<std::string>>) {
          return "TEXT";
        }
        if constexpr (std::is_same_v<T, double>) return "REAL";
        return "INTEGER";
      },
      member);
}

TEST_F(VideoRowTest, TableMatchesTheSchemaAndTheColumnList) {
  struct Declared {
    std::string type;
    bool not_null;
  };
  std::map<std::string, Declared> schema;
  // `notnull` is also an SQLite keyword, hence the quotes.
  ASSERT_TRUE(db_->query(ctx_, "SELECT name,type,\"notnull\" FROM pragma_table_info('videos')", {},
                         [&](const database::Row& r) {
                           schema[r.text(0)] = Declared{r.text(1), r.int64(2) != 0};
                         }));
  std::string list;
  for (const auto& column : kVideoTable) {
    SCOPED_TRACE(column.name);
    auto it = schema.find(std::string(column.name));
    // Must stop here on a missing column, since the next check dereferences `it`.
    ASSERT_NE(it, schema.end());
    EXPECT_EQ(it->second.type, sql_type(column.member));
    // Only an optional member may meet a NULL (the id is the row id, never NULL).
    const bool optional =
        std::holds_alternative<std::optional<std::int64_t> Video::*>(column.member) ||
        std::holds_alternative<std::optional<std::int32_t> Video::*>(column.member) ||
        std::holds_alternative<std::optional<std::string> Video::*>(column.member);
    // SQLite reports notnull as 0 for a primary key declared without NOT NULL, so the row id
    // counts as not null by its kind.
    EXPECT_EQ(it->second.not_null || column.kind == ColumnKind::row_id, !optional);
    // Builds "a,b,c" in table order, so the order of `kVideoColumns` is checked as well as its
    // names.
    list += (list.empty() ? "" : ",") + std::string(column.name);
  }
  EXPECT_EQ(kVideoColumns, list);
}

TEST_F(VideoRowTest, RescanWritesTheScanColumnsAndKeepsTheRest) {
  Video first = video("Show.S01E02.mkv");
  // The test counts on this first row getting id 1, which the read and the UPDATE below name
  // directly.
  ASSERT_TRUE(store_scanned(ctx_, *db_, first));
  Video stored = *service_->get(ctx_, 1);

  // The catalogue's own data arrives after the first scan.
  stored.thumbnail = "/thumbs/1.jpg";
  // `stored` is the expected row for the columns a scan must leave alone, so each value set here
  // has to appear in the UPDATE too.
  stored.poster = "/posters/1.jpg";
  stored.last_played = 5000;
  stored.playback_position = 42;
  stored.watched = true;
  stored.favorite = true;
  stored.tags = "tag";
  stored.description = "words";
  stored.external_ids = R"({"tmdb":"1"})";
  stored.anidb_json = R"({"aid":2})";
  stored.unavailable = true;  // as the last scan left it, with the drive unplugged
  stored.year = 1999;
  stored.genres = "Drama";
  stored.rating = 7.5;
  ASSERT_TRUE(
      db_->execute(ctx_,
                   "UPDATE videos SET thumbnail=?,poster=?,last_played=?,"
                   "playback_position=?,watched=1,favorite=1,tags=?,description=?,"
                   "external_ids=?,anidb_json=?,unavailable=1,year=1999,genres='Drama',"
                   "rating=7.5 WHERE id=1",
                   {stored.thumbnail, stored.poster, *stored.last_played, stored.playback_position,
                    stored.tags, stored.description, stored.external_ids, stored.anidb_json}));

  // Every member differs in the next scan's record.
  Video next;
  next.id = 99;
  // The one member both records share: the path is what leads the second store to the same row,
  // although the ids differ (99 and 1).
  next.path = first.path;
  next.filename = "other.mkv";
  next.title = "Other";
  next.size = 7;
  next.hash = "h";
  next.modified_at = 8;
  next.duration = 9.5;
  next.video_codec = "hevc";
  next.width = 10;
  next.height = 11;
  next.fps = 12.5;
  next.bitrate = 13;
  next.container = "mp4";
  next.hdr = true;
  next.audio_json = "[1]";
  next.subtitle_json = "[2]";
  next.chapters_json = "[3]";
  next.thumbnail = "t";
  next.poster = "p";
  next.added_at = 14;
  next.last_played = 15;
  next.playback_position = 16;
  next.watched = false;
  next.favorite = false;
  next.tags = "x";
  next.description = "y";
  next.external_ids = "{}";
  next.anidb_json = "{}";
  next.parsed_series = "Z";
  next.parsed_season = 17;
  next.parsed_episode = 18;
  next.release_group = "G";
  next.detected_quality = "720p";
  next.unavailable = false;  // the scan read the file: its drive is back
  next.episode_title = "E";
  next.parsed_title = "F";
  next.parsed_year = 2001;
  next.video_duration = 19;
  next.year = 2001;
  next.genres = "Komödie";
  next.rating = 3;
  next.video_profile = "Main 10";
  next.video_level = 120;
  next.pix_fmt = "yuv420p10le";
  next.bit_depth = 10;
  ASSERT_TRUE(store_scanned(ctx_, *db_, next));

  auto after = service_->get(ctx_, 1);
  ASSERT_TRUE(after) << after.error().message();
  for (const auto& column : kVideoTable) {
    SCOPED_TRACE(column.name);
    const Video& expected = column.kind == ColumnKind::scan ? next : stored;
    std::visit([&](auto slot) { EXPECT_EQ((*after).*slot, expected.*slot); }, column.member);
    // Guards the test itself: with equal values the check above would pass whichever record had
    // been kept. A new member therefore needs a value in `next` that differs from `stored`, as the
    // year does with 2001 and 1999.
    if (column.name != "path") {
      std::visit([&](auto slot) { EXPECT_NE(next.*slot, stored.*slot); }, column.member);
    }
  }
}

}  // namespace
}  // namespace telvaro::library

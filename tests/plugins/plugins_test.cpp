/*
 * Tests the plugin service below the web routes, against a database file and a fake server
 * supplied by the fixture. Settings and cache rows go in through the service and are checked with
 * direct SQL, or the other way round, so that the stored form is tested along with the answers.
 * Reads and cache calls are expected to survive a missing table, while saving settings has to
 * report its failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "plugins/fixture.hpp"

namespace telvaro::plugins {
namespace {

using ::testing::ElementsAre;

// Seconds since the epoch, the unit in which the cache table keeps its times.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(PluginsTest, ListsTheEightPluginsConfiguredByTheTokenOnly) {
  auto plain = service_->list(ctx_);
  ASSERT_EQ(plain.size(), 8u);
  std::vector<std::string> ids;
  for (const auto& p : plain) {
    ids.push_back(p.id);
    EXPECT_TRUE(p.enabled);
    // Only the online plugin depends on a setting; the other seven count as configured from the
    // start.
    EXPECT_EQ(p.configured, p.id != "online-metadata") << p.id;
  }
  // ElementsAre fixes the order as well as the set, and the later checks use index 0 for the
  // online plugin.
  EXPECT_THAT(ids, ElementsAre("online-metadata", "nfo", "metadata-editor", "filename-recognition",
                               "subtitle-manager", "track-manager", "smart-collections",
                               "media-diagnostics"));
  // The span narrows the list to its first entry, so the test pins down the key names and their
  // order without repeating the other seven.
  EXPECT_EQ(to_json(std::span(plain).first(1)),
            R"([{"ID":"online-metadata","Name":"AniDB / TMDB","Description":)"
            R"("Online-Metadaten mit dauerhaftem lokalem Cache","Enabled":true,)"
            R"("Configured":false}])");

  // The AniDB settings do not count.
  set(kAniDBClient, "telvaro");
  set(kAniDBClientVer, "1");
  EXPECT_FALSE(service_->list(ctx_)[0].configured);
  EXPECT_FALSE(service_->online_settings(ctx_).tmdb_configured);
  set(kTmdbToken, kToken);
  EXPECT_TRUE(service_->list(ctx_)[0].configured);
  auto online = service_->online_settings(ctx_);
  EXPECT_TRUE(online.tmdb_configured);
  EXPECT_EQ(online.anidb_client, "telvaro");
  EXPECT_EQ(online.anidb_client_ver, "1");
}

TEST_F(PluginsTest, SettingReadsTheStoredValueOrNothing) {
  EXPECT_EQ(service_->setting(ctx_, kOnlineMetadata, kTmdbToken), "");
  set(kTmdbToken, kToken);
  EXPECT_EQ(service_->setting(ctx_, kOnlineMetadata, kTmdbToken), kToken);
  // The key is the same and has a value, but a setting belongs to a plugin and a key together.
  EXPECT_EQ(service_->setting(ctx_, "other-plugin", kTmdbToken), "");
  // A read that fails (here: the table is gone) is the empty text, not a failure.
  ASSERT_TRUE(db_->execute(ctx_, "DROP TABLE plugin_settings"));
  EXPECT_EQ(service_->setting(ctx_, kOnlineMetadata, kTmdbToken), "");
  EXPECT_FALSE(service_->online_settings(ctx_).tmdb_configured);
}

TEST_F(PluginsTest, SaveSettingsTrimsAndStoresAllOrNothing) {
  // Blanks and tabs around a value are removed before it is stored.
  ASSERT_TRUE(service_->save_settings(ctx_, kOnlineMetadata,
                                      {{"anidb_client", "  telvaro\t"}, {"anidb_clientver", "2"}}));
  EXPECT_EQ(service_->setting(ctx_, kOnlineMetadata, kAniDBClient), "telvaro");
  EXPECT_EQ(service_->setting(ctx_, kOnlineMetadata, kAniDBClientVer), "2");

  // The second value is refused by the database: the first one of the same call is not kept.
  ASSERT_TRUE(db_->execute(ctx_,
                           "CREATE TRIGGER refuse BEFORE INSERT ON plugin_settings "
                           "WHEN NEW.key='zz_refused' BEGIN SELECT RAISE(ABORT,'refused'); END"));
  // The ABORT raised by the trigger undoes only its own statement. That "neu" is gone as well
  // shows that both values are written in one transaction which is rolled back.
  auto failed = service_->save_settings(ctx_, kOnlineMetadata,
                                        {{"anidb_client", "neu"}, {"zz_refused", "x"}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(service_->setting(ctx_, kOnlineMetadata, kAniDBClient), "telvaro");
  EXPECT_EQ(count("SELECT count(*) FROM plugin_settings WHERE key='zz_refused'"), 0);
}

TEST_F(PluginsTest, CacheRowsLiveUntilTheirLastSecond) {
  EXPECT_FALSE(service_->cache_get(ctx_, "search:x"));
  service_->cache_put(ctx_, "search:x", "[1]", std::chrono::seconds(60));
  EXPECT_EQ(service_->cache_get(ctx_, "search:x"), "[1]");
  // The difference of the two columns is checked, not the times themselves, so the result does not
  // depend on the clock.
  EXPECT_EQ(count("SELECT expires_at-fetched_at FROM plugin_cache WHERE cache_key='search:x'"), 60);
  EXPECT_EQ(text("SELECT plugin FROM plugin_cache WHERE cache_key='search:x'"), "online-metadata");

  // Overwritten in place.
  service_->cache_put(ctx_, "search:x", "[2]", std::chrono::seconds(60));
  EXPECT_EQ(service_->cache_get(ctx_, "search:x"), "[2]");
  EXPECT_EQ(count("SELECT count(*) FROM plugin_cache"), 1);

  // A row whose expiry is the current second is already expired; one second later is valid.
  // (Written a few seconds ahead so that the clock turning over cannot flip the outcome.)
  const std::int64_t t = now();
  // The last two numbers of each row are the times of fetching and expiry. "gone" ends at t and is
  // read at t or later, so a hit needs an expiry strictly after the present second. "search:y" has
  // 1000 seconds left, so its miss can only be due to the plugin name.
  ASSERT_TRUE(db_->execute(ctx_,
                           "INSERT INTO plugin_cache VALUES('online-metadata','gone','[]',?,?),"
                           "('online-metadata','old','[]',?,?),('other','search:y','[]',?,?)",
                           {t - 10, t, t - 100, t - 50, t, t + 1000}));
  EXPECT_FALSE(service_->cache_get(ctx_, "gone"));
  EXPECT_FALSE(service_->cache_get(ctx_, "old"));
  // Rows of another plugin are not this cache's.
  EXPECT_FALSE(service_->cache_get(ctx_, "search:y"));
  // A failing cache (no table) is a miss, and writing to it is no failure.
  ASSERT_TRUE(db_->execute(ctx_, "DROP TABLE plugin_cache"));
  EXPECT_FALSE(service_->cache_get(ctx_, "search:x"));
  service_->cache_put(ctx_, "search:x", "[3]", std::chrono::seconds(60));
}

TEST_F(PluginsTest, ExternalIdsReplaceWhatAnEarlierSourceWrote) {
  EXPECT_EQ(tmdb_external_ids(603, "movie"), R"({"tmdb":603,"type":"movie"})");
  EXPECT_EQ(tmdb_external_ids(1, "<tv>"), R"({"tmdb":1,"type":"\u003ctv\u003e"})");
  EXPECT_EQ(anidb_external_ids(4711), R"({"anidb":4711})");
}

TEST_F(PluginsTest, BaseAddressesAreSettingsWithDefaults) {
  // The fixture has stored the fake server's address under this key, which is why the built-in
  // default does not show yet.
  EXPECT_EQ(service_->base_address(ctx_, kTmdbApiBase), fake_.base());
  set(kTmdbApiBase, "");
  // An empty stored value counts as unset, so the default returns without the row being deleted.
  EXPECT_EQ(service_->base_address(ctx_, kTmdbApiBase), "https://api.themoviedb.org");
  EXPECT_EQ(service_->base_address(ctx_, kAniDBApiBase), "http://api.anidb.net:9001");
  EXPECT_EQ(service_->base_address(ctx_, kAniDBImageBase), "https://cdn.anidb.net");
  set(kAniDBImageBase, " http://127.0.0.1:9/img/ ");
  // Blanks around the address and the slash at its end are removed, so that a path beginning with
  // a slash can be appended directly.
  EXPECT_EQ(service_->base_address(ctx_, kAniDBImageBase), "http://127.0.0.1:9/img");
}

}  // namespace
}  // namespace telvaro::plugins

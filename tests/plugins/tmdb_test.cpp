/*
 * Checks the TMDB search and the writing of a chosen hit to a video row, against a fake HTTP
 * server and a database supplied by the fixture. A test sets the server's answer, calls the
 * service, then looks at three places: the returned value, the requests the server saw, and the
 * rows left in the database. The answer has to be set before the search, and the request count
 * shows whether a result came from the network or from plugin_cache. The apply tests need a video
 * row first, since applying only updates an existing one.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "plugins/fixture.hpp"

namespace telvaro::plugins {
namespace {

using namespace std::chrono_literals;
using telvaro::testing::FakeReply;
using telvaro::testing::FakeRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Four hits, of which two may survive: the person is dropped, and so is id 7, because "Movie" with
// a capital is not the exact media type "movie". The null poster_path and the unused popularity
// are there to be read without failing.
constexpr std::string_view kMixed = R"({"page":1,"results":[
  {"id":603,"media_type":"movie","title":"Matrix","original_title":"The Matrix",
   "overview":"Neo & <Trinity>","release_date":"1999-03-30","poster_path":"/m.jpg","popularity":9.5},
  {"id":6384,"media_type":"person","name":"Keanu Reeves"},
  {"id":1396,"media_type":"tv","name":"Breaking Bad","original_name":"Breaking Bad",
   "first_air_date":"2008-01-20","overview":"Chemie","poster_path":null},
  {"id":7,"media_type":"Movie","title":"Falsche Schreibung"}],"total_pages":1})";

// The body is copied into the reply, so callers may pass a view of a temporary string.
FakeReply json_reply(std::string_view body) {
  return FakeReply{.headers = {{"Content-Type", "application/json;charset=utf-8"}},
                   .body = std::string(body)};
}

class TmdbTest : public PluginsTest {
 protected:
  // Each test starts with a token stored; those that need none delete the row from plugin_settings
  // themselves.
  TmdbTest() { set(kTmdbToken, kToken); }

  // Inserts a video with known old values and returns its id. The counter makes each path
  // different, "/v/a1.mkv" and then "/v/a2.mkv", so one test can add several. Title, tags, poster,
  // description and anidb_json are fixed here, and the apply tests compare against these very
  // values.
  std::int64_t video(std::string_view external_ids = "{}") {
    const std::string path = "/v/a" + std::to_string(++videos_) + ".mkv";
    auto done = db_->execute(ctx_,
                             "INSERT INTO videos(path,filename,title,size,modified_at,added_at,"
                             "tags,poster,description,external_ids,anidb_json) "
                             "VALUES(?,?,'Alt',1,1,1,'krimi,80er','/p/1.jpg','alt',?,'{\"id\":5}')",
                             {std::string_view(path), std::string_view("a.mkv"), external_ids});
    EXPECT_TRUE(done) << done.error().message();
    // The id is read back as the highest one, which is right only while the row just inserted has
    // the highest id. The query's outcome is discarded, so a failure would show up as id 0.
    std::int64_t id = 0;
    (void)db_->query_one(ctx_, "SELECT max(id) FROM videos", {},
                         [&](const database::Row& row) { id = row.int64(0); });
    return id;
  }

  int videos_ = 0;
};

TEST_F(TmdbTest, SendsTheTrimmedQueryEscapedWithTheBearerHeaderOnly) {
  set_answer([](const FakeRequest&) { return json_reply(kMixed); });
  auto found = service_->tmdb_search(ctx_, "  Das Boot & Mehr\t");
  ASSERT_TRUE(found) << found.error().message();
  auto seen = fake_.requests();
  // The size has to be asserted, not just expected: going on with an empty list would make seen[0]
  // read out of range.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The outer spaces and the tab are gone, inner spaces become "+", and "&" becomes "%26". Left
  // bare, the "&" would end the query parameter and "Mehr" would be lost from the search.
  EXPECT_EQ(seen[0].target, "/3/search/multi?language=de-DE&query=Das+Boot+%26+Mehr");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kToken));
  for (const auto& [name, value] : seen[0].headers) {
    if (name != "Authorization") {
      EXPECT_THAT(value, Not(HasSubstr(kToken))) << name;
    }
  }
}

TEST_F(TmdbTest, KeepsMoviesAndSeriesInReplyOrderAndCachesExactlyThose) {
  set_answer([](const FakeRequest&) { return json_reply(kMixed); });
  auto found = service_->tmdb_search(ctx_, "Matrix");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], (TMDBResult{603, "Matrix", "The Matrix", "Neo & <Trinity>", "1999-03-30",
                                     "/m.jpg", "movie"}));
  // A series gives its title under "name": read from there, not left empty.
  EXPECT_EQ((*found)[1],
            (TMDBResult{1396, "Breaking Bad", "Breaking Bad", "Chemie", "2008-01-20", "", "tv"}));
  EXPECT_EQ(text("SELECT payload FROM plugin_cache WHERE cache_key='search:matrix'"),
            R"([{"id":603,"title":"Matrix","original_title":"The Matrix","overview":)"
            R"("Neo \u0026 \u003cTrinity\u003e","release_date":"1999-03-30","poster_path":)"
            R"("/m.jpg","media_type":"movie"},{"id":1396,"title":"Breaking Bad",)"
            R"("original_title":"Breaking Bad","overview":"Chemie","release_date":"2008-01-20",)"
            R"("poster_path":"","media_type":"tv"}])");
  // 2592000 seconds are 30 days (30 * 86400).
  EXPECT_EQ(count("SELECT expires_at-fetched_at FROM plugin_cache"), 2592000);
}

TEST_F(TmdbTest, RepeatedSearchesInAnyCaseAreAnsweredFromTheCacheWithoutToken) {
  set_answer([](const FakeRequest&) { return json_reply(kMixed); });
  auto first = service_->tmdb_search(ctx_, " Die Ärzte ");
  ASSERT_TRUE(first) << first.error().message();
  // Lower-casing has to cover letters beyond ASCII: "Ä" becomes "ä" in the key. With an ASCII-only
  // conversion "DIE ÄRZTE" below would miss the cache.
  EXPECT_EQ(count("SELECT count(*) FROM plugin_cache WHERE cache_key='search:die ärzte'"), 1);

  // The token is removed: the cache still answers, and nothing is asked.
  ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM plugin_settings WHERE key='tmdb_token'"));
  // The last spelling starts with a no-break space, so trimming must know more than the ASCII
  // blanks.
  for (std::string_view again : {"die ärzte", "DIE ÄRZTE", "\u00a0Die Ärzte  "}) {
    auto hit = service_->tmdb_search(ctx_, again);
    ASSERT_TRUE(hit) << again << ": " << hit.error().message();
    EXPECT_EQ(*hit, *first);
  }
  EXPECT_EQ(fake_.request_count(), 1u);
  // Another query needs the token.
  auto other = service_->tmdb_search(ctx_, "Die Toten Hosen");
  // The cache is consulted before the token: a hit needs no token, while a miss without one fails
  // before a request goes out.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "TMDB token is not configured");
  EXPECT_EQ(fake_.request_count(), 1u);

  // Once the row has expired, TMDB is asked again.
  set(kTmdbToken, kToken);
  // Expiry is moved back to the time of fetching, which makes the row stale without waiting 30
  // days.
  ASSERT_TRUE(db_->execute(ctx_, "UPDATE plugin_cache SET expires_at=fetched_at"));
  ASSERT_TRUE(service_->tmdb_search(ctx_, "DIE ÄRZTE"));
  EXPECT_EQ(fake_.request_count(), 2u);
  // Only the cache key is lower-cased; TMDB gets the query as typed, with "Ä" sent as its UTF-8
  // bytes C3 84.
  EXPECT_EQ(fake_.requests()[1].target, "/3/search/multi?language=de-DE&query=DIE+%C3%84RZTE");
}

TEST_F(TmdbTest, AnEmptyResultIsAnEmptyListAndIsCached) {
  for (std::string_view body : {R"({"results":[]})", R"({"page":1})", R"({"results":null})"}) {
    SCOPED_TRACE(body);
    // All three bodies use the same query, so the row of the previous round must go, or its "[]"
    // would answer and the new body would never be read.
    ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM plugin_cache"));
    set_answer([body](const FakeRequest&) { return json_reply(body); });
    auto found = service_->tmdb_search(ctx_, "nichts");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(text("SELECT payload FROM plugin_cache WHERE cache_key='search:nichts'"), "[]");
  }
}

TEST_F(TmdbTest, CompressedAndRedirectedAnswersAreRead) {
  set_answer([](const FakeRequest& req) {
    // Only the first hop starts with "/3/"; the redirected target starts with "/moved/3/" and so
    // gets the real, gzipped answer. The Location is relative and carries the query string along.
    if (req.target.starts_with("/3/")) {
      return FakeReply{.status = 301,
                       .reason = "Moved Permanently",
                       .headers = {{"Location", "/moved" + req.target}}};
    }
    auto reply = json_reply(kMixed);
    reply.gzip = true;
    return reply;
  });
  auto found = service_->tmdb_search(ctx_, "matrix");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->size(), 2u);
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/moved/3/search/multi?language=de-DE&query=matrix");
}

TEST_F(TmdbTest, TheTokenDoesNotFollowARedirectToAnotherHost) {
  // This names the fake server itself under another host name, so a redirect that was followed
  // would appear as a second request below.
  const std::string elsewhere = "http://localhost:" + std::to_string(fake_.port());
  set_answer([&](const FakeRequest& req) {
    if (req.target.starts_with("/3/")) {
      return FakeReply{
          .status = 302, .reason = "Found", .headers = {{"Location", elsewhere + "/fremd"}}};
    }
    return json_reply(kMixed);
  });
  // Another host is not asked at all, so the token cannot go there.
  auto found = service_->tmdb_search(ctx_, "matrix");
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message(),
              HasSubstr(": the redirect to " + elsewhere +
                        "/fremd is not followed: only redirects to the same host are"));
  EXPECT_THAT(found.error().message(), Not(HasSubstr(kToken)));
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kToken));
}

TEST_F(TmdbTest, ALongQueryIsSentWhole) {
  std::string query;
  // Each round adds 5 bytes, 10000 in all. Escaped, a round is the 7 characters "Ab+c%26", so the
  // target carries 14000 of them.
  for (int i = 0; i < 2000; ++i) query += "Ab c&";
  ASSERT_EQ(query.size(), 10000u);
  auto found = service_->tmdb_search(ctx_, query);
  ASSERT_TRUE(found) << found.error().message();
  std::string escaped;
  for (int i = 0; i < 2000; ++i) escaped += "Ab+c%26";
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/3/search/multi?language=de-DE&query=" + escaped);
  // The key is not shortened either: 7 characters for "search:" plus the 10000 of the query.
  EXPECT_EQ(count("SELECT length(cache_key) FROM plugin_cache"), 10007);
}

// Every failure: its text, nothing cached, and never the token in the text.
TEST_F(TmdbTest, FailuresGiveTheirTextAndCacheNothing) {
  // A null answer means that the search must fail before any request. An empty text or contains
  // skips that comparison.
  struct Case {
    std::string name;
    std::string query;
    std::function<FakeReply(const FakeRequest&)> answer;
    std::string text;      // the whole failure text, or
    std::string contains;  // a part of it
  };
  // 5 << 20 is 5242880 bytes of overview, well past the 1048576 accepted. The case's lambda
  // captures this string by reference, so it has to outlive the loop over the cases.
  std::string long_body = R"({"results":[{"id":1,"media_type":"movie","overview":")" +
                          std::string(5 << 20, 'x') + R"("}]})";
  // All cases that reach the server share the query "a", which works only because no failure is
  // cached. The id 4294967296 is 2^32, one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"blank query", " \t ", nullptr, "empty query", ""},
      {"unauthorised", "a",
       [](auto&) { return FakeReply{.status = 401, .reason = "Unauthorized"}; },
       "TMDB HTTP 401 Unauthorized", ""},
      {"no reason phrase", "a", [](auto&) { return FakeReply{.status = 503, .reason = ""}; },
       "TMDB HTTP 503 Service Unavailable", ""},
      {"not JSON", "a", [](auto&) { return json_reply("<html>Gateway</html>"); }, "",
       "parse error"},
      {"envelope not an object", "a", [](auto&) { return json_reply("[1,2]"); }, "",
       "not an object"},
      {"results not an array", "a", [](auto&) { return json_reply(R"({"results":{"id":1}})"); }, "",
       "not an array"},
      {"id a string", "a",
       [](auto&) { return json_reply(R"({"results":[{"id":"603","media_type":"movie"}]})"); }, "",
       "id"},
      {"id a fraction", "a",
       [](auto&) { return json_reply(R"({"results":[{"id":1.5,"media_type":"movie"}]})"); }, "",
       "id"},
      {"id beyond 32 bits", "a",
       [](auto&) { return json_reply(R"({"results":[{"id":4294967296,"media_type":"tv"}]})"); }, "",
       "id"},
      {"hit not an object", "a", [](auto&) { return json_reply(R"({"results":["Matrix"]})"); }, "",
       "not an object"},
      {"title a number", "a",
       [](auto&) { return json_reply(R"({"results":[{"id":1,"title":5,"media_type":"tv"}]})"); },
       "", "title"},
      {"non-UTF-8 title", "a",
       [](auto&) {
         // An ordinary literal, because a raw one would not turn \xe9 into a byte. A lone E9
         // before a quote is not valid UTF-8.
         return json_reply(
             "{\"results\":[{\"id\":1,\"title\":\"Caf\xe9\",\"media_type\":\"movie\"}]}");
       },
       "", "UTF-8"},
      {"cut off at 4 MiB", "a", [&](auto&) { return json_reply(long_body); }, "",
       "TMDB: the answer is longer than 1048576 bytes"},
      {"more values than a page holds", "a",
       [](auto&) {
         std::string many = R"({"results":[)";
         // 20000 zeros here and one more below make 20001 elements, in about 40 KB. The byte limit
         // is therefore far off, and it is the limit on values that must stop this body.
         for (int i = 0; i < 20'000; ++i) many += "0,";
         return json_reply(many + "0]}");
       },
       "json: more than 20000 values", ""},
      {"gzip bomb", "a", [](auto&) { return FakeReply{.gzip_zeros = 1ull << 30}; }, "",
       "TMDB: the answer is longer than 1048576 bytes"},
      {"redirect loop", "a",
       [](auto& req) {
         // The Location is the request's own target, so every hop gets the same answer until the
         // limit of five redirects ends it.
         return FakeReply{.status = 302, .reason = "Found", .headers = {{"Location", req.target}}};
       },
       "", "Maximum (5) redirects followed"},
      {"redirect to a file", "a",
       [](auto&) {
         return FakeReply{
             .status = 301, .reason = "Moved", .headers = {{"Location", "file:///etc/passwd"}}};
       },
       "", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) set_answer(c.answer);
    // The server's count runs on through all cases, so each one compares with its own starting
    // value.
    const std::size_t before = fake_.request_count();
    auto found = service_->tmdb_search(ctx_, c.query);
    ASSERT_FALSE(found);
    if (!c.text.empty()) {
      EXPECT_EQ(found.error().message(), c.text);
    }
    if (!c.contains.empty()) {
      EXPECT_THAT(found.error().message(), HasSubstr(c.contains));
    }
    EXPECT_THAT(found.error().message(), Not(HasSubstr(kToken)));
    EXPECT_EQ(count("SELECT count(*) FROM plugin_cache"), 0);
    // A request must have been made exactly when the case has an answer. The test is for more, not
    // for one more, because the redirect loop makes several.
    EXPECT_EQ(fake_.request_count() > before, c.answer != nullptr);
  }
  // With no token, nothing is asked.
  ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM plugin_settings WHERE key='tmdb_token'"));
  const std::size_t before = fake_.request_count();
  auto none = service_->tmdb_search(ctx_, "Matrix");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "TMDB token is not configured");
  EXPECT_EQ(fake_.request_count(), before);
}

TEST_F(TmdbTest, AStalledSearchEndsWhenTheRequestIsCancelled) {
  set_answer([](const FakeRequest&) { return FakeReply{.stall = true}; });
  core::CancelSource source;
  // The search blocks this thread, so another one cancels it, and only once the server has seen
  // the request. Cancelling earlier could end the search before anything was sent.
  std::thread canceller([&] {
    while (fake_.request_count() < 1) std::this_thread::sleep_for(10ms);
    source.cancel();
  });
  auto found = service_->tmdb_search(source.context(), "matrix");
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is(core::ErrorKind::cancelled));
  EXPECT_TRUE(fake_.wait_abandoned(1));
  EXPECT_EQ(count("SELECT count(*) FROM plugin_cache"), 0);
}

TEST_F(TmdbTest, ACachedPayloadThatDoesNotDecodeIsAFailure) {
  // The key is written in lower case because the search for "Kaputt" looks it up that way. The
  // payload is JSON cut off in the middle.
  service_->cache_put(ctx_, "search:kaputt", "[{\"id\":", std::chrono::seconds(60));
  auto found = service_->tmdb_search(ctx_, "Kaputt");
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message(), HasSubstr("parse error"));
  // A broken row is reported, not treated as a miss: TMDB is not asked for a replacement.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(TmdbTest, ApplyReplacesTitleDescriptionAndIdsAndKeepsTheRest) {
  const std::int64_t id = video(R"({"anidb":5})");
  ASSERT_TRUE(service_->apply_tmdb(
      ctx_, id, {603, "Matrix", "The Matrix", "Neo", "1999", "/m.jpg", "movie"}));
  auto row = [&](std::string_view column) {
    // A column name cannot be bound as a parameter, so it is formatted into the statement, while
    // the id is bound.
    return text(fmt::format("SELECT {} FROM videos WHERE id=?", column), {id});
  };
  EXPECT_EQ(row("title"), "Matrix");
  EXPECT_EQ(row("description"), "Neo");
  // The identifiers are replaced as a whole, not merged: the "anidb" entry the video started with
  // is gone, though the separate anidb_json column stays.
  EXPECT_EQ(row("external_ids"), R"({"tmdb":603,"type":"movie"})");
  EXPECT_EQ(row("tags"), "krimi,80er");
  EXPECT_EQ(row("poster"), "/p/1.jpg");
  EXPECT_EQ(row("anidb_json"), R"({"id":5})");

  // A second hit replaces the first one's identifiers.
  ASSERT_TRUE(service_->apply_tmdb(ctx_, id, {1396, "Breaking Bad", "", "Chemie", "", "", "tv"}));
  EXPECT_EQ(row("external_ids"), R"({"tmdb":1396,"type":"tv"})");
  EXPECT_EQ(row("title"), "Breaking Bad");

  // No such video: nothing changes, no failure.
  ASSERT_TRUE(service_->apply_tmdb(ctx_, id + 100, {1, "X", "", "", "", "", "movie"}));
  EXPECT_EQ(count("SELECT count(*) FROM videos WHERE title='X'"), 0);
}

// Joins the two halves: the title travels from the reply's "name" through the search result into
// the video row. Were it lost on the way, applying the hit would overwrite the title "Alt" with an
// empty one.
TEST_F(TmdbTest, ASeriesHitFoundBySearchKeepsItsTitleWhenApplied) {
  set_answer([](const FakeRequest&) {
    return json_reply(R"({"results":[{"id":1399,"media_type":"tv","name":"Game of Thrones",
      "original_name":"Game of Thrones","first_air_date":"2011-04-17","overview":"Winter"}]})");
  });
  const std::int64_t id = video();
  auto found = service_->tmdb_search(ctx_, "thrones");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  ASSERT_TRUE(service_->apply_tmdb(ctx_, id, (*found)[0]));
  EXPECT_EQ(text("SELECT title FROM videos WHERE id=?", {id}), "Game of Thrones");
  EXPECT_EQ(text("SELECT description FROM videos WHERE id=?", {id}), "Winter");
}

}  // namespace
}  // namespace telvaro::plugins

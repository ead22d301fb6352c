// The AniDB lookup, apply and cover download against a fake AniDB API and image server on
// 127.0.0.1 that answers gzip-compressed like AniDB does and logs every request.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "plugins/anidb_fixture.hpp"
#include "plugins/fixture.hpp"

namespace telvaro::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using telvaro::testing::FakeReply;
using telvaro::testing::FakeRequest;
using telvaro::testing::read_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The first bytes of real images, then some data.
const std::string kJpeg = "\xFF\xD8\xFF\xE0JPEGDATA";
// The eight-byte PNG signature and then filler. The hex escapes end where they should because 'P'
// and the line feed escape after them are no hex digits.
const std::string kPng = "\x89PNG\r\n\x1A\nPNGDATA";
// Gives `size` bytes starting with a WebP header. A size below 16 would cut the header itself; the
// tests ask for 32 bytes or for sizes around the cover limit.
std::string webp(std::size_t size) {
  // The length must be given because the literal holds zero bytes: read as a C string it would end
  // after "RIFF\x10", without the WEBP mark. 4 + 4 + 4 + 4 bytes make the 16.
  std::string out("RIFF\x10\x00\x00\x00WEBPVP8 ", 16);
  out.resize(size, 'x');
  return out;
}

// An image of the format the requested name's extension stands for.
std::string image_for(std::string_view target) {
  // The target needs a dot: without one rfind gives npos and substr throws.
  std::string ext(target.substr(target.rfind('.')));
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(ch));
  // Any extension other than .png and .webp gets JPEG bytes, which covers both .jpg and .jpeg.
  return ext == ".png" ? kPng : ext == ".webp" ? webp(32) : kJpeg;
}

// A record reply for `aid`, with the picture name given.
std::string record_reply(int aid, std::string_view picture = "12345.jpg") {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><anime id="{}" restricted="false">)"
                     R"(<titles><title xml:lang="x-jat" type="main">Anime {}</title></titles>)"
                     R"(<picture>{}</picture></anime>)",
                     aid, aid, picture);
}

// Runs the service against one fake server that plays both the API and the image host. Tests swap
// the two answers through api() and image(); an answer stays in place until it is replaced.
class AniDBTest : public PluginsTest {
 protected:
  AniDBTest() {
    set(kAniDBApiBase, fake_.base());
    set(kAniDBImageBase, fake_.base() + "/");
    set(kAniDBClient, "Telvaro Client");
    set(kAniDBClientVer, "2 beta");
    // The lock is held while the answer function runs, so that function must not call api() or
    // image() itself: std::mutex cannot be locked twice by one thread. It also means that answers
    // are worked out one after another, even for lookups from several threads.
    set_answer([this](const FakeRequest& req) {
      std::lock_guard lock(answers_mu_);
      // Whatever does not start with /httpapi goes to the image answer, so a wrongly built image
      // path still gets a picture; tests that care about the path compare the logged target.
      if (req.target.starts_with("/httpapi")) {
        // The time is taken before the answer is built, so slow answers do not shift the measured
        // gaps.
        api_times_.push_back(std::chrono::steady_clock::now());
        return api_(req);
      }
      return image_(req);
    });
  }

  void api(std::function<FakeReply(const FakeRequest&)> fn) {
    std::lock_guard lock(answers_mu_);
    api_ = std::move(fn);
  }
  void image(std::function<FakeReply(const FakeRequest&)> fn) {
    std::lock_guard lock(answers_mu_);
    image_ = std::move(fn);
  }
  // Gives the logged paths with their query strings, in the order of the log.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.target);
    return out;
  }

  // Adds only the database row; no video file is created at `path`. If the insert fails the test
  // is marked as failed and 0 comes back.
  std::int64_t video(const std::string& path, std::string_view poster = "") {
    library::Video v;
    v.path = path;
    v.filename = fs::path(path).filename();
    v.poster = poster;
    // A tag of the user's own, so that a test can see whether applying a record leaves it alone.
    v.tags = "eigen";
    auto id = library::insert_video(ctx_, *db_, v);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  // Dereferences without a check, so the id must belong to a video that exists.
  library::Video get(std::int64_t id) { return *lib_->get(ctx_, id); }

  // Lists files left over from cover downloads, directly in the test folder and not below it. An
  // empty list shows that neither successful nor refused downloads leave partial files behind.
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with(".anidb-cover-")) out.push_back(e.path());
    }
    return out;
  }

  // Guards the two answer functions and api_times_, which the server's side uses while the test
  // thread may be changing them.
  std::mutex answers_mu_;
  std::vector<std::chrono::steady_clock::time_point> api_times_;
  // Answers with a record for the id asked for. Reading from the last "aid=" to the end works
  // because aid is the last parameter of the request.
  std::function<FakeReply(const FakeRequest&)> api_ = [](const FakeRequest& req) {
    const auto at = req.target.rfind("aid=");
    return FakeReply{.body = record_reply(std::stoi(req.target.substr(at + 4))), .gzip = true};
  };
  // Sends image/jpeg for PNG and WebP names too. Downloads of those names succeed with this
  // answer, so the declared image type need not match the extension; the bytes have to.
  std::function<FakeReply(const FakeRequest&)> image_ = [](const FakeRequest& req) {
    return FakeReply{.headers = {{"Content-Type", "image/jpeg"}}, .body = image_for(req.target)};
  };
};

TEST_F(AniDBTest, AsksWithTheClientInLowerCaseAndCachesTheRecordForADay) {
  api([](const FakeRequest&) { return FakeReply{.body = std::string(kFullReply), .gzip = true}; });
  auto found = service_->anidb_lookup(ctx_, 4711);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, full_record());
  // The fixture's "Telvaro Client" arrives in lower case, and the spaces in name and version
  // become '+'.
  EXPECT_THAT(targets(), ElementsAre("/httpapi?request=anime&protover=1&client=telvaro+client"
                                     "&clientver=2+beta&aid=4711"));
  // Position 0 means that the header starts with gzip, not merely that it mentions it.
  EXPECT_EQ(fake_.requests()[0].header("Accept-Encoding").find("gzip"), 0u);
  // The cache holds the record's JSON form, not the XML that arrived, under a key ending in the
  // id.
  EXPECT_EQ(text("SELECT payload FROM plugin_cache WHERE cache_key='anidb:v2:4711'"),
            to_json(full_record()));
  // 24 * 60 * 60 = 86400 seconds.
  EXPECT_EQ(count("SELECT expires_at-fetched_at FROM plugin_cache"), 86400);

  // Without client settings the cache still answers, and nothing is asked.
  ASSERT_TRUE(db_->execute(ctx_, "DELETE FROM plugin_settings WHERE key LIKE 'anidb_client%'"));
  auto cached = service_->anidb_lookup(ctx_, 4711);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(*cached, full_record());
  EXPECT_EQ(fake_.request_count(), 1u);
  // An id that is not cached does need the settings. Their absence is reported before anything is
  // sent, as the unchanged request count shows at the end.
  auto other = service_->anidb_lookup(ctx_, -3);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "AniDB ist noch nicht konfiguriert. Unter Einstellungen > Plugins bitte Clientname "
            "und Clientversion eintragen");
  set(kAniDBClient, "x");
  EXPECT_FALSE(service_->anidb_lookup(ctx_, -3));  // the version is still missing
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(AniDBTest, FailedLookupsCacheNothing) {
  struct Case {
    std::string_view name;
    FakeReply reply;
    std::string_view want;
  };
  std::string huge = R"(<anime id="1"><description>)";
  // The filler makes up exactly what the two tags leave: huge.size() is still the length of the
  // opening part here, so prefix, filler and closing part add up to the limit plus one byte.
  huge.append(kAniDBBodyLimit + 1 - huge.size() - std::string_view("</description></anime>").size(),
              'a');
  huge += "</description></anime>";
  ASSERT_EQ(huge.size(), kAniDBBodyLimit + 1);
  // Small in XML, but past the stored limit in the JSON form, which writes every key.
  std::string empty_tags = R"(<anime id="1"><tags>)";
  // At six bytes each the tags take 150,000 bytes of XML, and with 25,002 elements the document
  // stays below the element cap. Written out with all keys, each tag needs more than 125 bytes,
  // which together exceed the 3,145,728 allowed.
  for (int i = 0; i < 25'000; ++i) empty_tags += "<tag/>";
  empty_tags += "</tags></anime>";
  std::string deep = R"(<anime id="1">)";
  // Eight bytes per tag give about 800,000 bytes, well below the body limit, so it is the depth
  // cap and not the size that refuses this answer.
  for (int i = 0; i < 100'000; ++i) deep += "<titles>";
  // Each case fails at a different stage: the HTTP status, the body size, the XML shape, the
  // missing record or the size of the stored form. A status failure quotes the body after trimming
  // it, and a body of white space adds nothing, not even the colon.
  const Case cases[] = {
      {"banned", {.body = "<error>\nBanned\n</error>", .gzip = true}, "AniDB: Banned"},
      {"a status with text",
       {.status = 503,
        .reason = "Service Unavailable",
        .body = "\n  wartung " + std::string(5000, 'x')},
       "AniDB HTTP 503 Service Unavailable: wartung xxx"},
      {"a status without text",
       {.status = 404, .reason = "Not Found", .body = " \n "},
       "AniDB HTTP 404 Not Found"},
      {"no record", {.body = "<anime/>", .gzip = true}, "AniDB lieferte keine Anime-Daten"},
      {"a record too long to store",
       {.body = empty_tags, .gzip = true},
       "the AniDB record is longer than 3145728 bytes"},
      {"nested 100,000 levels",
       {.body = deep, .gzip = true},
       "XML document nested too deeply on line 1: more than 256 levels"},
      {"one byte past 4 MiB",
       {.body = huge, .gzip = true},
       "AniDB: the answer is longer than 4194304 bytes"},
  };
  int aid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api([&](const FakeRequest&) { return c.reply; });
    // A new id for each case, so an answer wrongly cached by one could not serve the next.
    auto found = service_->anidb_lookup(ctx_, ++aid);
    ASSERT_FALSE(found);
    EXPECT_THAT(found.error().message(), StartsWith(c.want));
    // The case with 5,000 'x' in its body would exceed this bound if the body were quoted in full;
    // the quoted part is cut.
    EXPECT_LT(found.error().message().size(), 4200u);
  }
  EXPECT_EQ(count("SELECT count(*) FROM plugin_cache"), 0);
  // Every answer was one request: a ban is not asked again.
  EXPECT_EQ(fake_.request_count(), std::size(cases));
}

TEST_F(AniDBTest, KeepsTwoSecondsBetweenRequestsAcrossThreadsButNotForCachedAnswers) {
  // Taken before the threads start, so the total includes the wait of the last one.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int aid : {1, 2, 3}) {
    // `aid` is copied because the loop variable has moved on or is gone by the time the thread
    // reads it; `ok` is shared and therefore atomic.
    threads.emplace_back([&, aid] {
      if (service_->anidb_lookup(ctx_, aid)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  // Three requests have two gaps of two seconds between them: the first may leave at once, the
  // last no earlier than 4 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  // Read without the lock: the threads are joined and their lookups answered, so nobody adds to
  // the list any more.
  ASSERT_EQ(api_times_.size(), 3u);
  for (std::size_t i = 1; i < api_times_.size(); ++i) {
    // Measured at the fake's end, where a request may arrive later than it left (on a loaded
    // machine by a few hundred milliseconds): the bound leaves room for that, and no two
    // requests can come close together without passing under it.
    EXPECT_GE(api_times_[i] - api_times_[i - 1], 1500ms);
  }
  // A cached record does not wait for the next turn.
  const auto before = std::chrono::steady_clock::now();
  // The last request left only moments ago, so a cached answer that queued for a turn would take
  // close to two seconds and break the bound.
  ASSERT_TRUE(service_->anidb_lookup(ctx_, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  EXPECT_EQ(fake_.request_count(), 3u);

  // A lookup waiting for its turn ends when its request is cancelled.
  core::CancelSource cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  // Id 4 is not cached and the previous request is less than two seconds old, so this lookup has
  // to wait. The cancel arrives after 200 ms, long before its turn.
  auto waited = service_->anidb_lookup(cancel.context(), 4);
  // Joined before the assertions: a fatal one leaves the function, and destroying a thread that is
  // still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(core::ErrorKind::cancelled));
  // The cancelled lookup gave up before sending, so the server saw only the first three.
  EXPECT_EQ(fake_.request_count(), 3u);
}

TEST_F(AniDBTest, ApplyWritesIdentifiersRecordAndNfoFile) {
  const auto id = video(dir_.file("Haruhi 01.mkv"), "/p/alt.jpg");
  // Gives the video identifiers from another source. Applying the record replaces them as a whole:
  // afterwards only {"anidb":4711} is left, with neither tmdb nor type.
  ASSERT_TRUE(db_->execute(ctx_, "UPDATE videos SET external_ids=? WHERE id=?",
                           {std::string_view(R"({"tmdb":1,"type":"tv"})"), id}));
  // An NFO file that already exists is overwritten, not kept.
  dir_.write("Haruhi 01.nfo", "alt");
  ASSERT_TRUE(service_->apply_anidb(ctx_, id, full_record()));
  const auto v = get(id);
  EXPECT_EQ(v.title, "Suzumiya Haruhi no Yuuutsu");
  EXPECT_EQ(v.description, full_record().description);
  EXPECT_EQ(v.external_ids, R"({"anidb":4711})");
  EXPECT_EQ(v.anidb_json, to_json(full_record()));
  EXPECT_EQ(v.tags, "eigen");
  // Applying a record does not touch the poster; the cover is fetched by a separate call.
  EXPECT_EQ(v.poster, "/p/alt.jpg");
  const std::string nfo = read_file(dir_.file("Haruhi 01.nfo"));
  EXPECT_THAT(nfo, HasSubstr("<uniqueid type=\"anidb\">4711</uniqueid>"));
  // In the NFO file the video's own tag comes first and the record's tags follow, while the tags
  // column above still holds only "eigen".
  EXPECT_THAT(nfo, HasSubstr("<tag>eigen</tag>\n  <tag>Schule</tag>"));

  // The NFO file cannot be written: the database change stays, the failure is reported.
  const auto lost = video("/sys/nirgends/x.mkv");
  // The folder does not exist, and /sys takes no new files even from root, so the write fails
  // whoever runs the test.
  auto applied = service_->apply_anidb(ctx_, lost, full_record());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "open /sys/nirgends/x.nfo: no such file or directory");
  EXPECT_EQ(get(lost).external_ids, R"({"anidb":4711})");
}

// Applying a record or a TMDB hit stores nothing past the limits of a stored text: the video
// stays as it was and the failure names the text and its limit.
TEST_F(AniDBTest, ApplyRefusesTextsPastTheirLimits) {
  // Starts from the valid full record and changes one thing, so a refusal can only come from that
  // change.
  auto with = [](std::function<void(AniDBResult&)> change) {
    AniDBResult r = full_record();
    change(r);
    return r;
  };
  struct Case {
    std::string_view name;
    AniDBResult record;
    std::string want;
  };
  // 15 << 20 is 15,728,640 bytes. The summary alone is as long as the whole record may be; the
  // quotes and keys around it take the JSON form past the limit. resize(1, {}) keeps a single
  // episode to carry it.
  const Case cases[] = {
      {"a title of 15 MiB", with([](AniDBResult& r) { r.title = std::string(15 << 20, 't'); }),
       "the title is longer than 4096 bytes"},
      {"a description past 64 KiB",
       with([](AniDBResult& r) { r.description = std::string(kMaxDescriptionBytes + 1, 'd'); }),
       "the description is longer than 65536 bytes"},
      {"a record past the stored limit", with([](AniDBResult& r) {
         r.episode_list.resize(1, {});
         r.episode_list[0].summary = std::string(kMaxRecordBytes, 's');
       }),
       fmt::format("the AniDB record is longer than {} bytes", kMaxRecordBytes)},
  };
  const auto id = video(dir_.file("bleibt.mkv"));
  const auto before = get(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = service_->apply_anidb(ctx_, id, c.record);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.want);
    EXPECT_TRUE(applied.error().is(core::ErrorKind::too_large));
    // Compares the whole video, so a refused apply may not have changed even one column.
    EXPECT_EQ(get(id), before);
  }
  // The limits are checked before the NFO file is written, so a refusal creates none.
  EXPECT_FALSE(fs::exists(dir_.file("bleibt.nfo")));

  TMDBResult hit;
  hit.id = 1;
  hit.title = std::string(kMaxTitleBytes + 1, 't');
  hit.media_type = "movie";
  auto long_title = service_->apply_tmdb(ctx_, id, hit);
  ASSERT_FALSE(long_title);
  EXPECT_EQ(long_title.error().message(), "the title is longer than 4096 bytes");
  // The title is now exactly at its limit and the overview one byte past its own. The error names
  // the description, so 4096 bytes of title were accepted.
  hit.title = std::string(kMaxTitleBytes, 't');
  hit.overview = std::string(kMaxDescriptionBytes + 1, 'o');
  auto long_overview = service_->apply_tmdb(ctx_, id, hit);
  ASSERT_FALSE(long_overview);
  EXPECT_EQ(long_overview.error().message(), "the description is longer than 65536 bytes");
  EXPECT_EQ(get(id), before);
  // Both texts at exactly their limits are stored: the limits themselves are allowed.
  hit.overview = std::string(kMaxDescriptionBytes, 'o');
  ASSERT_TRUE(service_->apply_tmdb(ctx_, id, hit));
  EXPECT_EQ(get(id).title, hit.title);
}

TEST_F(AniDBTest, CoverNamesComeFromTheVideoAndOnlyImageNamesAreFetched) {
  struct Case {
    std::string_view picture;
    std::string_view target;  // "" = refused
  };
  // White space is trimmed and only the last path part is used, so "verzeichnis.jpg/" loses its
  // slash and "/pics/a/77.JPG" its folders. The name is taken literally and then escaped: '%'
  // becomes %25, which turns "%2F" into "%252F" in the request and not into a slash. On its own,
  // "%2F" has no image extension and is refused, as ".gif" is.
  const Case cases[] = {
      {"12345.jpg", "/images/main/12345.jpg"},
      {" /pics/a/77.JPG ", "/images/main/77.JPG"},
      {"mit blank.png", "/images/main/mit%20blank.png"},
      {"a%2Fb;c,d.webp", "/images/main/a%252Fb%3Bc%2Cd.webp"},
      {"x$&+:=@~.jpeg", "/images/main/x$&+:=@~.jpeg"},
      {"", ""},
      {"   ", ""},
      {"..", ""},
      {"/", ""},
      {"bild.gif", ""},
      {"%2F", ""},
      {"ohne_endung", ""},
      {"verzeichnis.jpg/", "/images/main/verzeichnis.jpg"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picture);
    // Each case gets its own video, because a cover already stored for a video is reused and would
    // suppress the request counted below.
    const std::string name = "Folge " + std::to_string(++n);
    const auto id = video(dir_.file(name + ".mkv"), "/p/alt.jpg");
    const std::size_t before = fake_.request_count();
    auto saved = service_->download_anidb_poster(ctx_, id, c.picture);
    if (c.target.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), "AniDB lieferte keinen gültigen Bildnamen");
      // A refused name costs no request.
      EXPECT_EQ(fake_.request_count(), before);
      EXPECT_EQ(get(id).poster, "/p/alt.jpg");
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_EQ(fake_.request_count(), before + 1);
    EXPECT_EQ(fake_.requests().back().target, c.target);
    // The request keeps the spelling of the name, but the local file gets the extension in lower
    // case: 77.JPG for the second video is saved as "Folge 2.anidb-cover.jpg".
    std::string ext = std::string(c.target.substr(c.target.rfind('.')));
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(*saved, dir_.file(name + ".anidb-cover" + ext));
    EXPECT_EQ(get(id).poster, *saved);
    EXPECT_EQ(read_file(*saved), image_for(c.target));
    struct stat st {};
    ASSERT_EQ(::stat(saved->c_str(), &st), 0);
    // The mask leaves the permission bits: only the owner may read and write the cover.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_THAT(temporaries(), IsEmpty());
}

TEST_F(AniDBTest, AnExistingCoverIsReusedAndAnotherExtensionGetsItsOwnFile) {
  // The stem holds a dot of its own: only ".mp4" is cut off, so "film.2020" stays whole in the
  // cover's name.
  const auto id = video(dir_.file("film.2020.mp4"));
  auto first = service_->download_anidb_poster(ctx_, id, "1.jpg");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, dir_.file("film.2020.anidb-cover.jpg"));
  // Another record's picture of the same kind: nothing is fetched, the file stays.
  auto again = service_->download_anidb_poster(ctx_, id, "2.JPG");
  ASSERT_TRUE(again);
  // "2.JPG" leads to the same local name as "1.jpg" once its extension is in lower case. The
  // existing file decides, not the picture's name.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fake_.request_count(), 1u);
  // A PNG: a second file, the poster moves to it, the JPEG stays.
  image([](const FakeRequest&) { return FakeReply{.body = kPng}; });  // no Content-Type
  auto png = service_->download_anidb_poster(ctx_, id, "3.png");
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(*png, dir_.file("film.2020.anidb-cover.png"));
  // The newest cover becomes the poster, although the JPEG is still there.
  EXPECT_EQ(get(id).poster, *png);
  EXPECT_EQ(read_file(*png), kPng);
  EXPECT_TRUE(fs::exists(*first));
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(AniDBTest, RefusedImagesLeaveNoFileAndKeepThePoster) {
  struct Case {
    std::string_view name;
    FakeReply reply;
    std::string_view want;  // "" = accepted
  };
  const std::string exact = webp(kCoverLimit);
  const std::string over = webp(kCoverLimit + 1);
  // The limit is 12 * 1024 * 1024 bytes and is itself allowed. It applies to the unpacked image:
  // the compressed case is mostly one repeated letter and very small on the wire. A type that is
  // no image is refused by its header; otherwise the first bytes must be those of the format the
  // requested name stands for, with or without a Content-Type.
  const Case cases[] = {
      {"exactly 12 MiB", {.headers = {{"Content-Type", "image/webp"}}, .body = exact}, ""},
      {"12 MiB and one byte",
       {.headers = {{"Content-Type", "image/webp"}}, .body = over},
       "AniDB-Cover ist größer als 12 MiB"},
      {"12 MiB and one byte, compressed",
       {.body = over, .gzip = true},
       "AniDB-Cover ist größer als 12 MiB"},
      {"an HTML page",
       {.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = "<html>"},
       "AniDB-Cover hat ungültigen Inhaltstyp text/html; charset=utf-8"},
      {"not found",
       {.status = 404, .reason = "Not Found", .body = "weg"},
       "AniDB-Cover HTTP 404 Not Found"},
      {"an HTML page sent as an image",
       {.headers = {{"Content-Type", "image/webp"}}, .body = "<html><body>Fehler</body></html>"},
       "AniDB-Cover ist kein Bild im Format webp"},
      {"an HTML page without a type",
       {.body = "<!DOCTYPE html><html></html>"},
       "AniDB-Cover ist kein Bild im Format webp"},
      {"a PNG under a WebP name", {.body = kPng}, "AniDB-Cover ist kein Bild im Format webp"},
      {"a GIF", {.body = "GIF89a...."}, "AniDB-Cover ist kein Bild im Format webp"},
      {"nothing",
       {.headers = {{"Content-Type", "image/webp"}}},
       "AniDB-Cover ist kein Bild im Format webp"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = video(dir_.file("v" + std::to_string(++n) + ".mkv"), "/p/alt.jpg");
    // The answer refers to this turn's `c`, so it must be replaced before another request is made
    // once the loop has ended; the next image() call does that.
    image([&](const FakeRequest&) { return c.reply; });
    auto saved = service_->download_anidb_poster(ctx_, id, "cover.webp");
    const std::string target = dir_.file("v" + std::to_string(n) + ".anidb-cover.webp");
    if (c.want.empty()) {
      ASSERT_TRUE(saved) << saved.error().message();
      // Checks the size on disk, so an image at the limit is stored in full and not cut.
      EXPECT_EQ(fs::file_size(target), kCoverLimit);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.want);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(get(id).poster, "/p/alt.jpg");
  }
  EXPECT_THAT(temporaries(), IsEmpty());

  // A folder that takes no new files (root may write anywhere but in /sys).
  std::string refusing = "/sys";
  // Permission bits do not stop root, so the read-only folder serves only other users; as root the
  // test uses /sys.
  if (::geteuid() != 0) {
    fs::create_directory(dir_.file("nur-lesen"));
    ::chmod(dir_.file("nur-lesen").c_str(), 0555);
    refusing = dir_.file("nur-lesen");
  }
  image([](const FakeRequest&) { return FakeReply{.body = kJpeg}; });
  const auto locked = video(refusing + "/film.mkv", "/p/alt.jpg");
  auto refused = service_->download_anidb_poster(ctx_, locked, "1.jpg");
  ASSERT_FALSE(refused);
  // The error names the cover's final path, so a reader sees the file meant and no temporary name.
  EXPECT_EQ(refused.error().message(),
            "open " + refusing + "/film.anidb-cover.jpg: permission denied");
  EXPECT_EQ(get(locked).poster, "/p/alt.jpg");
  if (::geteuid() != 0) ::chmod(refusing.c_str(), 0755);

  // No video has this id; the failure is the database's text for a missing row.
  auto unknown = service_->download_anidb_poster(ctx_, 999, "1.jpg");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "sql: no rows in result set");
}

}  // namespace
}  // namespace telvaro::plugins

// The media handlers against the real server, a real catalogue and real fixture videos.

#include "web/media.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <latch>
#include <span>
#include <thread>

#include "catalogue_server.hpp"
#include "sidecar/sidecar.hpp"
#include "support/fixtures.hpp"
#include "support/null_sink.hpp"
#include "web/http/fileserve.hpp"

namespace telvaro::web {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using telvaro::testing::NullSink;

class MediaTest : public CatalogueServer {
 protected:
  void SetUp() override {
    auto text =
        std::make_shared<logging::TextHandler>(std::make_shared<NullSink>(), logging::Level::info);
    log_ = logging::Logger(std::make_shared<logging::CaptureHandler>(text, store_));
    // As the program registers it: on the network thread unless the catalogue is busy.
    router_.handle(
        "GET", "/stream/{id}",
        [this](http::Request& r) { return stream(*lib_, {dir_.path().string()}, r); },
        http::RouteOptions{.inline_ok = true});
    router_.handle(
        "GET", "/ping", [](http::Request&) { return http::Response::text(200, "pong"); },
        http::RouteOptions{.inline_ok = true});
    router_.handle("GET", "/thumbnail/{id}",
                   [this](http::Request& r) { return thumbnail(*lib_, r); });
    router_.handle("GET", "/subtitles/{id}/{index}",
                   [this](http::Request& r) { return external_subtitle(*lib_, log_, r); });
    video_path_ = dir_.file("Film.mp4");
    std::filesystem::copy_file(testing::fixtures::h264_aac_mp4(), video_path_);
    video_bytes_ = testing::read_file(video_path_);
    ASSERT_GT(video_bytes_.size(), 4096u);
    start();
  }

  // The first subtitle file beside video `id` goes out as `vtt`, its length announced and its
  // bytes taken from a source while they are sent (never a body built whole), asked for
  // directly and through the server.
  void expect_first_subtitle_sent_as(std::int64_t id, const std::string& vtt) {
    http::Request request;
    request.method = "GET";
    request.params = {{"id", std::to_string(id)}, {"index", "0"}};
    request.ctx = ctx_;
    auto direct = external_subtitle(*lib_, log_, request);
    EXPECT_EQ(direct.status, 200);
    ASSERT_TRUE(direct.source);
    EXPECT_EQ(direct.source->size(), vtt.size());
    EXPECT_TRUE(direct.body.empty());

    auto reply = get(fmt::format("/subtitles/{}/0", id));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(reply->header("Cache-Control"), "no-cache");
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(vtt.size()));
    EXPECT_TRUE(reply->body == vtt);
  }

  std::string video_path_;
  std::string video_bytes_;
  std::shared_ptr<logging::Store> store_ = std::make_shared<logging::Store>(100);
  logging::Logger log_;
};

TEST_F(MediaTest, StreamsTheFileWithRanges) {
  auto id = add({.path = video_path_, .container = "mov"});
  const auto size = video_bytes_.size();
  const std::string target = "/stream/" + std::to_string(id);

  auto whole = get(target);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, video_bytes_);
  EXPECT_EQ(whole->header("Content-Type"), "video/mp4");  // "mov" container, .mp4 name
  EXPECT_EQ(whole->header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->header("Cache-Control"), "");
  auto mtime = std::filesystem::last_write_time(video_path_);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                  .count();
  EXPECT_EQ(whole->header("Last-Modified"), http::format_http_date(secs));

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-1023", 206, fmt::format("bytes 0-1023/{}", size), video_bytes_.substr(0, 1024)},
      {"bytes=1000-", 206, fmt::format("bytes 1000-{}/{}", size - 1, size),
       video_bytes_.substr(1000)},
      {"bytes=-100", 206, fmt::format("bytes {}-{}/{}", size - 100, size - 1, size),
       video_bytes_.substr(size - 100)},
      {fmt::format("bytes={}-", size), 416, fmt::format("bytes */{}", size), ""},
      {fmt::format("bytes={}-{}", size + 10, size + 20), 416, fmt::format("bytes */{}", size), ""},
      {"bytes=zz", 200, "", video_bytes_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto reply = get(target, {{"Range", c.range}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Content-Range"), c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(reply->body, c.body);
    }
  }
}

// With ?download the whole file comes as an attachment under its own name: plain ASCII with
// the characters that could end or change the header's value replaced, and the exact name in
// UTF-8 beside it. Without it the stream carries no disposition.
TEST_F(MediaTest, ADownloadIsTheFileAsAnAttachmentUnderASafeName) {
  struct Case {
    std::string name, disposition;
  };
  const Case cases[] = {
      {"Film.mp4", "attachment; filename=\"Film.mp4\"; filename*=UTF-8''Film.mp4"},
      {"Kaze no Tabi - 03 [1080p].mkv",
       "attachment; filename=\"Kaze no Tabi - 03 [1080p].mkv\"; "
       "filename*=UTF-8''Kaze%20no%20Tabi%20-%2003%20%5B1080p%5D.mkv"},
      {"Say \"hi\" 100%\\.mp4",
       "attachment; filename=\"Say _hi_ 100__.mp4\"; "
       "filename*=UTF-8''Say%20%22hi%22%20100%25%5C.mp4"},
      {"Über;\r\nX-Evil: 1.mp4",
       "attachment; filename=\"__ber;__X-Evil: 1.mp4\"; "
       "filename*=UTF-8''%C3%9Cber%3B%0D%0AX-Evil%3A%201.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name);
    if (path != video_path_) std::filesystem::copy_file(video_path_, path);
    auto id = add({.path = path, .container = "matroska"});
    auto reply = get(fmt::format("/stream/{}?download=1", id));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Disposition"), c.disposition);
    EXPECT_EQ(reply->header("X-Evil"), "");
    EXPECT_EQ(reply->header("Content-Type"), "video/x-matroska");
    EXPECT_TRUE(reply->body == video_bytes_);
    auto played = get(fmt::format("/stream/{}", id), {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(played);
    EXPECT_EQ(played->status, 206);
    EXPECT_EQ(played->header("Content-Disposition"), "");
  }
}

TEST_F(MediaTest, AStreamWaitingForABusyCatalogueHoldsUpNoOtherRequest) {
  auto id = add({.path = video_path_, .container = "mov"});
  const std::string target = "/stream/" + std::to_string(id);
  std::future<std::optional<testing::HttpReply>> streamed;
  {
    // Other parts of the program hold every reading connection (long counts, reports).
    std::latch taken(database::kDefaultReaders);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::jthread> holders;
    for (int i = 0; i < database::kDefaultReaders; ++i) {
      holders.emplace_back([&] {
        auto held = db_->read_session(ctx_);
        taken.count_down();
        released.wait();
      });
    }
    // Lets the holders go on every way out of this block, before they are joined.
    struct Release {
      std::promise<void>& promise;
      ~Release() { promise.set_value(); }
    } release_on_exit{release};
    taken.wait();
    streamed = std::async(std::launch::async, [&] {
      return get(target, {{"Range", "bytes=10-19"}});
    });
    // The stream is handed to a worker, where it waits; the network thread goes on answering.
    for (int i = 0; i < 3; ++i) {
      auto ping = get("/ping");
      ASSERT_TRUE(ping);
      EXPECT_EQ(ping->body, "pong\n");
    }
    EXPECT_EQ(streamed.wait_for(0s), std::future_status::timeout);
  }
  auto reply = streamed.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
  EXPECT_EQ(reply->body, video_bytes_.substr(10, 10));
}

TEST_F(MediaTest, AReplacedFileIsServedWithItsNewBytes) {
  auto id = add({.path = video_path_, .container = "mov"});
  const std::string target = "/stream/" + std::to_string(id);
  auto before = get(target, {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, video_bytes_.substr(0, 100));
  // Replaced the way downloaders and editors do: a new file renamed over the old name, and
  // then rewritten in place.
  std::filesystem::rename(dir_.write("next.mp4", std::string(video_bytes_.size(), 'x')),
                          video_path_);
  auto renamed = get(target, {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->body, std::string(100, 'x'));
  dir_.write("Film.mp4", std::string(50, 'y'));
  auto rewritten = get(target, {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->status, 206);
  EXPECT_EQ(rewritten->body, std::string(50, 'y'));
}

TEST_F(MediaTest, SeveralRangesComeAsMultipartByteranges) {
  auto id = add({.path = video_path_});
  const auto size = video_bytes_.size();
  auto reply = get("/stream/" + std::to_string(id), {{"Range", "bytes=0-9, 100-199,-5"}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 206);
  const std::string type = reply->header("Content-Type");
  ASSERT_THAT(type, StartsWith("multipart/byteranges; boundary="));
  const std::string boundary = type.substr(type.find('=') + 1);
  auto part = [&](std::uint64_t first, std::uint64_t last) {
    return fmt::format(
        "\r\n--{}\r\nContent-Type: video/mp4\r\nContent-Range: bytes {}-{}/{}\r\n\r\n{}", boundary,
        first, last, size, video_bytes_.substr(first, last - first + 1));
  };
  EXPECT_EQ(reply->body, part(0, 9) + part(100, 199) + part(size - 5, size - 1) + "\r\n--" +
                             boundary + "--\r\n");
  EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body.size()));
}

TEST_F(MediaTest, ConditionalRequests) {
  auto id = add({.path = video_path_});
  const std::string target = "/stream/" + std::to_string(id);
  auto first = get(target);
  ASSERT_TRUE(first);
  const std::string modified = first->header("Last-Modified");
  const auto when = http::parse_http_date(modified);
  ASSERT_TRUE(when);
  const std::string earlier = http::format_http_date(*when - 3600);

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::size_t body_size;
  };
  const Case cases[] = {
      {"unchanged since", {{"If-Modified-Since", modified}}, 304, 0},
      {"changed since", {{"If-Modified-Since", earlier}}, 200, video_bytes_.size()},
      {"not unmodified since", {{"If-Unmodified-Since", earlier}}, 412, 0},
      {"unmodified since", {{"If-Unmodified-Since", modified}}, 200, video_bytes_.size()},
      {"If-Range holds", {{"Range", "bytes=0-99"}, {"If-Range", modified}}, 206, 100},
      {"If-Range stale",
       {{"Range", "bytes=0-99"}, {"If-Range", earlier}},
       200,
       video_bytes_.size()},
      {"If-Range tag", {{"Range", "bytes=0-99"}, {"If-Range", "\"x\""}}, 200, video_bytes_.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = get(target, c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body.size(), c.body_size);
  }
}

TEST_F(MediaTest, TwoStreamsAtDifferentOffsetsRunTogether) {
  // A larger file so that both replies are in flight at the same time.
  const std::string big_path = dir_.file("Big.mkv");
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  dir_.write("Big.mkv", big);
  auto id = add({.path = big_path, .container = "matroska"});
  const std::string target = "/stream/" + std::to_string(id);
  auto player = [&](std::uint64_t start) {
    testing::HttpClient client(port_);
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t from = start + static_cast<std::uint64_t>(i) * 1000003;
      auto reply = client.request("GET", target,
                                  {{"Range", fmt::format("bytes={}-{}", from, from + 999999)}});
      if (!reply || reply->status != 206 || reply->body != big.substr(from, 1000000)) return false;
      if (reply->header("Content-Type") != "video/x-matroska") return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, player, 0);
  auto b = std::async(std::launch::async, player, 3000000);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(MediaTest, AClientBreakingOffAStreamLeavesNoOpenFile) {
  const std::string big_path = dir_.file("Long.mkv");
  {
    // A sparse 256 MiB file: far more than the socket buffers hold.
    std::FILE* f = std::fopen(big_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 256 << 20), 0);
    std::fclose(f);
  }
  auto id = add({.path = big_path, .container = "matroska"});
  // One request on every network thread first so that the server's own descriptors (pool,
  // timers) are all made: connections held open at once go to different threads.
  {
    std::vector<std::unique_ptr<testing::HttpClient>> warm;
    for (int i = 0; i < kNetworkThreads; ++i) {
      warm.push_back(std::make_unique<testing::HttpClient>(port_));
      ASSERT_TRUE(
          warm.back()->request("GET", "/stream/" + std::to_string(id), {{"Range", "bytes=0-9"}}));
    }
  }
  std::this_thread::sleep_for(100ms);
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 3; ++i) {
    testing::HttpClient client(port_);
    client.send_raw(fmt::format("GET /stream/{} HTTP/1.1\r\nHost: x\r\n\r\n", id));
    // Let the reply start, then go away without reading the rest.
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < 10; ++i) {
    // A player that watches a while and then hangs up in the middle of a piece: the server's
    // next write meets a closed connection (which raises SIGPIPE for file-to-socket copies).
    testing::HttpClient client(port_);
    client.send_raw(fmt::format("GET /stream/{} HTTP/1.1\r\nHost: x\r\n\r\n", id));
    ASSERT_EQ(client.discard(8 << 20), std::size_t{8} << 20);
  }
  std::size_t after = 0;
  for (int i = 0; i < 100; ++i) {
    after = open_descriptors();
    if (after == before) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after, before);
  // And the server goes on serving.
  auto reply = get("/stream/" + std::to_string(id), {{"Range", "bytes=5-6"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
}

TEST_F(MediaTest, ThumbnailAndPoster) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 thumbnail";
  const std::string png = "\x89PNG\r\n\x1A\n poster";
  auto thumb = dir_.write("thumbs/1.jpg", jpeg);
  auto poster = dir_.write("posters/1", png);  // no extension: the type is sniffed
  auto both = add({.path = video_path_, .thumbnail = thumb, .poster = poster});
  auto thumb_only = add({.path = dir_.file("b.mp4"), .thumbnail = thumb});
  auto gone = add({.path = dir_.file("c.mp4"), .thumbnail = dir_.file("thumbs/gone.jpg")});

  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
    bool cached;
  };
  auto t = [](std::int64_t id, std::string_view query = "") {
    return fmt::format("/thumbnail/{}{}", id, query);
  };
  const Case cases[] = {
      {t(both), 200, "image/jpeg", jpeg, true},
      {t(both, "?poster"), 200, "image/png", png, true},
      {t(both, "?poster=0"), 200, "image/png", png, true},
      {t(both, "?poster="), 200, "image/png", png, true},
      {t(thumb_only), 200, "image/jpeg", jpeg, true},
      {t(thumb_only, "?poster"), 404, "text/plain; charset=utf-8", "404 page not found\n", false},
      {t(thumb_only, "?poster=0"), 404, "text/plain; charset=utf-8", "404 page not found\n", false},
      {t(gone), 404, "text/plain; charset=utf-8", "404 page not found\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = get(c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Content-Type"), c.type);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("Cache-Control"), c.cached ? "public, max-age=86400" : "");
  }
  auto ranged = get(t(both), {{"Range", "bytes=0-2"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, jpeg.substr(0, 3));
}

TEST_F(MediaTest, SidecarSubtitlesAsWebVTT) {
  auto id = add({.path = video_path_});
  dir_.write("Film.de.srt", "1\r\n00:00:01,000 --> 00:00:04,250\r\nHallo\r\n");
  dir_.write("Film.en.vtt", "WEBVTT\n\nverbatim\n");
  dir_.write("Film.jpn.ass",
             "[Script Info]\n[Events]\n"
             "Dialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,{\\b1}\xE3\x81\x93\\N2\n");
  // Sorted by name: 0 Film.de.srt, 1 Film.en.vtt, 2 Film.jpn.ass
  auto srt = get(fmt::format("/subtitles/{}/0", id));
  ASSERT_TRUE(srt);
  EXPECT_EQ(srt->status, 200);
  EXPECT_EQ(srt->body, "WEBVTT\n\n1\n00:00:01.000 --> 00:00:04.250\nHallo\n");
  EXPECT_EQ(srt->header("Content-Type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(srt->header("Cache-Control"), "no-cache");
  auto vtt = get(fmt::format("/subtitles/{}/1", id));
  ASSERT_TRUE(vtt);
  EXPECT_EQ(vtt->body, "WEBVTT\n\nverbatim\n");
  auto ass = get(fmt::format("/subtitles/{}/2", id));
  ASSERT_TRUE(ass);
  EXPECT_EQ(ass->status, 200);
  EXPECT_EQ(ass->body, "WEBVTT\n\n00:00:01.500 --> 00:00:03.000\n\xE3\x81\x93\n2\n\n");
  EXPECT_EQ(ass->header("Content-Type"), "text/vtt; charset=utf-8");
}

TEST_F(MediaTest, ANamedPipeInAFilesPlaceIsRefusedWithoutWaiting) {
  // Opening a named pipe for reading waits for a writer; a handler doing that would hold its
  // worker until one came.
  auto fifo = [&](const std::string& name) {
    const std::string path = dir_.file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    return path;
  };
  const std::string video = fifo("Pipe.mp4");
  const std::string image = fifo("thumbs/pipe.jpg");
  // Whatever happens, no handler stays blocked in an open of one of them.
  struct Release {
    std::vector<std::string> paths;
    ~Release() {
      for (const auto& p : paths) {
        int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  } release{{video, image}};
  auto id = add({.path = video, .thumbnail = image, .poster = image});
  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {fmt::format("/stream/{}", id), "video unavailable\n"},
      {fmt::format("/thumbnail/{}", id), "404 page not found\n"},
      {fmt::format("/thumbnail/{}?poster", id), "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testing::HttpClient client(port_);
    client.send_raw(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", c.target));
    auto reply = client.read_reply(false, 10s);
    ASSERT_TRUE(reply) << "no reply: the handler waits in the open";
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, c.body);
  }
}

// Only the catalogued files themselves leave: a video, preview image or poster later replaced
// by a symbolic link, and a sidecar subtitle that is one, send nothing of what they point at.
TEST_F(MediaTest, SymbolicLinksInPlaceOfCataloguedFilesAreNotFollowed) {
  const std::string secret = dir_.write("secret/shadow", "root:$6$secret:19000:0:99999:7:::\n");
  auto link = [&](const std::string& name, const std::string& target) {
    const std::string path = dir_.file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(target, path);
    return path;
  };
  // Catalogued as files, replaced by links afterwards.
  const std::string video = link("Linked.mp4", secret);
  // A folder of the library swapped for a link to a folder holding a file of the same name.
  dir_.write("secret-folder/Episode.mp4", testing::read_file(secret));
  link("Show", dir_.file("secret-folder"));
  const auto in_linked_folder = add({.path = dir_.file("Show/Episode.mp4")});
  const std::string image = link("thumbs/linked.jpg", secret);
  const auto id = add({.path = video, .thumbnail = image, .poster = image});
  // Beside a real video: one real subtitle and links named like subtitles, to the secret and to
  // a real subtitle elsewhere.
  const auto film = add({.path = video_path_});
  dir_.write("Film.fr.vtt", "WEBVTT\n\nBonjour\n");
  dir_.write("other/real.srt", "1\n00:00:01,000 --> 00:00:02,000\nLinked\n");
  link("Film.de.srt", secret);
  link("Film.en.vtt", secret);
  link("Film.it.srt", dir_.file("other/real.srt"));
  link("Film.es.vtt", dir_.file("missing.vtt"));

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {fmt::format("/stream/{}", id), 404, "video unavailable\n"},
      {fmt::format("/stream/{}", in_linked_folder), 404, "video unavailable\n"},
      {fmt::format("/thumbnail/{}", id), 404, "404 page not found\n"},
      {fmt::format("/thumbnail/{}?poster=1", id), 404, "404 page not found\n"},
      // The links are not listed: the real file is the only subtitle.
      {fmt::format("/subtitles/{}/0", film), 200, "WEBVTT\n\nBonjour\n"},
      {fmt::format("/subtitles/{}/1", film), 404, "404 page not found\n"},
      {fmt::format("/subtitles/{}/2", film), 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
  auto listed = sidecar::find(video_path_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Film.fr.vtt");
  // A subtitle listed as a file and replaced by a link before it is read is refused, too.
  for (const char* format : {"vtt", "srt"}) {
    sidecar::Subtitle listed_file;
    listed_file.path = dir_.file(std::string("Film.en.") + format);
    listed_file.format = format;
    std::filesystem::remove(listed_file.path);
    link(std::string("Film.en.") + format, secret);
    auto read = sidecar::web_vtt(listed_file);
    ASSERT_TRUE(read.error) << format;
    EXPECT_TRUE(read.error->is(core::ErrorKind::not_exist)) << read.error->message();
    EXPECT_THAT(read.vtt, ::testing::Not(HasSubstr("root"))) << format;
  }
}

TEST_F(MediaTest, AWebVttFileIsSentFromTheFile) {
  // A .vtt file goes out as it is; it is read piece by piece while it is sent instead of
  // whole into memory for every request.
  auto id = add({.path = video_path_});
  std::string cues = "WEBVTT\n\n";
  for (int i = 0; cues.size() < (std::size_t{3} << 20); ++i) {
    cues +=
        fmt::format("{}\n00:00:{:02}.000 --> 00:00:{:02}.500\nLine {}\n\n", i, i % 60, i % 60, i);
  }
  dir_.write("Film.en.vtt", cues);
  expect_first_subtitle_sent_as(id, cues);
}

TEST_F(MediaTest, SrtIsConvertedWhileItIsSent) {
  // A Windows-1252 SRT of several read pieces: the reply is UTF-8 WebVTT of the announced
  // length, produced piece by piece instead of whole in memory.
  auto id = add({.path = video_path_});
  std::string srt;
  std::string vtt = "WEBVTT\n\n";
  for (int i = 0; srt.size() < (std::size_t{3} << 20); ++i) {
    srt += fmt::format("{}\r\n00:00:{:02},000 --> 00:00:{:02},500\r\nSch\xF6n {}\r\n\r\n", i,
                       i % 60, i % 60, i);
    vtt += fmt::format("{}\n00:00:{:02}.000 --> 00:00:{:02}.500\nSch\xC3\xB6n {}\n\n", i, i % 60,
                       i % 60, i);
  }
  dir_.write("Film.de.srt", srt);
  dir_.write("Film.en.srt", "1\n" + std::string(70'000, 'x') + "\n");
  expect_first_subtitle_sent_as(id, vtt);

  // A line longer than 64 KiB goes out whole too.
  auto long_line = get(fmt::format("/subtitles/{}/1", id));
  ASSERT_TRUE(long_line);
  EXPECT_EQ(long_line->status, 200);
  EXPECT_TRUE(long_line->body == "WEBVTT\n\n1\n" + std::string(70'000, 'x') + "\n");
}

// A subtitle that cannot be sent is answered with a text that names it by its file name: the
// folders it lies in are the server's business, and go to the log only.
TEST_F(MediaTest, SubtitleFailuresNameTheFileButNeverItsFolder) {
  auto id = add({.path = video_path_});
  // Sorted by name: 0 Film.de.srt, 1 Film.ja.ass, 2 Film.pipe.srt
  dir_.write("Film.de.srt", "1\n00:00:01,000 --> 00:00:02,000\nHallo\n");
  dir_.write("Film.ja.ass", "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,," +
                                std::string(70'000, 'x') + "\n");
  const std::string pipe = dir_.file("Film.pipe.srt");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  struct Case {
    int index;
    int status;
    std::string body;
  } cases[] = {
      {1, 422, "subtitle Film.ja.ass: a line is longer than 64 KiB\n"},
      {2, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto reply = get(fmt::format("/subtitles/{}/{}", id, c.index));
    ASSERT_TRUE(reply) << c.index;
    EXPECT_EQ(reply->status, c.status) << c.index;
    EXPECT_EQ(reply->body, c.body) << c.index;
    EXPECT_THAT(reply->body, ::testing::Not(HasSubstr(dir_.path().string()))) << c.index;
  }
  std::vector<std::string> logged;
  for (const auto& e : store_->list(0)) {
    if (e.message == "subtitle") logged.push_back(e.attributes.at("path"));
  }
  EXPECT_EQ(logged, std::vector<std::string>{dir_.file("Film.ja.ass")});
}

TEST_F(MediaTest, ASubtitleChangedWhileItIsSentFailsTheReply) {
  // The length is announced before the conversion is sent: a file that then converts to
  // another length must not be sent as if it were whole.
  auto id = add({.path = video_path_});
  const std::string path = dir_.write("Film.srt", "1\n00:00:01,000 --> 00:00:02,000\nkurz\n");
  for (const std::string& replacement :
       {std::string("1\n00:00:01,000 --> 00:00:02,000\nviel l\xE4nger\n"), std::string("1\n")}) {
    SCOPED_TRACE(replacement);
    dir_.write("Film.srt", "1\n00:00:01,000 --> 00:00:02,000\nkurz\n");
    http::Request request;
    request.method = "GET";
    request.params = {{"id", std::to_string(id)}, {"index", "0"}};
    request.ctx = ctx_;
    auto reply = external_subtitle(*lib_, log_, request);
    ASSERT_TRUE(reply.source);
    const std::uint64_t size = reply.source->size();
    // Replaced in place: the reply's open file sees the new bytes.
    {
      const core::Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::write(fd.get(), replacement.data(), replacement.size()),
                static_cast<ssize_t>(replacement.size()));
    }
    std::string buffer(size + 100, '\0');
    std::uint64_t sent = 0;
    bool failed = false;
    while (sent < size) {
      auto got = reply.source->read(std::span<char>(buffer.data(), size - sent));
      if (!got || *got == 0) {
        failed = true;
        break;
      }
      sent += *got;
    }
    EXPECT_TRUE(failed) << "sent " << sent << " of " << size;
  }
}

TEST_F(MediaTest, EveryNotFoundPath) {
  auto id = add({.path = video_path_});
  auto missing = add({.path = dir_.file("deleted.mp4")});
  dir_.write("Film.de.srt", "1\n");
  dir_.write("Film.jpn.ass", "x\n");
  dir_.write("Film.jpn.ass.txt", "x\n");  // no subtitle
  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"/stream/12x", "404 page not found\n"},
      {"/stream/999", "404 page not found\n"},
      {"/stream/" + std::to_string(missing), "video unavailable\n"},
      {"/thumbnail/abc", "404 page not found\n"},
      {"/thumbnail/999", "404 page not found\n"},
      {fmt::format("/thumbnail/{}", id), "404 page not found\n"},  // no thumbnail stored
      {"/subtitles/999/0", "404 page not found\n"},
      {fmt::format("/subtitles/{}/-1", id), "404 page not found\n"},
      {fmt::format("/subtitles/{}/2", id), "404 page not found\n"},  // = number of files
      {fmt::format("/subtitles/{}/x", id), "404 page not found\n"},
      {fmt::format("/subtitles/{}/0", missing), "404 page not found\n"},  // no sidecars there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = get(c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace telvaro::web

// The seek previews' track and sheets against the real server, a real catalogue and sheets made
// by the real ffmpeg.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "catalogue_server.hpp"
#include "core/fd.hpp"
#include "seekpreview/seekpreview.hpp"
#include "support/fixtures.hpp"
#include "web/media.hpp"

namespace telvaro::web {
namespace {

// Runs the seek preview handlers behind a live server and reads them as a browser would. Both
// routes look up the video in the catalogue and the files in one shared folder, the same one the
// test's maker writes to, so what is made can be served at once. The test fetches a track, takes a
// sheet's address out of it, fetches that sheet, and then tries addresses that must give 404.
class SeekPreviewRoutes : public CatalogueServer {
 protected:
  void SetUp() override {
    router_.handle("GET", "/api/videos/{id}/seek.vtt",
                   [this](http::Request& r) { return seek_track(*lib_, seek_dir_, r); });
    router_.handle("GET", "/api/videos/{id}/seek/{version}/{sheet}",
                   [this](http::Request& r) { return seek_sheet(*lib_, seek_dir_, r); });
    start();
  }
  // The base class owns dir_, so it is already constructed when this initialiser uses it.
  std::string seek_dir_ = seekpreview::folder(dir_.file("thumbs"));
};

TEST_F(SeekPreviewRoutes, TrackAndSheetsAreServedLikeImagesAndOnlyForTheFileAsItIs) {
  const std::string video = testing::fixtures::h264_aac_mp4();
  const auto with = add({.path = dir_.file("a.mp4"), .duration = 2});
  const auto without = add({.path = dir_.file("b.mp4")});
  seekpreview::Maker maker("ffmpeg", seek_dir_, 80);
  // Both sets of sheets are made from this one descriptor, not from the paths given to add, so it
  // must stay open across both calls.
  const core::Fd fd(::open(video.c_str(), O_RDONLY | O_CLOEXEC));
  // The rows of CatalogueServer have a size of 1000 and a time of 1.
  ASSERT_TRUE(maker.make(ctx_, {with, 1000, 1}, fd.get(), 2));
  ASSERT_TRUE(maker.make(ctx_, {without, 999, 1}, fd.get(), 2));  // an earlier version

  const std::string track_url = fmt::format("/api/videos/{}/seek.vtt", with);
  auto track = get(track_url);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->status, 200);
  EXPECT_EQ(track->header("Content-Type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(track->header("Cache-Control"), "no-cache");
  ASSERT_TRUE(track->body.starts_with("WEBVTT\n")) << track->body;
  std::smatch m;
  // The version in the address is size, dot, time: 1000 and 1 give 1000.1. The match points into
  // track->body, which must stay unchanged until m[1] is read.
  ASSERT_TRUE(std::regex_search(track->body, m, std::regex(R"(\n(seek/1000\.1/1\.jpg)#xywh=)")))
      << track->body;
  // Asked again while unchanged: 304.
  auto again = get(track_url, {{"If-Modified-Since", track->header("Last-Modified")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);

  // The sheet's address is the track's, resolved as a browser resolves it.
  const std::string sheet_url = fmt::format("/api/videos/{}/{}", with, m[1].str());
  auto sheet = get(sheet_url);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->status, 200);
  EXPECT_EQ(sheet->header("Content-Type"), "image/jpeg");
  // A sheet may be cached for a year (365 * 86400 seconds) because a changed file gets a new
  // version and so a new address; the track keeps its address and is revalidated instead.
  EXPECT_EQ(sheet->header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(sheet->header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(sheet->body.starts_with("\xFF\xD8"));
  // Range ends are inclusive, so 0-1 asks for two bytes, the JPEG start marker.
  auto part = get(sheet_url, {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "\xFF\xD8");

  for (const std::string& target : {
           fmt::format("/api/videos/{}/seek.vtt", without),  // only an earlier version's
           fmt::format("/api/videos/{}/seek/999.1/1.jpg", without),
           fmt::format("/api/videos/{}/seek/999.1/1.jpg", with),   // not its version
           fmt::format("/api/videos/{}/seek/1000.1/2.jpg", with),  // no such sheet
           fmt::format("/api/videos/{}/seek/1000.1/01.jpg", with),
           fmt::format("/api/videos/{}/seek/1000.1/seek.vtt", with),
           fmt::format("/api/videos/{}/seek/1000.1/..", with),
           fmt::format("/api/videos/{}/seek/1000.1/.jpg", with),
           std::string("/api/videos/999/seek.vtt"),
       }) {
    SCOPED_TRACE(target);
    auto reply = get(target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
  }
}

}  // namespace
}  // namespace telvaro::web

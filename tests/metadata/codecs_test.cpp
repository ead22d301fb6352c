// The codec strings a browser is asked about, from the facts the probe keeps. Chromium's
// answers for them are checked by the browser test of the playback decision.

#include "metadata/codecs.hpp"

#include <gtest/gtest.h>

namespace telvaro::metadata {
namespace {

TEST(VideoCodecs, FromCodecProfileLevelAndBitDepth) {
  struct Case {
    VideoFacts facts;
    std::string_view want;
  } cases[] = {
      // H.264: profile_idc, constraint flags, level_idc in hexadecimal.
      {{"h264", "High", 41, 8, 1920, 1080}, "avc1.640029"},
      {{"h264", "Main", 31, 8, 1280, 720}, "avc1.4D401F"},
      {{"h264", "Constrained Baseline", 11, 8, 160, 90}, "avc1.42E00B"},
      {{"h264", "Baseline", 30, 8, 720, 576}, "avc1.42001E"},
      {{"h264", "High 10", 51, 10, 3840, 2160}, "avc1.6E0033"},
      {{"h264", "High 4:2:2", 40, 10, 1920, 1080}, "avc1.7A0028"},
      {{"h264", "High 4:4:4 Predictive", 40, 8, 1920, 1080}, "avc1.F40028"},
      // A row probed before the profile and level were kept: High, at the picture's level.
      {{"h264", "", std::nullopt, 0, 1920, 1080}, "avc1.640028"},
      {{"h264", "", std::nullopt, 0, 640, 360}, "avc1.64001E"},
      // HEVC: profile, compatibility flags, main tier and level (thirty times the number).
      {{"hevc", "Main", 93, 8, 1280, 720}, "hvc1.1.6.L93.B0"},
      {{"hevc", "Main 10", 120, 10, 1920, 1080}, "hvc1.2.4.L120.B0"},
      {{"hevc", "Rext", 153, 12, 3840, 2160}, "hvc1.4.10.L153.B0"},
      {{"hevc", "", std::nullopt, 10, 1920, 1080}, "hvc1.2.4.L123.B0"},
      {{"hevc", "", std::nullopt, 0, 3840, 2160}, "hvc1.1.6.L153.B0"},
      // VP9 files name no level: the picture size gives it.
      {{"vp9", "Profile 0", std::nullopt, 8, 1920, 1080}, "vp09.00.41.08"},
      {{"vp9", "Profile 2", std::nullopt, 10, 3840, 2160}, "vp09.02.51.10"},
      {{"vp9", "", std::nullopt, 0, 320, 240}, "vp09.00.20.08"},
      // AV1: profile, sequence level index with the main tier, bit depth.
      {{"av1", "Main", 8, 10, 1920, 1080}, "av01.0.08M.10"},
      {{"av1", "Main", 0, 8, 320, 240}, "av01.0.00M.08"},
      {{"av1", "High", 12, 8, 3840, 2160}, "av01.1.12M.08"},
      {{"av1", "", std::nullopt, 0, 1280, 720}, "av01.0.05M.08"},
      {{"vp8", "", std::nullopt, 8, 640, 360}, "vp8"},
      // No string a browser plays a file by.
      {{"mpeg4", "Simple Profile", 1, 8, 640, 480}, ""},
      {{"mpeg2video", "Main", 8, 8, 720, 576}, ""},
      {{"", "", std::nullopt, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.facts.codec) + " " + std::string(c.facts.profile));
    EXPECT_EQ(video_codecs(c.facts), c.want);
  }
}

TEST(AudioCodecs, FromCodecAndProfile) {
  struct Case {
    std::string_view codec, profile, want;
  } cases[] = {
      {"aac", "LC", "mp4a.40.2"},     {"aac", "", "mp4a.40.2"},
      {"aac", "HE-AAC", "mp4a.40.5"}, {"aac", "HE-AACv2", "mp4a.40.29"},
      {"aac", "Main", "mp4a.40.1"},   {"ac3", "", "ac-3"},
      {"eac3", "", "ec-3"},           {"opus", "", "opus"},
      {"flac", "", "flac"},           {"mp3", "", "mp3"},
      {"vorbis", "", "vorbis"},       {"truehd", "", "mlpa"},
      {"dts", "DTS", "dtsc"},         {"dts", "DTS-HD MA", "dtsl"},
      {"dts", "DTS-HD HRA", "dtsh"},  {"mp2", "", ""},
      {"pcm_s16le", "", ""},          {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_codecs(c.codec, c.profile), c.want) << c.codec << " " << c.profile;
  }
}

}  // namespace
}  // namespace telvaro::metadata

#pragma once
// Small real videos for tests, made by the installed ffmpeg from its built-in test sources.
// The named fixtures are made on first use and kept for the rest of the test binary's run in one
// temporary folder (removed at exit). Without a working ffmpeg they throw, so the test that
// needs them fails rather than being skipped.

#include <filesystem>
#include <string>
#include <vector>

namespace telvaro::testing::fixtures {

struct ChapterSpec {
  double start = 0;  // seconds
  double end = 0;
  std::string title;  // empty: no title tag
};

struct VideoOptions {
  double seconds = 2;
  int width = 160;
  int height = 90;
  std::string rate = "25";              // frame rate as ffmpeg reads it, e.g. "24000/1001"
  std::string video_codec = "libx264";  // or "libx265", "mpeg4"
  std::string pix_fmt = "yuv420p";      // or "yuv420p10le" (libx265 Main 10)
  std::string color_transfer;           // e.g. "smpte2084" or "arib-std-b67"; empty: none
  bool audio = true;                    // a sine tone
  std::string audio_codec = "aac";      // or "ac3", "eac3", "mp3", "flac", "libopus"
  int audio_channels = 2;
  std::string audio_language;  // empty: no language tag
  bool subtitle = false;       // one SubRip stream (srt in mkv, mov_text in mp4)
  std::string subtitle_language;
  bool subtitle_forced = false;
  std::vector<ChapterSpec> chapters;
  bool cover = false;  // an attached JPEG cover picture (64x64)
};

// Makes a video at `path`; the container follows the extension (.mp4, .mkv, ...). Throws
// std::runtime_error with ffmpeg's own output when ffmpeg is missing or fails.
void make_video(const std::filesystem::path& path, const VideoOptions& options = {});

// Cached fixtures (paths stay valid until the test binary ends):
// 2.5 s, 160x90 at 25 fps, h264 + stereo AAC, mp4.
const std::string& h264_aac_mp4();
// 2 s mkv at 24000/1001 fps: h264; AAC tagged jpn (default); SubRip tagged eng (forced);
// chapters "Intro & <Start>" 0-1 s and an untitled one 1-2 s.
const std::string& mkv_with_subtitles_and_chapters();
// 2 s mp4 with a video stream only.
const std::string& video_without_audio();
// 1 s h264 mkv whose transfer characteristic is smpte2084 (PQ).
const std::string& hdr_video();
// 2 s h264 mp4 with an attached mjpeg cover picture.
const std::string& video_with_cover();
// 4 s mkv with two text subtitle tracks after h264 (stream 0) and AAC (stream 1): stream 2 is
// SubRip tagged ger, titled "Deutsch", with the one cue "Grüße aus Köln" from 0.5 to 3 s;
// stream 3 is ASS tagged eng, titled "English Signs", with the cue "Hello" / "world" (the
// second line in italics, an override tag before the first) from 1 to 2.5 s.
const std::string& mkv_with_text_tracks();
// 2 s mkv (h264 + AAC) whose SubRip track runs on to 10 s: the container lasts 10 s, the
// pictures end at 2 s.
const std::string& mkv_with_long_subtitle();
// 4 KiB of random bytes named .mkv, which ffprobe rejects.
const std::string& corrupt_mkv();

// The shared folder the cached fixtures live in.
const std::filesystem::path& fixture_dir();

}  // namespace telvaro::testing::fixtures

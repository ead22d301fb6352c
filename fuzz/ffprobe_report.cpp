// ffprobe's JSON report, and the track lists stored from it.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "metadata/codecs.hpp"
#include "metadata/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  const auto input = fuzz::text(data, size);
  if (auto info = metadata::parse_report(input)) {
    // What is stored must read back as the same number of tracks.
    auto audio = metadata::parse_audio_json(metadata::audio_json(info->audio_tracks));
    if (!audio || audio->size() != info->audio_tracks.size()) fuzz::fail("audio tracks lost");
    auto subtitles = metadata::parse_subtitle_json(metadata::subtitle_json(info->subtitle_tracks));
    if (!subtitles || subtitles->size() != info->subtitle_tracks.size()) {
      fuzz::fail("subtitle tracks lost");
    }
    auto chapters = metadata::parse_chapters_json(metadata::chapters_json(info->chapters));
    if (!chapters || chapters->size() != info->chapters.size()) fuzz::fail("chapters lost");
    // Whatever the report holds, what is kept of it stays within its bounds.
    for (std::size_t n :
         {info->audio_tracks.size(), info->subtitle_tracks.size(), info->chapters.size()}) {
      if (n > metadata::kMaxListEntries) fuzz::fail("more entries kept than the bound");
    }
    auto name_ok = [](const std::string& s) { return s.size() <= metadata::kMaxNameBytes; };
    auto title_ok = [](const std::string& s) { return s.size() <= metadata::kMaxTitleBytes; };
    bool kept = name_ok(info->container) && name_ok(info->video_codec) &&
                name_ok(info->video_profile) && name_ok(info->pix_fmt);
    for (const auto& a : info->audio_tracks) {
      kept = kept && name_ok(a.codec) && name_ok(a.language) && name_ok(a.profile) &&
             title_ok(a.title);
    }
    for (const auto& t : info->subtitle_tracks) {
      kept = kept && name_ok(t.codec) && name_ok(t.language) && title_ok(t.title);
    }
    for (const auto& c : info->chapters) kept = kept && title_ok(c.title);
    if (!kept) fuzz::fail("a text kept beyond its bound");
    // A level is a level or unknown, and a sample has bits a sample can have.
    if (info->video_level && *info->video_level < 0) fuzz::fail("a negative level kept");
    if (info->bit_depth < 0 || info->bit_depth > 32) fuzz::fail("a bit depth no sample has");
    // The stored audio list reads back to the same list, profiles and titles included.
    if (audio && metadata::audio_json(*audio) != metadata::audio_json(info->audio_tracks)) {
      fuzz::fail("audio tracks changed on the way through the catalogue");
    }
    // Codec strings are made of what RFC 6381 allows.
    std::string codecs = metadata::video_codecs({.codec = info->video_codec,
                                                 .profile = info->video_profile,
                                                 .level = info->video_level,
                                                 .bit_depth = info->bit_depth,
                                                 .width = info->width,
                                                 .height = info->height});
    for (const auto& a : info->audio_tracks) codecs += metadata::audio_codecs(a.codec, a.profile);
    for (const char c : codecs) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-';
      if (!allowed) fuzz::fail("a codec string with a character it may not hold");
    }
  }
  (void)metadata::parse_audio_json(input);
  (void)metadata::parse_subtitle_json(input);
  (void)metadata::parse_chapters_json(input);
  (void)metadata::parse_rate(input.substr(0, 64));
  return 0;
}

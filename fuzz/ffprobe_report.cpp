// ffprobe's JSON report, and the track lists stored from it.
#include <cstdint>

#include "fuzz_support.hpp"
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
  }
  (void)metadata::parse_audio_json(input);
  (void)metadata::parse_subtitle_json(input);
  (void)metadata::parse_chapters_json(input);
  (void)metadata::parse_rate(input.substr(0, 64));
  return 0;
}

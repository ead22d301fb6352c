// SRT subtitles converted to WebVTT while they are read from the file.
#include <cstdint>

#include "fuzz_support.hpp"
#include "sidecar/sidecar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telvaro;
  const sidecar::Subtitle subtitle{
      .path = fuzz::scratch_file("film.srt", fuzz::text(data, size)),
      .name = "film.srt",
      .language = "und",
      .format = "srt",
      .playable = true,
  };
  const auto out = sidecar::web_vtt(subtitle);
  if (!out.error && !out.vtt.starts_with("WEBVTT")) fuzz::fail("WebVTT without its header");
  return 0;
}

// SRT subtitles converted to WebVTT while they are read from the file, in any encoding. A
// line without line ends, repeated beyond 64 KiB, converts in parts that stay one line.
#include <algorithm>
#include <cstdint>
#include <string>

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

  const std::string_view text = fuzz::text(data, size);
  if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) return 0;
  std::string long_line;
  while (long_line.size() <= 3 * sidecar::kMaxLine) long_line += text;
  const sidecar::Subtitle long_subtitle{
      .path = fuzz::scratch_file("long.srt", long_line),
      .name = "long.srt",
      .language = "und",
      .format = "srt",
      .playable = true,
  };
  const auto long_out = sidecar::web_vtt(long_subtitle);
  if (long_out.error) fuzz::fail("a long line failed");
  if (std::count(long_out.vtt.begin(), long_out.vtt.end(), '\n') != 3) {
    fuzz::fail("a long line came out as more than one");
  }
  return 0;
}

// Key frames, segment boundaries and the playlist.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "conversion/conversion.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace telvaro::conversion {

// Names match exactly, case included, and anything else gives nullopt. The strings mirror those in
// mode_name, so a new mode needs adding in both places for a name to survive the round trip.
std::optional<Mode> parse_mode(std::string_view name) {
  if (name == "remux") return Mode::remux;
  if (name == "audio") return Mode::audio;
  if (name == "video") return Mode::video;
  return std::nullopt;
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::remux:
      return "remux";
    case Mode::audio:
      return "audio";
    case Mode::video:
      return "video";
  }
  // Reached only when the value is none of the enumerators above.
  return "remux";
}

namespace {

// Accepts text only if the whole of it is one finite number. An empty string or "N/A" fails in
// from_chars, "2.0s" fails on the leftover "s", and isfinite is needed because from_chars also
// reads "inf" and "nan".
std::optional<double> parse_seconds(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The value of `key=` in one line of ffprobe's compact output ("packet|pts_time=2.0|flags=K_").
std::string_view field(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find('|', at);
    if (end == std::string_view::npos) end = line.size();
    std::string_view part = line.substr(at, end - at);
    // The size test keeps the index in range, and the '=' test stops a key from matching a longer
    // one that begins with it.
    if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=') {
      return part.substr(key.size() + 1);
    }
    at = end + 1;
  }
  // A missing key looks the same as an empty value. Callers rely on this: an empty view neither
  // starts with 'K' nor parses as seconds.
  return {};
}

}  // namespace

core::Result<std::vector<double>> read_key_frames(const core::Context& ctx,
                                                  const std::string& ffprobe, int video) {
  // The packets' key flags come from the demuxer alone: nothing is decoded, which costs about
  // half of asking for the key frames themselves (-skip_frame nokey -show_frames).
  core::Command command{
      .program = ffprobe,
      .args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
               "packet=pts_time,flags:format=start_time", "-of", "compact",
               core::descriptor_operand(0)},
      .separate_stderr = true,
      .output_limit = std::size_t{256} << 20,
      .descriptors = {video},
      .diagnostic_limit = core::kDiagnosticLimit,
  };
  auto run = core::run_process(ctx, command);
  if (!run.ok()) {
    std::string errors(core::trim_space(run.errors));
    return core::fail(run.failure->reword(
        errors.empty() ? fmt::format("ffprobe: {}", run.failure->message())
                       : fmt::format("ffprobe: {} ({})", run.failure->message(), errors)));
  }
  std::vector<double> times;
  double start = 0;
  std::string_view out = run.output;
  while (!out.empty()) {
    std::size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
    if (line.starts_with("packet|")) {
      if (!field(line, "flags").starts_with('K')) continue;
      // A key packet without a readable time is dropped rather than failing the whole read.
      if (auto t = parse_seconds(field(line, "pts_time"))) times.push_back(*t);
    } else if (line.starts_with("format|")) {
      if (auto t = parse_seconds(field(line, "start_time"))) start = *t;
    }
  }
  if (times.empty()) return core::fail("no video stream", core::ErrorKind::invalid);
  // The shift waits until all lines are read, since the format line can follow the packets. With a
  // start of 1.5, a packet at 3.5 becomes 2, and one at 1.4 is clamped to 0.
  for (double& t : times) t = std::max(0.0, t - start);
  // Sorting must come before unique, which removes only neighbouring duplicates, such as several
  // times clamped to 0.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

std::string key_frames_text(std::span<const double> times) {
  std::string out;
  out.reserve(times.size() * 8);
  for (double t : times) {
    if (!out.empty()) out += ' ';
    // Microseconds, as ffprobe reports them: exact enough to seek to, short to store.
    out += fmt::format("{:.6f}", t);
    while (out.back() == '0') out.pop_back();
    // 2.5 prints as "2.500000" and is cut to "2.5"; 10 becomes "10." and then "10". The point
    // stops the loop above, so zeros of the whole part survive.
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

// Reads the format key_frames_text writes. One bad number, or a time not above its predecessor,
// rejects the whole text, so a result is never empty and strictly increases.
std::optional<std::vector<double>> parse_key_frames(std::string_view text) {
  std::vector<double> times;
  while (!text.empty()) {
    std::size_t end = text.find(' ');
    auto t = parse_seconds(text.substr(0, end));
    if (!t || (!times.empty() && *t <= times.back())) return std::nullopt;
    times.push_back(*t);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  if (times.empty()) return std::nullopt;
  return times;
}

// Greedy: a key frame opens a segment once the current one is long enough. If kSegmentSeconds were
// 6, key frames 0, 2, 5.9995, 9 and 13 would give starts 0, 5.9995 and 13. A duration of zero or
// less turns off both checks against the end.
std::vector<double> segment_starts(std::span<const double> key_frames, double duration) {
  std::vector<double> starts{0};
  for (double t : key_frames) {
    // A millisecond short counts as long enough: the times are rounded decimals.
    if (t - starts.back() >= kSegmentSeconds - 0.001 && (duration <= 0 || t < duration)) {
      starts.push_back(t);
    }
  }
  // A tail under a second joins the segment before it: starts 0, 6, 12 with duration 12.4 become 0
  // and 6. The size test keeps the initial 0.
  if (starts.size() > 1 && duration > 0 && duration - starts.back() < 1) starts.pop_back();
  return starts;
}

std::string playlist(std::span<const double> starts, double duration) {
  std::vector<double> lengths;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // Each segment ends where the next starts, and the last at the duration. The max gives the
    // last one length 0, not a negative one, when the duration is below its start.
    const double end = i + 1 < starts.size() ? starts[i + 1] : std::max(duration, starts[i]);
    lengths.push_back(end - starts[i]);
  }
  const double longest = lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
  std::string out =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  // HLS wants a whole number that no segment length exceeds, so 6.4 is rounded up to 7.
  out += fmt::format("#EXT-X-TARGETDURATION:{}\n", static_cast<long>(std::ceil(longest)));
  out += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-MAP:URI=\"init.mp4\"\n";
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // The file name is the index into starts, counted from 0, so segment files must be numbered in
    // the same order.
    out += fmt::format("#EXTINF:{:.6f},\n{}.m4s\n", lengths[i], i);
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

}  // namespace telvaro::conversion

#include "metadata/codecs.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace telvaro::metadata {
namespace {

struct Named {
  std::string_view name;
  unsigned code;
};

// H.264: the profile as profile_idc and the constraint flags byte beside it, as encoders write
// them for each profile.
struct AvcProfile {
  std::string_view name;
  unsigned idc;
  unsigned constraints;
};
constexpr AvcProfile kAvcProfiles[] = {
    {"Constrained Baseline", 0x42, 0xE0},
    {"Baseline", 0x42, 0x00},
    {"Main", 0x4D, 0x40},
    {"Extended", 0x58, 0x00},
    {"High", 0x64, 0x00},
    {"High 10", 0x6E, 0x00},
    {"High 10 Intra", 0x6E, 0x10},
    {"High 4:2:2", 0x7A, 0x00},
    {"High 4:2:2 Intra", 0x7A, 0x10},
    {"High 4:4:4", 0xF4, 0x00},
    {"High 4:4:4 Predictive", 0xF4, 0x00},
    {"High 4:4:4 Intra", 0xF4, 0x10},
    {"CAVLC 4:4:4", 0x2C, 0x10},
    {"CAVLC 4:4:4 Intra", 0x2C, 0x10},
    {"Multiview High", 0x76, 0x00},
    {"Stereo High", 0x80, 0x00},
};

// HEVC: general_profile_idc and the compatibility flags (in the reversed bit order the string
// writes them) of the profiles ffmpeg names.
struct HevcProfile {
  std::string_view name;
  unsigned idc;
  std::string_view compatibility;
};
constexpr HevcProfile kHevcProfiles[] = {
    {"Main", 1, "6"},
    {"Main 10", 2, "4"},
    {"Main Still Picture", 3, "E"},
    {"Rext", 4, "10"},
    {"Screen Content Coding Extensions", 9, "200"},
};

std::int64_t pixels(const VideoFacts& v) {
  return static_cast<std::int64_t>(v.width) * v.height;
}

// The lowest level whose largest picture holds the video's: for a file that names no level
// (VP9 never does) or a row that lacks it.
template <std::size_t N>
unsigned level_for(const std::array<std::pair<std::int64_t, unsigned>, N>& table,
                   std::int64_t picture) {
  for (const auto& [most, level] : table) {
    if (picture <= most) return level;
  }
  return table.back().second;
}

std::string avc(const VideoFacts& v) {
  const AvcProfile* profile = &kAvcProfiles[4];  // High
  for (const auto& p : kAvcProfiles) {
    if (p.name == v.profile) profile = &p;
  }
  // level_idc: 40 is level 4.0; the size table is that of the largest frames, in macroblocks.
  static constexpr std::array<std::pair<std::int64_t, unsigned>, 9> kLevels{{
      {99 * 256, 10},
      {396 * 256, 20},
      {1620 * 256, 30},
      {3600 * 256, 31},
      {8192 * 256, 40},
      {8704 * 256, 42},
      {22080 * 256, 50},
      {36864 * 256, 51},
      {139264 * 256, 60},
  }};
  const unsigned level = v.level && *v.level > 0 && *v.level < 256 ? static_cast<unsigned>(*v.level)
                                                                   : level_for(kLevels, pixels(v));
  return fmt::format("avc1.{:02X}{:02X}{:02X}", profile->idc, profile->constraints, level);
}

std::string hevc(const VideoFacts& v) {
  const HevcProfile* profile = v.bit_depth > 8 ? &kHevcProfiles[1] : &kHevcProfiles[0];
  for (const auto& p : kHevcProfiles) {
    if (p.name == v.profile) profile = &p;
  }
  // general_level_idc is thirty times the level: 120 is 4.0.
  static constexpr std::array<std::pair<std::int64_t, unsigned>, 7> kLevels{{
      {36864, 30},
      {122880, 60},
      {245760, 63},
      {552960, 90},
      {983040, 93},
      {2228224, 123},
      {8912896, 153},
  }};
  const unsigned level = v.level && *v.level > 0 && *v.level < 256 ? static_cast<unsigned>(*v.level)
                                                                   : level_for(kLevels, pixels(v));
  // The tier is not in the probe's report; nearly every file is of the main tier (L).
  return fmt::format("hvc1.{}.{}.L{}.B0", profile->idc, profile->compatibility, level);
}

unsigned depth_or_8(std::int32_t bits) {
  return bits == 10 || bits == 12 ? static_cast<unsigned>(bits) : 8;
}

std::string vp9(const VideoFacts& v) {
  static constexpr Named kProfiles[] = {
      {"Profile 0", 0}, {"Profile 1", 1}, {"Profile 2", 2}, {"Profile 3", 3}};
  unsigned profile = v.bit_depth > 8 ? 2 : 0;
  for (const auto& p : kProfiles) {
    if (p.name == v.profile) profile = p.code;
  }
  // Levels as ten times their number, by the largest picture of each.
  static constexpr std::array<std::pair<std::int64_t, unsigned>, 9> kLevels{{
      {36864, 10},
      {73728, 11},
      {122880, 20},
      {245760, 21},
      {552960, 30},
      {983040, 31},
      {2228224, 41},
      {8912896, 51},
      {35651584, 61},
  }};
  const unsigned level = v.level && *v.level > 0 && *v.level < 100 ? static_cast<unsigned>(*v.level)
                                                                   : level_for(kLevels, pixels(v));
  return fmt::format("vp09.{:02}.{:02}.{:02}", profile, level, depth_or_8(v.bit_depth));
}

std::string av1(const VideoFacts& v) {
  static constexpr Named kProfiles[] = {{"Main", 0}, {"High", 1}, {"Professional", 2}};
  unsigned profile = 0;
  for (const auto& p : kProfiles) {
    if (p.name == v.profile) profile = p.code;
  }
  // The sequence level index: 0 is level 2.0, 4 is 3.0, 8 is 4.0, 12 is 5.0, 16 is 6.0.
  static constexpr std::array<std::pair<std::int64_t, unsigned>, 7> kLevels{{
      {147456, 0},
      {278784, 1},
      {665856, 4},
      {1065024, 5},
      {2359296, 8},
      {8912896, 12},
      {35651584, 16},
  }};
  const unsigned level = v.level && *v.level >= 0 && *v.level < 32 ? static_cast<unsigned>(*v.level)
                                                                   : level_for(kLevels, pixels(v));
  return fmt::format("av01.{}.{:02}M.{:02}", profile, level, depth_or_8(v.bit_depth));
}

}  // namespace

std::string video_codecs(const VideoFacts& video) {
  if (video.codec == "h264") return avc(video);
  if (video.codec == "hevc") return hevc(video);
  if (video.codec == "vp9") return vp9(video);
  if (video.codec == "av1") return av1(video);
  if (video.codec == "vp8") return "vp8";
  if (video.codec == "theora") return "theora";
  return {};
}

std::string audio_codecs(std::string_view codec, std::string_view profile) {
  if (codec == "aac") {
    // The audio object type: 2 LC, 5 SBR (HE-AAC), 29 PS (HE-AACv2), 1 Main, 4 LTP.
    static constexpr Named kObjects[] = {
        {"HE-AAC", 5}, {"HE-AACv2", 29}, {"Main", 1}, {"LTP", 4}, {"LC", 2}};
    unsigned object = 2;
    for (const auto& o : kObjects) {
      if (o.name == profile) object = o.code;
    }
    return fmt::format("mp4a.40.{}", object);
  }
  // The names browsers are asked with: "mp3" is the one Chromium answers for MP3 in MP4 and
  // Matroska files ("mp4a.40.34" and "mp4a.6B" it refuses or plays no sound from).
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"ac3", "ac-3"}, {"eac3", "ec-3"},     {"opus", "opus"},   {"flac", "flac"},
      {"mp3", "mp3"},  {"vorbis", "vorbis"}, {"truehd", "mlpa"}, {"alac", "alac"},
  };
  for (const auto& [name, string] : kNamed) {
    if (name == codec) return std::string(string);
  }
  if (codec == "dts") {
    if (profile == "DTS-HD MA") return "dtsl";
    if (profile == "DTS-HD HRA") return "dtsh";
    if (profile == "DTS Express") return "dtse";
    return "dtsc";
  }
  return {};
}

}  // namespace telvaro::metadata

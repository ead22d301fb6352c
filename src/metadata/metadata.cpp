#include "metadata/metadata.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace telvaro::metadata {
namespace {

using Json = nlohmann::json;

// Decoding follows the rules of a strict struct decoder: a member that is absent or null keeps
// its zero value, a member of the wrong JSON type fails the whole decode.
[[noreturn]] void wrong_type(const char* want, const Json& v) {
  throw Json::type_error::create(
      302, fmt::format("type must be {}, but is {}", want, v.type_name()), nullptr);
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* object_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v && !v->is_object()) wrong_type("object", *v);
  return v;
}

const Json* array_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v && !v->is_array()) wrong_type("array", *v);
  return v;
}

std::string string_member(const Json* obj, const char* key) {
  if (!obj) return {};
  const Json* v = member(*obj, key);
  if (!v) return {};
  if (!v->is_string()) wrong_type("string", *v);
  return v->get<std::string>();
}

// Numbers in the report are outside input, and one rule covers them all: a number outside the
// range of what it measures fails the whole report with "number <n> out of range for
// <member>" (the way an integer beyond its field's type always has), rather than being stored
// wrapped round, clamped to a value the file does not have, or left to overflow a sum or a
// seek position later. The ranges:
//   - width, height, channels, stream index: 0 to 2^31-1 (their 32-bit fields)
//   - bit rate: 0 to 2^63-1 (its 64-bit column)
//   - frame rate: not negative
//   - duration and chapter times: 0 to kMaxSeconds
// What the report gives as unknown stays unknown and reads as 0: an absent or null member, and
// a text that is no number of the member's kind ("N/A", "nan", "12.5" for the bit rate).
//
// kMaxSeconds (about 31 years) is beyond any real video, and a catalogue's total of durations
// stays finite and exact to well below a second.
constexpr double kMaxSeconds = 1e9;

[[noreturn]] void out_of_range(std::string_view number, const char* key) {
  throw Json::out_of_range::create(406, fmt::format("number {} out of range for {}", number, key),
                                   nullptr);
}

template <class T>
T at_least_zero(T value, const char* key) {
  if (value < 0) out_of_range(fmt::format("{}", value), key);
  return value;
}

// A number for an integer member must lie within the member's range: converting a float
// outside it is undefined, and an integer outside it would wrap round to another value. A
// float inside it loses its fraction.
template <class T>
T checked_integer(const Json& v, const char* key) {
  constexpr auto kMin = std::numeric_limits<T>::min();
  constexpr auto kMax = std::numeric_limits<T>::max();
  bool fits = false;
  if (v.is_number_unsigned()) {
    fits = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    fits = n >= kMin && n <= kMax;
  } else {
    // Both bounds as doubles are exact (-2^(n-1) and 2^(n-1)); the upper one is excluded.
    const double d = v.get<double>();
    fits = std::isfinite(d) && d >= static_cast<double>(kMin) && d < -static_cast<double>(kMin);
  }
  if (!fits) out_of_range(v.dump(), key);
  return v.get<T>();
}

template <class T>
T number_member(const Json* obj, const char* key) {
  if (!obj) return T{};
  const Json* v = member(*obj, key);
  if (!v) return T{};
  if (!v->is_number()) wrong_type("number", *v);
  if constexpr (std::is_integral_v<T>) {
    return checked_integer<T>(*v, key);
  } else {
    return v->get<T>();
  }
}

bool bool_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) wrong_type("boolean", *v);
  return v->get<bool>();
}

// Each element of a list must be an object (or null, which decodes to a zero entry).
const Json& element(const Json& v) {
  static const Json kEmpty = Json::object();
  if (v.is_null()) return kEmpty;
  if (!v.is_object()) wrong_type("object", v);
  return v;
}

// A decimal float the way the report writes them ("2.025000"). Anything else, including
// infinities and NaN, is not a usable number and reads as 0.
double parse_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return 0;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

// A text member holding a time in seconds: 0 when it is no number, otherwise checked against
// 0..kMaxSeconds (an infinity, or a number too large for a double, is outside).
double seconds_member(const Json* obj, const char* key) {
  const std::string text = string_member(obj, key);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return 0;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size() || std::isnan(value)) return 0;
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double rounds to 0; too large is outside.
    const auto e = digits.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-') return 0;
    out_of_range(text, key);
  }
  if (ec != std::errc()) return 0;
  if (!(value >= 0 && value <= kMaxSeconds)) out_of_range(text, key);
  return value + 0.0;  // -0 reads as 0
}

// A text member holding a count: 0 when it is no integer, otherwise checked against
// 0..2^63-1.
std::int64_t count_member(const Json* obj, const char* key) {
  const std::string text = string_member(obj, key);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (end != digits.data() + digits.size()) return 0;
  if (ec == std::errc::result_out_of_range) out_of_range(text, key);
  if (ec != std::errc()) return 0;
  return at_least_zero(value, key);
}

// PQ is "smpte2084"; HLG is "arib-std-b67" in ffprobe's naming, "hlg" elsewhere.
bool is_hdr_transfer(const std::string& transfer) {
  std::string t = core::ascii_lower(transfer);
  return t.find("2084") != std::string::npos || t.find("hlg") != std::string::npos ||
         t.find("arib-std-b67") != std::string::npos;
}

MediaInfo decode(const Json& doc) {
  MediaInfo info;
  if (doc.is_null()) return info;
  if (!doc.is_object()) wrong_type("object", doc);

  const Json* format = object_member(doc, "format");
  std::string names = string_member(format, "format_name");
  info.container = names.substr(0, names.find(','));
  info.duration = seconds_member(format, "duration");
  info.bitrate = count_member(format, "bit_rate");

  if (const Json* streams = array_member(doc, "streams")) {
    for (const Json& item : *streams) {
      // Every member is decoded, whatever the stream type, so a wrongly typed member fails the
      // report wherever it appears.
      const Json& s = element(item);
      const Json* tags = object_member(s, "tags");
      const Json* disposition = object_member(s, "disposition");
      auto index = at_least_zero(number_member<std::int32_t>(&s, "index"), "index");
      std::string type = string_member(&s, "codec_type");
      std::string codec = string_member(&s, "codec_name");
      auto width = at_least_zero(number_member<std::int32_t>(&s, "width"), "width");
      auto height = at_least_zero(number_member<std::int32_t>(&s, "height"), "height");
      auto channels = at_least_zero(number_member<std::int32_t>(&s, "channels"), "channels");
      std::string rate = string_member(&s, "avg_frame_rate");
      const double fps = parse_rate(rate);
      if (fps < 0) out_of_range(rate, "avg_frame_rate");
      std::string transfer = string_member(&s, "color_transfer");
      std::string language = string_member(tags, "language");
      bool is_default = number_member<std::int64_t>(disposition, "default") == 1;
      bool forced = number_member<std::int64_t>(disposition, "forced") == 1;
      // A cover picture is stored as a one-frame video stream; it is never the video itself.
      bool cover = number_member<std::int64_t>(disposition, "attached_pic") == 1;

      if (type == "audio") {
        info.audio_tracks.push_back(
            {index, std::move(language), std::move(codec), channels, is_default});
      } else if (type == "video") {
        if (!cover && info.video_codec.empty()) {
          info.video_codec = std::move(codec);
          info.width = width;
          info.height = height;
          info.fps = fps;
          info.hdr = is_hdr_transfer(transfer);
        }
      } else if (type == "subtitle") {
        info.subtitle_tracks.push_back({index, std::move(language), std::move(codec), forced,
                                        is_default, string_member(tags, "title")});
      }
    }
  }

  if (const Json* chapters = array_member(doc, "chapters")) {
    for (const Json& item : *chapters) {
      const Json& c = element(item);
      const Json* tags = object_member(c, "tags");
      const double start = seconds_member(&c, "start_time");
      const double end = seconds_member(&c, "end_time");
      info.chapters.push_back({start, end, string_member(tags, "title")});
    }
  }
  return info;
}

// Runs `read` over a stored list, turning decoder exceptions into failures.
template <class T, class Read>
core::Result<std::vector<T>> parse_list(std::string_view text, Read read) {
  std::vector<T> out;
  if (core::trim(text).empty()) return out;
  try {
    Json doc = Json::parse(text);
    if (doc.is_null()) return out;
    if (!doc.is_array()) wrong_type("array", doc);
    for (const Json& item : doc) out.push_back(read(element(item)));
  } catch (const Json::exception& e) {
    return core::fail(e.what(), core::ErrorKind::invalid);
  }
  return out;
}

}  // namespace

double parse_rate(std::string_view rate) {
  auto slash = rate.find('/');
  if (slash == std::string_view::npos || rate.find('/', slash + 1) != std::string_view::npos) {
    return 0;
  }
  double num = parse_float(rate.substr(0, slash));
  double den = parse_float(rate.substr(slash + 1));
  if (den == 0) return 0;
  double value = num / den;
  return std::isfinite(value) ? value : 0;
}

core::Result<MediaInfo> parse_report(std::string_view report) {
  try {
    return decode(Json::parse(report));
  } catch (const Json::exception& e) {
    return core::fail(e.what(), core::ErrorKind::invalid);
  }
}

namespace {

// Runs ffprobe on `operand`, which is the file or the descriptor handed over as `file`.
core::Result<MediaInfo> run_probe(const core::Context& ctx, const std::string& ffprobe_path,
                                  std::string operand, int file, const std::string& file_path,
                                  std::chrono::nanoseconds time_limit) {
  // The report is read from standard output alone: ffprobe may warn on standard error and still
  // succeed, and a warning mixed into the JSON would fail a good file. Standard error is kept
  // for the message when the run fails.
  core::Command command{
      ffprobe_path,
      {"-v", "error", "-show_format", "-show_streams", "-show_chapters", "-of", "json", operand},
      /*separate_stderr=*/true,
      kMaxReport,
      time_limit};
  if (file >= 0) command.descriptors = {file};
  auto run = core::run_process(ctx, command);
  if (!run.ok()) {
    std::string diagnostic(core::trim(run.errors));
    if (diagnostic.empty()) diagnostic = "no diagnostic output";
    // ffprobe names its input as it was given; the file is told by its own name.
    for (auto at = diagnostic.find(operand); file >= 0 && at != std::string::npos;
         at = diagnostic.find(operand, at + file_path.size())) {
      diagnostic.replace(at, operand.size(), file_path);
    }
    return core::fail(run.failure->reword(
        fmt::format("ffprobe {}: {}: {}", file_path, run.failure->message(), diagnostic)));
  }
  return parse_report(run.output);
}

}  // namespace

core::Result<MediaInfo> probe(const core::Context& ctx, const std::string& ffprobe_path,
                              const std::string& file_path, std::chrono::nanoseconds time_limit) {
  return run_probe(ctx, ffprobe_path, core::file_operand(file_path), -1, file_path, time_limit);
}

core::Result<MediaInfo> probe(const core::Context& ctx, const std::string& ffprobe_path, int file,
                              const std::string& file_path, std::chrono::nanoseconds time_limit) {
  return run_probe(ctx, ffprobe_path, core::descriptor_operand(0), file, file_path, time_limit);
}

std::string audio_json(const std::vector<Audio>& tracks) {
  if (tracks.empty()) return "null";
  return core::json_array(tracks, [](core::JsonWriter& w, const Audio& a) {
    w.begin_object()
        .field("index", a.index)
        .field("Language", a.language)
        .field("Codec", a.codec)
        .field("channels", a.channels)
        .field("default", a.is_default)
        .end_object();
  });
}

std::string subtitle_json(const std::vector<Subtitle>& tracks) {
  if (tracks.empty()) return "null";
  return core::json_array(tracks, [](core::JsonWriter& w, const Subtitle& s) {
    w.begin_object()
        .field("index", s.index)
        .field("Language", s.language)
        .field("Codec", s.codec)
        .field("Forced", s.forced)
        .field("Default", s.is_default)
        .field("Title", s.title)
        .end_object();
  });
}

std::string chapters_json(const std::vector<Chapter>& chapters) {
  if (chapters.empty()) return "null";
  return core::json_array(chapters, [](core::JsonWriter& w, const Chapter& c) {
    w.begin_object()
        .field("Start", c.start)
        .field("End", c.end)
        .field("Title", c.title)
        .end_object();
  });
}

core::Result<std::vector<Audio>> parse_audio_json(std::string_view text) {
  return parse_list<Audio>(text, [](const Json& o) {
    return Audio{number_member<std::int32_t>(&o, "index"), string_member(&o, "Language"),
                 string_member(&o, "Codec"), number_member<std::int32_t>(&o, "channels"),
                 bool_member(o, "default")};
  });
}

core::Result<std::vector<Subtitle>> parse_subtitle_json(std::string_view text) {
  return parse_list<Subtitle>(text, [](const Json& o) {
    return Subtitle{number_member<std::int32_t>(&o, "index"),
                    string_member(&o, "Language"),
                    string_member(&o, "Codec"),
                    bool_member(o, "Forced"),
                    bool_member(o, "Default"),
                    string_member(&o, "Title")};
  });
}

core::Result<std::vector<Chapter>> parse_chapters_json(std::string_view text) {
  return parse_list<Chapter>(text, [](const Json& o) {
    return Chapter{number_member<double>(&o, "Start"), number_member<double>(&o, "End"),
                   string_member(&o, "Title")};
  });
}

}  // namespace telvaro::metadata

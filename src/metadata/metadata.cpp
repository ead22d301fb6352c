#include "metadata/metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <initializer_list>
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
  const auto value = core::parse_integer<std::int64_t>(text);
  if (!value && value.error() == core::IntegerError::out_of_range) out_of_range(text, key);
  if (!value) return 0;
  return at_least_zero(*value, key);
}

// A stream's running time as a tag gives it ("00:21:04.512000000", as Matroska files carry
// it): 0 when it is no such time or beyond kMaxSeconds. A tag is free text, so a malformed one
// leaves the time unknown rather than failing the report.
double clock_seconds(std::string_view text) {
  std::int64_t parts[2] = {};
  for (auto& part : parts) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + colon, part, 10);
    if (ec != std::errc() || end != text.data() + colon || part < 0) return 0;
    text.remove_prefix(colon + 1);
  }
  if (parts[1] >= 60 || parts[0] > static_cast<std::int64_t>(kMaxSeconds / 3600)) return 0;
  const double seconds = parse_float(text);
  if (text.empty() || text.front() < '0' || text.front() > '9' || seconds >= 60) return 0;
  const double total =
      static_cast<double>(parts[0]) * 3600 + static_cast<double>(parts[1]) * 60 + seconds;
  return total <= kMaxSeconds ? total : 0;
}

// PQ is "smpte2084"; HLG is "arib-std-b67" in ffprobe's naming, "hlg" elsewhere.
bool is_hdr_transfer(const std::string& transfer) {
  std::string t = core::ascii_lower(transfer);
  return t.find("2084") != std::string::npos || t.find("hlg") != std::string::npos ||
         t.find("arib-std-b67") != std::string::npos;
}

// A text kept from the report, cut to `max` bytes at a whole character.
std::string kept_text(std::string text, std::size_t max) {
  if (text.size() > max) text = std::string(core::utf8_prefix(text, max));
  return text;
}

// One element of the stream list into `info`: an audio or subtitle track (while the list has
// room), or the main video.
void decode_stream(const Json& item, MediaInfo& info) {
  // Every member is decoded, whatever the stream type, so a wrongly typed member fails the
  // report wherever it appears.
  const Json& s = element(item);
  const Json* tags = object_member(s, "tags");
  const Json* disposition = object_member(s, "disposition");
  auto index = at_least_zero(number_member<std::int32_t>(&s, "index"), "index");
  std::string type = string_member(&s, "codec_type");
  std::string codec = kept_text(string_member(&s, "codec_name"), kMaxNameBytes);
  auto width = at_least_zero(number_member<std::int32_t>(&s, "width"), "width");
  auto height = at_least_zero(number_member<std::int32_t>(&s, "height"), "height");
  auto channels = at_least_zero(number_member<std::int32_t>(&s, "channels"), "channels");
  std::string rate = string_member(&s, "avg_frame_rate");
  const double fps = parse_rate(rate);
  if (fps < 0) out_of_range(rate, "avg_frame_rate");
  std::string transfer = string_member(&s, "color_transfer");
  std::string profile = kept_text(string_member(&s, "profile"), kMaxNameBytes);
  if (profile == "unknown") profile.clear();
  // Absent is unknown here: AV1's first level is 0.
  const auto level = member(s, "level") ? number_member<std::int32_t>(&s, "level") : -1;
  std::string pix_fmt = kept_text(string_member(&s, "pix_fmt"), kMaxNameBytes);
  // The decoder's own count of bits, which ffprobe gives for some codecs only; a hint, so a
  // text that is no sample size leaves it to the pixel format.
  std::int32_t bits = 0;
  if (auto raw = core::parse_integer<std::int32_t>(string_member(&s, "bits_per_raw_sample"));
      raw && *raw > 0 && *raw <= 32) {
    bits = *raw;
  }
  std::string language = kept_text(string_member(tags, "language"), kMaxNameBytes);
  bool is_default = number_member<std::int64_t>(disposition, "default") == 1;
  bool forced = number_member<std::int64_t>(disposition, "forced") == 1;
  // A cover picture is stored as a one-frame video stream; it is never the video itself.
  bool cover = number_member<std::int64_t>(disposition, "attached_pic") == 1;
  // The stream's own running time: its duration member, else (Matroska) its DURATION tag.
  // Only a hint for the preview images, so a time out of range leaves it unknown.
  double seconds = parse_float(string_member(&s, "duration"));
  if (!(seconds > 0 && seconds <= kMaxSeconds)) seconds = 0;
  if (seconds == 0) seconds = clock_seconds(string_member(tags, "DURATION"));

  std::string title = kept_text(string_member(tags, "title"), kMaxTitleBytes);

  if (type == "audio") {
    if (info.audio_tracks.size() < kMaxListEntries) {
      info.audio_tracks.push_back({index, std::move(language), std::move(codec), channels,
                                   is_default, std::move(profile), std::move(title)});
    }
  } else if (type == "video") {
    if (!cover && info.video_codec.empty()) {
      info.video_codec = std::move(codec);
      info.width = width;
      info.height = height;
      info.fps = fps;
      info.hdr = is_hdr_transfer(transfer);
      info.video_duration = seconds;
      info.video_profile = std::move(profile);
      // ffprobe writes -99 for a level it does not know (VP9 always).
      if (level >= 0) info.video_level = level;
      info.bit_depth = bits > 0 ? bits : bit_depth_of(pix_fmt);
      info.pix_fmt = std::move(pix_fmt);
    }
  } else if (type == "subtitle") {
    if (info.subtitle_tracks.size() < kMaxListEntries) {
      info.subtitle_tracks.push_back(
          {index, std::move(language), std::move(codec), forced, is_default, std::move(title)});
    }
  }
}

void decode_chapter(const Json& item, std::vector<Chapter>& chapters) {
  const Json& c = element(item);
  const Json* tags = object_member(c, "tags");
  const double start = seconds_member(&c, "start_time");
  const double end = seconds_member(&c, "end_time");
  std::string title = kept_text(string_member(tags, "title"), kMaxTitleBytes);
  if (chapters.size() < kMaxListEntries) chapters.push_back({start, end, std::move(title)});
}

// The parts of the report kept while it is read. Everything else is dropped as soon as the
// parser has read it, and each stream and chapter is decoded as soon as it is complete and
// dropped then, so a report of a million members costs the memory of one stream.
enum class Part {
  none,   // dropped
  value,  // kept; an object or array without its contents, as only its type is looked at
  root,
  format,
  streams,
  stream,
  stream_tags,
  disposition,
  chapters,
  chapter,
  chapter_tags,
};

bool one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The part that the member `key` of an object of part `parent` is.
Part member_part(Part parent, std::string_view key) {
  switch (parent) {
    case Part::root:
      if (key == "format") return Part::format;
      if (key == "streams") return Part::streams;
      if (key == "chapters") return Part::chapters;
      return Part::none;
    case Part::format:
      return one_of(key, {"format_name", "duration", "bit_rate"}) ? Part::value : Part::none;
    case Part::stream:
      if (key == "tags") return Part::stream_tags;
      if (key == "disposition") return Part::disposition;
      return one_of(key, {"index", "codec_type", "codec_name", "width", "height", "channels",
                          "avg_frame_rate", "color_transfer", "duration", "profile", "level",
                          "pix_fmt", "bits_per_raw_sample"})
                 ? Part::value
                 : Part::none;
    case Part::stream_tags:
      return one_of(key, {"language", "title", "DURATION"}) ? Part::value : Part::none;
    case Part::disposition:
      return one_of(key, {"default", "forced", "attached_pic"}) ? Part::value : Part::none;
    case Part::chapter:
      if (key == "tags") return Part::chapter_tags;
      return one_of(key, {"start_time", "end_time"}) ? Part::value : Part::none;
    case Part::chapter_tags:
      return key == "title" ? Part::value : Part::none;
    default:
      return Part::none;
  }
}

// The part that each element of an array of part `parent` is.
Part element_part(Part parent) {
  if (parent == Part::streams) return Part::stream;
  if (parent == Part::chapters) return Part::chapter;
  return Part::none;
}

// Reads the report through the parser's callback, keeping only the parts above. The result,
// failures included, is that of decoding the whole report as one document: the failure of a
// stream or chapter is held until the end and raised there in the order a decoder of the
// whole document meets it (after any syntax error, and after any failure of the format).
class ReportReader {
 public:
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    frames_.resize(static_cast<std::size_t>(depth) +
                   (event == Event::object_end || event == Event::array_end));
    switch (event) {
      case Event::key: {
        Frame& object = frames_.back();
        const auto& key = parsed.get_ref<const std::string&>();
        // A later member of the same name replaces an earlier one.
        if (object.part == Part::root && key == "streams") {
          streams_ = {};
          stream_failure_ = nullptr;
        } else if (object.part == Part::root && key == "chapters") {
          chapters_.clear();
          chapter_failure_ = nullptr;
        }
        object.member = member_part(object.part, key);
        return object.member != Part::none;
      }
      case Event::object_start:
      case Event::array_start: {
        Part part = frames_.empty() ? Part::root : part_of_next();
        if ((part == Part::stream || part == Part::chapter) && event == Event::array_start) {
          decode_element(part, Json::array());  // fails as a list in its place would
          part = Part::none;
        }
        frames_.push_back({part, event == Event::array_start});
        return part != Part::none;
      }
      case Event::value: {
        if (frames_.empty()) return true;
        const Part part = part_of_next();
        if (part == Part::stream || part == Part::chapter) {
          decode_element(part, parsed);
          return false;
        }
        return part != Part::none;
      }
      case Event::object_end:
      case Event::array_end: {
        const Part part = frames_.back().part;
        frames_.pop_back();
        if (part == Part::stream || part == Part::chapter) {
          decode_element(part, parsed);
          return false;
        }
        return true;
      }
    }
    return true;
  }

  MediaInfo finish(const Json& doc) {
    MediaInfo info;
    if (doc.is_null()) return info;
    if (!doc.is_object()) wrong_type("object", doc);

    const Json* format = object_member(doc, "format");
    std::string names = string_member(format, "format_name");
    info.container = kept_text(names.substr(0, names.find(',')), kMaxNameBytes);
    info.duration = seconds_member(format, "duration");
    info.bitrate = count_member(format, "bit_rate");

    if (array_member(doc, "streams")) {
      if (stream_failure_) std::rethrow_exception(stream_failure_);
      info.video_codec = std::move(streams_.video_codec);
      info.width = streams_.width;
      info.height = streams_.height;
      info.fps = streams_.fps;
      info.hdr = streams_.hdr;
      info.video_duration = streams_.video_duration;
      info.video_profile = std::move(streams_.video_profile);
      info.video_level = streams_.video_level;
      info.pix_fmt = std::move(streams_.pix_fmt);
      info.bit_depth = streams_.bit_depth;
      info.audio_tracks = std::move(streams_.audio_tracks);
      info.subtitle_tracks = std::move(streams_.subtitle_tracks);
    }
    if (array_member(doc, "chapters")) {
      if (chapter_failure_) std::rethrow_exception(chapter_failure_);
      info.chapters = std::move(chapters_);
    }
    return info;
  }

 private:
  struct Frame {
    Part part = Part::none;
    bool array = false;
    Part member = Part::none;  // an object's: the part of the member whose key came last
  };

  // The part of the value that comes next inside the innermost container.
  Part part_of_next() const {
    const Frame& in = frames_.back();
    return in.array ? element_part(in.part) : in.member;
  }

  void decode_element(Part part, const Json& item) {
    std::exception_ptr& failure = part == Part::stream ? stream_failure_ : chapter_failure_;
    if (failure) return;  // the first failure of a list is the one the list fails with
    try {
      if (part == Part::stream) {
        decode_stream(item, streams_);
      } else {
        decode_chapter(item, chapters_);
      }
    } catch (const Json::exception&) {
      failure = std::current_exception();
    }
  }

  std::vector<Frame> frames_;
  MediaInfo streams_;  // what the streams gave: the main video and the track lists
  std::vector<Chapter> chapters_;
  std::exception_ptr stream_failure_;
  std::exception_ptr chapter_failure_;
};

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

std::int32_t bit_depth_of(std::string_view pix_fmt) {
  std::string_view name = pix_fmt;
  if (name.ends_with("le") || name.ends_with("be")) name.remove_suffix(2);
  const auto digits_from = name.find_last_not_of("0123456789") + 1;
  const std::string_view digits = name.substr(digits_from);
  const std::string_view stem = name.substr(0, digits_from);
  const auto number = core::parse_integer<std::int32_t>(digits);
  // Semi-planar forms carry the bits in their digits' last two: p010, p016, p210, p410.
  if (stem == "p" && digits.size() == 3 && number) return *number % 100;
  // Planar forms name the bits after the layout ("yuv420p10", "gbrap12", "gray10", "ya16");
  // without them they hold 8 bits a sample ("yuv420p", "yuvj420p", "gbrp").
  const bool planar = stem.starts_with("yuv") || stem.starts_with("gbr") ||
                      stem.starts_with("gray") || stem.starts_with("ya");
  if (planar && (stem.ends_with('p') || stem == "gray" || stem == "ya")) {
    if (digits.empty()) return stem == "ya" ? 0 : 8;
    return number && *number > 0 && *number <= 32 ? *number : 0;
  }
  // Packed forms: the digits count the bits of the whole pixel.
  static constexpr std::pair<std::string_view, std::int32_t> kPacked[] = {
      {"nv12", 8},   {"nv21", 8},    {"nv16", 8},    {"nv24", 8},     {"nv42", 8},
      {"nv20", 10},  {"yuyv422", 8}, {"uyvy422", 8}, {"rgb24", 8},    {"bgr24", 8},
      {"rgba", 8},   {"bgra", 8},    {"argb", 8},    {"abgr", 8},     {"rgb0", 8},
      {"bgr0", 8},   {"0rgb", 8},    {"0bgr", 8},    {"x2rgb10", 10}, {"x2bgr10", 10},
      {"rgb48", 16}, {"bgr48", 16},  {"rgba64", 16}, {"bgra64", 16},  {"y210", 10},
      {"xyz12", 12}, {"pal8", 8},    {"monob", 1},   {"monow", 1},
  };
  for (const auto& [known, bits] : kPacked) {
    if (name == known) return bits;
  }
  return 0;
}

core::Result<MediaInfo> parse_report(std::string_view report) {
  try {
    ReportReader reader;
    const Json doc =
        Json::parse(report, [&reader](int depth, Json::parse_event_t event, Json& parsed) {
          return reader(depth, event, parsed);
        });
    return reader.finish(doc);
  } catch (const Json::exception& e) {
    return core::fail(e.what(), core::ErrorKind::invalid);
  }
}

namespace {

// Runs ffprobe on `operand`, which is the file or the descriptor handed over as `file`.
core::Result<MediaInfo> run_probe(const core::Context& ctx, const std::string& ffprobe_path,
                                  std::string operand, int file, const std::string& file_path,
                                  std::chrono::nanoseconds time_limit, core::Priority priority) {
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
  command.diagnostic_limit = core::kDiagnosticLimit;
  command.priority = priority;
  auto run = core::run_process(ctx, command);
  if (!run.ok() && run.failure->is(core::ErrorKind::too_large)) {
    return core::fail(
        fmt::format("ffprobe {}: report larger than {} MiB", file_path, kMaxReport / (1024 * 1024)),
        core::ErrorKind::too_large);
  }
  if (!run.ok()) {
    std::string diagnostic(core::trim(run.errors));
    if (diagnostic.empty()) diagnostic = "no diagnostic output";
    // ffprobe names its input as it was given; the file is told by its own name.
    for (auto at = diagnostic.find(operand); file >= 0 && at != std::string::npos;
         at = diagnostic.find(operand, at + file_path.size())) {
      diagnostic.replace(at, operand.size(), file_path);
    }
    // Each name of the descriptor may have become a long path.
    if (diagnostic.size() > core::kDiagnosticLimit) {
      diagnostic = core::keep_ends(diagnostic, core::kDiagnosticLimit);
    }
    return core::fail(run.failure->reword(
        fmt::format("ffprobe {}: {}: {}", file_path, run.failure->message(), diagnostic)));
  }
  return parse_report(run.output);
}

}  // namespace

core::Result<MediaInfo> probe(const core::Context& ctx, const std::string& ffprobe_path,
                              const std::string& file_path, std::chrono::nanoseconds time_limit,
                              core::Priority priority) {
  return run_probe(ctx, ffprobe_path, core::file_operand(file_path), -1, file_path, time_limit,
                   priority);
}

core::Result<MediaInfo> probe(const core::Context& ctx, const std::string& ffprobe_path, int file,
                              const std::string& file_path, std::chrono::nanoseconds time_limit,
                              core::Priority priority) {
  return run_probe(ctx, ffprobe_path, core::descriptor_operand(0), file, file_path, time_limit,
                   priority);
}

std::string audio_json(const std::vector<Audio>& tracks) {
  if (tracks.empty()) return "null";
  return core::json_array(tracks, [](core::JsonWriter& w, const Audio& a) {
    w.begin_object()
        .field("index", a.index)
        .field("Language", a.language)
        .field("Codec", a.codec)
        .field("channels", a.channels)
        .field("default", a.is_default);
    if (!a.profile.empty()) w.field("Profile", a.profile);
    if (!a.title.empty()) w.field("Title", a.title);
    w.end_object();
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
    return Audio{number_member<std::int32_t>(&o, "index"),
                 string_member(&o, "Language"),
                 string_member(&o, "Codec"),
                 number_member<std::int32_t>(&o, "channels"),
                 bool_member(o, "default"),
                 string_member(&o, "Profile"),
                 string_member(&o, "Title")};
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

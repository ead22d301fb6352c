/*
 * Writes what libavformat found in an opened video as one JSON text. The streams come first, then
 * the chapters, then the container's own facts, all through one JsonWriter that appends to one
 * string. The helpers write into whichever object is open at that moment, so the order of begin
 * and end calls is what nests the members. Values that libav marks as unknown are mostly left out,
 * and tags pass through ffprobe_text so that broken UTF-8 does not reach the JSON.
 */
#include "mediahelper/probe.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/json.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
#include <libavutil/pixdesc.h>
}

namespace telvaro::mediahelper {
namespace {

using core::JsonWriter;

// The two numbers are written as they stand, neither reduced nor divided, so an unset rate of zero
// over zero becomes "0/0" and 30000 over 1001 stays "30000/1001".
std::string rational(AVRational q, char separator = '/') {
  return fmt::format("{}{}{}", q.num, separator, q.den);
}

// ffprobe's time: ts in `time_base` as seconds with six decimals; absent when unknown.
void time_field(JsonWriter& w, const char* key, std::int64_t ts, AVRational time_base) {
  // AV_NOPTS_VALUE is a marker at the far negative end of int64_t; scaled like a real time it
  // would come out as a huge negative number of seconds.
  if (ts == AV_NOPTS_VALUE) return;
  // For example, ts 135000 in a time base of 1/90000 gives "1.500000".
  w.field(key, fmt::format("{:f}", static_cast<double>(ts) * av_q2d(time_base)));
}

// Takes int64_t so that libav's int, unsigned and 64-bit members reach the writer as one type.
void int_field(JsonWriter& w, const char* key, std::int64_t value) {
  w.field(key, value);
}

// A missing dictionary counts as zero entries, so both null and empty metadata leave out the
// "tags" member altogether.
void tags(JsonWriter& w, const AVDictionary* metadata) {
  if (av_dict_count(metadata) == 0) return;
  w.key("tags").begin_object();
  const AVDictionaryEntry* tag = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
  // back in continues the walk after it.
  while ((tag = av_dict_get(metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    w.field(ffprobe_text(tag->key), ffprobe_text(tag->value));
  }
  w.end_object();
}

// Every disposition flag libavformat names, 0 or 1, as ffprobe lists them.
void disposition(JsonWriter& w, int flags) {
  w.key("disposition").begin_object();
  // Stops at bit 30, since shifting into bit 31 would leave the range of a positive int.
  for (int bit = 0; bit < 31; ++bit) {
    const char* name = av_disposition_to_string(1 << bit);
    if (name != nullptr) int_field(w, name, (flags & (1 << bit)) != 0 ? 1 : 0);
  }
  w.end_object();
}

void stream(JsonWriter& w, const AVStream& st) {
  const AVCodecParameters& par = *st.codecpar;
  w.begin_object();
  int_field(w, "index", st.index);
  if (const AVCodecDescriptor* codec = avcodec_descriptor_get(par.codec_id)) {
    w.field("codec_name", codec->name);
    if (codec->long_name != nullptr) w.field("codec_long_name", codec->long_name);
  }
  // A profile without a name is written as its number in text; an unknown one is left out.
  if (const char* profile = avcodec_profile_name(par.codec_id, par.profile)) {
    w.field("profile", profile);
  } else if (par.profile != FF_PROFILE_UNKNOWN) {
    w.field("profile", fmt::format("{}", par.profile));
  }
  if (const char* type = av_get_media_type_string(par.codec_type)) w.field("codec_type", type);

  if (par.codec_type == AVMEDIA_TYPE_VIDEO) {
    int_field(w, "width", par.width);
    int_field(w, "height", par.height);
    // The container's aspect ratio wins over the codec's; a numerator of 0 means that it is not
    // set.
    const AVRational sar =
        st.sample_aspect_ratio.num != 0 ? st.sample_aspect_ratio : par.sample_aspect_ratio;
    if (sar.num != 0) w.field("sample_aspect_ratio", rational(sar, ':'));
    if (const char* pix_fmt = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par.format))) {
      w.field("pix_fmt", pix_fmt);
    }
    // As ffprobe writes them: the level always (-99 when unknown), the bits a sample when known.
    int_field(w, "level", par.level);
    if (par.bits_per_raw_sample > 0) {
      w.field("bits_per_raw_sample", fmt::format("{}", par.bits_per_raw_sample));
    }
    // The enum value is tested before the name because libavutil also has a name for the
    // unspecified value, which would otherwise be written as if it were known.
    if (par.color_range != AVCOL_RANGE_UNSPECIFIED) {
      if (const char* range = av_color_range_name(par.color_range)) w.field("color_range", range);
    }
    if (par.color_space != AVCOL_SPC_UNSPECIFIED) {
      if (const char* space = av_color_space_name(par.color_space)) w.field("color_space", space);
    }
    if (par.color_trc != AVCOL_TRC_UNSPECIFIED) {
      if (const char* trc = av_color_transfer_name(par.color_trc)) w.field("color_transfer", trc);
    }
    if (par.color_primaries != AVCOL_PRI_UNSPECIFIED) {
      if (const char* primaries = av_color_primaries_name(par.color_primaries)) {
        w.field("color_primaries", primaries);
      }
    }
  } else if (par.codec_type == AVMEDIA_TYPE_AUDIO) {
    w.field("sample_rate", fmt::format("{}", par.sample_rate));
    int_field(w, "channels", par.ch_layout.nb_channels);
  }

  // Rates and time base are written for every kind of stream, audio included.
  w.field("r_frame_rate", rational(st.r_frame_rate));
  w.field("avg_frame_rate", rational(st.avg_frame_rate));
  w.field("time_base", rational(st.time_base));
  time_field(w, "start_time", st.start_time, st.time_base);
  time_field(w, "duration", st.duration, st.time_base);
  if (par.bit_rate > 0) w.field("bit_rate", fmt::format("{}", par.bit_rate));
  disposition(w, st.disposition);
  tags(w, st.metadata);
  w.end_object();
}

// Times appear both as raw ticks and as seconds: a start of 1500 in 1/1000 gives 1500 and
// "1.500000".
void chapter(JsonWriter& w, const AVChapter& c) {
  w.begin_object();
  int_field(w, "id", c.id);
  w.field("time_base", rational(c.time_base));
  int_field(w, "start", c.start);
  time_field(w, "start_time", c.start, c.time_base);
  int_field(w, "end", c.end);
  time_field(w, "end_time", c.end, c.time_base);
  tags(w, c.metadata);
  w.end_object();
}

void format(JsonWriter& w, const AVFormatContext& f) {
  w.key("format").begin_object();
  int_field(w, "nb_streams", f.nb_streams);
  int_field(w, "nb_programs", f.nb_programs);
  w.field("format_name", f.iformat->name);
  if (f.iformat->long_name != nullptr) w.field("format_long_name", f.iformat->long_name);
  // The container's times count microseconds, not the ticks of some stream, hence AV_TIME_BASE_Q.
  time_field(w, "start_time", f.start_time, AV_TIME_BASE_Q);
  time_field(w, "duration", f.duration, AV_TIME_BASE_Q);
  // avio_size asks Input::seek for the size. An input that is not a regular file has no seek
  // callback, so the result is negative and the member is left out.
  const std::int64_t size = f.pb != nullptr ? avio_size(f.pb) : -1;
  if (size >= 0) w.field("size", fmt::format("{}", size));
  if (f.bit_rate > 0) w.field("bit_rate", fmt::format("{}", f.bit_rate));
  int_field(w, "probe_score", f.probe_score);
  tags(w, f.metadata);
  w.end_object();
}

}  // namespace

std::string ffprobe_text(const char* text) {
  std::string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text);
  const auto* end = p + std::strlen(text);
  while (p < end) {
    const std::uint8_t* start = p;
    std::int32_t code = 0;
    // av_utf8_decode moves p forward on failure too, so the loop ends on any input; start keeps
    // the beginning of a valid sequence, which is copied byte for byte.
    if (av_utf8_decode(&code, &p, end, 0) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    }
  }
  return out;
}

// Relies on Input::open having read the stream information. The result must be one complete JSON
// object, because probe_answer inserts it unparsed.
std::string probe_report(const Input& input) {
  const AVFormatContext& f = *input.format();
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("streams").begin_array();
  for (unsigned i = 0; i < f.nb_streams; ++i) stream(w, *f.streams[i]);
  w.end_array();
  w.key("chapters").begin_array();
  for (unsigned i = 0; i < f.nb_chapters; ++i) chapter(w, *f.chapters[i]);
  w.end_array();
  format(w, f);
  w.end_object();
  return out;
}

}  // namespace telvaro::mediahelper

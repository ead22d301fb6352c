#include "mediahelper/stills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "mediahelper/input.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace telvaro::mediahelper {
namespace {

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Scaler = std::unique_ptr<SwsContext, SwsFree>;

// ffmpeg's -q:v 3.
constexpr int kQuality = 3;

// The position as ffmpeg reads "-ss" from today's "%.2f" text: microseconds, exactly.
std::int64_t position_microseconds(double seconds) {
  const std::string text = fmt::format("{:.2f}", seconds);
  const auto dot = text.find('.');
  std::int64_t whole = 0;
  std::int64_t hundredths = 0;
  std::from_chars(text.data(), text.data() + dot, whole);
  std::from_chars(text.data() + dot + 1, text.data() + text.size(), hundredths);
  return whole * AV_TIME_BASE + hundredths * (AV_TIME_BASE / 100);
}

// The video stream ffmpeg takes for an image when told nothing: the largest picture, a stream
// that has sent packets and one marked default before others, a cover picture last.
int chosen_stream(const AVFormatContext& f) {
  std::int64_t best = 0;
  int index = -1;
  for (unsigned i = 0; i < f.nb_streams; ++i) {
    const AVStream& st = *f.streams[i];
    std::int64_t score = static_cast<std::int64_t>(st.codecpar->width) * st.codecpar->height +
                         100000000 * ((st.event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) != 0) +
                         5000000 * ((st.disposition & AV_DISPOSITION_DEFAULT) != 0);
    if ((st.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) score = 1;
    if (st.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && score > best) {
      best = score;
      index = static_cast<int>(i);
    }
  }
  return index;
}

core::Error failure(std::string message) {
  return core::Error(std::move(message));
}

core::Result<CodecContext> open_decoder(const AVStream& st) {
  const AVCodec* codec = avcodec_find_decoder(st.codecpar->codec_id);
  if (codec == nullptr) {
    return core::fail(failure(fmt::format("no decoder for the video stream #{} ({})", st.index,
                                          avcodec_get_name(st.codecpar->codec_id))));
  }
  CodecContext decoder(avcodec_alloc_context3(codec));
  if (!decoder) return core::fail(av_failure(AVERROR(ENOMEM)));
  int err = avcodec_parameters_to_context(decoder.get(), st.codecpar);
  if (err < 0) return core::fail(av_failure(err));
  decoder->pkt_timebase = st.time_base;
  // One thread: the pictures are the same, and a helper per scan worker stays small.
  decoder->thread_count = 1;
  err = avcodec_open2(decoder.get(), codec, nullptr);
  if (err < 0) return core::fail(av_failure(err));
  return decoder;
}

// Seeks as ffmpeg's input seeking does and decodes up to the first picture at or after the
// position; nullptr when the video has none there.
core::Result<FramePtr> frame_at(AVFormatContext& f, int index, std::int64_t position) {
  // The file's own numbers (its start time, a picture's time) may be anything: the sums
  // saturate instead of overflowing.
  std::int64_t timestamp = position;
  if (f.start_time != AV_NOPTS_VALUE) timestamp = av_sat_add64(timestamp, f.start_time);
  timestamp = std::max(timestamp, -std::numeric_limits<std::int64_t>::max());
  std::int64_t seek_to = timestamp;
  if ((f.iformat->flags & AVFMT_SEEK_TO_PTS) == 0) {
    // A stream with delayed pictures (B-frames) is sought a little earlier, as ffmpeg does.
    for (unsigned i = 0; i < f.nb_streams; ++i) {
      if (f.streams[i]->codecpar->video_delay != 0) {
        seek_to = av_sat_sub64(seek_to, 3 * AV_TIME_BASE / 23);
        break;
      }
    }
  }
  // A failed seek reads on from where the input is (ffmpeg only warns).
  (void)avformat_seek_file(&f, -1, std::numeric_limits<std::int64_t>::min(), seek_to, seek_to, 0);

  const AVStream& st = *f.streams[index];
  auto decoder = TELVARO_TRY(open_decoder(st));
  // The picture's time against the position, in the stream's time base as ffmpeg compares it.
  const std::int64_t offset = av_rescale_q(-timestamp, AV_TIME_BASE_Q, st.time_base);
  Packet packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return core::fail(av_failure(AVERROR(ENOMEM)));

  bool flushed = false;
  for (;;) {
    int err = avcodec_receive_frame(decoder.get(), frame.get());
    if (err == 0) {
      const std::int64_t ts = frame->best_effort_timestamp;
      if (ts == AV_NOPTS_VALUE || av_sat_add64(ts, offset) >= 0) return frame;
      av_frame_unref(frame.get());
      continue;
    }
    if (err == AVERROR_EOF) return FramePtr{};
    if (err != AVERROR(EAGAIN)) return core::fail(av_failure(err));
    if (flushed) return FramePtr{};
    // The decoder wants more: the next packet of the stream, or the end.
    for (;;) {
      err = av_read_frame(&f, packet.get());
      if (err < 0) {
        // The end of the input, or a read that failed: what is decoded so far still counts.
        flushed = true;
        (void)avcodec_send_packet(decoder.get(), nullptr);
        break;
      }
      if (packet->stream_index != index) {
        av_packet_unref(packet.get());
        continue;
      }
      err = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      // A damaged packet is skipped, as ffmpeg decodes on past one.
      if (err < 0 && err != AVERROR(EAGAIN)) continue;
      break;
    }
  }
}

// The formats ffmpeg lets the JPEG encoder take by default (the full-range ones).
constexpr std::array<AVPixelFormat, 4> kJpegFormats{AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P,
                                                    AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_NONE};

// The colour matrix ffmpeg's scale filter takes for a picture's colour space ("auto").
const int* coefficients(AVColorSpace space) {
  int s = space;
  if (s < 1 || s > 10 || s == 8) s = AVCOL_SPC_BT470BG;
  return sws_getCoefficients(s);
}

// The picture scaled as ffmpeg's `scale=WIDTH:-2` does: WIDTH wide, the height following the
// picture's (not rounded to even by the display shape: the stored size, as the filter takes it),
// to the nearest even number; bicubic, with the filter's chroma siting and range handling.
core::Result<FramePtr> scaled(const AVFrame& in, std::int32_t width, AVPixelFormat format) {
  const std::int64_t height =
      av_rescale(width, in.height, static_cast<std::int64_t>(in.width) * 2) * 2;
  if (in.width <= 0 || in.height <= 0 || height <= 0 || height > std::numeric_limits<int>::max()) {
    return core::fail(failure(
        fmt::format("cannot scale a {}x{} picture to width {}", in.width, in.height, width)));
  }
  const auto source = static_cast<AVPixelFormat>(in.format);
  Scaler scaler(sws_alloc_context());
  if (!scaler) return core::fail(av_failure(AVERROR(ENOMEM)));
  SwsContext* s = scaler.get();
  av_opt_set_int(s, "srcw", in.width, 0);
  av_opt_set_int(s, "srch", in.height, 0);
  av_opt_set_int(s, "src_format", source, 0);
  av_opt_set_int(s, "dstw", width, 0);
  av_opt_set_int(s, "dsth", height, 0);
  av_opt_set_int(s, "dst_format", format, 0);
  av_opt_set_int(s, "sws_flags", SWS_BICUBIC, 0);
  // MPEG-2 chroma siting, which the filter assumes for 4:2:0 input.
  if (source == AV_PIX_FMT_YUV420P) av_opt_set_int(s, "src_v_chr_pos", 128, 0);
  int err = sws_init_context(s, nullptr, nullptr);
  if (err < 0) return core::fail(av_failure(err));

  int* inv_table = nullptr;
  int* table = nullptr;
  int in_full = 0;
  int out_full = 0;
  int brightness = 0;
  int contrast = 0;
  int saturation = 0;
  sws_getColorspaceDetails(s, &inv_table, &in_full, &table, &out_full, &brightness, &contrast,
                           &saturation);
  const int* matrix = coefficients(in.colorspace);
  if (in.color_range != AVCOL_RANGE_UNSPECIFIED) in_full = in.color_range == AVCOL_RANGE_JPEG;
  sws_setColorspaceDetails(s, matrix, in_full, matrix, out_full, brightness, contrast, saturation);

  FramePtr out(av_frame_alloc());
  if (!out) return core::fail(av_failure(AVERROR(ENOMEM)));
  out->width = width;
  out->height = static_cast<int>(height);
  out->format = format;
  err = av_frame_get_buffer(out.get(), 0);
  if (err < 0) return core::fail(av_failure(err));
  err = sws_scale(s, in.data, in.linesize, 0, in.height, out->data, out->linesize);
  if (err < 0) return core::fail(av_failure(err));
  out->color_range = AVCOL_RANGE_JPEG;
  return out;
}

core::Result<std::string> jpeg(AVFrame& picture, AVRational sample_aspect_ratio) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) return core::fail(failure("no JPEG encoder"));
  CodecContext encoder(avcodec_alloc_context3(codec));
  if (!encoder) return core::fail(av_failure(AVERROR(ENOMEM)));
  encoder->width = picture.width;
  encoder->height = picture.height;
  encoder->pix_fmt = static_cast<AVPixelFormat>(picture.format);
  encoder->sample_aspect_ratio = sample_aspect_ratio;
  encoder->color_range = AVCOL_RANGE_JPEG;
  encoder->time_base = AVRational{1, 25};
  encoder->flags |= AV_CODEC_FLAG_QSCALE;
  encoder->global_quality = kQuality * FF_QP2LAMBDA;
  encoder->thread_count = 1;
  int err = avcodec_open2(encoder.get(), codec, nullptr);
  if (err < 0) return core::fail(av_failure(err));
  picture.quality = encoder->global_quality;
  picture.pts = 0;
  picture.pict_type = AV_PICTURE_TYPE_NONE;
  err = avcodec_send_frame(encoder.get(), &picture);
  if (err < 0) return core::fail(av_failure(err));
  (void)avcodec_send_frame(encoder.get(), nullptr);
  Packet packet(av_packet_alloc());
  if (!packet) return core::fail(av_failure(AVERROR(ENOMEM)));
  err = avcodec_receive_packet(encoder.get(), packet.get());
  if (err < 0) return core::fail(av_failure(err));
  return std::string(reinterpret_cast<const char*>(packet->data),
                     static_cast<std::size_t>(packet->size));
}

}  // namespace

core::Result<void> make_stills(core::Fd video, const std::vector<double>& positions,
                               std::int32_t width, std::span<const core::Fd> outputs) {
  auto input = TELVARO_TRY(Input::open(std::move(video)));
  AVFormatContext& f = *input->format();
  const int index = chosen_stream(f);
  if (index < 0) return core::fail(failure("the file has no video stream"));
  const AVStream& st = *f.streams[index];
  for (std::size_t i = 0; i < positions.size(); ++i) {
    ErrorLog::begin();
    const std::int64_t position = position_microseconds(positions[i]);
    auto frame = TELVARO_TRY(frame_at(f, index, position));
    if (!frame) {
      return core::fail(failure(fmt::format("no picture at or after {:.2f} s", positions[i])));
    }
    const AVPixelFormat format = avcodec_find_best_pix_fmt_of_list(
        kJpegFormats.data(), static_cast<AVPixelFormat>(frame->format), 0, nullptr);
    auto picture = TELVARO_TRY(scaled(*frame, width, format));
    // The shape of one pixel, as the scale filter passes it on.
    AVRational sar =
        st.sample_aspect_ratio.num != 0 ? st.sample_aspect_ratio : frame->sample_aspect_ratio;
    if (sar.num != 0) {
      sar =
          av_mul_q(AVRational{picture->height * frame->width, picture->width * frame->height}, sar);
    } else {
      sar = AVRational{0, 1};
    }
    const std::string image = TELVARO_TRY(jpeg(*picture, sar));
    TELVARO_TRY(core::write_all(outputs[i].get(), image, fmt::format("image {}", i + 1)));
  }
  return {};
}

}  // namespace telvaro::mediahelper

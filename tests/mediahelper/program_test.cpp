// The helper program itself, against the external programs it stands in for: its report must
// make the same catalogue row as ffprobe's, its stills the same images as ffmpeg's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include "core/process.hpp"
#include "helper_process.hpp"
#include "media_kinds.hpp"
#include "metadata/metadata.hpp"
#include "support/temp_dir.hpp"
#include "thumbnail/thumbnail.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

namespace telvaro::mediahelper {
namespace {

using testing::HelperProcess;
using testing::MediaKind;

// The mode counts only when the flags contain O_CREAT. This throws instead of using ASSERT_TRUE,
// which works only in functions returning void.
core::Fd open_file(const std::string& path, int flags = O_RDONLY) {
  core::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd) throw std::runtime_error("cannot open " + path);
  return fd;
}

// `want` comes from ffprobe and `got` from the helper. EXPECT rather than ASSERT lets one run show
// all the columns that differ. Values must be equal without tolerance; the track and chapter lists
// are compared through their JSON, which also makes a mismatch readable.
void expect_same_row(const metadata::MediaInfo& want, const metadata::MediaInfo& got) {
  EXPECT_EQ(got.container, want.container);
  EXPECT_EQ(got.duration, want.duration);
  EXPECT_EQ(got.video_duration, want.video_duration);
  EXPECT_EQ(got.bitrate, want.bitrate);
  EXPECT_EQ(got.video_codec, want.video_codec);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.fps, want.fps);
  EXPECT_EQ(got.hdr, want.hdr);
  EXPECT_EQ(got.video_profile, want.video_profile);
  EXPECT_EQ(got.video_level, want.video_level);
  EXPECT_EQ(got.pix_fmt, want.pix_fmt);
  EXPECT_EQ(got.bit_depth, want.bit_depth);
  EXPECT_EQ(metadata::audio_json(got.audio_tracks), metadata::audio_json(want.audio_tracks));
  EXPECT_EQ(metadata::subtitle_json(got.subtitle_tracks),
            metadata::subtitle_json(want.subtitle_tracks));
  EXPECT_EQ(metadata::chapters_json(got.chapters), metadata::chapters_json(want.chapters));
}

// ffprobe's failure as the probe words it ("ffprobe <file>: exit status 1: ... <file>: why"),
// without the run failure and the file's names, which the helper cannot know, and without the
// addresses in libav's log prefixes ("[mov,mp4,... @ 0x55d0c0]"), which differ from run to run.
std::string diagnostic(std::string text, const std::string& path) {
  // The order matters, since the second prefix reaches the front only once the first is gone.
  // "ffprobe /t/a.mkv: exit status 1: /t/a.mkv: why" becomes "/t/a.mkv: why" here and "why" after
  // the next loop. The helper's own text has neither prefix and passes through.
  for (const std::string& head : {"ffprobe " + path + ": ", std::string("exit status 1: ")}) {
    if (text.rfind(head, 0) == 0) text.erase(0, head.size());
  }
  // Each pass removes the path with its colon and space and searches again from the start. The
  // text shrinks each time, so the loop ends.
  for (auto at = text.find(path + ": "); at != std::string::npos; at = text.find(path + ": ")) {
    text.erase(at, path.size() + 2);
  }
  // "[mov @ 0x55d0c0]" becomes "[mov @ 0x]": the address goes, while the name of the reporting
  // component still has to match.
  return std::regex_replace(text, std::regex(" @ 0x[0-9a-f]+\\]"), " @ 0x]");
}

TEST(MediaHelperProbe, MakesTheRowFfprobeMakesForEveryKind) {
  // One process serves all the kinds in turn, so anything a file leaves behind in the helper would
  // show in the answers to the next.
  HelperProcess helper;
  for (const MediaKind& kind : testing::probe_kinds()) {
    SCOPED_TRACE(kind.name);
    core::Fd file = open_file(kind.path);
    // Both sides are given the same open descriptor, so they judge the same file; the path serves
    // ffprobe's side for its messages and is not sent to the helper.
    auto programs = metadata::probe(core::Context::background(), "ffprobe", file.get(), kind.path);
    auto text = helper.call(request_json({Op::probe, {}, 0}), {file.get()});
    // Fatal, because a helper that gave no answer cannot be asked about the remaining kinds.
    ASSERT_TRUE(text) << "the helper crashed or hung";
    auto answer = parse_answer(*text, Op::probe);
    ASSERT_TRUE(answer) << answer.error().message();

    // Each side is held to the fixture's expectation and not just to the other, so a file that
    // both fail to read cannot pass as agreement.
    ASSERT_EQ(programs.has_value(), kind.probes)
        << (programs ? "ffprobe read it" : programs.error().message());
    ASSERT_EQ(answer->ok, kind.probes) << answer->error;
    if (!kind.probes) {
      // With no report on either side, the reasons are what is left to compare, once diagnostic()
      // has taken out what must differ.
      EXPECT_EQ(diagnostic(answer->error, kind.path),
                diagnostic(programs.error().message(), kind.path));
      continue;
    }
    // Brings the helper's report into the same type that metadata::probe returned, so the two can
    // be compared field by field.
    auto row = metadata::parse_report(answer->report);
    ASSERT_TRUE(row) << row.error().message();
    expect_same_row(*programs, *row);
    // The fixture is what its name says.
    EXPECT_EQ(row->hdr, kind.hdr);
    EXPECT_EQ(row->audio_tracks.size(), kind.audio);
    EXPECT_EQ(row->subtitle_tracks.size(), kind.subtitles);
    EXPECT_EQ(row->chapters.size(), kind.chapters);
  }
  // The peak is printed for information; no limit is checked.
  std::printf("media helper: peak memory over the probe kinds %ld KiB\n", helper.peak_kib());
  EXPECT_EQ(helper.finish(), 0);
}

TEST(MediaHelperProbe, ReportsTheLibrariesAndAnswersBadRequestsWithoutEnding) {
  HelperProcess helper;
  auto hello = helper.call(request_json({Op::hello, {}, 0}));
  ASSERT_TRUE(hello);
  auto versions = parse_answer(*hello, Op::hello);
  ASSERT_TRUE(versions && versions->ok);
  std::vector<std::string> names;
  for (const auto& [name, version] : versions->versions) {
    names.push_back(name);
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << version;
  }
  // Compares names and order exactly, so a library added to the helper's answer has to be added
  // here as well.
  EXPECT_EQ(names,
            (std::vector<std::string>{"libavcodec", "libavformat", "libavutil", "libswscale"}));

  // A request the helper cannot serve is answered, and the next one is served.
  auto unknown = helper.call(R"({"op":"transcode"})");
  ASSERT_TRUE(unknown);
  // The op tells parse_answer() what a successful answer must carry. This one is a refusal, so
  // Op::probe serves although the request named something else.
  auto refused = parse_answer(*unknown, Op::probe);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, R"(media helper: unknown op "transcode")");
  // The request itself is well formed; it fails because a probe needs the video's descriptor and
  // none is attached.
  auto missing = helper.call(request_json({Op::probe, {}, 0}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(parse_answer(*missing, Op::probe)->error,
            "media helper: the request needs 1 descriptors, came with 0");
  // The same process answers a third time after two refusals, which shows that neither ended its
  // loop.
  EXPECT_TRUE(helper.call(request_json({Op::hello, {}, 0})));
  EXPECT_EQ(helper.finish(), 0);
}

// Started by hand, without the server's socket, the program says what it needs instead of
// failing on its first read.
TEST(MediaHelperProbe, SaysWhatItNeedsWhenStartedWithoutItsSocket) {
  auto command = testing::helper_command();
  // helper_command() returns the whole command line: its front is the program and the rest are the
  // arguments.
  core::Command run{command.front(), {command.begin() + 1, command.end()}};
  auto result = core::run_process(core::Context::background(), run);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output,
            "telvaro-media: the server starts this program with its socket as descriptor 3, "
            "which is not one here\n");
}

// A playlist or a concat list in the library names other files, here beside it in the helper's
// own folder: the helper opens none of them, and the file fails with the reason.
TEST(MediaHelperProbe, OpensNoFileALibraryFileNames) {
  telvaro::testing::TempDir dir;
  // A readable mp4 beside the lists, so that opening the named file would succeed. The requests
  // must then fail because the helper does not open it, not because it is absent.
  std::filesystem::copy_file(testing::probe_kinds().front().path, dir.file("inner.mp4"));
  const std::string concat = dir.write("list.ffconcat", "ffconcat version 1.0\nfile inner.mp4\n");
  const std::string hls = dir.write("list.m3u8",
                                    "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\ninner.mp4\n"
                                    "#EXT-X-ENDLIST\n");
  // Started in that folder, so the relative name in the lists would lead to the copy.
  HelperProcess helper(dir.path().string());
  for (const auto& [list, reason] : std::vector<std::pair<std::string, std::string>>{
           {concat, "Protocol 'file' not on whitelist 'none'!"},
           // The playlist reader gives up on a file read through a descriptor before it opens
           // an entry; were it to try, the helper would refuse ("not opening 'inner.mp4'").
           {hls, ""}}) {
    SCOPED_TRACE(list);
    core::Fd file = open_file(list);
    auto text = helper.call(request_json({Op::probe, {}, 0}), {file.get()});
    ASSERT_TRUE(text);
    auto answer = parse_answer(*text, Op::probe);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->error.find(reason), std::string::npos) << answer->error;
  }
  EXPECT_EQ(helper.finish(), 0);
}

// A decoded JPEG: its size and its planes, each row without padding.
struct Picture {
  // Zero sizes and format -1, libav's value for no pixel format, remain when decoding fails.
  // Callers therefore have to check the width before they trust a comparison.
  int width = 0;
  int height = 0;
  int format = -1;
  std::vector<std::vector<std::uint8_t>> planes;
};

// Sends the whole image as one packet and takes one frame back. A failure at any step returns the
// empty Picture instead of throwing, and the cleanup at the end is reached either way.
Picture decode_jpeg(const std::string& bytes) {
  Picture out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(c, codec, nullptr) == 0 &&
      av_new_packet(packet, static_cast<int>(bytes.size())) == 0) {
    // The bytes are copied because libav's decoders may read a little past the end of their input;
    // av_new_packet() allocates that padding, which a string does not promise.
    std::memcpy(packet->data, bytes.data(), bytes.size());
    if (avcodec_send_packet(c, packet) == 0 && avcodec_receive_frame(c, frame) == 0) {
      out.width = frame->width;
      out.height = frame->height;
      out.format = frame->format;
      const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
      // Expects a planar format with three planes, one of brightness and two of chroma, which are
      // smaller when the format subsamples them.
      for (int p = 0; p < 3; ++p) {
        // Rounded up, as an odd last column still has a chroma sample: a width of 97 with halved
        // chroma gives 49, not 48.
        const int w = p == 0 ? frame->width : AV_CEIL_RSHIFT(frame->width, d->log2_chroma_w);
        const int h = p == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, d->log2_chroma_h);
        std::vector<std::uint8_t> plane;
        for (int y = 0; y < h; ++y) {
          // linesize may exceed the visible width, so each row starts at its own multiple of it
          // and only w bytes are taken. Otherwise undefined padding would enter the comparison.
          const std::uint8_t* row =
              frame->data[p] + static_cast<std::ptrdiff_t>(y) * frame->linesize[p];
          plane.insert(plane.end(), row, row + w);
        }
        out.planes.push_back(std::move(plane));
      }
    }
  }
  // The pixel data belongs to the frame, which is why the planes were copied out before this.
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&c);
  return out;
}

// Averages the absolute difference over the samples of all planes: 10, 20 against 11, 20 gives
// 0.5. Only the part both pictures have is compared, so a difference in size does not show here
// and has to be checked separately.
double mean_difference(const Picture& a, const Picture& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t p = 0; p < a.planes.size() && p < b.planes.size(); ++p) {
    for (std::size_t i = 0; i < a.planes[p].size() && i < b.planes[p].size(); ++i) {
      sum += std::abs(static_cast<int>(a.planes[p][i]) - static_cast<int>(b.planes[p][i]));
      ++n;
    }
  }
  // With no sample in common the result is the largest difference 8-bit samples can have, so an
  // image that did not decode fails the limit instead of passing with 0.
  return n == 0 ? 255 : sum / static_cast<double>(n);
}

TEST(MediaHelperStills, MatchFfmpegsImagesAtTheSamePositions) {
  HelperProcess helper;
  constexpr std::int32_t kCount = 3;
  std::size_t identical = 0;
  std::size_t images = 0;
  // The second width is odd, which exercises the rounding of the height and of the chroma planes.
  for (std::int32_t width : {320, 97}) {
    for (const auto& kind : testing::stills_kinds()) {
      SCOPED_TRACE(fmt::format("{} at width {}", kind.name, width));
      // A fresh folder for each case, so images left by an earlier one cannot stand in for missing
      // ones.
      telvaro::testing::TempDir dir;
      core::Fd video = open_file(kind.path);
      thumbnail::Generator ffmpeg("ffmpeg", dir.file("ffmpeg"), width, kCount);
      // The 7 is just an id; the same number finds the images again through ffmpeg.path() below.
      auto made = ffmpeg.generate(core::Context::background(), 7, video.get(), kind.duration);
      ASSERT_TRUE(made) << made.error().message();

      Request request{Op::stills, {}, width};
      std::vector<core::Fd> outputs;
      // The video comes first, then one output for each position in the order of
      // request.positions; the helper can match them only by that order.
      std::vector<int> descriptors{video.get()};
      // Counts from 1, as seek_position() and path() do, hence the n - 1 when the positions are
      // read back.
      for (std::int32_t n = 1; n <= kCount; ++n) {
        request.positions.push_back(thumbnail::seek_position(kind.duration, n, kCount));
        // `outputs` owns the files and keeps them open until the call has returned; `descriptors`
        // holds only their numbers.
        outputs.push_back(
            open_file(dir.file(fmt::format("helper-{}.jpg", n)), O_WRONLY | O_CREAT | O_TRUNC));
        descriptors.push_back(outputs.back().get());
      }
      auto text = helper.call(request_json(request), descriptors);
      ASSERT_TRUE(text) << "the helper crashed or hung";
      auto answer = parse_answer(*text, Op::stills);
      ASSERT_TRUE(answer);
      ASSERT_TRUE(answer->ok) << answer->error;

      for (std::int32_t n = 1; n <= kCount; ++n) {
        SCOPED_TRACE(fmt::format("image {} at {:.2f} s", n, request.positions[n - 1]));
        const std::string want = telvaro::testing::read_file(ffmpeg.path(7, n));
        const std::string got =
            telvaro::testing::read_file(dir.file(fmt::format("helper-{}.jpg", n)));
        const Picture a = decode_jpeg(want);
        const Picture b = decode_jpeg(got);
        // Stops if ffmpeg's own image did not decode, since two failed decodings would have equal
        // sizes and formats.
        ASSERT_GT(a.width, 0);
        EXPECT_EQ(b.width, a.width);
        EXPECT_EQ(b.height, a.height);
        EXPECT_EQ(b.height % 2, 0);
        EXPECT_EQ(b.format, a.format);
        // On average the samples may differ by less than one level out of 255. Byte equality is
        // counted for the printed line but not required.
        EXPECT_LT(mean_difference(a, b), 1.0);
        ++images;
        if (want == got) ++identical;
      }
    }
  }
  std::printf("media helper: %zu of %zu stills byte for byte ffmpeg's; peak memory %ld KiB\n",
              identical, images, helper.peak_kib());
  EXPECT_EQ(helper.finish(), 0);
}

TEST(MediaHelperStills, APositionWithoutAPictureFailsTheRequest) {
  HelperProcess helper;
  const auto& mp4 = testing::stills_kinds().front();  // 2 s long
  telvaro::testing::TempDir dir;
  core::Fd video = open_file(mp4.path);
  core::Fd first = open_file(dir.file("1.jpg"), O_WRONLY | O_CREAT | O_TRUNC);
  core::Fd second = open_file(dir.file("2.jpg"), O_WRONLY | O_CREAT | O_TRUNC);
  // The position at 1 s lies inside the 2 s video and the one at 30 s beyond it. One missing
  // picture fails the whole request, and the error names that position.
  auto text = helper.call(request_json({Op::stills, {1, 30}, 160}),
                          {video.get(), first.get(), second.get()});
  ASSERT_TRUE(text);
  auto answer = parse_answer(*text, Op::stills);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->error, "no picture at or after 30.00 s");
  // ffmpeg writes nothing there either.
  thumbnail::Generator ffmpeg("ffmpeg", dir.file("ffmpeg"), 160, 1);
  EXPECT_FALSE(ffmpeg.generate(core::Context::background(), 1, video.get(), 60));

  // A file that is not a video fails with libav's reason.
  const auto& kinds = testing::probe_kinds();
  // Found by its name in media_kinds.cpp; if that is changed, the check below fails before the
  // iterator is used.
  const auto text_kind = std::find_if(kinds.begin(), kinds.end(),
                                      [](const MediaKind& k) { return k.name == "not a video"; });
  ASSERT_NE(text_kind, kinds.end());
  core::Fd text_file = open_file(text_kind->path);
  auto not_video =
      helper.call(request_json({Op::stills, {1}, 160}), {text_file.get(), first.get()});
  ASSERT_TRUE(not_video);
  EXPECT_EQ(parse_answer(*not_video, Op::stills)->error,
            "Invalid data found when processing input");
  EXPECT_EQ(helper.finish(), 0);
}

// Damaged and foreign files: each is answered with a report or a sentence, never a hang, and
// that answer makes what ffprobe's does; a helper that ends on one (which the server survives)
// is named.
TEST(MediaHelperBrokenFiles, EachIsAnsweredWithAReportOrAnError) {
  // Held by pointer so that a helper which ended can be replaced and the remaining files still get
  // tested.
  auto helper = std::make_unique<HelperProcess>();
  long peak = 0;
  for (const std::string& path : testing::broken_files()) {
    SCOPED_TRACE(path);
    telvaro::testing::TempDir dir;
    core::Fd video = open_file(path);
    core::Fd out = open_file(dir.file("still.jpg"), O_WRONLY | O_CREAT | O_TRUNC);
    // Each file is probed first and then asked for one still at 1 s. The output descriptor is
    // attached only for the still, since a probe takes just the video.
    for (const Request& request : {Request{Op::probe, {}, 0}, Request{Op::stills, {1}, 160}}) {
      std::vector<int> descriptors{video.get()};
      if (request.op == Op::stills) descriptors.push_back(out.get());
      auto text = helper->call(request_json(request), descriptors, std::chrono::seconds(60));
      // A hang stops the test, while an ended helper is recorded below and replaced: waiting a
      // minute on each of many files would take too long.
      ASSERT_FALSE(helper->hung()) << "no answer within 60 s";
      if (!text) {
        // finish() is called first so that the message can give the exit status. The loop then
        // goes on with a new process, so a failed probe does not skip the still.
        const int status = helper->finish();
        ADD_FAILURE() << "the helper ended (status " << status << ") on " << path;
        helper = std::make_unique<HelperProcess>();
        continue;
      }
      auto answer = parse_answer(*text, request.op);
      ASSERT_TRUE(answer) << answer.error().message();
      // A broken file may succeed or fail; a failure just has to come with a reason.
      if (!answer->ok) {
        EXPECT_FALSE(answer->error.empty());
      }
      // For a still nothing more is checked. Only a probe has a result from ffprobe to be held
      // against.
      if (request.op != Op::probe) continue;
      // Broken or not, the file makes the row (or the failure) that ffprobe's report makes.
      auto programs = metadata::probe(core::Context::background(), "ffprobe", video.get(), path);
      ASSERT_EQ(answer->ok, programs.has_value())
          << (programs ? "ffprobe read it" : programs.error().message()) << " / " << answer->error;
      if (!programs) {
        EXPECT_EQ(diagnostic(answer->error, path), diagnostic(programs.error().message(), path));
        continue;
      }
      auto row = metadata::parse_report(answer->report);
      ASSERT_TRUE(row) << row.error().message();
      expect_same_row(*programs, *row);
    }
    // Taken after each file, because a replacement helper starts with a peak of its own and the
    // highest one would otherwise be lost.
    peak = std::max(peak, helper->peak_kib());
  }
  std::printf("media helper: peak memory over %zu broken files %ld KiB\n",
              testing::broken_files().size(), peak);
  EXPECT_EQ(helper->finish(), 0);
}

}  // namespace
}  // namespace telvaro::mediahelper

/*
 * Tests how ffprobe's JSON report becomes the stored facts about a video, from the pure parts up
 * to the whole run. The first groups feed parse_report(), parse_rate() and bit_depth_of() with
 * literal input and need no program. The probe() tests at the end run either the real ffprobe on
 * generated videos or a shell script from fake_ffprobe() that misbehaves in a chosen way. Two
 * outcomes are kept apart throughout: a value that is unknown or unreadable as text becomes zero
 * or empty, while a wrong JSON type or a number outside its range fails the whole report. Error
 * messages are largely compared word for word, so changing their text means changing these tables.
 */
#include "metadata/metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/process.hpp"
#include "support/emulation.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace telvaro::metadata {
namespace {

using namespace std::chrono_literals;
namespace fixtures = testing::fixtures;

// A shell script standing in for ffprobe.
std::string fake_ffprobe(const testing::TempDir& dir, const std::string& body) {
  // The script has the same name each time, so a second call with the same directory replaces the
  // first script. Run a probe before preparing the next one.
  std::string path = dir.write("ffprobe", "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// ---- the stored JSON of the three lists ----

TEST(StoredJSON, ListsHaveTheirFixedFormByteForByte) {
  // An empty list is stored as null, not as []. The reader accepts both, as a later test shows.
  EXPECT_EQ(audio_json({}), "null");
  EXPECT_EQ(subtitle_json({}), "null");
  EXPECT_EQ(chapters_json({}), "null");

  EXPECT_EQ(audio_json({{1, "jpn", "aac", 2, true, "", ""},
                        {2, "", "ac3", 6, false, "", ""},
                        {3, "ger", "aac", 2, false, "HE-AAC", "Kommentar & <Regie>"}}),
            R"([{"index":1,"Language":"jpn","Codec":"aac","channels":2,"default":true},)"
            R"({"index":2,"Language":"","Codec":"ac3","channels":6,"default":false},)"
            R"({"index":3,"Language":"ger","Codec":"aac","channels":2,"default":false,)"
            R"("Profile":"HE-AAC","Title":"Kommentar \u0026 \u003cRegie\u003e"}])");
  // Unlike an audio track, a subtitle writes its Title even when it is empty.
  EXPECT_EQ(subtitle_json({{3, "eng", "subrip", true, false, ""},
                           {4, "ger", "ass", false, true, "Lieder & <Schilder>"}}),
            R"([{"index":3,"Language":"eng","Codec":"subrip","Forced":true,"Default":false,)"
            R"("Title":""},{"index":4,"Language":"ger","Codec":"ass","Forced":false,)"
            R"("Default":true,"Title":"Lieder \u0026 \u003cSchilder\u003e"}])");
  // Whole numbers carry no decimal point (0 and 1000, not 0.0 and 1000.0), a large one uses the
  // form 1e+21, and é stays as it is while the quotes around it are escaped.
  EXPECT_EQ(chapters_json({{0, 90.5, "Intro & <Start>"}, {90.5, 1000, ""}, {0.1, 1e21, "\"é\""}}),
            R"([{"Start":0,"End":90.5,"Title":"Intro \u0026 \u003cStart\u003e"},)"
            R"({"Start":90.5,"End":1000,"Title":""},)"
            R"({"Start":0.1,"End":1e+21,"Title":"\"é\""}])");
}

TEST(StoredJSON, ReadsBackWhatItWroteAndAcceptsNullAndEmpty) {
  std::vector<Audio> audio{{1, "jpn", "aac", 2, true, "LC", ""},
                           {5, "", "opus", 1, false, "", "Director's words"}};
  // The round trip is checked by writing the list again: if the second text equals the first,
  // nothing the stored form holds was lost on the way.
  auto a = parse_audio_json(audio_json(audio));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(audio_json(*a), audio_json(audio));
  std::vector<Subtitle> subs{{3, "eng", "subrip", true, false, "SDH"}};
  EXPECT_EQ(subtitle_json(parse_subtitle_json(subtitle_json(subs)).value()), subtitle_json(subs));
  std::vector<Chapter> chapters{{0, 12.25, "A & B"}};
  EXPECT_EQ(chapters_json(parse_chapters_json(chapters_json(chapters)).value()),
            chapters_json(chapters));

  // Null, an empty list, an empty string and a blank all read as an empty list, so a row without
  // any tracks is no error.
  for (std::string_view empty : {"null", "[]", "", " "}) {
    SCOPED_TRACE(empty);
    EXPECT_TRUE(parse_audio_json(empty).value().empty());
    EXPECT_TRUE(parse_subtitle_json(empty).value().empty());
    EXPECT_TRUE(parse_chapters_json(empty).value().empty());
  }
  // Leniency ends at real content: a number given as a string fails, and so does a text that
  // breaks off in the middle.
  EXPECT_FALSE(parse_audio_json(R"([{"index":"1"}])"));
  EXPECT_FALSE(parse_chapters_json("{"));
}

// ---- frame rates ----

TEST(ParseRate, TwoNumbersAroundOneSlash) {
  // The result is the quotient, so 50/2 gives 25 and 12.5/1 gives 12.5. A zero denominator, a
  // missing or second slash, or a part that is no number gives 0, which stands for an unknown
  // rate.
  struct Case {
    std::string_view rate;
    double want;
  } cases[] = {
      {"30000/1001", 30000.0 / 1001},
      {"24000/1001", 24000.0 / 1001},
      {"25/1", 25},
      {"0/0", 0},
      {"25/0", 0},
      {"25", 0},
      {"", 0},
      {"1/2/3", 0},
      {"x/1", 0},
      {"25/x", 0},
      {"50/2", 25},
      {"12.5/1", 12.5},
      {"/", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_rate(c.rate), c.want) << c.rate;
  // A check of the order of the two numbers that does not repeat the division: 24000/1001 is about
  // 23.976.
  EXPECT_NEAR(parse_rate("24000/1001"), 23.976, 0.001);
}

// ---- decoding the report ----

nlohmann::json video_stream(int index, const std::string& codec, int w, int h) {
  // A complete, ordinary stream that tests alter as they need. It carries no duration, profile,
  // level or pixel format, so a case that leaves these out tests their absence.
  return {{"index", index},
          {"codec_type", "video"},
          {"codec_name", codec},
          {"width", w},
          {"height", h},
          {"avg_frame_rate", "24000/1001"},
          {"color_transfer", "bt709"},
          {"disposition", {{"default", 1}, {"attached_pic", 0}}}};
}

// The container is the first name of ffprobe's comma-separated list, so "matroska,webm" gives
// matroska. Text that is no usable number reads as 0: "N/A", "nan", and "12.5" where a whole bit
// rate is wanted.
TEST(ParseReport, ContainerDurationAndBitrate) {
  struct Case {
    nlohmann::json format;
    std::string container;
    double duration;
    std::int64_t bitrate;
  } cases[] = {
      {{{"format_name", "matroska,webm"}, {"duration", "1421.504000"}, {"bit_rate", "2500000"}},
       "matroska",
       1421.504,
       2500000},
      {{{"format_name", "mov,mp4,m4a,3gp,3g2,mj2"}, {"duration", "2.5"}}, "mov", 2.5, 0},
      {{{"format_name", "avi"}, {"duration", "N/A"}, {"bit_rate", "N/A"}}, "avi", 0, 0},
      {{{"format_name", ""}, {"duration", "nan"}, {"bit_rate", "12.5"}}, "", 0, 0},
      {nlohmann::json::object(), "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.dump());
    // The report holds the format alone. A report without any streams is valid and decodes.
    auto info = parse_report(nlohmann::json{{"format", c.format}}.dump());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->container, c.container);
    EXPECT_DOUBLE_EQ(info->duration, c.duration);
    EXPECT_EQ(info->bitrate, c.bitrate);
  }
}

// The video stream's own running time, which the preview images are spread over: the
// stream's duration member, else the DURATION tag Matroska files carry; a cover picture and
// the other streams never give it, and a malformed or impossible time leaves it unknown.
TEST(ParseReport, TheVideoStreamsOwnDuration) {
  // The patch lays the standard stream over the members of the case, so the standard value wins
  // where both have one. What a case adds is therefore what the standard stream lacks: duration
  // and tags.
  auto with = [](nlohmann::json stream) {
    stream.merge_patch(video_stream(0, "h264", 160, 90));
    return stream;
  };
  // The tag is read as hours, minutes and seconds: 01:02:03.5 is 3600 + 120 + 3.5 = 3723.5. It
  // must have all three parts without a sign, and 75 minutes or a huge count of hours makes it
  // unknown. Such a tag reads as 0 and does not fail the report.
  struct Case {
    const char* what;
    nlohmann::json streams;
    double want;
  } cases[] = {
      {"duration member", {with({{"duration", "2.002000"}})}, 2.002},
      {"Matroska tag", {with({{"tags", {{"DURATION", "01:02:03.500000000"}}}})}, 3723.5},
      {"member before tag",
       {with({{"duration", "4"}, {"tags", {{"DURATION", "00:00:09.000000000"}}}})},
       4},
      {"no time", {with({})}, 0},
      {"N/A", {with({{"duration", "N/A"}})}, 0},
      {"negative", {with({{"duration", "-3"}})}, 0},
      {"tag without hours", {with({{"tags", {{"DURATION", "02:03.5"}}}})}, 0},
      {"tag with 75 minutes", {with({{"tags", {{"DURATION", "00:75:00.0"}}}})}, 0},
      {"tag beyond any video", {with({{"tags", {{"DURATION", "999999999:00:00"}}}})}, 0},
      {"tag with a sign", {with({{"tags", {{"DURATION", "00:00:-5"}}}})}, 0},
      {"only a subtitle's",
       {with({}), {{"index", 1}, {"codec_type", "subtitle"}, {"duration", "10.0"}}},
       0},
      {"not the cover's",
       {{{"index", 0},
         {"codec_type", "video"},
         {"codec_name", "mjpeg"},
         {"duration", "9"},
         {"disposition", {{"attached_pic", 1}}}},
        with({{"index", 1}, {"duration", "3"}})},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = parse_report(nlohmann::json{{"streams", c.streams}}.dump());
    ASSERT_TRUE(info) << info.error().message();
    // Only the stream's own time is compared. A subtitle's 10 seconds or a cover's 9 must not turn
    // up here.
    EXPECT_DOUBLE_EQ(info->video_duration, c.want);
  }
}

// The transfer names match whatever their case, and HLG counts beside its formal name
// arib-std-b67. The entry bt2020-10 is there because it goes with the wide colour space but is not
// an HDR transfer.
TEST(ParseReport, HDRFollowsTheTransferCharacteristic) {
  struct Case {
    std::string transfer;
    bool hdr;
  } cases[] = {
      {"smpte2084", true}, {"arib-std-b67", true}, {"HLG", true}, {"SMPTE2084", true},
      {"bt709", false},    {"bt2020-10", false},   {"", false},
  };
  for (const auto& c : cases) {
    auto stream = video_stream(0, "hevc", 3840, 2160);
    // Everything else about the stream stays the same, so the transfer alone decides the result.
    stream["color_transfer"] = c.transfer;
    auto info = parse_report(nlohmann::json{{"streams", {stream}}}.dump());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->hdr, c.hdr) << c.transfer;
  }
}

TEST(ParseReport, TheMainVideoIsTheFirstRealVideoStream) {
  // The cover is made as misleading as possible: it comes first, has a codec and a size, and
  // claims an HDR transfer. A result with hdr set or a width of 600 would mean that its facts had
  // slipped through.
  auto cover = video_stream(0, "mjpeg", 600, 600);
  cover["avg_frame_rate"] = "0/0";
  cover["color_transfer"] = "smpte2084";
  cover["disposition"]["attached_pic"] = 1;
  // A video stream whose codec name is empty. It is passed over as soon as a later stream has a
  // name, but it differs from a cover in not being marked as an attached picture.
  auto nameless = video_stream(0, "", 320, 240);
  auto second = video_stream(2, "hevc", 1280, 720);
  // The second stream is HDR so that the flag shows which stream was chosen: it must be false when
  // the first one wins and true when this one does.
  second["color_transfer"] = "smpte2084";

  // A file with nothing but a cover has no main video at all, so the codec is empty and both sizes
  // are 0.
  struct Case {
    const char* name;
    nlohmann::json streams;
    std::string codec;
    int width, height;
    bool hdr;
  } cases[] = {
      {"cover picture first",
       {cover, video_stream(1, "h264", 1920, 1080)},
       "h264",
       1920,
       1080,
       false},
      {"only a cover picture", {cover}, "", 0, 0, false},
      {"first with a codec wins",
       {video_stream(0, "h264", 1920, 1080), second},
       "h264",
       1920,
       1080,
       false},
      {"a stream without codec name gives way", {nameless, second}, "hevc", 1280, 720, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parse_report(nlohmann::json{{"streams", c.streams}}.dump());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->video_codec, c.codec);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->hdr, c.hdr);
    // The rate is checked only where a main video is expected; the case with a cover alone gives
    // none to compare.
    if (!c.codec.empty()) {
      EXPECT_NEAR(info->fps, 23.976, 0.001);
    }
  }
}

TEST(ParseReport, TracksAndChaptersInReportOrder) {
  // The odd entries are deliberate: a default of 2 instead of 1, the type "Subtitle" with a
  // capital letter, an attachment, a data stream without a codec, and an end time that is no
  // number.
  auto report = R"({
    "streams": [
      {"index": 0, "codec_type": "video", "codec_name": "h264"},
      {"index": 1, "codec_type": "audio", "codec_name": "aac", "channels": 2,
       "disposition": {"default": 1}, "tags": {"language": "jpn"}},
      {"index": 2, "codec_type": "audio", "codec_name": "ac3", "channels": 6,
       "disposition": {"default": 2}},
      {"index": 3, "codec_type": "subtitle", "codec_name": "subrip",
       "disposition": {"default": 0, "forced": 1},
       "tags": {"language": "eng", "title": "English [Forced]"}},
      {"index": 4, "codec_type": "Subtitle", "codec_name": "ass"},
      {"index": 5, "codec_type": "attachment", "codec_name": "ttf"},
      {"index": 6, "codec_type": "data"}
    ],
    "chapters": [
      {"id": 1, "start_time": "0.000000", "end_time": "90.500000", "tags": {"title": "Intro & Co"}},
      {"id": 2, "start_time": "90.500000", "end_time": "bogus"}
    ]
  })";
  auto info = parse_report(report);
  ASSERT_TRUE(info) << info.error().message();
  // A disposition counts as set only when it is exactly 1, so the ac3 track with the value 2 is
  // not the default. Its missing language becomes an empty string.
  EXPECT_EQ(audio_json(info->audio_tracks),
            R"([{"index":1,"Language":"jpn","Codec":"aac","channels":2,"default":true},)"
            R"({"index":2,"Language":"","Codec":"ac3","channels":6,"default":false}])");
  // Stream 4 is absent because the stream type is compared exactly, with its case.
  EXPECT_EQ(subtitle_json(info->subtitle_tracks),
            R"([{"index":3,"Language":"eng","Codec":"subrip","Forced":true,"Default":false,)"
            R"("Title":"English [Forced]"}])");
  // The unreadable end time becomes 0 and the chapter is kept. Readers of the list therefore have
  // to expect an end that lies before the start.
  EXPECT_EQ(
      chapters_json(info->chapters),
      R"([{"Start":0,"End":90.5,"Title":"Intro \u0026 Co"},{"Start":90.5,"End":0,"Title":""}])");
}

TEST(ParseReport, TheMainVideosProfileLevelPixelFormatAndBitDepth) {
  auto stream = [](nlohmann::json more) {
    auto s = video_stream(0, "h264", 1920, 1080);
    // Here the members of the case replace those of the standard stream, so a case can change the
    // codec as well as add to the stream.
    s.update(more);
    return s;
  };
  // The bit depth comes from bits_per_raw_sample when that is a plausible number, and otherwise
  // from the pixel format: "N/A" with yuv420p12le gives 12, and 4000 with p010le gives 10. With
  // neither of them it is 0. The level is optional because 0 is a real level for AV1, so 0 cannot
  // stand for an unknown one.
  struct Case {
    const char* what;
    nlohmann::json streams;
    std::string profile;
    std::optional<std::int32_t> level;
    std::string pix_fmt;
    std::int32_t bit_depth;
  } cases[] = {
      {"H.264 with its own count of bits",
       {stream({{"profile", "High"},
                {"level", 41},
                {"pix_fmt", "yuv420p"},
                {"bits_per_raw_sample", "8"}})},
       "High",
       41,
       "yuv420p",
       8},
      // HEVC gives no count of its own: the pixel format tells.
      {"HEVC Main 10",
       {stream({{"codec_name", "hevc"},
                {"profile", "Main 10"},
                {"level", 120},
                {"pix_fmt", "yuv420p10le"}})},
       "Main 10",
       120,
       "yuv420p10le",
       10},
      // -99 is ffprobe's unknown level; AV1's level index 0 is a level of its own (2.0).
      {"VP9 without a level",
       {stream({{"codec_name", "vp9"},
                {"profile", "Profile 0"},
                {"level", -99},
                {"pix_fmt", "yuv420p"}})},
       "Profile 0",
       std::nullopt,
       "yuv420p",
       8},
      {"AV1 at level index 0",
       {stream(
           {{"codec_name", "av1"}, {"profile", "Main"}, {"level", 0}, {"pix_fmt", "yuv420p10le"}})},
       "Main",
       0,
       "yuv420p10le",
       10},
      {"an unknown profile and a count that is no number",
       {stream(
           {{"profile", "unknown"}, {"pix_fmt", "yuv420p12le"}, {"bits_per_raw_sample", "N/A"}})},
       "",
       std::nullopt,
       "yuv420p12le",
       12},
      {"a count beyond any sample leaves it to the pixel format",
       {stream({{"pix_fmt", "p010le"}, {"bits_per_raw_sample", "4000"}})},
       "",
       std::nullopt,
       "p010le",
       10},
      {"none of them", {stream(nlohmann::json::object())}, "", std::nullopt, "", 0},
      // A cover picture ahead of the video, and the audio's profile, are not the video's.
      {"the facts of the main video only",
       {{{"index", 0},
         {"codec_type", "video"},
         {"codec_name", "mjpeg"},
         {"profile", "Baseline"},
         {"pix_fmt", "yuvj420p"},
         {"level", 5},
         {"disposition", {{"attached_pic", 1}}}},
        {{"index", 1}, {"codec_type", "audio"}, {"codec_name", "aac"}, {"profile", "HE-AAC"}},
        stream({{"index", 2},
                {"codec_name", "hevc"},
                {"profile", "Main"},
                {"level", 93},
                {"pix_fmt", "yuv420p"}})},
       "Main",
       93,
       "yuv420p",
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = parse_report(nlohmann::json{{"streams", c.streams}}.dump());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->video_profile, c.profile);
    // An absent level and a level of 0 are unequal here, which is what tells the VP9 case from the
    // AV1 case.
    EXPECT_EQ(info->video_level, c.level);
    EXPECT_EQ(info->pix_fmt, c.pix_fmt);
    EXPECT_EQ(info->bit_depth, c.bit_depth);
  }
  // An audio track keeps its profile and title.
  auto tracks = parse_report(
      R"({"streams":[{"index":1,"codec_type":"audio","codec_name":"aac","profile":"HE-AAC",)"
      R"("tags":{"title":"Kommentar"}},{"index":2,"codec_type":"audio","codec_name":"ac3"}]})");
  ASSERT_TRUE(tracks) << tracks.error().message();
  // The size must be asserted before the tracks are indexed below; a missing second track would
  // otherwise be read out of bounds.
  ASSERT_EQ(tracks->audio_tracks.size(), 2u);
  EXPECT_EQ(tracks->audio_tracks[0].profile, "HE-AAC");
  EXPECT_EQ(tracks->audio_tracks[0].title, "Kommentar");
  EXPECT_EQ(tracks->audio_tracks[1].profile, "");
  EXPECT_EQ(tracks->audio_tracks[1].title, "");
}

// A number after the layout gives the depth, as 10 in yuv420p10le, and a known layout without one
// means 8. In rgb48be the 48 bits are shared by three components, which makes 16 each. Names that
// fit no known pattern give 0, and so do float formats and a digit run too long for an integer.
TEST(BitDepth, FromThePixelFormatsName) {
  struct Case {
    std::string_view pix_fmt;
    std::int32_t bits;
  } cases[] = {
      {"yuv420p", 8},      {"yuvj420p", 8},     {"yuva420p", 8},   {"gbrp", 8},
      {"gray", 8},         {"nv12", 8},         {"rgb24", 8},      {"yuv420p10le", 10},
      {"yuv422p10be", 10}, {"yuv444p12le", 12}, {"gbrap16le", 16}, {"gray10le", 10},
      {"ya16be", 16},      {"p010le", 10},      {"p016be", 16},    {"nv20le", 10},
      {"x2rgb10le", 10},   {"rgb48be", 16},     {"yuv420p9le", 9}, {"", 0},
      {"grayf32le", 0},    {"bayer_rggb8", 0},  {"something", 0},  {"yuv420p99999999999le", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bit_depth_of(c.pix_fmt), c.bits) << c.pix_fmt;
}

TEST(ParseReport, MissingMembersGiveZeroAndEmptyLists) {
  // A report that is null, and null in place of a stream or of the chapter list, read as if the
  // member were absent. Other wrong types fail, as the next test shows.
  for (std::string_view report : {"{}", "null", R"({"streams":[null,{}],"chapters":null})"}) {
    SCOPED_TRACE(report);
    auto info = parse_report(report);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->video_codec, "");
    EXPECT_EQ(info->duration, 0);
    EXPECT_EQ(audio_json(info->audio_tracks), "null");
    EXPECT_EQ(subtitle_json(info->subtitle_tracks), "null");
  }
  auto chapters = parse_report(R"({"chapters":[{}]})");
  ASSERT_TRUE(chapters);
  // An empty chapter object still makes an entry with zeros, whereas an empty stream object makes
  // no track, since it has no type.
  EXPECT_EQ(chapters_json(chapters->chapters), R"([{"Start":0,"End":0,"Title":""}])");
}

// Types are strict even where values are lenient: a duration must be a JSON string and an index a
// JSON number. The check does not depend on the kind of stream, so a width of "wide" fails the
// report although it stands on an audio stream, where it is of no use.
TEST(ParseReport, WrongTypesAndBadJSONFailWithTheDecodersMessage) {
  struct Case {
    std::string_view report;
    std::string_view message;
  } cases[] = {
      {R"({"streams":[{"index":"0","codec_type":"video"}]})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"streams":[{"codec_type":"audio","width":"wide"}]})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"streams":[{"codec_type":"audio","channels":true}]})",
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {R"({"format":{"duration":2.5}})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"streams":[{"codec_type":"audio","profile":77}]})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"streams":[{"codec_type":"video","level":"4.1"}]})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"format":[]})", "[json.exception.type_error.302] type must be object, but is array"},
      {R"({"streams":{}})", "[json.exception.type_error.302] type must be array, but is object"},
      {R"({"chapters":[{"tags":{"title":7}}]})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"[]", "[json.exception.type_error.302] type must be object, but is array"},
      {"",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto info = parse_report(c.report);
    ASSERT_FALSE(info);
    // The text is that of the nlohmann library's exceptions, number included, so an update of the
    // library may call for new expectations here.
    EXPECT_EQ(info.error().message(), c.message);
  }
  // A warning line ahead of the report, as a merged output stream would have it.
  auto merged = parse_report("[mov @ 0x1] stream 1: unknown codec\n{}");
  ASSERT_FALSE(merged);
  // Text ahead of the JSON makes the report unreadable as a whole, so standard error must not be
  // mixed into the output that is parsed.
  EXPECT_NE(merged.error().message().find("parse_error"), std::string::npos);
}

// The limits are tested from both sides: 2147483647 is the largest width that decodes, and
// 2147483648.0 fails. The value 4294967297 is 2^32 + 1, which would have passed for a width of 1
// after wrapping.
TEST(ParseReport, IntegersOutsideTheirMembersRangeFailTheReport) {
  // Converting such a number used to be undefined (a float) or to wrap round (an integer):
  // 1e20 pixels came out as -2147483648.
  struct Case {
    std::string_view stream;
    std::string_view message;  // empty: decoded, with the width below
    std::int32_t width = 0;
  } cases[] = {
      {R"({"codec_type":"video","width":1e20})",
       "[json.exception.out_of_range.406] number 1e+20 out of range for width"},
      {R"({"codec_type":"video","height":-1e20})",
       "[json.exception.out_of_range.406] number -1e+20 out of range for height"},
      {R"({"codec_type":"video","width":2147483648.0})",
       "[json.exception.out_of_range.406] number 2147483648.0 out of range for width"},
      {R"({"codec_type":"video","width":4294967297})",
       "[json.exception.out_of_range.406] number 4294967297 out of range for width"},
      {R"({"codec_type":"audio","channels":-2147483649})",
       "[json.exception.out_of_range.406] number -2147483649 out of range for channels"},
      {R"({"codec_type":"audio","index":18446744073709551615})",
       "[json.exception.out_of_range.406] number 18446744073709551615 out of range for index"},
      {R"({"codec_type":"audio","disposition":{"default":1e300}})",
       "[json.exception.out_of_range.406] number 1e+300 out of range for default"},
      {R"({"codec_type":"audio","disposition":{"forced":9223372036854775808}})",
       "[json.exception.out_of_range.406] number 9223372036854775808 out of range for forced"},
      // Inside the type but below what a width can be.
      {R"({"codec_type":"video","width":-2147483648.0})",
       "[json.exception.out_of_range.406] number -2147483648 out of range for width"},
      // Inside the range: as before, a fraction is dropped.
      {R"({"codec_type":"video","width":2147483647})", "", 2147483647},
      {R"({"codec_type":"video","width":1919.9})", "", 1919},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    // The doubled braces are fmt's way of writing a single one, so the stream ends up as the only
    // element of the list.
    auto info = parse_report(fmt::format(R"({{"streams":[{}]}})", c.stream));
    if (c.message.empty()) {
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->width, c.width);
    } else {
      // The message reads the decoded value, which is possible because googletest evaluates it
      // only when the assertion fails, that is when there is a value.
      ASSERT_FALSE(info) << "width " << info->width << " height " << info->height;
      EXPECT_EQ(info.error().message(), c.message);
      // The kind lets a caller recognise bad content without comparing the text.
      EXPECT_TRUE(info.error().is(core::ErrorKind::invalid));
    }
  }
  // The stored lists are read with the same care.
  auto stored = parse_audio_json(R"([{"index":0,"channels":1e10}])");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(),
            "[json.exception.out_of_range.406] number 10000000000.0 out of range for channels");
}

// Every number is checked against the range of what it measures: one outside it fails the
// report, one the report gives as unknown (or in no form of a number) reads as 0.
TEST(ParseReport, NumbersOutsideWhatTheyMeasureFailTheReport) {
  // This part is common to the expected failures. The table holds just the rest, which begins with
  // the offending number as the report wrote it.
  constexpr std::string_view kOutOfRange = "[json.exception.out_of_range.406] number ";
  // The bounds themselves are allowed: a duration of 1000000000 decodes and 1000000000.5 fails.
  // Overflow and underflow part ways, since 1e400 fails as too large while 1e-400 becomes 0. "inf"
  // counts as a number out of range, but "NaN" as an unknown one.
  struct Case {
    std::string_view report;
    std::string_view error;  // after kOutOfRange; empty: decoded
    double duration = 0;
    std::int64_t bitrate = 0;
  } cases[] = {
      // durations: 0 to a billion seconds
      {R"({"format":{"duration":"-1.5"}})", "-1.5 out of range for duration"},
      {R"({"format":{"duration":"1e300"}})", "1e300 out of range for duration"},
      {R"({"format":{"duration":"1e400"}})", "1e400 out of range for duration"},
      {R"({"format":{"duration":"inf"}})", "inf out of range for duration"},
      {R"({"format":{"duration":"-infinity"}})", "-infinity out of range for duration"},
      {R"({"format":{"duration":"1000000000.5"}})", "1000000000.5 out of range for duration"},
      {R"({"format":{"duration":"1000000000"}})", "", 1e9},
      {R"({"format":{"duration":"-0"}})", "", 0},
      {R"({"format":{"duration":"1e-400"}})", "", 0},
      {R"({"format":{"duration":"NaN"}})", "", 0},
      // bit rates: 0 to 2^63-1
      {R"({"format":{"bit_rate":"-1"}})", "-1 out of range for bit_rate"},
      {R"({"format":{"bit_rate":"9223372036854775808"}})",
       "9223372036854775808 out of range for bit_rate"},
      {R"({"format":{"bit_rate":"9223372036854775807"}})", "", 0, 9223372036854775807},
      // sizes, counts and indexes: 0 to 2^31-1
      {R"({"streams":[{"codec_type":"video","height":-1080}]})", "-1080 out of range for height"},
      {R"({"streams":[{"codec_type":"video","width":-1}]})", "-1 out of range for width"},
      {R"({"streams":[{"codec_type":"audio","channels":-2}]})", "-2 out of range for channels"},
      {R"({"streams":[{"codec_type":"subtitle","index":-1}]})", "-1 out of range for index"},
      // frame rates: not negative, also on a stream that is not the main video
      {R"({"streams":[{"codec_type":"video","avg_frame_rate":"-25/1"}]})",
       "-25/1 out of range for avg_frame_rate"},
      {R"({"streams":[{"codec_type":"audio","avg_frame_rate":"25/-1"}]})",
       "25/-1 out of range for avg_frame_rate"},
      // chapter times, like durations
      {R"({"chapters":[{"start_time":"-0.5","end_time":"10"}]})",
       "-0.5 out of range for start_time"},
      {R"({"chapters":[{"start_time":"0","end_time":"1e20"}]})", "1e20 out of range for end_time"},
      {R"({"chapters":[{"start_time":"N/A","end_time":"1000000000"}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto info = parse_report(c.report);
    if (c.error.empty()) {
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->duration, c.duration);
      // EXPECT_EQ holds 0 and -0 to be equal, so the sign is looked at separately. It makes sure
      // that a duration of "-0" is kept as a plain 0.
      EXPECT_FALSE(std::signbit(info->duration));
      EXPECT_EQ(info->bitrate, c.bitrate);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), std::string(kOutOfRange) + std::string(c.error));
      EXPECT_TRUE(info.error().is(core::ErrorKind::invalid));
    }
  }
}

// The report is read through a filter that keeps only what is decoded and decodes each stream
// as soon as it is complete; what it gives, failures included, is what decoding the whole
// document at once gives.
TEST(ParseReport, ReadsAsTheWholeDocumentWouldWhateverSurroundsTheMembersUsed) {
  // The cases pin down the order of failures. A syntax error wins wherever it stands, then come
  // the format, the streams in their order and the chapters. They also fix that the last of
  // several members with the same name counts, even when an earlier one would have failed. In the
  // case with a syntax error, the closing brace is the 35th character, which gives the column in
  // the message.
  struct Case {
    const char* what;
    std::string report;
    std::string audio;    // the stored audio list, when the report decodes
    std::string failure;  // else the failure
  } cases[] = {
      {"members of any shape beside those used",
       R"({"programs":"x","streams":[{"codec_type":"audio","index":3,"codec_name":"aac",)"
       R"("side_data_list":[{"a":[1,{"b":null}]}],"tags":{"language":"jpn","x":{"y":[2]}},)"
       R"("disposition":{"default":1,"comment":{"z":0}}}],"packets":[{},{},[]]})",
       R"([{"index":3,"Language":"jpn","Codec":"aac","channels":0,"default":true}])", ""},
      {"a later member of the same name replaces the earlier one",
       R"({"streams":[{"index":"x"}],"streams":[{"index":1,"codec_type":"audio",)"
       R"("channels":"two","channels":2}]})",
       R"([{"index":1,"Language":"","Codec":"","channels":2,"default":false}])", ""},
      {"a stream that is a list", R"({"streams":[{"codec_type":"audio"},[1]]})", "",
       "[json.exception.type_error.302] type must be object, but is array"},
      {"a stream that is a number", R"({"streams":[5]})", "",
       "[json.exception.type_error.302] type must be object, but is number"},
      {"a member used that is an object", R"({"streams":[{"codec_type":{"x":[1]}}]})", "",
       "[json.exception.type_error.302] type must be string, but is object"},
      {"a stream list that is an object", R"({"streams":{"a":[{"index":1}]}})", "",
       "[json.exception.type_error.302] type must be array, but is object"},
      // The format is decoded before the streams, the streams before the chapters, wherever
      // they stand in the report; and a syntax error anywhere comes before all of them.
      {"the format's failure before a stream's",
       R"({"streams":[{"index":"0"}],"format":{"duration":2.5}})", "",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"a stream's failure before a chapter's",
       R"({"chapters":[{"tags":{"title":7}}],"streams":[{"index":-1}]})", "",
       "[json.exception.out_of_range.406] number -1 out of range for index"},
      {"the first stream's failure", R"({"streams":[{"width":-5},{"width":-6}]})", "",
       "[json.exception.out_of_range.406] number -5 out of range for width"},
      {"a syntax error after a stream's failure", R"({"streams":[{"index":"0"}], "x": [})", "",
       "[json.exception.parse_error.101] parse error at line 1, column 35: syntax error while "
       "parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"a report that is a list of streams", R"([{"streams":[]}])", "",
       "[json.exception.type_error.302] type must be object, but is array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = parse_report(c.report);
    if (c.failure.empty()) {
      ASSERT_TRUE(info) << info.error().message();
      // Comparing the audio list is enough here: it shows that the used members survived among the
      // ignored ones and that their values did not come from a nested object.
      EXPECT_EQ(audio_json(info->audio_tracks), c.audio);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), c.failure);
    }
  }
}

TEST(ParseReport, ListsAndTextsAreKeptToTheirBounds) {
  // More tracks and chapters than are kept: the first ones stay in order, each further one is
  // still checked, and a wrongly typed member in the last stream fails the report as ever.
  std::string many = R"({"streams":[)";
  // Even numbers become audio tracks and odd ones subtitles, 500 of each. The test therefore needs
  // kMaxListEntries to be below 500, or nothing would be cut off.
  for (int i = 0; i < 1000; ++i) {
    many += fmt::format(R"({{"index":{},"codec_type":"{}","codec_name":"c{}"}},)", i,
                        i % 2 == 0 ? "audio" : "subtitle", i);
  }
  // The video stream comes last, behind far more tracks than are kept, to show that a full list
  // does not end the reading of the streams.
  many += R"({"index":1000,"codec_type":"video","codec_name":"h264"}],"chapters":[)";
  // The text is left open after the last chapter, so each check below can add an ending of its
  // own.
  for (int i = 0; i < 1000; ++i) many += fmt::format(R"({}{{"start_time":"{}"}})", i ? "," : "", i);
  auto info = parse_report(many + "]}");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->audio_tracks.size(), kMaxListEntries);
  ASSERT_EQ(info->subtitle_tracks.size(), kMaxListEntries);
  ASSERT_EQ(info->chapters.size(), kMaxListEntries);
  // Audio tracks have the indexes 0, 2, 4 and so on. If three were kept, the last would be 2 * (3
  // - 1) = 4, the last subtitle would be c5 (2 * 3 - 1), and the last chapter would start at 2.
  EXPECT_EQ(info->audio_tracks.back().index, 2 * (kMaxListEntries - 1));
  EXPECT_EQ(info->subtitle_tracks.back().codec, fmt::format("c{}", 2 * kMaxListEntries - 1));
  EXPECT_EQ(info->chapters.back().start, kMaxListEntries - 1);
  EXPECT_EQ(info->video_codec, "h264");
  // The ending closes the chapters and adds a second stream list. It replaces the first one
  // completely, so the tracks and the video found earlier must be dropped.
  auto late = parse_report(many + R"(],"streams":[{"index":0,"codec_type":"audio"}]})");
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->audio_tracks.size(), 1u) << "the later stream list replaces the first";
  EXPECT_EQ(late->video_codec, "");
  std::string bad = many;
  // The text being replaced is 12 characters long. It belongs to the video stream, which stands
  // far behind the last track that is kept.
  bad.replace(bad.rfind(R"("index":1000)"), 12, R"("index":"1000")");
  auto failed = parse_report(bad + "]}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "[json.exception.type_error.302] type must be number, but is string");

  // Texts beyond any real one are cut at a whole character; real ones stay whole.
  const std::string long_name(1000, 'x');
  // Two-byte and three-byte characters are mixed in so that a cut at a fixed number of bytes may
  // fall inside one of them.
  std::string long_title;
  while (long_title.size() < 2000) long_title += "Kapitel über Größe € ";
  // Each name and title here is longer than its bound except the language "ger", which must come
  // through unchanged.
  nlohmann::json report = {
      {"format", {{"format_name", long_name + ",webm"}}},
      {"streams",
       {{{"codec_type", "video"}, {"codec_name", long_name}},
        {{"codec_type", "audio"}, {"codec_name", long_name}, {"tags", {{"language", long_name}}}},
        {{"codec_type", "subtitle"},
         {"codec_name", "subrip"},
         {"tags", {{"language", "ger"}, {"title", long_title}}}}}},
      {"chapters", {{{"tags", {{"title", long_title}}}}}}};
  auto cut = parse_report(report.dump());
  ASSERT_TRUE(cut) << cut.error().message();
  // The long name is plain ASCII, so its cut is exact: precisely kMaxNameBytes characters remain.
  const std::string name(kMaxNameBytes, 'x');
  EXPECT_EQ(cut->container, name);
  EXPECT_EQ(cut->video_codec, name);
  EXPECT_EQ(cut->audio_tracks.at(0).codec, name);
  EXPECT_EQ(cut->audio_tracks.at(0).language, name);
  EXPECT_EQ(cut->subtitle_tracks.at(0).language, "ger");
  for (const std::string& title : {cut->subtitle_tracks.at(0).title, cut->chapters.at(0).title}) {
    EXPECT_LE(title.size(), kMaxTitleBytes);
    // A UTF-8 character takes at most 4 bytes, so stepping back to a whole one gives up at most 3.
    // A shorter result would mean that more was cut than necessary.
    EXPECT_GT(title.size(), kMaxTitleBytes - 4);
    EXPECT_TRUE(long_title.starts_with(title));
    // Writing a string with a broken UTF-8 sequence makes dump() throw, so getting this far
    // already shows that no character was split.
    EXPECT_TRUE(nlohmann::json::accept(nlohmann::json(title).dump())) << "whole characters";
  }
}

// ---- the real ffprobe on generated videos ----

TEST(Probe, ReadsAnMP4WithVideoAndAudio) {
  const auto& file = fixtures::h264_aac_mp4();
  auto info = probe(core::Context::background(), "ffprobe", file);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->container, "mov");
  // The duration is given some room because audio and video frames rarely end at exactly the same
  // moment. Size and frame rate, by contrast, are exact.
  EXPECT_NEAR(info->duration, 2.5, 0.1);
  EXPECT_GT(info->bitrate, 0);
  EXPECT_EQ(info->video_codec, "h264");
  EXPECT_EQ(info->width, 160);
  EXPECT_EQ(info->height, 90);
  EXPECT_DOUBLE_EQ(info->fps, 25);
  EXPECT_FALSE(info->hdr);
  ASSERT_EQ(info->audio_tracks.size(), 1u);
  // The index is the stream's place in the file, not its place among the audio tracks: stream 0 is
  // the video.
  EXPECT_EQ(info->audio_tracks[0].index, 1);
  EXPECT_EQ(info->audio_tracks[0].codec, "aac");
  EXPECT_EQ(info->audio_tracks[0].channels, 2);
  EXPECT_TRUE(info->audio_tracks[0].is_default);
  EXPECT_EQ(subtitle_json(info->subtitle_tracks), "null");
  EXPECT_EQ(chapters_json(info->chapters), "null");
}

TEST(Probe, ReadsSubtitlesChaptersAndLanguagesFromAnMKV) {
  auto info =
      probe(core::Context::background(), "ffprobe", fixtures::mkv_with_subtitles_and_chapters());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->container, "matroska");
  EXPECT_NEAR(info->fps, 23.976, 0.001);
  // The profile LC is reported and therefore stored, while the Title is left out since the track
  // has none.
  EXPECT_EQ(audio_json(info->audio_tracks),
            R"([{"index":1,"Language":"jpn","Codec":"aac","channels":2,"default":true,)"
            R"("Profile":"LC"}])");
  EXPECT_EQ(subtitle_json(info->subtitle_tracks),
            R"([{"index":2,"Language":"eng","Codec":"subrip","Forced":true,"Default":false,)"
            R"("Title":""}])");
  // Both chapters have whole seconds as their bounds, written without a decimal point, and the
  // second has no title.
  EXPECT_EQ(chapters_json(info->chapters),
            R"([{"Start":0,"End":1,"Title":"Intro \u0026 \u003cStart\u003e"},)"
            R"({"Start":1,"End":2,"Title":""}])");
}

TEST(Probe, TellsTheVideoStreamsDurationFromTheContainers) {
  for (const std::string& file : {fixtures::mkv_with_long_subtitle(), fixtures::h264_aac_mp4()}) {
    SCOPED_TRACE(file);
    auto info = probe(core::Context::background(), "ffprobe", file);
    ASSERT_TRUE(info) << info.error().message();
    const bool late_subtitle = file == fixtures::mkv_with_long_subtitle();
    // In the first file a subtitle runs to 10 seconds while the pictures end after 2, so the
    // container's duration and the video's differ. The ordinary file is the counter-check: there
    // both are 2.5.
    EXPECT_NEAR(info->duration, late_subtitle ? 10 : 2.5, 0.1);
    EXPECT_NEAR(info->video_duration, late_subtitle ? 2 : 2.5, 0.1);
  }
}

TEST(Probe, NoAudioHDRAndCoverPicture) {
  auto silent = probe(core::Context::background(), "ffprobe", fixtures::video_without_audio());
  ASSERT_TRUE(silent) << silent.error().message();
  // A file without audio is a success with an empty list, not a failure.
  EXPECT_EQ(audio_json(silent->audio_tracks), "null");
  EXPECT_EQ(silent->video_codec, "h264");

  auto hdr = probe(core::Context::background(), "ffprobe", fixtures::hdr_video());
  ASSERT_TRUE(hdr) << hdr.error().message();
  EXPECT_TRUE(hdr->hdr);

  auto cover = probe(core::Context::background(), "ffprobe", fixtures::video_with_cover());
  ASSERT_TRUE(cover) << cover.error().message();
  // The embedded cover must not take the place of the video. The codec, the size and the rate
  // below are those of the real stream.
  EXPECT_EQ(cover->video_codec, "h264");
  EXPECT_EQ(cover->width, 160);
  EXPECT_EQ(cover->height, 90);
  EXPECT_DOUBLE_EQ(cover->fps, 25);
}

TEST(Probe, FailuresNameTheFileTheCauseAndFFprobesWords) {
  const auto& bad = fixtures::corrupt_mkv();
  auto rejected = probe(core::Context::background(), "ffprobe", bad);
  ASSERT_FALSE(rejected);
  const auto& msg = rejected.error().message();
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // message begins with the given text.
  EXPECT_EQ(msg.rfind("ffprobe " + bad + ": exit status 1: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("Invalid data found when processing input"), std::string::npos) << msg;
  // The last letter is that of "input" in ffprobe's own sentence; a line break that was left on
  // would show up here.
  EXPECT_EQ(msg.back(), 't') << "diagnostic text is trimmed";

  // The exact sentence and the kind not_exist can be expected only where starting a process
  // reports that the program could not be executed, which this constant tells.
  if (testing::kSpawnReportsExecFailures) {
    auto missing = probe(core::Context::background(), "telvaro-no-ffprobe", "/v/a.mkv");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "ffprobe /v/a.mkv: exec: \"telvaro-no-ffprobe\": executable file not found in "
              "$PATH: no diagnostic output");
    EXPECT_TRUE(missing.error().is(core::ErrorKind::not_exist));
  }

  testing::TempDir dir;
  auto failing = probe(
      core::Context::background(),
      fake_ffprobe(dir, "printf '{}'; printf '\\n  broken pipe\\n\\n' >&2; exit 2"), "/v/a.mkv");
  ASSERT_FALSE(failing);
  // The exit status decides, so the well-formed {} on standard output does not rescue the run.
  // Blank lines and spaces around the diagnostic text are removed.
  EXPECT_EQ(failing.error().message(), "ffprobe /v/a.mkv: exit status 2: broken pipe");

  // A report without end (a broken or hostile ffprobe) is read only up to the limit.
  auto endless =
      probe(core::Context::background(), fake_ffprobe(dir, "exec yes '{\"streams\"'"), "/v/a.mkv");
  // The program "yes" writes without end and would never exit by itself, so a result arriving at
  // all shows that the probe stopped it.
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().is(core::ErrorKind::too_large)) << endless.error().message();
  EXPECT_EQ(endless.error().message(), "ffprobe /v/a.mkv: report larger than 1 MiB");
}

TEST(Probe, HostileOutputIsReadWithinBounds) {
  // What a broken or hostile ffprobe may write: the probe fails with a sentence, or succeeds
  // with what a real report would give, and never holds more than its bounds.
  const std::string report_head = R"(printf '{"format":{"format_name":"matroska"},"streams":[';)";
  // Two telling lines enclose 200,000,000 bytes of filler. What is kept has to include both the
  // first and the last, so neither simply cutting off the end nor keeping the tail alone would
  // pass.
  const std::string complaint =
      "echo 'first: cannot find a header'; yes 'Invalid data found when processing input' | "
      "head -c 200000000; echo; echo 'last: giving up'";
  // The sizes are chosen around the limit of 1 MiB: 30,000 subtitle streams of 26 bytes each make
  // about 780,000 bytes and fit, while 100,000 with an index do not. The lone {} at the end
  // follows the last comma and keeps the list valid.
  struct Case {
    const char* what;
    std::string script;
    std::string failure;  // empty: succeeds
    std::size_t subtitles = 0;
  } cases[] = {
      {"a 16 MiB report of small objects",
       report_head + "yes '{},' | tr -d '\\n' | head -c 16777215; printf '{}]}'",
       "ffprobe /v/a.mkv: report larger than 1 MiB"},
      {"100,000 subtitle tracks",
       report_head + R"(seq 100000 | sed 's/.*/{"index":&,"codec_type":"subtitle"},/' | )"
                     R"(tr -d '\n'; printf '{}]}')",
       "ffprobe /v/a.mkv: report larger than 1 MiB"},
      {"as many subtitle tracks as fit in 1 MiB",
       report_head + R"(seq 30000 | sed 's/.*/{"codec_type":"subtitle"},/' | tr -d '\n'; )"
                     R"(printf '{}]}')",
       "", kMaxListEntries},
      {"200 MB on standard error, and a good report", "(" + complaint + ") >&2; printf '{}'", ""},
      {"200 MB on standard error, and a failure", "(" + complaint + ") >&2; exit 1",
       "ffprobe /v/a.mkv: exit status 1: first: cannot find a header\nInvalid data found"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script of the case before is overwritten here, which works because its probe has already
    // returned.
    auto info = probe(core::Context::background(), fake_ffprobe(dir, c.script), "/v/a.mkv");
    if (c.failure.empty()) {
      ASSERT_TRUE(info) << info.error().message().substr(0, 200);
      // For the case that fits, the list is cut to kMaxListEntries although all 30,000 streams are
      // read. The other successful case expects none.
      EXPECT_EQ(info->subtitle_tracks.size(), c.subtitles);
      continue;
    }
    ASSERT_FALSE(info);
    // The message is shown in parts of at most 200 characters below, so a failure does not flood
    // the test output.
    const std::string& message = info.error().message();
    EXPECT_TRUE(message.starts_with(c.failure)) << message.substr(0, 200);
    // The diagnostic text is bounded however much was written. Adding the length of the expected
    // beginning allows for the part of the message in front of it.
    EXPECT_LE(message.size(), c.failure.size() + core::kDiagnosticLimit);
    // A message longer than the expected beginning carries diagnostic text, which must end with
    // the last line written. One of equal length is the complaint about the size of the report,
    // which has a kind of its own.
    if (message.size() > c.failure.size()) {
      EXPECT_TRUE(message.ends_with("\nlast: giving up")) << message.substr(message.size() - 80);
    } else {
      EXPECT_TRUE(info.error().is(core::ErrorKind::too_large));
    }
  }
}

TEST(Probe, AnFFprobeOverItsTimeLimitFailsTheFile) {
  testing::TempDir dir;
  // Because of exec, sleep takes the place of the shell. The line written before it must appear in
  // the message, although the program never came to its end.
  auto hanging = fake_ffprobe(dir, "echo 'reading slowly' >&2; exec sleep 30");
  auto info = probe(core::Context::background(), hanging, "/v/a.mkv", 300ms);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is(core::ErrorKind::deadline_exceeded));
  EXPECT_EQ(info.error().message(), "ffprobe /v/a.mkv: timed out after 0.3s: reading slowly");
  // No limit, or none that is reached: the report is read as always.
  auto quick = fake_ffprobe(dir, "printf '{}'");
  // A limit of 0 or below switches the limit off; it does not mean that the time is already up.
  // The last value is a real limit that the quick script does not reach.
  for (auto limit : {0ms, -1ms, 30'000ms})
    EXPECT_TRUE(probe(core::Context::background(), quick, "/v/a.mkv", limit));
}

TEST(Probe, PassesExactlyItsArgumentsAndReadsTheReportDespiteWarnings) {
  testing::TempDir dir;
  // The script writes one argument per line into this file, which makes their number and order
  // visible, and then becomes the real ffprobe with the same arguments.
  auto args_file = dir.file("args");
  // Warns on standard error, then answers like the real program.
  auto ffprobe =
      fake_ffprobe(dir, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file +
                            "'\necho 'warning: odd timestamps' >&2\n" + "exec ffprobe \"$@\"");
  const auto& file = fixtures::h264_aac_mp4();
  auto info = probe(core::Context::background(), ffprobe, file);
  ASSERT_TRUE(info) << info.error().message();
  // The warning went to standard error before the report. Finding the codec shows that it was not
  // mixed into the JSON.
  EXPECT_EQ(info->video_codec, "h264");
  // The file comes last, after the options. The comparison is exact, so an argument that is added
  // to the probe must be added here too.
  EXPECT_EQ(testing::read_file(args_file),
            "-v\nerror\n-show_format\n-show_streams\n-show_chapters\n-of\njson\n" + file + "\n");

  // A relative file name that looks like an option is still read as the file.
  std::filesystem::copy_file(file, dir.file("-show_private_data.mp4"));
  // The working directory belongs to the whole process. It is changed just for the one call and
  // set back before the first assertion, which could leave the test.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto dashed = probe(core::Context::background(), ffprobe, "-show_private_data.mp4");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(dashed) << dashed.error().message();
  EXPECT_EQ(dashed->video_codec, "h264");
  // The name is passed with ./ in front, so ffprobe sees a path and not an option that begins with
  // a dash.
  EXPECT_THAT(testing::read_file(args_file),
              ::testing::EndsWith("\njson\n./-show_private_data.mp4\n"));
}

TEST(Probe, RunsInTheBackgroundUnlessToldOtherwise) {
  // The scheduling policy, field 41 of /proc/PID/stat (SCHED_IDLE is 5, the usual one 0).
  testing::TempDir dir;
  const std::string policy = dir.file("policy");
  // The sed command drops the process id and the program name in parentheses, which may itself
  // contain spaces. Two fields are gone after that, so field 41 becomes argument 39.
  auto ffprobe = fake_ffprobe(dir, "set -- $(sed 's/.*) //' /proc/$$/stat); eval echo \\${39} > '" +
                                       policy + "'; printf '{}'");
  const std::string& file = fixtures::h264_aac_mp4();
  // No priority is given here, so this call shows the default, which must be the idle policy.
  ASSERT_TRUE(probe(core::Context::background(), ffprobe, file));
  EXPECT_EQ(testing::read_file(policy), "5\n");
  // The empty braces leave the time limit at 0, that is none, so that the priority after it can be
  // named.
  ASSERT_TRUE(probe(core::Context::background(), ffprobe, file, {}, core::Priority::normal));
  EXPECT_EQ(testing::read_file(policy), "0\n");
}

TEST(Probe, CancellationKillsFFprobe) {
  testing::TempDir dir;
  // The script creates this file as its first step, and the cancellation waits for it. That way
  // the cancellation meets a running program rather than one that has yet to start.
  const std::string running = dir.file("running");
  auto ffprobe = fake_ffprobe(dir, ": > '" + running + "'; sleep 30");
  core::CancelSource source;
  // The returned object is kept to the end of the test, so the waiting goes on beside the probe
  // below, which blocks until it is cancelled.
  auto canceller = testing::cancel_once_exists(source, running);
  auto info = probe(source.context(), ffprobe, "/v/a.mkv");
  ASSERT_FALSE(info);
  // The kind is what tells a cancelled probe from a crash. The text alone only says that the
  // program was killed by a signal.
  EXPECT_TRUE(info.error().is(core::ErrorKind::cancelled));
  EXPECT_EQ(info.error().message(), "ffprobe /v/a.mkv: signal: killed: no diagnostic output");
}

}  // namespace
}  // namespace telvaro::metadata

/*
 * Builds test videos by running ffmpeg on generated sources and text files. Each named fixture
 * asks the shared cache for its file name and passes a function that makes the file on a miss;
 * most fill in a VideoOptions and call make_video, while the rest call run_ffmpeg or write_text
 * directly. The cache holds its lock while a file is being made, so such a function must not ask
 * for another cached fixture: it would lock the same mutex again. Helper inputs such as subtitles
 * go to a separate temporary folder that lives as long as the ffmpeg run needs it.
 */
#include "support/fixtures.hpp"

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace telvaro::testing::fixtures {
namespace {

void run_ffmpeg(std::vector<std::string> args) {
  // These go in front of the caller's arguments. With "-y" an existing output file is overwritten,
  // so a retry after a failed run is not stopped by a leftover file, and "-nostdin" keeps ffmpeg
  // from reading the test's input.
  args.insert(args.begin(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
  auto r = core::run_process(core::Context::background(), {"ffmpeg", std::move(args)});
  if (!r.ok()) {
    throw std::runtime_error(fmt::format("making a test video with ffmpeg failed: {}\n{}",
                                         r.failure->message(), r.output));
  }
}

// Values in an ffmetadata file escape these characters with a backslash.
std::string metadata_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash goes before the character, which is itself kept: "a=b;c" becomes "a\=b\;c",
    // and a newline stays a newline behind a backslash.
    if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') out += '\\';
    out += c;
  }
  return out;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // Binary mode keeps the bytes as given, which the CRLF subtitle and the random bytes rely on. A
  // file that cannot be opened leaves the stream failed, so the check below reports that too.
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Maps a fixture's file name to its full path. Entries are never erased, and a std::map keeps its
// elements in place when others are added, so the returned references stay valid as long as the
// cache does.
struct Cache {
  std::mutex mu;
  TempDir dir;
  std::map<std::string, std::string> made;

  const std::string& get(const std::string& name,
                         const std::function<void(const std::string&)>& make) {
    std::lock_guard lock(mu);
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    std::string path = dir.file(name);
    // Runs under the lock, so two threads asking for the same name make it once. If it throws,
    // nothing is entered and the next call tries again.
    make(path);
    return made.emplace(name, path).first->second;
  }
};

Cache& cache() {
  // Constructed on first use, so a test binary that asks for no fixture makes no folder.
  static Cache instance;
  return instance;
}

}  // namespace

void make_video(const std::filesystem::path& path, const VideoOptions& o) {
  // Must outlive the run_ffmpeg call at the end, which reads the subtitle, chapter and cover files
  // from here.
  TempDir aux;
  std::vector<std::string> args;
  // Appends to the command line; used for output options as well as inputs.
  auto input = [&](std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
  };
  std::string seconds = fmt::format("{}", o.seconds);

  input(
      {"-f", "lavfi", "-i",
       fmt::format("testsrc2=size={}x{}:rate={}:duration={}", o.width, o.height, o.rate, seconds)});
  // ffmpeg numbers inputs in the order of their "-i", and the picture source is 0. With audio and
  // a cover but no subtitle, audio gets 1 and the cover 2; -1 marks an input that was not added.
  int next = 1;
  int audio_input = -1, subtitle_input = -1, chapters_input = -1, cover_input = -1;
  if (o.audio) {
    input({"-f", "lavfi", "-i",
           fmt::format("sine=frequency=440:sample_rate=44100:duration={}", seconds)});
    audio_input = next++;
  }
  if (o.subtitle) {
    auto srt = aux.path() / "subtitle.srt";
    write_text(srt, "1\n00:00:00,200 --> 00:00:00,900\nHello\n\n");
    input({"-i", srt.string()});
    subtitle_input = next++;
  }
  if (!o.chapters.empty()) {
    std::string meta = ";FFMETADATA1\n";
    for (const auto& c : o.chapters) {
      // Times are written in milliseconds to match the time base, with any fraction cut off: a
      // start of 1.5 gives START=1500.
      meta +=
          fmt::format("[CHAPTER]\nTIMEBASE=1/1000\nSTART={}\nEND={}\n",
                      static_cast<long long>(c.start * 1000), static_cast<long long>(c.end * 1000));
      if (!c.title.empty()) meta += "title=" + metadata_escape(c.title) + "\n";
    }
    auto file = aux.path() / "chapters.txt";
    write_text(file, meta);
    input({"-f", "ffmetadata", "-i", file.string()});
    chapters_input = next++;
  }
  if (o.cover) {
    auto jpg = aux.path() / "cover.jpg";
    // A run of its own that has to finish first, since the main command reads the picture as an
    // input.
    run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x64", "-frames:v", "1", jpg.string()});
    input({"-i", jpg.string()});
    cover_input = next++;
  }

  // Explicit maps replace ffmpeg's own choice of streams, and their order sets the output order:
  // the cover comes after the main picture and is therefore v:1 in the options below.
  input({"-map", "0:v"});
  if (audio_input >= 0) input({"-map", fmt::format("{}:a", audio_input)});
  if (subtitle_input >= 0) input({"-map", fmt::format("{}:s", subtitle_input)});
  if (cover_input >= 0) input({"-map", fmt::format("{}:v", cover_input)});
  // Without chapters this passes -1, which tells ffmpeg to copy none.
  input({"-map_chapters", fmt::format("{}", chapters_input)});

  // The ":v:0" limits codec and pixel format to the main picture, leaving the cover to its own
  // mjpeg setting.
  input({"-c:v:0", o.video_codec, "-pix_fmt:v:0", o.pix_fmt});
  if (o.video_codec == "libx264" || o.video_codec == "libx265") input({"-preset", "ultrafast"});
  // x265 prints its own log, which ffmpeg's "-loglevel" does not quiet.
  if (o.video_codec == "libx265") input({"-x265-params", "log-level=error"});
  if (!o.color_transfer.empty()) input({"-color_trc:v:0", o.color_transfer});
  if (cover_input >= 0) input({"-c:v:1", "mjpeg", "-disposition:v:1", "attached_pic"});
  if (audio_input >= 0) {
    input({"-c:a", o.audio_codec, "-ac", fmt::format("{}", o.audio_channels), "-disposition:a:0",
           "default"});
    if (!o.audio_language.empty()) input({"-metadata:s:a:0", "language=" + o.audio_language});
  }
  if (subtitle_input >= 0) {
    // MP4 does not take SubRip as it is, so the text is converted to mov_text there. The
    // comparison is exact: any extension other than ".mp4" gets srt.
    input({"-c:s", path.extension() == ".mp4" ? "mov_text" : "srt", "-disposition:s:0",
           o.subtitle_forced ? "forced" : "0"});
    if (!o.subtitle_language.empty()) input({"-metadata:s:s:0", "language=" + o.subtitle_language});
  }
  // The output path comes last because ffmpeg applies the options before it to that file.
  input({"-t", seconds, path.string()});
  run_ffmpeg(std::move(args));
}

const std::filesystem::path& fixture_dir() {
  return cache().dir.path();
}

const std::string& h264_aac_mp4() {
  return cache().get("h264-aac.mp4", [](const std::string& p) {
    VideoOptions o;
    o.seconds = 2.5;
    make_video(p, o);
  });
}

const std::string& mkv_with_subtitles_and_chapters() {
  return cache().get("subtitles-chapters.mkv", [](const std::string& p) {
    VideoOptions o;
    o.rate = "24000/1001";
    o.audio_language = "jpn";
    o.subtitle = true;
    o.subtitle_language = "eng";
    o.subtitle_forced = true;
    // The first title holds none of the characters metadata_escape changes, so it goes through as
    // written; the empty one gets no title line.
    o.chapters = {{0, 1, "Intro & <Start>"}, {1, 2, ""}};
    make_video(p, o);
  });
}

const std::string& video_without_audio() {
  return cache().get("no-audio.mp4", [](const std::string& p) {
    VideoOptions o;
    o.audio = false;
    make_video(p, o);
  });
}

const std::string& hdr_video() {
  return cache().get("hdr.mkv", [](const std::string& p) {
    VideoOptions o;
    o.seconds = 1;
    // Only the transfer characteristic is set; codec and pixel format stay at the defaults,
    // libx264 and yuv420p.
    o.color_transfer = "smpte2084";
    o.audio = false;
    make_video(p, o);
  });
}

const std::string& video_with_cover() {
  return cache().get("cover.mp4", [](const std::string& p) {
    VideoOptions o;
    o.cover = true;
    make_video(p, o);
  });
}

const std::string& mkv_with_text_tracks() {
  return cache().get("text-tracks.mkv", [](const std::string& p) {
    TempDir aux;
    const auto srt = aux.path() / "de.srt";
    write_text(srt, "1\r\n00:00:00,500 --> 00:00:03,000\r\nGrüße aus Köln\r\n\r\n");
    const auto ass = aux.path() / "en.ass";
    write_text(ass,
               "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
               "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
               "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
               "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
               "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,"
               "100,0,0,1,1,0,2,10,10,10,1\n\n[Events]\n"
               "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
               "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,"
               "{\\an8}Hello\\N{\\i1}world{\\i0}\n");
    // Called directly because VideoOptions describes at most one subtitle stream. The "s:s:0" and
    // "s:s:1" specifiers count subtitle streams only, so they mean output streams 2 and 3.
    run_ffmpeg({"-f",
                "lavfi",
                "-i",
                "testsrc2=size=160x90:rate=25:duration=4",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:duration=4",
                "-i",
                srt.string(),
                "-i",
                ass.string(),
                "-map",
                "0:v",
                "-map",
                "1:a",
                "-map",
                "2:s",
                "-map",
                "3:s",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                "-c:s:0",
                "srt",
                "-c:s:1",
                "ass",
                "-metadata:s:s:0",
                "language=ger",
                "-metadata:s:s:0",
                "title=Deutsch",
                "-metadata:s:s:1",
                "language=eng",
                "-metadata:s:s:1",
                "title=English Signs",
                "-t",
                "4",
                p});
  });
}

const std::string& mkv_with_long_subtitle() {
  return cache().get("long-subtitle.mkv", [](const std::string& p) {
    TempDir aux;
    const auto srt = aux.path() / "late.srt";
    write_text(srt,
               "1\n00:00:00,500 --> 00:00:01,000\nFirst\n\n2\n00:00:09,000 --> "
               "00:00:10,000\nLong after the last picture\n\n");
    // No "-t" here: picture and tone end through their own 2 s duration, and a limit on the output
    // would also cut off the cue at 9 s.
    run_ffmpeg({"-f",       "lavfi",      "-i",      "testsrc2=size=160x90:rate=25:duration=2",
                "-f",       "lavfi",      "-i",      "sine=frequency=440:duration=2",
                "-i",       srt.string(), "-map",    "0:v",
                "-map",     "1:a",        "-map",    "2:s",
                "-c:v",     "libx264",    "-preset", "ultrafast",
                "-pix_fmt", "yuv420p",    "-c:a",    "aac",
                "-c:s",     "srt",        p});
  });
}

const std::string& corrupt_mkv() {
  return cache().get("corrupt.mkv", [](const std::string& p) {
    // The fixed seed gives the same bytes on every run, as the standard defines this generator's
    // sequence.
    std::mt19937 gen(20240607);
    std::string bytes(4096, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xff);
    write_text(p, bytes);
  });
}

}  // namespace telvaro::testing::fixtures

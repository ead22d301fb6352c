/*
 * Runs the installed ffmpeg to make sample videos, derives cut, overwritten and spliced files from
 * their bytes, and hands out three lists of them. The three public functions go through made(),
 * whose first call runs make_all(); later calls return references into the same constant object.
 * The files share the one directory behind folder(), so their names must differ from each other.
 * Order matters inside make_all(), because later steps read files that earlier steps finished. A
 * failed ffmpeg run or write throws, so no caller sees a half-filled list.
 */
#include "media_kinds.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace telvaro::mediahelper::testing {
namespace {

using telvaro::testing::read_file;
using telvaro::testing::TempDir;

// Created on first use and kept until static destruction, so the paths in the lists stay valid
// while the tests run.
TempDir& folder() {
  static TempDir dir;
  return dir;
}

std::string file(const std::string& name) {
  return folder().file(name);
}

// Taken by value because the common options go in front. "-y" lets ffmpeg overwrite without
// asking, and the log level leaves only errors in the output that the exception quotes.
void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  auto run = core::run_process(core::Context::background(), {"ffmpeg", std::move(args)});
  if (!run.ok()) {
    throw std::runtime_error(
        fmt::format("making a test video failed: {}\n{}", run.failure->message(), run.output));
  }
}

void write(const std::string& path, const std::string& bytes) {
  // Binary mode keeps the bytes as given on every platform. A failed open also sets the stream's
  // fail state, so the one check after writing covers it.
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The rate is text so that a fraction such as "24000/1001" reaches ffmpeg exactly. Each such block
// adds one input, and the "-map" numbers below count inputs in the order they are joined.
std::vector<std::string> picture(const std::string& size, const std::string& rate, double seconds) {
  return {"-f", "lavfi", "-i",
          fmt::format("testsrc2=size={}:rate={}:duration={}", size, rate, seconds)};
}
std::vector<std::string> tone(double seconds, int rate = 44100) {
  return {"-f", "lavfi", "-i",
          fmt::format("sine=frequency=440:sample_rate={}:duration={}", rate, seconds)};
}
// Keeps the order of the parts, which carries meaning: ffmpeg applies options to the next file
// named, so inputs come first, then codecs, then the output path.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Initialised with the other namespace-scope objects of this source, so made() must not be called
// from a static initialiser elsewhere, which could run earlier.
const std::vector<std::string> kX264{"-c:v", "libx264", "-preset", "ultrafast"};

// The kinds, made on first use.
struct Made {
  std::vector<MediaKind> probe;
  std::vector<StillsKind> stills;
  std::vector<std::string> broken;
};

Made make_all() {
  Made m;
  const std::string srt = file("cue.srt");
  // The single cue starts at 0.5 s, inside even the one-second video that takes it further down.
  write(srt, "1\n00:00:00,500 --> 00:00:01,500\nHallo & <Welt>\n\n");
  const std::string chapters = file("chapters.txt");
  // Times are in milliseconds: the chapters run from 0 to 1 s and from 1 to 2 s. The second has no
  // title, so readers also meet a chapter without one.
  write(chapters,
        ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Intro & <Start>\n"
        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\n");
  const std::string cover = file("cover.jpg");
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x64", "-frames:v", "1", cover});

  const std::string mp4 = file("plain.mp4");
  ffmpeg(join({picture("160x90", "25", 2), tone(2), kX264, {"-c:a", "aac", mp4}}));
  // The values after the path are probes, hdr, audio, subtitles and chapters. This entry must stay
  // first: a probe test copies the front of this list as a playable file.
  m.probe.push_back({"mp4", mp4, true, false, 1});

  // Two audio tracks (Japanese by default, German 5.1), a forced SubRip track with a title and
  // an ASS track, chapters with "&" and "<" in a title; 24000/1001 frames per second.
  const std::string mkv = file("tracks.mkv");
  // Inputs are 0 picture, 1 and 2 tones, 3 and 4 the same cue file twice, 5 the chapter file. The
  // explicit maps are needed because ffmpeg's own choice keeps only one stream of each type. Input
  // 5 holds no stream and enters only through the metadata and chapter maps.
  ffmpeg(join(
      {picture("160x90", "24000/1001", 2),
       tone(2),
       tone(2, 48000),
       {"-i",   srt, "-i",   srt, "-i",   chapters, "-map",          "0", "-map",          "1",
        "-map", "2", "-map", "3", "-map", "4",      "-map_metadata", "5", "-map_chapters", "5"},
       kX264,
       {"-c:a",
        "aac",
        "-ac:a:1",
        "6",
        "-c:s:0",
        "srt",
        "-c:s:1",
        "ass",
        "-metadata:s:a:0",
        "language=jpn",
        "-metadata:s:a:1",
        "language=ger",
        "-metadata:s:s:0",
        "language=eng",
        "-metadata:s:s:0",
        "title=Signs & <Songs>",
        "-metadata:s:s:1",
        "language=ger",
        "-disposition:a:0",
        "default",
        "-disposition:s:0",
        "forced",
        "-disposition:s:1",
        "default",
        mkv}}));
  m.probe.push_back({"mkv with tracks and chapters", mkv, true, false, 2, 2, 2});

  const std::string webm = file("plain.webm");
  ffmpeg(join({picture("160x90", "25", 2),
               tone(2),
               {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus",
                webm}}));
  m.probe.push_back({"webm", webm, true, false, 1});

  const std::string ts = file("plain.ts");
  // A key frame each second: ffmpeg's seeking in a transport stream lands past the only key frame
  // of a longer group, and neither it nor the helper finds a picture after that.
  ffmpeg(join({picture("160x90", "25", 4),
               tone(4),
               kX264,
               {"-g", "25", "-c:a", "aac", "-f", "mpegts", ts}}));
  m.probe.push_back({"ts", ts, true, false, 1});

  const std::string mov = file("plain.mov");
  ffmpeg(join({picture("160x90", "30000/1001", 2), tone(2), kX264, {"-c:a", "aac", mov}}));
  m.probe.push_back({"mov", mov, true, false, 1});

  // MPEG-4 Part 2 with MP3, stored with non-square pixels.
  const std::string avi = file("plain.avi");
  // A pixel ratio of 12/11 shows the 352 stored columns as 352 * 12 / 11 = 384, so stored and
  // displayed width differ.
  ffmpeg(join({picture("352x288", "25", 4),
               tone(4),
               {"-vf", "setsar=12/11", "-c:v", "mpeg4", "-c:a", "libmp3lame", avi}}));
  m.probe.push_back({"avi", avi, true, false, 1});

  // 10-bit HEVC with the PQ transfer, and 8-bit H.264 with HLG.
  const std::string hdr = file("hdr.mkv");
  // x265 has a log of its own that ffmpeg's log level does not quiet, hence the separate
  // parameter. There is no sound input, so the audio count below stays at its default of 0.
  ffmpeg(join({picture("192x108", "25", 1),
               {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                "-pix_fmt", "yuv420p10le", "-color_trc", "smpte2084", "-color_primaries", "bt2020",
                "-colorspace", "bt2020nc", hdr}}));
  m.probe.push_back({"HDR HEVC 10-bit", hdr, true, true});
  const std::string hlg = file("hlg.mp4");
  ffmpeg(join({picture("160x90", "25", 1), kX264, {"-color_trc", "arib-std-b67", hlg}}));
  m.probe.push_back({"HLG", hlg, true, true});

  // A cover picture behind the video, and one before it.
  const std::string covered = file("cover.mp4");
  // "-c:v:1" has to follow the general "-c:v" from kX264: the last matching option wins, so the
  // video stays H.264 and only the second video stream, the cover, becomes MJPEG.
  ffmpeg(join({picture("160x90", "25", 2),
               tone(2),
               {"-i", cover, "-map", "0", "-map", "1", "-map", "2"},
               kX264,
               {"-c:a", "aac", "-c:v:1", "mjpeg", "-disposition:v:1", "attached_pic", covered}}));
  m.probe.push_back({"cover picture", covered, true, false, 1});
  const std::string cover_first = file("cover-first.mp4");
  // Mapping input 1 before input 0 makes the cover stream 0. Code that simply takes the first
  // video stream would report or draw the picture instead of the film.
  ffmpeg(join({picture("160x90", "25", 2),
               {"-i", cover, "-map", "1", "-map", "0"},
               {"-c:v:0", "mjpeg", "-disposition:v:0", "attached_pic", "-c:v:1", "libx264",
                "-preset", "ultrafast", cover_first}}));
  m.probe.push_back({"cover picture first", cover_first, true});

  // mp4's own subtitle and chapter forms.
  const std::string mp4_text = file("text.mp4");
  // The chapter file is input 3 here and is not mapped as a stream. SubRip has to be converted to
  // mov_text to be stored in an mp4.
  ffmpeg(join(
      {picture("160x90", "25", 2),
       tone(2),
       {"-i", srt, "-i", chapters, "-map", "0", "-map", "1", "-map", "2", "-map_chapters", "3"},
       kX264,
       {"-c:a", "aac", "-c:s", "mov_text", "-metadata:s:s:0", "language=ger", mp4_text}}));
  m.probe.push_back({"mp4 with subtitles and chapters", mp4_text, true, false, 1, 1, 2});

  // A title that is not valid UTF-8.
  const std::string odd = file("odd-title.mkv");
  // The title is split into several literals because a hex escape takes in each hex digit that
  // follows: "\xff" directly before "b" would be read as one longer escape.
  ffmpeg(join({picture("160x90", "25", 1),
               {"-i", srt, "-map", "0", "-map", "1"},
               kX264,
               {"-metadata:s:s:0",
                "title=a\xff"
                "b\xed\xa0\x80"
                "c\xef\xbf\xbe",
                odd}}));
  m.probe.push_back({"title not UTF-8", odd, true, false, 0, 1});

  // Writes the leading share of a finished file under a new name and returns its path. The length
  // is rounded down: half of 1001 bytes is 500.
  const auto cut = [&](const std::string& from, const std::string& name, double share) {
    const std::string bytes = read_file(from);
    const std::string path = file(name);
    write(path,
          bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * share)));
    return path;
  };
  // The counts equal those of the whole file, so this entry holds only while the track and chapter
  // descriptions lie in the first half.
  m.probe.push_back({"truncated mkv", cut(mkv, "truncated.mkv", 0.5), true, false, 2, 2, 2});
  // ffmpeg writes an mp4's index after the media data unless told otherwise, so the first half has
  // none and cannot be read.
  m.probe.push_back({"truncated mp4 (no index)", cut(mp4, "truncated.mp4", 0.5), false});
  // A transport stream repeats its tables and has no index at the end, so half of it still shows
  // its streams.
  m.probe.push_back({"truncated ts", cut(ts, "truncated.ts", 0.5), true, false, 1});
  const std::string text = file("notes.mkv");
  write(text, "These are the notes for the film, not the film.\n");
  m.probe.push_back({"not a video", text, false});
  const std::string empty = file("empty.mp4");
  write(empty, "");
  m.probe.push_back({"empty file", empty, false});
  // So many chapters that the report passes its bound of 1 MiB.
  std::string many = ";FFMETADATA1\n";
  // The 100 letters in each title alone come to 12000 * 100 = 1,200,000 bytes, above the 1,048,576
  // of 1 MiB, whatever the rest of the report adds.
  for (int i = 0; i < 12000; ++i) {
    many += fmt::format("[CHAPTER]\nTIMEBASE=1/1000\nSTART={}\nEND={}\ntitle=Kapitel {} {}\n", i,
                        i + 1, i, std::string(100, 'x'));
  }
  const std::string many_file = file("many-chapters.txt");
  write(many_file, many);
  const std::string chaptered = file("many-chapters.mkv");
  ffmpeg(join({picture("64x36", "25", 1),
               {"-i", many_file, "-map", "0", "-map_chapters", "1"},
               kX264,
               {chaptered}}));
  // With false the probe test expects both metadata::probe and the helper to fail, and with the
  // same message.
  m.probe.push_back({"report beyond 1 MiB", chaptered, false});

  // For the stills: odd sizes and shapes, 4:4:4 and 4:2:2, MPEG-2 with B-frames.
  const std::string odd_size = file("odd-size.mkv");
  // Both sides are odd, which 4:4:4 allows because its chroma is not subsampled; 4:2:0 would need
  // even sides.
  ffmpeg(join({picture("333x141", "30000/1001", 5), kX264, {"-pix_fmt", "yuv444p", odd_size}}));
  const std::string wide = file("422.mp4");
  // 4:2:2 halves the chroma width but not its height. Key frames are at most 30 frames apart, 1.2
  // s at 25 a second, so a position can fall well after one.
  ffmpeg(join({picture("320x136", "25", 5), kX264, {"-pix_fmt", "yuv422p", "-g", "30", wide}}));
  const std::string mpeg2 = file("mpeg2.ts");
  // A ratio of 16/15 makes 320 columns 341.33 wide, so the displayed width has to be rounded.
  // B-frames make the decoding order differ from the order of display.
  ffmpeg(join({picture("320x240", "25", 6),
               {"-vf", "setsar=16/15", "-c:v", "mpeg2video", "-bf", "2", "-f", "mpegts", mpeg2}}));
  // The last value is the duration given to seek_position(), not the length of the file: the mkv
  // lasts 2 s and is listed with 2.6. The plain mp4 must stay first, as a stills test relies on
  // the front being 2 s long.
  m.stills = {
      {"mp4 at 1.00, 1.00, 1.50", mp4, 2},
      {"mkv at 24000/1001", mkv, 2.6},
      {"webm", webm, 2.6},
      {"ts", ts, 4},
      {"mov", mov, 2.6},
      {"avi, non-square pixels", avi, 4.8},
      {"HDR HEVC 10-bit", hdr, 1},
      {"cover picture", covered, 2.6},
      {"cover picture first", cover_first, 2.6},
      {"4:4:4 at 333x141", odd_size, 6.2},
      {"4:2:2 at 320x136", wide, 6.2},
      {"MPEG-2 with B-frames", mpeg2, 7.4},
  };

  // Broken files: every kind cut at several points, empty, random bytes, and the heads of
  // containers before foreign bodies.
  std::vector<std::pair<std::string, std::string>> wholes{
      {"mkv", mkv}, {"mp4", mp4}, {"ts", ts},   {"webm", webm},
      {"avi", avi}, {"mov", mov}, {"hevc", hdr}};
  // The kind serves as file extension too, so the cuts of the Matroska file with HEVC end in
  // ".hevc". Seven files at five shares give 35 cuts.
  for (const auto& [kind, path] : wholes) {
    for (double share : {0.02, 0.1, 0.35, 0.7, 0.97}) {
      m.broken.push_back(cut(path, fmt::format("cut-{}-{}.{}", kind, share, kind), share));
    }
  }
  m.broken.push_back(empty);
  m.broken.push_back(text);
  // The fixed seed gives the same draws in each run. The loops below share this generator, so an
  // added or removed draw changes all the damage that comes after it.
  std::mt19937 random(20270102);
  // Whole files with a few bytes overwritten here and there, as a damaged disk or download
  // leaves them.
  for (const auto& [kind, path] : wholes) {
    const std::string bytes = read_file(path);
    for (int copy = 0; copy < 5; ++copy) {
      std::string damaged = bytes;
      // Between 1 and 30 bytes are hit. Positions may repeat, and a byte may be given the value it
      // already had.
      const std::size_t hits = 1 + random() % 30;
      for (std::size_t h = 0; h < hits; ++h) {
        // The right side of an assignment is evaluated first since C++17, so the value is drawn
        // before the position. The file must not be empty, or the remainder would divide by zero.
        damaged[random() % damaged.size()] = static_cast<char>(random());
      }
      const std::string damaged_path = file(fmt::format("damaged-{}-{}.{}", kind, copy, kind));
      write(damaged_path, damaged);
      m.broken.push_back(damaged_path);
    }
  }
  for (std::size_t size : {1, 188, 4096, 262144}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string path = file(fmt::format("random-{}.mkv", size));
    write(path, bytes);
    m.broken.push_back(path);
  }
  // The body continues at the offset where the head stops, so its bytes keep their own positions:
  // 4096 bytes of mkv are followed by the mp4 from byte 4096 on. The minimum keeps substr() from
  // throwing when the body is shorter than the head; nothing is then appended.
  const auto mix = [&](const std::string& head, const std::string& body, std::size_t head_bytes,
                       const std::string& name) {
    const std::string a = read_file(head);
    const std::string b = read_file(body);
    const std::string path = file(name);
    write(path, a.substr(0, head_bytes) + b.substr(std::min(head_bytes, b.size())));
    m.broken.push_back(path);
  };
  mix(mkv, mp4, 4096, "mkv-head-mp4-body.mkv");
  mix(mp4, ts, 64, "mp4-head-ts-body.mp4");
  // Four whole transport stream packets of 188 bytes, so the change of container falls on a packet
  // boundary.
  mix(ts, mkv, 188 * 4, "ts-head-mkv-body.ts");
  mix(avi, webm, 2048, "avi-head-webm-body.avi");
  mix(webm, avi, 300, "webm-head-avi-body.webm");
  mix(mov, hdr, 40, "mov-head-hevc-body.mov");
  // The index of an mp4 placed before the data of another.
  mix(mp4, mkv, read_file(mp4).size() - 1200, "mp4-with-mkv-tail.mp4");
  return m;
}

const Made& made() {
  // A local static is initialised once even with several threads. If make_all() throws, it stays
  // uninitialised and the next call starts over, writing the same names again.
  static const Made kAll = make_all();
  return kAll;
}

}  // namespace

// The reference stays valid until static destruction, so tests may keep references and iterators
// into the list.
const std::vector<MediaKind>& probe_kinds() {
  return made().probe;
}
const std::vector<StillsKind>& stills_kinds() {
  return made().stills;
}
const std::vector<std::string>& broken_files() {
  return made().broken;
}

}  // namespace telvaro::mediahelper::testing

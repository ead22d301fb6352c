// What a scan pays per new file for the media tools: one probe plus three preview images,
// over a folder of generated videos, beside a bash loop running the same ffprobe and ffmpeg
// commands in the same order, measured in the same run. Rounds alternate which side goes
// first; the medians are compared.
//
//   bench_media [--files N] [--rounds N] [--seconds S]

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "metadata/metadata.hpp"
#include "thumbnail/thumbnail.hpp"

namespace {

using namespace telvaro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCount = 3;
constexpr int kWidth = 320;  // also written into the shell loop below

struct Video {
  std::string path;
  std::int64_t id;
  double duration;  // as the probe reports it
};

fs::path g_root;  // removed on every way out

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_media: %s\n", message.c_str());
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a failed bench ends, whatever else runs
}

void run(const std::vector<std::string>& args) {
  core::Command command{args.front(), {args.begin() + 1, args.end()}};
  auto r = core::run_process(core::Context::background(), command);
  if (!r.ok()) die(fmt::format("{}: {}\n{}", args.front(), r.failure->message(), r.output));
}

std::vector<Video> make_videos(const fs::path& dir, int files, int seconds) {
  std::vector<Video> videos;
  for (int i = 0; i < files; ++i) {
    std::string path =
        (dir / fmt::format("video-{:02}.{}", i, i % 2 == 0 ? "mp4" : "mkv")).string();
    // Keyframes every 2 s, as in real files, so a seek decodes a realistic stretch.
    // clang-format off
    run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", fmt::format("testsrc2=size=640x360:rate=25:duration={}", seconds),
         "-f", "lavfi", "-i", fmt::format("sine=frequency={}:duration={}", 220 + 20 * i, seconds),
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-t", std::to_string(seconds), path});
    // clang-format on
    videos.push_back({path, i + 1, 0});
  }
  return videos;
}

double ours(const std::vector<Video>& videos, const fs::path& thumbs) {
  thumbnail::Generator gen("ffmpeg", thumbs.string(), kWidth, kCount);
  auto ctx = core::Context::background();
  auto start = Clock::now();
  for (const auto& v : videos) {
    // Opened once and handed to both tools, as the scan does.
    auto file = core::open_media({fs::path(v.path).parent_path().string()}, v.path);
    if (!file) die(file.error().message());
    auto info = metadata::probe(ctx, "ffprobe", file->get(), v.path);
    if (!info) die(info.error().message());
    auto first = gen.generate(ctx, v.id, file->get(), info->duration);
    if (!first) die(first.error().message());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same commands from bash: output captured like ours, standard input from /dev/null like
// ours (ffmpeg would otherwise read the list), images skipped when present.
constexpr const char* kShellLoop = R"(set -u
dir=$1
while IFS='|' read -r f id p1 p2 p3; do
  out=$(ffprobe -v error -show_format -show_streams -show_chapters -of json "$f" </dev/null)
  ins=(); outs=(); i=0; n=1
  for p in "$p1" "$p2" "$p3"; do
    if [ "$n" -eq 1 ]; then img="$dir/$id.jpg"; else img="$dir/$id-$n.jpg"; fi
    if [ ! -e "$img" ]; then
      ins+=(-threads 1 -ss "$p" -i "$f")
      outs+=(-map "$i:V:0" -frames:v 1 -vf scale=320:-2 -q:v 3 "$img")
      i=$((i + 1))
    fi
    n=$((n + 1))
  done
  if [ "$i" -gt 0 ]; then
    out=$(ffmpeg -hide_banner -loglevel error "${ins[@]}" -y "${outs[@]}" </dev/null 2>&1) || exit 1
  fi
done < "$2"
)";

double shell(const fs::path& script, const fs::path& list, const fs::path& thumbs) {
  fs::create_directories(thumbs);
  auto start = Clock::now();
  run({"bash", script.string(), thumbs.string(), list.string()});
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20, rounds = 3, seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--files")
      files = value;
    else if (flag == "--rounds")
      rounds = value;
    else if (flag == "--seconds")
      seconds = value;
    else
      die("unknown flag " + flag);
  }
  if (files < 1 || rounds < 1 || seconds < 1) die("flags must be positive");

  std::string pattern = (fs::temp_directory_path() / "telvaro-bench-media-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  fs::path root = pattern;
  g_root = root;

  std::printf("making %d videos of %d s at 640x360...\n", files, seconds);
  std::fflush(stdout);
  auto videos = make_videos(root, files, seconds);
  // The durations the shell loop is given are the ones the probe finds.
  for (auto& v : videos) {
    auto info = metadata::probe(core::Context::background(), "ffprobe", v.path);
    if (!info) die(info.error().message());
    v.duration = info->duration;
  }
  fs::path list = root / "list.txt", script = root / "loop.sh";
  {
    std::ofstream out(list);
    for (const auto& v : videos) {
      out << v.path << '|' << v.id;
      for (int n = 1; n <= kCount; ++n) {
        out << '|' << fmt::format("{:.2f}", thumbnail::seek_position(v.duration, n, kCount));
      }
      out << '\n';
    }
    std::ofstream(script) << kShellLoop;
  }

  std::vector<double> ours_s, shell_s;
  for (int r = 0; r < rounds; ++r) {
    fs::path a = root / fmt::format("ours-{}", r), b = root / fmt::format("shell-{}", r);
    if (r % 2 == 0) {
      ours_s.push_back(ours(videos, a));
      shell_s.push_back(shell(script, list, b));
    } else {
      shell_s.push_back(shell(script, list, b));
      ours_s.push_back(ours(videos, a));
    }
    std::printf("round %d: ours %.3f s, shell %.3f s\n", r + 1, ours_s.back(), shell_s.back());
    std::fflush(stdout);
  }
  double o = median(ours_s), s = median(shell_s);
  std::printf("probe + %d thumbnails per file, %d files (median of %d rounds):\n", kCount, files,
              rounds);
  std::printf("  ours:  %.3f s  (%.1f ms per file)\n", o, 1000 * o / files);
  std::printf("  shell: %.3f s  (%.1f ms per file)\n", s, 1000 * s / files);
  std::printf("  ratio ours/shell: %.3f (target <= 1.05)\n", o / s);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

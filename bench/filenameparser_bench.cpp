// `parse` over a realistic mix of file names (series, anime fan releases, movies, junk, paths
// with season and release folders), single-threaded. The references, run on the same names in
// the same process, show what the parse costs beyond touching the bytes and beyond one regular
// expression search:
//   build/release/bench/bench_filenameparser
// The items_per_second column is names per second on one core; allocs_per_name counts the
// allocations of one parse (the strings of the result among them).

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "filenameparser/filenameparser.hpp"

// Every allocation of the process, counted. GCC takes the free() of a pointer from this
// operator new for a mismatch once both are inlined; they are a matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<std::int64_t> g_allocations{0};

// Replaces the global allocation function for the whole program, so allocations made inside the
// parser and RE2 are counted as well as those written here. The default new[] and nothrow forms
// call this one and count too; the over-aligned forms and direct malloc calls do not. Nothing in
// this body may itself use new, or it would call itself without end.
void* operator new(std::size_t size) {
  // Counts calls, not bytes. Relaxed order is enough because the counter guards no other data and
  // only its sum is read. The step comes before malloc, so an attempt that fails is counted too.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, while operator new has to
  // give a non-null pointer even for size zero. Asking for one byte keeps the two cases apart.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  // Callers of plain new do not test for null, so failure has to leave by exception.
  throw std::bad_alloc();
}
// Memory from the operator new above came from malloc, so it has to go back through free; replace
// or remove the two only together. A null pointer needs no test, as free ignores it. Frees are not
// counted, so g_allocations only grows, and the difference of two readings is the number of
// allocations made between them, not of blocks still held.
void operator delete(void* p) noexcept {
  std::free(p);
}
// The form the compiler may pick when it knows the size of the object. free needs no size, so it
// is ignored, and both forms release memory the same way.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// The views point at string literals, so walking the table copies and allocates nothing, and what
// is counted during a pass comes from the work done on the names. The divisors below take the
// length from the array itself, so a name can be added without changing a number elsewhere. The
// results are averages over this mix, however, so figures from before and after such a change do
// not compare.
constexpr std::string_view kNames[] = {
    "Show/Season 3/E13 - Title.mkv",
    "Series/The Office/Season 6/The Office - 6x03.mkv",
    "Show.S02E05.1080p.WEB-DL.x264-GRP/1a2b3c4d5e6f.mkv",
    "[Grp]_Title_Words_10_v2_[DVD][h264][C83D206B].mkv",
    "Title_[01_of_24]_[ru_jp]_[some_tags].mkv",
    "[Grp] Title [Ep.24] [720p].mkv",
    "[Grp] Title (01-04) [1080p].mkv",
    "[Grp]_Title_OVA_01_[1280x720_h264].mkv",
    "[Grp] Title 2nd Season - 03 [1080p].mkv",
    "Title Saison VII Episode 4 FRENCH.mkv",
    "Title.117.hdtv-grp.avi",
    "Title.S01E02.720p.HDTV.x264-GRP-xpost.mkv",
    "/srv/media/tv/Chernobyl S03E13 1080p AMZN.WEB-DL x264-GROUP.webm",
    "/home/user/Videos/Doctor.Who.2005.s1e3.mkv",
    "/srv/media/tv/Dark s2e18.webm",
    "/srv/media/tv/Better_Call_Saul_Episode_21.webm",
    "/mnt/nas/Serien/Succession 7x02 1080p.avi",
    "/mnt/nas/Serien/House.of.the.Dragon.S03E18.480p.HDTV.AV1-TEPES.mkv",
    "/srv/media/tv/Succession 10x21 2160p.webm",
    "/mnt/nas/Serien/Game.of.Thrones.Episode.2.m4v",
    "/home/user/Videos/Twin Peaks s7e11.avi",
    "Severance 4x06 1080p.webm",
    "The_Wire_s6e24.webm",
    "/mnt/nas/Serien/Game.of.Thrones.s2e17.avi",
    "Stranger Things S08E14 576p WEB-DL AV1-RARBG.avi",
    "/home/user/Videos/True Detective Episode 16.mkv",
    "/home/user/Videos/Game.of.Thrones.S05E16.1080p.NF.WEBRip.DDP5.1.H.264-GROUP.avi",
    "/srv/media/tv/Fargo S11E12 4K HDTV x265-RARBG.m4v",
    "/mnt/nas/Serien/The.Office.US.4x10.576p.m4v",
    "/home/user/Videos/Fargo 8x03 4K.webm",
    "The.Mandalorian.Episode.14.m4v",
    "/srv/media/tv/True Detective 11x13 720p.mp4",
    "/home/user/Videos/Stranger Things 4x22 1080p.webm",
    "The Expanse S05E10 720p WEBRip AV1-GROUP.mp4",
    "/home/user/Videos/Mad.Men.S10E21.4K.NF.WEBRip.AV1-SPARKS.m4v",
    "/srv/media/tv/Fargo s2e16.mp4",
    "Game.of.Thrones.4x15.1080p.webm",
    "/mnt/nas/Serien/The.Office.US.Episode.1.webm",
    "/mnt/nas/Serien/Better_Call_Saul_S06E20_1080p_BluRay_AV1-SPARKS.avi",
    "/srv/media/tv/True Detective s10e12.mkv",
    "The_Wire_s8e16.mkv",
    "Stranger Things - S02E24 - Episode Title [576p].m4v",
    "The Expanse 9x01 480p.mp4",
    "/srv/media/tv/Twin Peaks - S01E17 - Episode Title [576p].avi",
    "Mad.Men - S06E06 - Episode Title [720p].mp4",
    "/mnt/nas/Serien/Black.Mirror.s4e8.mp4",
    "/mnt/nas/Serien/Mad.Men.S08E12.1080p.HDTV.HEVC-GROUP.webm",
    "/srv/media/tv/True Detective - S08E24 - Episode Title [2160p].mp4",
    "/mnt/nas/Serien/Better_Call_Saul_4x16_2160p.m4v",
    "Black.Mirror.s10e1.mkv",
    "/mnt/nas/Serien/Better_Call_Saul_7x23_4K.m4v",
    "/home/user/Videos/Chernobyl s2e24.m4v",
    "/srv/media/tv/Game.of.Thrones.12x06.720p.mp4",
    "/home/user/Videos/Succession 8x21 480p.avi",
    "/srv/media/tv/Stranger Things 9x18 1080p.mkv",
    "/mnt/nas/Serien/Mad.Men.s12e5.mp4",
    "/mnt/nas/Serien/Breaking.Bad - S05E07 - Episode Title [480p].webm",
    "/mnt/nas/Serien/Chernobyl s5e18.mkv",
    "/home/user/Videos/True Detective Episode 22.webm",
    "/srv/media/tv/Stranger Things Episode 5.m4v",
    "/mnt/nas/Serien/The Expanse 10x01 720p.m4v",
    "/srv/media/tv/Black.Mirror.Episode.4.avi",
    "/srv/media/tv/Mad.Men.s9e18.webm",
    "/srv/media/tv/The.Office.US - S04E07 - Episode Title [1080p].webm",
    "/mnt/nas/Serien/Sherlock S09E01 4K HDTV AV1-RARBG.avi",
    "/mnt/nas/Serien/Sherlock s9e18.webm",
    "/mnt/nas/Serien/The.Mandalorian.s9e7.m4v",
    "/mnt/nas/Serien/Better_Call_Saul - S07E15 - Episode Title [1080p].m4v",
    "/mnt/nas/Serien/Game.of.Thrones - S04E22 - Episode Title [1080p].avi",
    "/mnt/nas/Serien/Stranger Things s5e5.mkv",
    "/home/user/Videos/Fargo 8x06 720p.webm",
    "Fargo 6x14 2160p.mkv",
    "/home/user/Videos/True Detective Episode 11.m4v",
    "Breaking.Bad.Episode.11.webm",
    "/mnt/nas/Serien/Game.of.Thrones.S02E08.1080p.HDTV.H.264-NTb.avi",
    "/mnt/nas/Serien/Stranger Things - S07E22 - Episode Title [4K].webm",
    "Mad.Men - S10E16 - Episode Title [1080p].mkv",
    "/srv/media/tv/The Expanse - S07E03 - Episode Title [1080p].avi",
    "Game.of.Thrones.S10E08.2160p.WEB-DL.HEVC-NTb.webm",
    "/mnt/nas/Serien/House.of.the.Dragon.5x20.1080p.mkv",
    "The Expanse 5x02 720p.avi",
    "/mnt/nas/Serien/Mad.Men.s4e10.avi",
    "/srv/media/anime/[SubsPlease] Bocchi the Rock! - 09 [1080p].mkv",
    "/srv/media/anime/[GJM] Cowboy Bebop - 07 (4K) [81B62BB5].mkv",
    "/srv/media/anime/[Judas] Frieren - 11 (4K) [FD4BD030].mkv",
    "/srv/media/anime/[Erai-raws]_Shingeki_no_Kyojin_-_01_[4K].mkv",
    "/srv/media/anime/Jujutsu Kaisen - 781 [EMBER].mkv",
    "/srv/media/anime/[GJM] Frieren - 02 (720p) [44DF96FF].mkv",
    "/srv/media/anime/[ASW] Shingeki no Kyojin - 11 (1080p) [4F3E885E].mkv",
    "/srv/media/anime/[Commie] Bocchi the Rock! - 11 [4K].mkv",
    "/srv/media/anime/Oshi no Ko - 007 [Judas].mkv",
    // One name over two lines.
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    "/srv/media/anime/[HorribleSubs] Shingeki no Kyojin S03E184 [1080p HEVC][Multiple "
    "Subtitle].mkv",
    "/srv/media/anime/[Judas] Vinland Saga - 624 [480p].mkv",
    "/srv/media/anime/[Commie]_Cowboy_Bebop_-_05_[576p].mkv",
    "/srv/media/anime/[HorribleSubs] Mob Psycho 100 - 24 [576p].mkv",
    "/srv/media/anime/Cowboy Bebop - 024 [HorribleSubs].mkv",
    "/srv/media/anime/Cowboy Bebop - 026 [SubsPlease].mkv",
    "/srv/media/anime/[HorribleSubs]_Frieren_-_86_[1080p].mkv",
    "/srv/media/anime/[SubsPlease] Vinland Saga - 18 [576p].mkv",
    "/srv/media/anime/[EMBER] Cowboy Bebop - 16 [4K].mkv",
    "/srv/media/anime/Spy x Family - 017 [Erai-raws].mkv",
    "/srv/media/anime/[EMBER] Spy x Family - 16 [2160p].mkv",
    "/srv/media/anime/[Judas] Frieren S02E07 [4K HEVC][Multiple Subtitle].mkv",
    "/srv/media/anime/[EMBER] Spy x Family - 22 [480p].mkv",
    "/srv/media/anime/[ASW]_Frieren_-_302_[576p].mkv",
    "/srv/media/anime/[SubsPlease] Oshi no Ko S01E05 [4K HEVC][Multiple Subtitle].mkv",
    "/srv/media/anime/[Judas] Oshi no Ko S02E04 [576p HEVC][Multiple Subtitle].mkv",
    "/srv/media/anime/[GJM] Cowboy Bebop - 15 [480p].mkv",
    "/srv/media/anime/[GJM] Frieren - 03 [2160p].mkv",
    "/srv/media/anime/[GJM]_Mob_Psycho_100_-_1038_[4K].mkv",
    "/srv/media/anime/Frieren - 007 [Erai-raws].mkv",
    "/srv/media/anime/[EMBER]_Spy_x_Family_-_17_[720p].mkv",
    "/srv/media/anime/[EMBER] Made in Abyss - 17 [576p].mkv",
    "/srv/media/anime/[Commie] Bocchi the Rock! - 16 [720p].mkv",
    "/srv/media/anime/[GJM] Shingeki no Kyojin S02E22 [576p HEVC][Multiple Subtitle].mkv",
    "/srv/media/anime/[ASW] Jujutsu Kaisen - 13 [2160p].mkv",
    "/srv/media/anime/[Commie] Shingeki no Kyojin - 11 [720p].mkv",
    "/srv/media/anime/[EMBER]_Shingeki_no_Kyojin_-_10_[1080p].mkv",
    "/srv/media/anime/[Erai-raws]_Vinland_Saga_-_19_[4K].mkv",
    "/srv/media/anime/[Erai-raws] Oshi no Ko - 09 [576p].mkv",
    "/srv/media/anime/[Judas]_Oshi_no_Ko_-_05_[4K].mkv",
    "/srv/media/anime/[ASW] Cowboy Bebop S01E25 [576p HEVC][Multiple Subtitle].mkv",
    "/srv/media/anime/[Judas] Vinland Saga - 18 [1080p].mkv",
    "/srv/media/anime/[HorribleSubs]_Vinland_Saga_-_25_[4K].mkv",
    "/srv/media/anime/[HorribleSubs] Shingeki no Kyojin - 18 (4K) [6A34B371].mkv",
    "/srv/media/anime/[EMBER] Oshi no Ko S03E24 [720p HEVC][Multiple Subtitle].mkv",
    "/srv/media/anime/[Commie] Oshi no Ko - 22 [720p].mkv",
    "/srv/media/anime/Jujutsu Kaisen - 1026 [GJM].mkv",
    "/srv/media/anime/[GJM] Frieren S01E11 [480p HEVC][Multiple Subtitle].mkv",
    "/srv/media/anime/Frieren - 006 [ASW].mkv",
    "/srv/media/anime/Spy x Family - 012 [EMBER].mkv",
    "/srv/media/anime/[Commie] Frieren S02E24 [576p HEVC][Multiple Subtitle].mkv",
    "/srv/media/anime/[ASW] Cowboy Bebop - 09 [4K].mkv",
    "/srv/media/anime/Oshi no Ko - 012 [HorribleSubs].mkv",
    "/srv/media/anime/[Erai-raws]_Cowboy_Bebop_-_07_[720p].mkv",
    "/srv/media/anime/[Commie]_Vinland_Saga_-_15_[1080p].mkv",
    "/srv/media/anime/[GJM] Jujutsu Kaisen - 970 [1080p].mkv",
    "/srv/media/anime/[GJM] Vinland Saga S01E17 [1080p HEVC][Multiple Subtitle].mkv",
    "/srv/media/anime/[Erai-raws] Frieren S01E17 [480p HEVC][Multiple Subtitle].mkv",
    "/srv/media/anime/Shingeki no Kyojin - 258 [Judas].mkv",
    "/srv/media/anime/[HorribleSubs]_Shingeki_no_Kyojin_-_10_[480p].mkv",
    "/srv/media/anime/[Erai-raws] Vinland Saga - 04 [2160p].mkv",
    "/srv/media/movies/Heat (2016) 4K [HDR].avi",
    "/srv/media/movies/The.Matrix.2017.1080p.AMZN.WEB-DL.H.264-SPARKS.avi",
    "/srv/media/movies/Parasite (2020) 4K [HDR].webm",
    "/srv/media/movies/The Matrix (2014) 1080p [HDR].m4v",
    "/srv/media/movies/Dune.Part.Two.1982.720p.WEBRip.DDP5.1.H.264-YIFY.m4v",
    "/srv/media/movies/Inception (1995) 576p [HDR].m4v",
    "/srv/media/movies/Parasite_1993_1080p.avi",
    "/srv/media/movies/Mad_Max_Fury_Road_2002_720p.mkv",
    "/srv/media/movies/Dune.Part.Two.2011.720p.WEBRip.x265-GROUP.mp4",
    "/srv/media/movies/The Matrix (2008) 2160p [HDR].avi",
    "/srv/media/movies/Inception_2018_480p.mp4",
    "/srv/media/movies/The_Matrix_2010_576p.mkv",
    "/srv/media/movies/Alien_1988_1080p.mp4",
    "/srv/media/movies/Blade Runner 2049 (2017) 4K [HDR].mkv",
    "/srv/media/movies/Blade_Runner_2049_1990_4K.avi",
    "/srv/media/movies/Inception (1984) 2160p [HDR].mp4",
    "/srv/media/movies/Spirited_Away_2020_1080p.avi",
    "/srv/media/movies/Mad Max Fury Road (2002).m4v",
    "/srv/media/movies/Spirited.Away.1985.1080p.HDTV.x264-GROUP.m4v",
    "/srv/media/movies/Inception (2014) 4K [HDR].avi",
    "/srv/media/movies/Dune.Part.Two.2006.1080p.NF.WEBRip.HEVC-FLUX.avi",
    "/srv/media/movies/Heat (2007) 2160p [HDR].avi",
    "/srv/media/movies/Arrival_1980_720p.m4v",
    "/srv/media/movies/Blade.Runner.2049.2003.4K.WEB-DL.x264-GROUP.mp4",
    "/srv/media/movies/Inception (2017).avi",
    "/srv/media/movies/Dune.Part.Two.2000.2160p.NF.WEBRip.DDP5.1.H.264-YIFY.avi",
    "/srv/media/movies/Dune.Part.Two.1998.576p.AMZN.WEB-DL.DDP5.1.H.264-NTb.mkv",
    "/srv/media/movies/The_Matrix_1985_576p.m4v",
    "/srv/media/movies/Mad_Max_Fury_Road_1995_4K.mp4",
    "/srv/media/movies/Arrival.1990.576p.HDTV.DDP5.1.H.264-TEPES.mp4",
    "/srv/media/movies/Alien (1994).avi",
    "/srv/media/movies/Arrival.2002.480p.BluRay.HEVC-TEPES.mp4",
    "/srv/media/movies/The.Matrix.2005.576p.WEB-DL.HEVC-RARBG.webm",
    "/srv/media/movies/Parasite_1989_1080p.mkv",
    "/srv/media/movies/Dune.Part.Two.2018.720p.WEB-DL.HEVC-SPARKS.m4v",
    "/srv/media/movies/Spirited Away (1993) 4K [HDR].m4v",
    "/srv/media/movies/Alien (2022) 576p [HDR].webm",
    "/srv/media/movies/Inception (1997).avi",
    "/srv/media/movies/Alien (1996).avi",
    "/srv/media/movies/Dune_Part_Two_1991_720p.mp4",
    "/srv/media/movies/The Matrix (1994) 2160p [HDR].webm",
    "/srv/media/movies/The.Matrix.1999.4K.HDTV.x265-RARBG.webm",
    "/srv/media/movies/The.Matrix.2020.576p.WEBRip.x264-NTb.mkv",
    "/srv/media/movies/Arrival_1993_2160p.mkv",
    "/srv/media/movies/Dune.Part.Two.1993.1080p.BluRay.AV1-TEPES.webm",
    "VID_20230412_181255.mp4",
    "/home/user/Downloads/DSC0001.MOV",
    "video.mkv",
    "/home/user/Downloads/untitled",
    "....mkv",
    "/home/user/Downloads/[].mkv",
    "[[[]]].avi",
    "/home/user/Downloads/final_FINAL_v2 (1).mp4",
    "Screen Recording 2024-01-05 at 10.22.31.mov",
    "/home/user/Downloads/clip - 1080p.mp4",
    "IMG_4411.MOV",
    "/home/user/Downloads/a.b.c.d.e.f.mkv",
    "  spaces  .mkv",
    "/home/user/Downloads/___.mp4",
    "-.mkv",
    "/home/user/Downloads/[Group].mkv",
    "Lecture 07 - Recursion.mp4",
    "/home/user/Downloads/2019-08-17 Hochzeit.mp4",
    "GOPR0042.MP4",
    "/home/user/Downloads/ep.mkv",
    "S01E01.mkv",
    "/home/user/Downloads/x.1x1.mkv",
    "Show - 4K.mkv",
    "/home/user/Downloads/Konzert_2160p_60fps.mkv",
    "Urlaub Teil 2.avi",
};

// The loop shared by the three benchmarks: one iteration of the state is a full pass over kNames,
// not a single name. per_name is a template parameter, so the lambda can be inlined instead of
// being called through a pointer. It is taken by value, so a lambda that captures by reference
// still refers to objects in its caller, which outlive this call.
void run(benchmark::State& state, auto per_name) {
  // The timer starts when this loop begins and stops when it ends, so whatever a benchmark
  // prepares before calling run is not timed. The library decides the number of passes.
  for (auto _ : state) {
    // Any result of per_name is dropped here, so each lambda has to pass its own to DoNotOptimize,
    // or the compiler could remove the work being measured.
    for (std::string_view name : kNames) per_name(name);
  }
  // iterations() counts passes, so it is multiplied by the names in one pass: 1,000 passes over
  // 200 names would be 200,000 items. The items_per_second column is worked out from this total.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(kNames)));
}

// Times the parse and takes its allocations from the difference of two readings of the
// process-wide counter. The library may call this function several times while it settles the
// number of passes; each call takes its own first reading, so the calls do not add up. Another
// thread allocating meanwhile would be counted as well.
void BM_Parse(benchmark::State& state) {
  // Has to stay ahead of the reading below, or building the tables would be charged to the first
  // measured pass, in time and in allocations.
  telvaro::filenameparser::parse("warm.up.S01E01.mkv");  // the tables are built on first use
  // The counter already holds everything allocated since the process started, so its value means
  // something only as a starting point to subtract.
  const std::int64_t before = g_allocations.load();
  run(state, [](std::string_view name) {
    // The result is a temporary that dies at the end of this statement, so the figure includes
    // destroying it as well as building it.
    benchmark::DoNotOptimize(telvaro::filenameparser::parse(name));
  });
  // A mean over every parse of the run: 6,000 allocations in 10 passes over 200 names would give
  // 3. The casts to double keep the fraction. The right side is evaluated before the left, so what
  // the counter map allocates for this new key is not in the count.
  state.counters["allocs_per_name"] = static_cast<double>(g_allocations.load() - before) /
                                      static_cast<double>(state.iterations() * std::size(kNames));
}

// Reference: copying each name and lower-casing it, the least any parse must do.
void BM_RefLowerCopy(benchmark::State& state) {
  run(state, [](std::string_view name) {
    // The views refer to constant literals, which cannot be changed in place. A name too long for
    // the string's internal buffer also costs a heap allocation, so this reference includes that
    // price for the longer paths.
    std::string copy(name);
    // tolower is defined only for values of unsigned char and EOF. Where char is signed, a byte
    // from 0x80 up would be passed as a negative number without the inner cast.
    for (char& c : copy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Nothing else reads the copy, so without this the compiler could drop the lower-casing
    // altogether.
    benchmark::DoNotOptimize(copy);
  });
}

// Reference: one search of the quality pattern per name, one sixth of the parse's patterns.
void BM_RefOneRe2Search(benchmark::State& state) {
  // The options and the pattern are built before run, so compiling the expression is not timed.
  // RE2 still builds its automaton states as searches need them and keeps them in the object,
  // which later passes then reuse.
  RE2::Options options;
  // Latin-1 makes each byte one character, so names are not decoded as UTF-8. The pattern is plain
  // ASCII and matches the same text either way.
  options.set_encoding(RE2::Options::EncodingLatin1);
  // (?i) lets "4k" find the "4K" in "Show - 4K.mkv". No two alternatives can match at the same
  // position, so their order does not change the result. A name with none of them, such as
  // "video.mkv", is searched to its end.
  const RE2 quality("(?i)(2160p|4k|1080p|720p|576p|480p)", options);
  // Captured by reference because an RE2 object cannot be copied; it lives in this function until
  // run has returned.
  run(state, [&](std::string_view name) {
    // Receives a view into the name itself, so reporting the match copies no text.
    re2::StringPiece match;
    // 0 and name.size() bound the search to the whole name, and UNANCHORED lets the match start
    // anywhere in it. The final 1 asks for the overall match alone, not the group in parentheses.
    // Asking for none would let RE2 stop once it knows that a match exists, without finding where
    // it lies, which is less work.
    benchmark::DoNotOptimize(quality.Match(re2::StringPiece(name.data(), name.size()), 0,
                                           name.size(), RE2::UNANCHORED, &match, 1));
  });
}

// Each macro registers its function before main starts, and by default the benchmarks run in the
// order registered, so the parse comes before its references.
BENCHMARK(BM_Parse);
BENCHMARK(BM_RefLowerCopy);
BENCHMARK(BM_RefOneRe2Search);

}  // namespace

// Defines main, which has to be a global function and therefore stands outside the unnamed
// namespace. It also reads the library's command-line flags, such as --benchmark_filter to run
// only some of the benchmarks.
BENCHMARK_MAIN();

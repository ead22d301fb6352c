#pragma once
// The wire between the server and its media helper (the program telvaro-media): frames over
// an AF_UNIX stream socket, each a 4-byte little-endian length and that many bytes of one JSON
// object (at most kMaxFrame), with up to kMaxDescriptors open files passed beside it
// (SCM_RIGHTS). The helper answers each request with exactly one frame, in order:
//
//   {"op":"hello"}               -> {"ok":true,"versions":{"libavformat":"59.27.100",...}}
//   {"op":"probe"} + the video   -> {"ok":true,"report":{...}}
//   {"op":"stills","positions":[12.5],"width":320}
//     + the video + one output file per position (open for writing, empty) -> {"ok":true}
//   any request that fails       -> {"ok":false,"error":"<a sentence>"}
//
// The report has the shape of ffprobe's `-show_format -show_streams -show_chapters -of json`
// for every member metadata::parse_report reads, in ffprobe's forms, so one parser makes the
// row whichever tool probed. An error names no file (the helper never knows a path): it is what
// ffprobe prints at "-v error" with the file's name left out, libav's logged lines and then the
// reason ("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x...] moov atom not found\nInvalid data found when
// processing input"), or for stills the reason alone ("no picture at or after 30.00 s"); the
// server words it as its failures of the external programs.
//
// A bad frame (a length beyond kMaxFrame, a truncated frame, text that is no JSON object, too
// many descriptors) fails the read; every descriptor that came with it is closed. After a
// failed read or write the connection is finished. Reads and writes block and continue after
// interruptions; neither side ever raises SIGPIPE.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace telvaro::mediahelper {

inline constexpr std::size_t kMaxFrame = 1024 * 1024;
inline constexpr std::size_t kMaxDescriptors = 16;
// The most preview positions one stills request may ask for: one output file each, beside the
// video, within kMaxDescriptors.
inline constexpr std::size_t kMaxPositions = kMaxDescriptors - 1;
// The widest still the helper makes (ffmpeg's scale filter has no such bound; a width beyond
// any screen is a mistake, and its buffers would be large).
inline constexpr std::int32_t kMaxWidth = 8192;
// The latest position a still may be asked for (about 31 years, as the catalogue's longest
// duration).
inline constexpr double kLatestPosition = 1e9;

// One frame as it was read: its JSON text and the descriptors that came with it, in order.
struct Frame {
  std::string json;
  std::vector<core::Fd> descriptors;
};

// Writes one frame. `json` must be at most kMaxFrame bytes and `descriptors` at most
// kMaxDescriptors (else "media helper: frame of N bytes is larger than 1 MiB", kind
// too_large, and nothing is sent). The descriptors stay open here.
core::Result<void> write_frame(int socket, std::string_view json,
                               std::span<const int> descriptors = {});

// Reads the next frame; std::nullopt when the peer closed the connection between frames.
// An end inside a frame, or a bad frame, is a failure (kind invalid or too_large).
core::Result<std::optional<Frame>> read_frame(int socket);

// The length a frame's 4-byte header gives, checked against kMaxFrame.
core::Result<std::size_t> frame_length(std::span<const unsigned char, 4> header);

// ---- Requests (server -> helper) ----

enum class Op { hello, probe, stills };

struct Request {
  Op op = Op::hello;
  // stills: seconds, 0..kLatestPosition. The helper seeks to each as ffmpeg reads "-ss" from the
  // "%.2f" text the ffmpeg path passes, so both take the same picture.
  std::vector<double> positions;
  std::int32_t width = 0;  // stills: 1..kMaxWidth
};

// The request's JSON text. The descriptors a request needs travel beside it: probe 1 (the
// video), stills 1 + positions.size().
std::string request_json(const Request& request);
// Decodes a request: an object whose "op" is one of the three; for stills 1 to kMaxPositions
// positions within 0..kLatestPosition and a width within 1..kMaxWidth. Unknown members are ignored.
core::Result<Request> parse_request(std::string_view json);
// How many descriptors the request must come with.
std::size_t descriptors_needed(const Request& request);

// ---- Answers (helper -> server) ----

struct Answer {
  bool ok = false;
  std::string error;  // when not ok: the sentence; never empty then
  // hello: the libraries' names and versions ("libavformat", "59.27.100"), in name order.
  std::vector<std::pair<std::string, std::string>> versions;
  // probe: the report, as JSON text for metadata::parse_report (members in name order).
  std::string report;
};

std::string error_answer(std::string_view error);
std::string ok_answer();
std::string hello_answer(const std::vector<std::pair<std::string, std::string>>& versions);
// `report` is a JSON object written by the helper itself (core::JsonWriter), put in as it is.
std::string probe_answer(std::string_view report);

// Decodes the answer to a request of `op`: ok must be a boolean; not ok needs a non-empty error
// string; an ok hello needs a versions object of strings, an ok probe a report object.
core::Result<Answer> parse_answer(std::string_view json, Op op);

}  // namespace telvaro::mediahelper

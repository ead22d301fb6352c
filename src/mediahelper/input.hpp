#pragma once
// A video opened by libavformat from a descriptor the helper was handed: read through its own
// I/O callbacks (pread at an offset of its own, so the server's copy of the descriptor is never
// moved), and never allowed to open anything else (a playlist's entries, a reference to
// another file): the helper opens no path at all.

#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/error.hpp"
#include "core/fd.hpp"

namespace telvaro::mediahelper {

// The lines libav logs at error level while one request runs, for its failure sentence.
class ErrorLog {
 public:
  // Starts collecting (and forgets what the last request left).
  static void begin();
  // What was collected: the lines as ffprobe and ffmpeg print them at "-v error", without the
  // final line break.
  static std::string text();
  // The log callback for av_log_set_callback.
  static void callback(void* object, int level, const char* format, va_list args);
};

// The failure of a libav call: libav's own logged lines, then its error text.
core::Error av_failure(int code);

// av_strerror's text for `code` ("Invalid data found when processing input").
std::string av_error_text(int code);

class Input {
 public:
  // Opens the video and reads its streams (avformat_find_stream_info) as ffprobe does.
  static core::Result<std::unique_ptr<Input>> open(core::Fd file);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  AVFormatContext* format() const { return format_; }

 private:
  Input() = default;
  static int read(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

  core::Fd file_;
  std::int64_t offset_ = 0;
  std::int64_t size_ = -1;  // -1 when not a regular file
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

}  // namespace telvaro::mediahelper

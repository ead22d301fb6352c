#include "mediahelper/input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace telvaro::mediahelper {
namespace {

// The helper serves one request at a time, but libav may log from a thread of its own.
std::mutex g_mu;
std::string g_errors;
int g_print_prefix = 1;
// A hostile file can make a demuxer log without end; what is kept of it is bounded.
constexpr std::size_t kMaxErrorText = 3 * 1024;

// The buffer libavformat reads through, as large as its file protocol's.
constexpr int kBufferSize = 32 * 1024;

// Nothing besides the video itself is ever opened.
int refuse_open(AVFormatContext* format, AVIOContext** /*pb*/, const char* url, int /*flags*/,
                AVDictionary** /*options*/) {
  av_log(format, AV_LOG_ERROR, "not opening '%s': only the file itself is read\n", url);
  return AVERROR(EPERM);
}

}  // namespace

void ErrorLog::begin() {
  std::lock_guard lock(g_mu);
  g_errors.clear();
  g_print_prefix = 1;
}

std::string ErrorLog::text() {
  std::unique_lock lock(g_mu);
  std::string text = g_errors;
  lock.unlock();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void ErrorLog::callback(void* object, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  std::array<char, 1024> line{};
  std::lock_guard lock(g_mu);
  av_log_format_line2(object, level, format, args, line.data(), static_cast<int>(line.size()),
                      &g_print_prefix);
  if (g_errors.size() < kMaxErrorText) g_errors.append(line.data());
}

std::string av_error_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE * 2> text{};
  av_strerror(code, text.data(), text.size());
  return text.data();
}

core::Error av_failure(int code) {
  std::string message = ErrorLog::text();
  if (!message.empty()) message += '\n';
  message += av_error_text(code);
  return core::Error(std::move(message), code == AVERROR_INVALIDDATA ? core::ErrorKind::invalid
                                                                     : core::ErrorKind::other);
}

int Input::read(void* opaque, std::uint8_t* buffer, int size) {
  auto* self = static_cast<Input*>(opaque);
  for (;;) {
    const ssize_t n = self->size_ >= 0 ? ::pread(self->file_.get(), buffer, size, self->offset_)
                                       : ::read(self->file_.get(), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    self->offset_ += n;
    return static_cast<int>(n);
  }
}

std::int64_t Input::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<Input*>(opaque);
  if (self->size_ < 0) return AVERROR(ESPIPE);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return self->size_;
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += self->offset_;
      break;
    case SEEK_END:
      offset += self->size_;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  self->offset_ = offset;
  return offset;
}

core::Result<std::unique_ptr<Input>> Input::open(core::Fd file) {
  std::unique_ptr<Input> input(new Input());
  input->file_ = std::move(file);
  struct stat st {};
  if (::fstat(input->file_.get(), &st) != 0) return core::fail(av_failure(AVERROR(errno)));
  if (S_ISREG(st.st_mode)) input->size_ = st.st_size;

  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (buffer == nullptr) return core::fail(av_failure(AVERROR(ENOMEM)));
  input->io_ = avio_alloc_context(buffer, kBufferSize, 0, input.get(), &Input::read, nullptr,
                                  input->size_ >= 0 ? &Input::seek : nullptr);
  if (input->io_ == nullptr) {
    av_free(buffer);
    return core::fail(av_failure(AVERROR(ENOMEM)));
  }

  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) return core::fail(av_failure(AVERROR(ENOMEM)));
  format->pb = input->io_;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = &refuse_open;
  // As ffprobe and ffmpeg open their input: every program of a transport stream is read.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
  // No protocol at all, for what a demuxer opens besides the video (the entries of a concat
  // list, which do not go through io_open): a file in the library can name no other file.
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  // The input has no name, as ffprobe's "/proc/self/fd/N" has no extension to go by.
  int err = avformat_open_input(&format, "", nullptr, &options);
  av_dict_free(&options);
  if (err < 0) return core::fail(av_failure(err));  // avformat_open_input freed the context
  input->format_ = format;
  err = avformat_find_stream_info(format, nullptr);
  if (err < 0) return core::fail(av_failure(err));
  return input;
}

Input::~Input() {
  if (format_ != nullptr) avformat_close_input(&format_);
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

}  // namespace telvaro::mediahelper

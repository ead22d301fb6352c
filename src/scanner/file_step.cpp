// The file step of a scan: what a worker does with one file in the first phase (skip a recent
// failure, refresh the parsed name of an unchanged file, or probe, hash and store it) and in the
// second (make its missing preview images), and the quick hash it identifies content by.

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/duration.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "filenameparser/filenameparser.hpp"
#include "library/library.hpp"
#include "library/scan_rows.hpp"
#include "metadata/metadata.hpp"
#include "scanner/known.hpp"
#include "scanner/scanner.hpp"
#include "thumbnail/thumbnail.hpp"

namespace telvaro::scanner {
namespace {

constexpr std::int64_t kHashStretch = 1048576;

// The most bytes of a failure's text kept in scan_errors: the problem list shows it with every
// failed file. A longer one keeps its start and its end.
constexpr std::size_t kMaxErrorText = 4 * 1024;

// What a failure of the preview images is listed with, before the tool's own words.
constexpr std::string_view kPreviewFailure = "preview image: ";

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Feeds up to `length` bytes from `offset` into the digest; a read failure ends the stretch.
void feed(EVP_MD_CTX* digest, int fd, std::int64_t offset, std::int64_t length) {
  std::array<unsigned char, 64 * 1024> buf;
  while (length > 0) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    EVP_DigestUpdate(digest, buf.data(), static_cast<std::size_t>(n));
    offset += n;
    length -= n;
  }
}

}  // namespace

core::Result<std::string> quick_hash(const std::string& path, std::int64_t size) {
  const core::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return core::fail(core::Error::from_errno(errno, "open", path));
  return quick_hash(file.get(), size);
}

core::Result<std::string> quick_hash(int file, std::int64_t size) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return core::fail("sha256: cannot set up the digest");
  }
  feed(digest.get(), file, 0, kHashStretch);
  // The tail is taken relative to the size the walk saw, so a file that grew meanwhile still
  // hashes the same stretch of bytes as far as they exist.
  if (size > kHashStretch) feed(digest.get(), file, size - kHashStretch, kHashStretch);
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), sum.data(), &length) != 1) {
    return core::fail("sha256: cannot finish the digest");
  }
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(core::kHexDigits[sum[i] >> 4]);
    hex.push_back(core::kHexDigits[sum[i] & 0xf]);
  }
  return hex;
}

void Scanner::describe(const core::Context& ctx, std::int64_t id, const std::string& path,
                       std::string_view name_title, const std::vector<std::string>& libraries) {
  NfoDecoder decode;
  {
    std::shared_lock lock(mu_);
    decode = nfo_decoder_;
  }
  if (!decode) return;
  // Beside the video, named like it with ".nfo" for its extension; opened as the video is, so
  // a link out of the library folder is not followed.
  const std::string nfo = path.substr(0, path.size() - core::extension(path).size()) + ".nfo";
  auto file = core::open_media(libraries, nfo);
  if (!file) {
    if (!file.error().is(core::ErrorKind::not_exist)) {
      log_.warn("nfo", "path", nfo, "error", file.error());
    }
    return;
  }
  std::string bytes;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(file->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_.warn("nfo", "path", nfo, "error", core::Error::from_errno(errno, "read", nfo));
      return;
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
    if (bytes.size() > kMaxNfoBytes) {
      log_.warn("nfo", "path", nfo, "error",
                fmt::format("read {}: the file is larger than {} MiB", nfo, kMaxNfoBytes >> 20));
      return;
    }
  }
  auto found = decode(std::move(bytes));
  if (!found) {
    log_.warn("nfo", "path", nfo, "error", found.error());
    return;
  }
  if (auto filled = library::fill_described(ctx, db_, id, name_title, *found);
      !filled && !ctx.cancelled()) {
    log_.warn("nfo", "path", nfo, "error", filled.error());
  }
}

void Scanner::remember_failure(const core::Context& ctx, const std::string& path,
                               const FileInfo& info, const core::Error& error,
                               std::string_view what) {
  // A failure of the file goes to the problem list with its reason, written even while the
  // scan is being stopped, so that it is not lost. One caused by the scan's own cancellation
  // says nothing about the file: remembering it would skip a good file for hours.
  if (error.is(core::ErrorKind::cancelled) || ctx.cancelled()) return;
  (void)library::record_failure(
      core::Context::background(), db_,
      {path, core::keep_ends(fmt::format("{}{}", what, error.message()), kMaxErrorText),
       core::unix_now(), info.size, info.modified_at});
}

FileOutcome Scanner::process_file(const core::Context& ctx, const std::string& path,
                                  const FileInfo& info, mediatools::Tools* tools) {
  Recorded recorded = record_file(ctx, path, info, tools);
  if (recorded.outcome.error || !recorded.previews) return recorded.outcome;
  const PreviewOutcome made = make_previews(ctx, *recorded.previews, tools);
  return {recorded.outcome.stored, made.error};
}

Scanner::Recorded Scanner::record_file(const core::Context& ctx, const std::string& path,
                                       const FileInfo& info, mediatools::Tools* tools) {
  const std::int64_t now = core::unix_now();

  std::string ffprobe;
  std::chrono::nanoseconds probe_limit{};
  std::vector<std::string> libraries;
  {
    std::shared_lock lock(mu_);
    ffprobe = cfg_.ffprobe_path;
    probe_limit = cfg_.probe_timeout;
    libraries = cfg_.libraries;
  }

  auto found = library::scan_row(ctx, db_, path);
  if (!found) return {{false, found.error()}, std::nullopt};
  const bool unchanged =
      *found && (*found)->size == info.size && (*found)->modified_at == info.modified_at;
  const bool remake = remaking_.load();

  // A file that failed recently and has not changed since would only fail again: one whose
  // probe failed is left alone, one whose row is of its present state (its preview images
  // failed) gets no new attempt at them. A failed lookup counts as nothing remembered.
  bool failed_recently = false;
  if (auto failed = library::scan_failure(ctx, db_, path); failed && *failed) {
    const library::ScanFailure& f = **failed;
    failed_recently = f.size == info.size && f.modified_at == info.modified_at &&
                      now - f.failed_at < kFailureMemorySeconds;
  }
  if (!unchanged && failed_recently) return {};

  if (unchanged) {
    const library::ScanRow& row = **found;
    // Unchanged: only what the name tells may differ (a newer parser).
    if (auto parsed = filenameparser::parse(std::string_view(path).substr(info.below_root));
        parsed != row.parsed) {
      const library::NameUpdate names[] = {{row.id, std::move(parsed)}};
      (void)library::reparse_names(ctx, db_, names);
    }
    // A row without a preview image: the program was stopped before the second phase made it,
    // or making it failed long enough ago. The second phase makes it (an image that was
    // finished after all is only recorded). A rebuild makes every first image anew once.
    const bool refresh = remake && !remade(row.id);
    if ((row.thumbnail.empty() && !failed_recently) || refresh) {
      return {{},
              PendingPreviews{row.id, path, info,
                              thumbnail::preview_span(row.duration, row.video_duration),
                              row.added_at, refresh, 0, 0}};
    }
    return {};
  }

  // The probe and the hash read the file opened here, as the walk found it: a link put in its
  // place (or in a folder's place below the library folder) since then is refused, and one put
  // there while a tool runs is not read.
  auto file = core::open_media(libraries, path);
  if (!file) {
    // A file this program may not read (or a link in its place) is a problem to show, like one
    // that cannot be probed, not only a line in the log.
    remember_failure(ctx, path, info, file.error(), "");
    return {{false, file.error()}, std::nullopt};
  }
  auto probed = tools ? tools->probe(ctx, file->get(), path)
                      : metadata::probe(ctx, ffprobe, file->get(), path, probe_limit);
  if (!probed) {
    remember_failure(ctx, path, info, probed.error(), "");
    return {{false, probed.error()}, std::nullopt};
  }
  const metadata::MediaInfo& media = *probed;

  (void)library::forget_failure(ctx, db_, path);

  auto hash = quick_hash(file->get(), info.size);
  if (!hash) return {{false, hash.error()}, std::nullopt};

  library::Video video;
  video.path = path;
  video.filename = core::base_name(path);
  video.title =
      video.filename.substr(0, video.filename.size() - core::extension(video.filename).size());
  video.size = info.size;
  video.hash = std::move(*hash);
  video.modified_at = info.modified_at;
  video.duration = media.duration;
  video.video_duration = media.video_duration;
  video.video_codec = media.video_codec;
  video.width = media.width;
  video.height = media.height;
  video.fps = media.fps;
  video.bitrate = media.bitrate;
  video.container = media.container;
  video.hdr = media.hdr;
  video.video_profile = media.video_profile;
  video.video_level = media.video_level;
  video.pix_fmt = media.pix_fmt;
  if (media.bit_depth > 0) video.bit_depth = media.bit_depth;
  video.audio_json = metadata::audio_json(media.audio_tracks);
  video.subtitle_json = metadata::subtitle_json(media.subtitle_tracks);
  video.chapters_json = metadata::chapters_json(media.chapters);
  video.added_at = now;
  auto parsed = filenameparser::parse(std::string_view(path).substr(info.below_root));
  video.parsed_series = std::move(parsed.parsed_series);
  video.parsed_season = parsed.parsed_season;
  video.parsed_episode = parsed.parsed_episode;
  video.release_group = std::move(parsed.release_group);
  video.detected_quality = std::move(parsed.detected_quality);
  video.episode_title = std::move(parsed.episode_title);
  video.parsed_title = std::move(parsed.parsed_title);
  video.parsed_year = parsed.parsed_year;
  // An existing row keeps its id, title, added_at, images, playback state and user data.
  auto upserted = library::store_scanned(ctx, db_, video);
  if (!upserted) return {{false, upserted.error()}, std::nullopt};
  const std::int64_t id = *upserted;
  describe(ctx, id, path, video.title, libraries);

  // A changed file keeps the images it has (they are never made again); those missing, or the
  // first one of a rebuild, are the second phase's.
  const bool refresh = remake && !remade(id);
  if (!refresh && *found && !(*found)->thumbnail.empty() && images_present(id)) {
    return {{true, std::nullopt}, std::nullopt};
  }
  return {
      {true, std::nullopt},
      PendingPreviews{id, path, info, thumbnail::preview_span(media.duration, media.video_duration),
                      *found ? (*found)->added_at : now, refresh, 0, 0}};
}

bool Scanner::images_present(std::int64_t id) const {
  for (std::int32_t n = 1; n <= thumbs_.count(); ++n) {
    struct stat st {};
    if (::stat(thumbs_.path(id, n).c_str(), &st) != 0) return false;
  }
  return true;
}

Scanner::PreviewOutcome Scanner::make_previews(const core::Context& ctx,
                                               const PendingPreviews& pending,
                                               mediatools::Tools* tools) {
  if (ctx.cancelled()) return {};
  std::vector<std::string> libraries;
  {
    std::shared_lock lock(mu_);
    libraries = cfg_.libraries;
  }
  // ffmpeg reads the file opened here. It is the file the first phase recorded only while it
  // is there with the same size and time: one deleted, moved, replaced by a link or changed
  // since is left to the next scan, which finds out what became of it.
  auto file = core::open_media(libraries, pending.path);
  if (!file && file.error().is(core::ErrorKind::not_exist)) return {};
  if (file) {
    struct stat st {};
    if (::fstat(file->get(), &st) == 0 &&
        (st.st_size != pending.info.size || st.st_mtim.tv_sec != pending.info.modified_at)) {
      return {};
    }
  }
  auto image = !file             ? core::Result<std::string>(std::unexpected(file.error()))
               : pending.refresh ? thumbs_.refresh(ctx, pending.id, file->get(), pending.span,
                                                   core::Priority::background, tools)
                                 : thumbs_.generate(ctx, pending.id, file->get(), pending.span,
                                                    core::Priority::background, tools);
  if (!image) {
    if (image.error().is(core::ErrorKind::cancelled) || ctx.cancelled()) return {};
    log_.warn("thumbnail", "path", pending.path, "error", image.error());
    remember_failure(ctx, pending.path, pending.info, image.error(), kPreviewFailure);
    return {false, image.error()};
  }
  if (auto stored = library::set_previews(ctx, db_, pending.id, *image); !stored) {
    return {false, stored.error()};
  }
  // The images made at last take the file off the problem list (a file whose row the first
  // phase wrote had its failure forgotten then).
  if (pending.stored == 0) (void)library::forget_failure(ctx, db_, pending.path);
  if (pending.refresh) {
    std::lock_guard lock(remade_mu_);
    remade_.insert(pending.id);
  }
  return {true, std::nullopt};
}

}  // namespace telvaro::scanner

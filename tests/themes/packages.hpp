#pragma once
// Theme packages built by the tests: well-formed ones written by libzip, and crafted ones
// (names libzip would not write, sizes that lie, duplicate names) written byte by byte.

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace telvaro::testing {

struct PackageFile {
  std::string name;
  std::string data;
  bool symlink = false;  // stored as a Unix symbolic link whose target is `data`
};

// A ZIP as libzip writes it (deflated entries; ZIP64 when it needs it), made in memory: no
// temporary file, so nothing another test process does to the temporary folder can reach it.
inline std::string zip_package(const std::vector<PackageFile>& files) {
  auto fail = [](std::string_view what, zip_error_t* error) {
    throw std::runtime_error(std::string(what) + ": " + zip_error_strerror(error));
  };
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) fail("zip_source_buffer_create", &error);
  zip_source_keep(buffer);  // the archive's close would free it; its bytes are read after
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_source_free(buffer);
    fail("zip_open_from_source", &error);
  }
  for (const auto& f : files) {
    zip_source_t* source = zip_source_buffer(archive, f.data.data(), f.data.size(), 0);
    zip_int64_t index =
        f.name.ends_with('/')
            ? zip_dir_add(archive, f.name.c_str(), ZIP_FL_ENC_UTF_8)
            : zip_file_add(archive, f.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (f.name.ends_with('/')) zip_source_free(source);
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(archive));
    if (f.symlink) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (S_IFLNK | 0777u) << 16);
    }
  }
  if (zip_close(archive) != 0) {
    const std::string why = zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(buffer);
    throw std::runtime_error("zip_close: " + why);
  }
  std::string bytes;
  zip_stat_t st;
  if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
    bytes.resize(st.size);
    const zip_int64_t n = zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) bytes.clear();
  }
  zip_source_free(buffer);
  if (bytes.empty()) throw std::runtime_error("zip: the written archive could not be read back");
  return bytes;
}

// One entry of a hand-written ZIP: the name as raw bytes, the data deflated or stored, and
// the uncompressed size the headers declare (the real one unless given).
struct RawEntry {
  std::string name;
  std::string data;  // uncompressed
  bool deflate = false;
  std::int64_t declared = -1;   // -1: data.size()
  std::string compressed = {};  // when set: used as the deflated data as it is
  std::uint32_t crc = 0;        // with `compressed`: the CRC to declare
};

inline std::string deflate_raw(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `zeros` zero bytes deflated, with their CRC. The stream is flushed after every whole chunk,
// which leaves the compressor without history, so every whole chunk deflates to the same bytes:
// they are made once and repeated, and their CRCs combined (deflating a gigabyte takes a minute
// under emulation).
inline std::pair<std::string, std::uint32_t> deflated_zeros(std::uint64_t zeros) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string chunk(1 << 20, '\0');
  auto deflate_zeros = [&](std::size_t n, int flush) {
    std::string out;
    char buffer[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(n);
    int status = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      status = deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (status == Z_OK && (flush == Z_FINISH || z.avail_out == 0));
    return out;
  };
  const std::uint64_t whole = zeros / chunk.size();
  const std::size_t rest = static_cast<std::size_t>(zeros % chunk.size());
  const auto crc_of = [&](std::size_t n) {
    return crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
  };
  std::string out;
  uLong crc = crc32(0, nullptr, 0);
  if (whole > 0) {
    const std::string flushed = deflate_zeros(chunk.size(), Z_FULL_FLUSH);
    const uLong chunk_crc = crc_of(chunk.size());
    out.reserve(flushed.size() * whole + 64);
    for (std::uint64_t i = 0; i < whole; ++i) {
      out += flushed;
      crc = crc32_combine(crc, chunk_crc, static_cast<z_off_t>(chunk.size()));
    }
  }
  out += deflate_zeros(rest, Z_FINISH);
  crc = crc32_combine(crc, crc_of(rest), static_cast<z_off_t>(rest));
  deflateEnd(&z);
  return {out, static_cast<std::uint32_t>(crc)};
}

inline std::string raw_package(const std::vector<RawEntry>& entries) {
  auto u16 = [](std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string out, central;
  for (const auto& e : entries) {
    std::string stored =
        e.compressed.empty() ? (e.deflate ? deflate_raw(e.data) : e.data) : e.compressed;
    const std::uint32_t crc =
        e.compressed.empty()
            ? static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                               static_cast<uInt>(e.data.size())))
            : e.crc;
    const std::uint32_t size = static_cast<std::uint32_t>(
        e.declared >= 0 ? e.declared : static_cast<std::int64_t>(e.data.size()));
    const unsigned method = (e.deflate || !e.compressed.empty()) ? 8 : 0;
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0);
    u16(out, method);
    u16(out, 0);
    u16(out, 0x21);
    u32(out, crc);
    u32(out, static_cast<std::uint32_t>(stored.size()));
    u32(out, size);
    u16(out, static_cast<unsigned>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += stored;
    u32(central, 0x02014b50);
    u16(central, 0x0314);
    u16(central, 20);
    u16(central, 0);
    u16(central, method);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, static_cast<std::uint32_t>(stored.size()));
    u32(central, size);
    u16(central, static_cast<unsigned>(e.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, (S_IFREG | 0644u) << 16);
    u32(central, offset);
    central += e.name;
  }
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  // More entries than the classic end record counts: a ZIP64 end record and its locator.
  const bool zip64 = entries.size() > 0xFFFE;
  if (zip64) {
    auto u64 = [&](std::string& s, std::uint64_t v) {
      u32(s, static_cast<std::uint32_t>(v));
      u32(s, static_cast<std::uint32_t>(v >> 32));
    };
    const std::uint64_t record = out.size();
    u32(out, 0x06064b50);
    u64(out, 44);
    u16(out, 45);
    u16(out, 45);
    u32(out, 0);
    u32(out, 0);
    u64(out, entries.size());
    u64(out, entries.size());
    u64(out, central.size());
    u64(out, central_offset);
    u32(out, 0x07064b50);
    u32(out, 0);
    u64(out, record);
    u32(out, 1);
  }
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, zip64 ? 0xFFFF : static_cast<unsigned>(entries.size()));
  u16(out, zip64 ? 0xFFFF : static_cast<unsigned>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, central_offset);
  u16(out, 0);
  return out;
}

inline std::string manifest_json(std::string_view id, std::string_view name,
                                 std::string_view version = "1.0") {
  return "{\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(name) +
         "\",\"version\":\"" + std::string(version) +
         "\",\"author\":\"Test\",\"description\":\"A light look\"}";
}

// Every file below `root` (folders too, with a trailing slash) and its bytes, for comparing a
// folder before and after.
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

}  // namespace telvaro::testing

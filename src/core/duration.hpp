#pragma once
// Duration texts such as "30m0s", "1h30m0s", "1.5s", "500ms" and "0s": the form the
// configuration file stores and the log lines show; and the wall clock in Unix seconds.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace telvaro::core {

using Nanoseconds = std::chrono::nanoseconds;

// Reads an optional sign and one or more "<number>[.<fraction>]<unit>" groups with the units
// ns, us (µs, μs), ms, s, m and h; a bare "0" is zero. Failures quote the text:
// `time: invalid duration "x"`, `time: missing unit in duration "10"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Nanoseconds> parse_duration(std::string_view text);

// Hours, minutes and seconds with the larger units left out while zero ("1h30m0s", "45s",
// "1.5s"); below one second the largest fitting unit of ms, µs and ns ("500ms"); zero as "0s".
std::string format_duration(Nanoseconds d);
// The same, appended to `out` (every access log line carries one).
void append_duration(std::string& out, Nanoseconds d);

// The wall clock in whole seconds since 1970-01-01 UTC, as the catalogue stores times.
inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace telvaro::core

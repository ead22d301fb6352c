/*
 * Converts between duration texts and signed nanosecond counts. Parsing strips a sign, adds up
 * number-and-unit groups as an unsigned magnitude, and applies the sign and the signed range only
 * at the end. Formatting goes the other way: it takes the magnitude, picks one small unit below a
 * second or hours, minutes and seconds from there on, and appends to the caller's string. No state
 * is kept between calls.
 */
#include "core/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/text.hpp"

namespace telvaro::core {
namespace {

// One more than the largest int64, so magnitudes are summed unsigned and this value is accepted
// only with a minus sign.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

Error invalid(std::string_view text) {
  return Error(fmt::format("time: invalid duration \"{}\"", text), ErrorKind::invalid);
}

// The whole unit must match, case included, so "M" or "sec" gives nothing.
std::optional<std::uint64_t> unit_nanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    std::uint64_t nanos;
  };
  static constexpr std::array<Unit, 8> kUnits{{{"ns", 1},
                                               {"us", 1'000},
                                               {"\u00b5s", 1'000},  // micro sign
                                               {"\u03bcs", 1'000},  // Greek mu
                                               {"ms", 1'000'000},
                                               {"s", 1'000'000'000},
                                               {"m", 60'000'000'000},
                                               {"h", 3'600'000'000'000}}};
  for (const auto& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  return std::nullopt;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Result<Nanoseconds> parse_duration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanoseconds{0};
  if (s.empty()) return fail(invalid(text));

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(is_digit(s.front()) || s.front() == '.')) return fail(invalid(text));

    // Integer part; an overflow here is an invalid duration.
    std::uint64_t whole = 0;
    bool any_digits = false;
    while (!s.empty() && is_digit(s.front())) {
      any_digits = true;
      // Tested before the multiplication, so that whole * 10 + 9 stays within the limit and cannot
      // wrap.
      if (whole > (kMaxMagnitude - 9) / 10) return fail(invalid(text));
      whole = whole * 10 + static_cast<std::uint64_t>(s.front() - '0');
      s.remove_prefix(1);
    }
    // Fraction: kept as digits and a scale, extra precision beyond 2^63 is dropped.
    std::uint64_t frac = 0;
    // Ten to the number of fraction digits kept: ".25" gives frac 25 and scale 100.
    double scale = 1;
    bool overflowed_frac = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      while (!s.empty() && is_digit(s.front())) {
        any_digits = true;
        if (!overflowed_frac) {
          if (frac > (kMaxMagnitude - 9) / 10) {
            overflowed_frac = true;
          } else {
            frac = frac * 10 + static_cast<std::uint64_t>(s.front() - '0');
            scale *= 10;
          }
        }
        s.remove_prefix(1);
      }
    }
    if (!any_digits) return fail(invalid(text));

    // The unit runs to the next digit or point, so "1h30m" yields "h" here and leaves "30m" for
    // the next round.
    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !is_digit(s[unit_len])) ++unit_len;
    if (unit_len == 0) {
      return fail(fmt::format("time: missing unit in duration \"{}\"", text), ErrorKind::invalid);
    }
    auto unit = unit_nanos(s.substr(0, unit_len));
    if (!unit) {
      return fail(
          fmt::format("time: unknown unit \"{}\" in duration \"{}\"", s.substr(0, unit_len), text),
          ErrorKind::invalid);
    }
    s.remove_prefix(unit_len);

    // Dividing the limit avoids an overflowing product: 2562047h passes, 2562048h fails.
    if (whole > kMaxMagnitude / *unit) return fail(invalid(text));
    std::uint64_t value = whole * *unit;
    if (frac > 0) {
      // "1.5s" has frac 5 and scale 10, which adds 5 * 100000000 ns; the cast drops anything below
      // one nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                          (static_cast<double>(*unit) / scale));
      if (value > kMaxMagnitude) return fail(invalid(text));
    }
    total += value;
    if (total > kMaxMagnitude) return fail(invalid(text));
  }
  if (negative) {
    // 2^63 does not fit a signed 64-bit integer, so it can't be cast and then negated.
    return Nanoseconds{total == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(total)};
  }
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(invalid(text));
  }
  return Nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// Appends v / 10^prec with the fraction's trailing zeros dropped (and no point when none is left).
void append_with_fraction(std::string& out, std::uint64_t v, int prec) {
  // Taking digits from the right keeps leading zeros: 1050 with prec 3 gives "050" and leaves v at
  // 1, so "1.05" is written. prec must not exceed the nine places of this buffer.
  char fraction[9];
  for (int i = prec - 1; i >= 0; --i) {
    fraction[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int kept = prec;
  while (kept > 0 && fraction[kept - 1] == '0') --kept;
  append_decimal(out, v);
  if (kept > 0) {
    out += '.';
    out.append(fraction, static_cast<std::size_t>(kept));
  }
}

}  // namespace

void append_duration(std::string& out, Nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) {
    out += "0s";
    return;
  }
  if (n < 0) out += '-';
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude no int64 can hold.
  const std::uint64_t u =
      n < 0 ? (~static_cast<std::uint64_t>(n) + 1) : static_cast<std::uint64_t>(n);
  if (u < 1'000) {
    append_decimal(out, u);
    out += "ns";
  } else if (u < 1'000'000) {
    append_with_fraction(out, u, 3);
    out += "\u00b5s";
  } else if (u < 1'000'000'000) {
    append_with_fraction(out, u, 6);
    out += "ms";
  } else {
    const std::uint64_t seconds = u / 1'000'000'000;
    const std::uint64_t hours = seconds / 3600;
    const std::uint64_t minutes = seconds / 60 % 60;
    if (hours > 0) {
      append_decimal(out, hours);
      out += 'h';
    }
    // Zero minutes are still written after hours, as in "1h0m0s".
    if (hours > 0 || minutes > 0) {
      append_decimal(out, minutes);
      out += 'm';
    }
    // Seconds and the remainder are joined into one nanosecond count: 90.5 s leaves 30500000000
    // here, written as "30.5" after "1m".
    append_with_fraction(out, (seconds % 60) * 1'000'000'000 + u % 1'000'000'000, 9);
    out += 's';
  }
}

std::string format_duration(Nanoseconds d) {
  std::string out;
  append_duration(out, d);
  return out;
}

}  // namespace telvaro::core

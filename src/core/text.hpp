#pragma once
// Text helpers shared by the configuration file and the log lines: UTF-8 decoding, which
// characters count as printable, and the double-quoted form with backslash escapes that both
// write (and the configuration reader reads back); and ASCII lower-casing for names, codecs
// and extensions.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace telvaro::core {

constexpr char32_t kReplacementChar = 0xFFFD;

// A hash for maps keyed by std::string that are looked up with a std::string_view, without
// making a string of it (with std::equal_to<> as the key comparison).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Rune {
  char32_t code;     // kReplacementChar for a byte that starts no valid sequence
  std::size_t size;  // bytes used: 1 for an invalid byte
};

// The character at the start of `text` (which must not be empty). Overlong forms, surrogates
// and values past U+10FFFF are invalid and consume one byte.
Rune decode_rune(std::string_view text);
void append_rune(std::string& out, char32_t code);
// The length of the longest start of `text` that is whole, valid characters (as decode_rune
// reads them), and whether that is all of it.
std::size_t valid_utf8_length(std::string_view text);
inline bool is_utf8(std::string_view text) {
  return valid_utf8_length(text) == text.size();
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space; not control, format,
// private-use, separator (other than the space) or unassigned characters.
bool is_printable(char32_t code);
// White space in the Unicode sense (tab, LF, VT, FF, CR, space, U+0085, U+00A0 and the
// separators).
bool is_space(char32_t code);

// `text` without the white space (is_space) at both ends. Bytes that are not valid UTF-8 are
// never white space.
std::string_view trim_space(std::string_view text);

// `text` without the bytes of `chars` at both ends; by default the ASCII white space of the C
// locale (space, tab, LF, VT, FF, CR), HTTP's optional white space is " \t". An empty result is
// "", never a view without data (which the database would bind as NULL).
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace);

// Every character in lower case by the Unicode simple mapping (C.UTF-8's tables); bytes that
// are not valid UTF-8 stay as they are.
std::string to_lower(std::string_view text);

// `text` in double quotes: `"` and `\` escaped, \a \b \f \n \r \t \v for those controls,
// \xNN for other ASCII controls and for bytes that are not valid UTF-8, \uNNNN or
// \UNNNNNNNN for other non-printable characters; printable characters stay as they are.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// The letter after the backslash of the short escapes the quoted form and JSON share: '"' and
// '\\' for themselves, 'b' 'f' 'n' 'r' 't' for those controls, and 'a' 'v', which only the quoted
// form has (JSON writes those two as \u0007 and \u000b); 0 for every other character.
constexpr char short_escape(char32_t c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// The lower-case hexadecimal digits, for the escapes and digests written as hex.
inline constexpr char kHexDigits[] = "0123456789abcdef";
// The value of a hexadecimal digit in either case, -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `digits` random lower-case hexadecimal digits from the system's random source, for nonces and
// multipart boundaries.
std::string random_hex(std::size_t digits);

// `value` in decimal with leading zeros up to `width` characters, a minus sign counting as one
// (as fmt's "{:0N}" writes it). Dates and times of every reply and log line are made of these:
// written by hand, they cost a fraction of a formatting call.
void append_zero_padded(std::string& out, std::int64_t value, int width);
// `value` in decimal, as fmt's "{}" writes it.
void append_decimal(std::string& out, std::uint64_t value);

// Why a text is no integer of the wanted type.
enum class IntegerError {
  invalid,       // not an optional sign and decimal digits
  out_of_range,  // well formed, but outside the type
};
// "invalid syntax" or "value out of range".
std::string_view describe(IntegerError error);

namespace detail {
struct Magnitude {
  bool negative = false;
  std::uint64_t value = 0;
};
std::expected<Magnitude, IntegerError> parse_magnitude(std::string_view text);
}  // namespace detail

// A decimal integer: an optional sign ("+" or "-") and at least one ASCII digit, nothing else
// (no white space, no second sign, no "0x"). Leading zeros are allowed; "-0" is 0 also for an
// unsigned type, any other negative number is out of range there.
template <std::integral T>
requires(!std::same_as<T, bool>) std::expected<T, IntegerError> parse_integer(
    std::string_view text) {
  const auto parsed = detail::parse_magnitude(text);
  if (!parsed) return std::unexpected(parsed.error());
  using Unsigned = std::make_unsigned_t<T>;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (!parsed->negative || parsed->value == 0) {
    if (parsed->value > kMax) return std::unexpected(IntegerError::out_of_range);
    return static_cast<T>(parsed->value);
  }
  if constexpr (std::is_unsigned_v<T>) {
    return std::unexpected(IntegerError::out_of_range);
  } else {
    if (parsed->value > kMax + 1) return std::unexpected(IntegerError::out_of_range);
    // Taken modulo 2^N, which also reaches the lowest value.
    return static_cast<T>(static_cast<Unsigned>(0) - static_cast<Unsigned>(parsed->value));
  }
}

// The longest start of `text` of at most `max` bytes that does not end inside a UTF-8
// sequence: a text cut to a stored length never ends in half a character. A text that fits is
// returned as it is.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

// Text of any length held within `max` bytes as it arrives: all of it while it fits, and beyond
// that its start and its end, cut at whole characters, with a line between them saying how many
// bytes were left out ("\n[… 1234 bytes left out …]\n"). For text a person reads to learn what
// went wrong (a tool's complaint, a failure's message): its start says what happened, its end
// why it stopped. Memory stays within about twice `max`, however much is appended.
class EndsText {
 public:
  explicit EndsText(std::size_t max);
  void append(std::string_view bytes);
  // Bytes appended in all.
  std::size_t total() const { return total_; }
  // The kept text, at most `max` bytes; the object is left empty.
  std::string take();

 private:
  std::size_t max_;
  std::size_t head_max_;  // what the start keeps once the text is over max_
  std::size_t tail_max_;  // what the end keeps
  std::size_t total_ = 0;
  bool cut_ = false;
  std::string head_;  // all of the text until it is cut, then its start
  std::string tail_;  // its latest bytes once it is cut (up to twice tail_max_ between trims)
};

// `text` as EndsText keeps it: unchanged when it fits in `max` bytes.
std::string keep_ends(std::string_view text, std::size_t max);

// ASCII letters in lower case, every other byte (UTF-8 sequences too) unchanged, whatever the
// C locale says.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace telvaro::core

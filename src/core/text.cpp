/*
 * Turns raw bytes into text that can be shown, logged or cut without breaking a character, along
 * with parsing and printing integers. decode_rune is the base: scanning, trimming, lowercasing and
 * quoting step through a string by the size it returns, and a replacement character of size 1
 * marks a byte that is not valid UTF-8. Classification and lowercasing share one C.UTF-8 locale
 * and fall back to simpler rules without it. EndsText gathers a stream in pieces, keeping all of
 * it until it outgrows the limit, then only its start and end, which take() joins and hands over.
 */
#include "core/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <random>
#include <utility>

namespace telvaro::core {
namespace {

// Characters the C library may count as printable but which are format, separator or
// private-use characters, so their presence in a text must be made visible.
constexpr std::array<std::pair<char32_t, char32_t>, 34> kNotPrintable{{
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},     {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},     {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},     {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},     {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},   {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},   {0xF0000, 0x10FFFF}, {0x0080, 0x009F},
    {0x0000, 0x001F},   {0x007F, 0x007F},     {0xFFFE, 0xFFFF},    {0x1FFFE, 0x1FFFF},
    {0x2FFFE, 0x2FFFF}, {0x10FFFE, 0x10FFFF},
}};

// The C library's classification of the rest of Unicode, built once. Without the locale
// every remaining character counts as printable.
locale_t unicode_locale() {
  // Initialisation of a local static is thread-safe, so the first callers may race here. A failed
  // newlocale leaves a null handle that is kept for good, which is why callers test for it.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return kLocale;
}

}  // namespace

// The text must not be empty, since the first byte is read unchecked. A genuine U+FFFD in the
// input comes back with size 3, so only size 1 together with kReplacementChar means a bad byte,
// and the caller then resumes at the next byte.
Rune decode_rune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // C0 and C1 are left out because they could only encode ASCII in two bytes, an overlong form.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    return {static_cast<char32_t>((c & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    // After E0 a second byte below A0 would be an overlong form, and after ED one from A0 up would
    // give a surrogate. The bytes E2 82 AC pass and give 0x20AC.
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return {kReplacementChar, 1};
    return {static_cast<char32_t>((c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    // F0 followed by less than 90 is overlong; F4 followed by 90 or more lies beyond U+10FFFF.
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return {kReplacementChar, 1};
    return {static_cast<char32_t>((c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return {kReplacementChar, 1};
}

std::size_t valid_utf8_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t size = decode_rune(text.substr(i)).size;
    // ASCII was handled above, so size 1 here can only be an invalid or truncated sequence. For
    // "a" followed by a lone C3 the result is 1.
    if (size == 1) break;
    i += size;
  }
  return i;
}

void append_rune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are replaced and the output
  // gains only valid sequences.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool is_printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r > 0x10FFFF) return false;
  // The ranges are not sorted, so the table is scanned in full; a binary search would miss
  // entries.
  for (const auto& [lo, hi] : kNotPrintable) {
    if (r >= lo && r <= hi) return false;
  }
  locale_t locale = unicode_locale();
  if (locale == locale_t{}) return true;
  return iswprint_l(static_cast<wint_t>(r), locale) != 0;
}

std::string_view trim_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Rune r = decode_rune(s.substr(start));
    if ((r.size == 1 && r.code == kReplacementChar) || !is_space(r.code)) break;
    start += r.size;
  }
  // The end of the last character that is not white space.
  std::size_t end = start;
  // Scans forward because characters are decoded from their first byte. White space inside the
  // text moves past without advancing `end`: for " a b " `end` goes to 2 and then 4, giving "a b".
  // An invalid byte counts as text and is kept.
  for (std::size_t i = start; i < s.size();) {
    const Rune r = decode_rune(s.substr(i));
    const bool invalid = r.size == 1 && r.code == kReplacementChar;
    i += r.size;
    if (invalid || !is_space(r.code)) end = i;
  }
  return s.substr(start, end - start);
}

std::string_view trim(std::string_view text, std::string_view chars) {
  const std::size_t first = text.find_first_not_of(chars);
  // Once one byte outside `chars` is found, find_last_not_of must find one too, so the subtraction
  // below cannot meet npos. `chars` is a set of single bytes, not of characters.
  if (first == std::string_view::npos) return std::string_view("");
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string random_hex(std::size_t digits) {
  std::random_device source;
  std::string out;
  out.reserve(digits);
  while (out.size() < digits) {
    std::uint32_t bits = source();
    // One 32-bit draw yields eight digits, four bits each; asking for 10 digits takes a second
    // draw and uses two of its digits.
    for (int i = 0; i < 8 && out.size() < digits; ++i, bits >>= 4) out += kHexDigits[bits & 0xf];
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t locale = unicode_locale();
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decode_rune(s.substr(i));
    // Invalid bytes are passed on singly instead of through append_rune, which would turn each
    // into a three-byte replacement character.
    if (r.code < 0x80 || (r.size == 1 && r.code == kReplacementChar) || locale == locale_t{}) {
      for (std::size_t k = 0; k < r.size; ++k) out += ascii_lower(s[i + k]);
    } else {
      append_rune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.code), locale)));
    }
    i += r.size;
  }
  return out;
}

bool is_space(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    Rune rune = decode_rune(text.substr(i));
    const std::size_t size = rune.size;
    const char32_t r = rune.code;
    // Must come first: an invalid byte decodes to the replacement character, and the later
    // branches would treat it as that character and hide the actual byte.
    if (size == 1 && byte >= 0x80) {  // not valid UTF-8
      out += "\\x";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    } else if (const char letter = short_escape(r); letter != 0) {
      out += '\\';
      out += letter;
    } else if (is_printable(r)) {
      out.append(text.substr(i, size));
    } else if (r < 0x80) {
      out += "\\x";
      out += kHexDigits[(r >> 4) & 0xF];
      out += kHexDigits[r & 0xF];
    } else {
      const int digits = r < 0x10000 ? 4 : 8;
      out += digits == 4 ? "\\u" : "\\U";
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHexDigits[(r >> shift) & 0xF];
    }
    i += size;
  }
  out += '"';
}

std::string_view describe(IntegerError error) {
  return error == IntegerError::invalid ? "invalid syntax" : "value out of range";
}

std::expected<detail::Magnitude, IntegerError> detail::parse_magnitude(std::string_view text) {
  Magnitude out;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::unexpected(IntegerError::invalid);
  // All characters are checked before any value is built, so a long number with a stray letter is
  // reported as invalid, not out of range.
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntegerError::invalid);
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With 1844674407370955161 gathered, a
    // next digit 5 gives exactly the maximum and passes; 6 lowers the bound to 1844674407370955160
    // and fails.
    if (out.value > (kMax - digit) / 10) return std::unexpected(IntegerError::out_of_range);
    out.value = out.value * 10 + digit;
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append_zero_padded(std::string& out, std::int64_t value, int width) {
  char digits[20];
  int n = 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  std::uint64_t rest =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (value < 0) {
    out += '-';
    // The sign counts towards the width: -5 at width 3 gives "-05". A number wider than `width` is
    // written in full.
    --width;
  }
  for (int pad = width - n; pad > 0; --pad) out += '0';
  while (n > 0) out += digits[--n];
}

void append_decimal(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and `ec` needs no
  // check.
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

namespace {

// `cut` without a last character whose bytes do not all lie in it. Only the lead byte is
// looked at: bytes past the cut are not known.
std::string_view without_partial_end(std::string_view cut) {
  std::size_t lead = cut.size();
  while (lead > 0 && cut.size() - lead < 4 &&
         (static_cast<unsigned char>(cut[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return cut;
  --lead;
  const auto c = static_cast<unsigned char>(cut[lead]);
  const std::size_t length = c >= 0xF5 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
  // For "a" E2 82, `lead` is 1 and E2 calls for three bytes where two remain, so only "a" is kept.
  // A complete last character stays, as do stray continuation bytes.
  return cut.size() - lead < length ? cut.substr(0, lead) : cut;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  return without_partial_end(text.substr(0, max));
}

namespace {

// Room for the line between the two ends: "\n[… " and " bytes left out …]\n" around at most 20
// digits.
constexpr std::size_t kEndsMarkerRoom = 48;

}  // namespace

// A limit of 3072 gives 1512 bytes to each end; an odd remainder goes to the tail. At 48 or below
// there is no room for the line, so only a head is kept. tail_max_ reads head_max_, which must
// therefore be declared before it in the class.
EndsText::EndsText(std::size_t max)
    : max_(max),
      head_max_(max > kEndsMarkerRoom ? (max - kEndsMarkerRoom) / 2 : max),
      tail_max_(max > kEndsMarkerRoom ? max - kEndsMarkerRoom - head_max_ : 0) {}

void EndsText::append(std::string_view bytes) {
  total_ += bytes.size();
  if (!cut_) {
    if (head_.size() + bytes.size() <= max_) {
      head_.append(bytes);
      return;
    }
    cut_ = true;
    if (head_.size() > head_max_) {
      // This overload copies from position head_max_ to the end, not the first head_max_ bytes. It
      // has to run before the resize, which drops those bytes from head_.
      tail_.assign(head_, head_max_);
      head_.resize(head_max_);
    } else {
      const std::size_t taken = std::min(bytes.size(), head_max_ - head_.size());
      head_.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
    }
  }
  // A piece this large replaces the whole tail. With tail_max_ at 0 this is always taken, so
  // nothing gathers there.
  if (bytes.size() >= tail_max_) {
    tail_.assign(bytes.substr(bytes.size() - tail_max_));
    return;
  }
  tail_.append(bytes);
  // Trimmed only once twice the kept end has gathered, so each byte is moved at most once more.
  if (tail_.size() > 2 * tail_max_) tail_.erase(0, tail_.size() - tail_max_);
}

std::string EndsText::take() {
  std::string out;
  if (!cut_) {
    out = std::move(head_);
  } else {
    const std::string_view head = without_partial_end(head_);
    std::string_view tail = tail_;
    // Between trims tail_ may hold up to twice its share, so the surplus is dropped here.
    if (tail.size() > tail_max_) tail.remove_prefix(tail.size() - tail_max_);
    // The end starts at a whole character: continuation bytes of one cut off go too.
    for (int i = 0; i < 3 && !tail.empty() && (static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80;
         ++i) {
      tail.remove_prefix(1);
    }
    out.reserve(head.size() + kEndsMarkerRoom + tail.size());
    out.append(head);
    if (tail_max_ > 0) {
      out += "\n[\u2026 ";
      // Counted from the trimmed views, so bytes dropped at a split character are included. For
      // 10000 ASCII bytes at a limit of 3072 it says 6976.
      append_decimal(out, total_ - head.size() - tail.size());
      out += " bytes left out \u2026]\n";
      out.append(tail);
    }
  }
  // head_ may have been moved from; clearing it and the counters lets the object gather a new text
  // under the same limit.
  head_.clear();
  tail_.clear();
  total_ = 0;
  cut_ = false;
  return out;
}

std::string keep_ends(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  EndsText kept(max);
  kept.append(text);
  return kept.take();
}

}  // namespace telvaro::core

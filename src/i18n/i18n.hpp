#pragma once
// The interface in German and English: the text table, its lookup and the formatting of
// sizes, durations, dates and the browser-compatibility hint. German is the default and the
// fallback everywhere; a language is English only when it is exactly "en".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telvaro::i18n {

// The text for `key` in `language`; else the German text; else the key itself.
std::string_view t(std::string_view language, std::string_view key);

// The configured language that means "the browser's": the interface then speaks what each
// request's Accept-Language prefers.
inline constexpr std::string_view kBrowserLanguage = "auto";

// The interface language an Accept-Language header asks for: "en" or "de", whichever of the two
// has the higher weight (a region such as "en-GB" counts for its language; "*" and languages
// the interface does not speak count for none), the earlier one on a tie; "de" when it names
// neither or cannot be read.
std::string_view language_for(std::string_view accept_language);

// Every key of the table, in the table's order (both languages have the same keys).
std::vector<std::string_view> keys();

// "1023 B", "1.5 KiB", … up to TiB; the unit is picked by integer division, the value then
// rounded to one decimal, so 1048575 gives "1024.0 KiB".
std::string format_bytes(std::int64_t n);

// "1:05 Std." / "1:05 hrs" from one hour on, "59 Min." / "59 min" from one minute on (whole
// minutes, cut towards zero), else "45 Sek." / "45 sec".
std::string format_duration_language(double seconds, std::string_view language);

// "05.03.2024" in the local time zone; "–" for 0.
std::string format_date(std::int64_t unix_seconds);

// Whether a browser is likely to play a file with this video codec and container directly.
std::string_view compatibility_language(std::string_view codec, std::string_view container,
                                        std::string_view language);

}  // namespace telvaro::i18n

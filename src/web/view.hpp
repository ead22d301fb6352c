#pragma once
// Turns a Page into what the templates read. Templates name the fields as the page record
// does (Title, Videos, CurrentPage, …) and get a few ready-made values besides (DurationText,
// HasThumbnail, …) so that they stay free of logic. {{#t}}key{{/t}} inserts an interface text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "web/page.hpp"
#include "web/templates.hpp"

namespace telvaro::web {

using Translator = std::function<std::string_view(std::string_view key)>;

// Values as the templates take them: texts, numbers written out, and flags for sections.
inline mustache::data text(std::string_view s) {
  return mustache::data(std::string(s));
}
inline mustache::data number(std::int64_t n) {
  return mustache::data(std::to_string(n));
}
inline mustache::data flag(bool b) {
  return mustache::data(b);
}

mustache::data make_view(const Page& page, const Translator& t);
// One video as a card of the library page shows it: only what the card prints, since a page
// builds sixty of them. Every name the card uses must be here, or the template would find the
// page's value of that name instead.
mustache::data card_view(const library::Video& video, std::string_view language);
// One video as its own pages show it: the card's values and the rest.
mustache::data video_view(const library::Video& video, std::string_view language);

// A page number from the query: missing, malformed or below 1 is page 1.
std::int64_t page_number(std::string_view text);

// "/?<query>": the current request's query parameters with `page` set to `number`.
std::string page_url(std::string_view raw_query, std::int32_t number);

}  // namespace telvaro::web

/*
 * Turns the embedded HTML files into parsed mustache templates and renders them by name.
 * Templates::parse first collects the blocks of base.html, then pastes them into each page with
 * expand and stores the finished source together with one parsed copy. render borrows a parsed
 * copy under the page's lock, runs it unlocked and gives it back. The page map is filled only
 * while parsing, so lookups take no lock; afterwards only the lists of idle copies change.
 */
#include "web/templates.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace telvaro::web {
namespace {

constexpr std::string_view kTemplateDir = "templates/";
constexpr std::string_view kBase = "templates/base.html";

// The "{{! block name }} … {{! end }}" blocks of base.html.
core::Result<std::map<std::string, std::string, std::less<>>> blocks(std::string_view text) {
  // Blocks do not nest, since a body runs to the first end marker; when a name comes twice, the
  // later body wins.
  std::map<std::string, std::string, std::less<>> out;
  constexpr std::string_view kOpen = "{{! block ";
  constexpr std::string_view kEnd = "{{! end }}";
  std::size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    auto name_end = text.find("}}", pos);
    if (name_end == std::string_view::npos) return core::fail("template base.html: unclosed block");
    // With "{{! block head }}" at position 0 the name starts at 10 and name_end is 15, which cuts
    // out "head "; the loop below drops the trailing space.
    std::string name(text.substr(pos + kOpen.size(), name_end - pos - kOpen.size()));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    auto body_start = name_end + 2;
    if (body_start < text.size() && text[body_start] == '\n') ++body_start;
    auto end = text.find(kEnd, body_start);
    if (end == std::string_view::npos) {
      return core::fail(fmt::format("template base.html: block {} has no end", name));
    }
    out[name] = std::string(text.substr(body_start, end - body_start));
    pos = end + kEnd.size();
  }
  return out;
}

// Puts every "{{> name}}" of a known block in place.
std::string expand(std::string_view text,
                   const std::map<std::string, std::string, std::less<>>& parts) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto open = text.find("{{>", pos);
    if (open == std::string_view::npos) break;
    auto close = text.find("}}", open);
    if (close == std::string_view::npos) break;
    const std::string_view name = core::trim(text.substr(open + 3, close - open - 3), " ");
    auto it = parts.find(name);
    out.append(text.substr(pos, open - pos));
    if (it != parts.end()) {
      out.append(it->second);
    } else {
      // An unknown name stays in the text exactly as written.
      out.append(text.substr(open, close + 2 - open));
    }
    // The search goes on behind the tag in the page's own text, so a "{{>" inside an inserted
    // block is not expanded.
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// A placeholder that costs no allocation goes in through the copying interface and is then
// replaced by the value; the object and the list own their elements (nothing const is written).
void put(mustache::data& object, const std::string& name, mustache::data&& value) {
  object.set(name, mustache::data(false));
  if (const mustache::data* slot = object.get(name)) {
    *const_cast<mustache::data*>(slot) = std::move(value);
  }
}

void append(mustache::data& list, mustache::data&& value) {
  if (!list.is_list()) return;
  list.push_back(mustache::data(false));
  const_cast<mustache::list&>(list.list_value()).back() = std::move(value);
}

std::string html_escape(std::string_view text) {
  return mustache::html_escape<std::string>(std::string(text));
}

core::Result<std::unique_ptr<Templates>> Templates::parse(std::span<const EmbeddedFile> files) {
  std::map<std::string, std::string, std::less<>> parts;
  // base.html may stand anywhere in the list, so this pass has to finish before the first page is
  // expanded.
  for (const auto& f : files) {
    if (f.name == kBase) {
      parts = TELVARO_TRY(blocks(f.data));
      // The blocks must parse on their own, too.
      for (const auto& [name, text] : parts) {
        // A section opened in one block and closed in another fails here, under the block's name.
        mustache::mustache check(text);
        if (!check.is_valid()) {
          return core::fail(
              fmt::format("template base.html: block {}: {}", name, check.error_message()));
        }
      }
    }
  }
  auto set = std::make_unique<Templates>();
  for (const auto& f : files) {
    if (!f.name.starts_with(kTemplateDir) || f.name == kBase || !f.name.ends_with(".html")) {
      continue;
    }
    // "templates/home.html" is stored as "home.html", the name render looks up.
    std::string name(f.name.substr(kTemplateDir.size()));
    auto page = std::make_unique<Page>(expand(f.data, parts));
    auto parsed = std::make_unique<mustache::mustache>(page->source);
    if (!parsed->is_valid()) {
      return core::fail(fmt::format("template {}: {}", name, parsed->error_message()));
    }
    // The copy parsed for the check becomes the first idle one, so the first render need not
    // parse.
    page->idle.push_back(std::move(parsed));
    set->pages_.emplace(std::move(name), std::move(page));
  }
  return set;
}

core::Result<void> Templates::render(std::string_view name, const mustache::data& view,
                                     std::string& out) const {
  auto it = pages_.find(name);
  if (it == pages_.end()) return core::fail(fmt::format("template: no template {}", name));
  Page& page = *it->second;
  std::unique_ptr<mustache::mustache> parsed;
  {
    // The lock covers only the hand-over; parsing and rendering happen outside it, or renders of
    // one page would wait for each other.
    std::lock_guard lock(page.mu);
    if (!page.idle.empty()) {
      parsed = std::move(page.idle.back());
      page.idle.pop_back();
    }
  }
  if (!parsed) parsed = std::make_unique<mustache::mustache>(page.source);
  parsed->render(view, [&out](const std::string& text) { out += text; });
  if (!parsed->is_valid()) {
    return core::fail(fmt::format("template {}: {}", name, parsed->error_message()));
  }
  std::lock_guard lock(page.mu);
  // The list grows to the largest number of renders that ran at once: three overlapping ones leave
  // up to three copies.
  page.idle.push_back(std::move(parsed));
  return {};
}

}  // namespace telvaro::web

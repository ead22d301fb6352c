#pragma once
// The page templates: logic-light mustache files that handlers fill with a view model. Every
// "templates/<page>.html" of the embedded set is a page; base.html holds the blocks shared by
// all pages, written as
//
//   {{! block head }} … {{! end }}     {{! block foot }} … {{! end }}
//
// and a page takes a block in with {{> head}}. Blocks are put in place once, when the set is
// parsed, so a page renders without looking anything up.
//
// Texts are HTML-escaped wherever they are inserted ({{Name}}); {{{Name}}} is kept for the
// program's own markup and JSON that has already been escaped for its place.

#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "web/embedded.hpp"

namespace telvaro::web {

namespace mustache = kainjow::mustache;

class Templates {
 public:
  // Parses every page; the first failure names the file ("template home.html: Unclosed tag
  // at 12").
  static core::Result<std::unique_ptr<Templates>> parse(std::span<const EmbeddedFile> files);

  bool has(std::string_view name) const { return pages_.find(name) != pages_.end(); }
  // Appends the page to `out`; on a failure what was rendered so far stays in `out`.
  core::Result<void> render(std::string_view name, const mustache::data& view,
                            std::string& out) const;

 private:
  struct Page {
    explicit Page(std::string text) : source(std::move(text)) {}
    std::string source;
    // A parsed template keeps state while it renders (and its last failure afterwards), so
    // each render borrows a parsed copy of its own: renders on several threads run side by
    // side, and a copy is parsed only when all are busy. A failed copy is dropped.
    std::mutex mu;
    std::vector<std::unique_ptr<mustache::mustache>> idle;
  };
  std::map<std::string, std::unique_ptr<Page>, std::less<>> pages_;
};

// mustache::data's own set and push_back copy what they are given, lists and objects all the way
// down; these move it in. (The library page's sixty cards were built once and copied twice.)
void put(mustache::data& object, const std::string& name, mustache::data&& value);
void append(mustache::data& list, mustache::data&& value);

// Escapes text for HTML content and quoted attribute values.
std::string html_escape(std::string_view text);

}  // namespace telvaro::web

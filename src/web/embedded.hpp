#pragma once
// The files the program carries inside itself: the page templates and the style sheets,
// laid in at build time from src/web/templates and src/web/static.

#include <span>
#include <string_view>

namespace telvaro::web {

struct EmbeddedFile {
  std::string_view name;  // "templates/home.html", "static/app.css"
  std::string_view data;
};

// Sorted by name.
std::span<const EmbeddedFile> embedded_files();

}  // namespace telvaro::web

#include "web/theme_routes.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "core/text.hpp"
#include "web/http/fileserve.hpp"
#include "web/http/multipart.hpp"
#include "web/page.hpp"

namespace telvaro::web {

using http::Request;
using http::Response;

namespace {

// Why an upload was refused: the reply a script reads, and the reason the settings page names.
struct Refusal {
  std::string text;
  std::string_view reason;
};

// The refusal's answer: the plain text for a script; a browser that sent the settings page's
// form goes back to the appearance tab, which says the reason in the page's language.
Response refuse(const Request& request, const Refusal& refusal) {
  if (!wants_page(request)) return Response::text(400, refusal.text);
  return Response::redirect(
      303, fmt::format("/settings?{}={}#appearance", kThemeRefusedField, refusal.reason));
}

std::optional<Refusal> install(const themes::Manager& themes, const logging::Logger& log,
                               const Request& request) {
  if (request.body.size() > kThemeBodyLimit) {
    return Refusal{"Theme-ZIP ist ungültig oder zu groß", "too_large"};
  }
  auto parts = http::parse_multipart(request.headers.value("Content-Type"), request.body);
  if (!parts) return Refusal{"Theme-ZIP ist ungültig oder zu groß", "invalid"};
  const http::FormPart* upload = nullptr;
  for (const auto& p : *parts) {
    if (p.name == "theme" && p.filename) {
      upload = &p;
      break;
    }
  }
  // A form sent without a chosen file has the part with an empty file name.
  if (!upload || upload->filename->empty()) return Refusal{"http: no such file", "no_file"};
  if (upload->content.size() > themes::kMaxPackageSize) {
    return Refusal{"Theme-ZIP ist zu groß", "too_large"};
  }
  if (!core::ascii_lower(*upload->filename).ends_with(".zip")) {
    return Refusal{"Nur ZIP-Dateien sind erlaubt", "not_zip"};
  }
  auto manifest = themes.install(upload->content);
  if (!manifest) {
    const core::Error& e = manifest.error();
    return Refusal{e.message(), e.is(core::ErrorKind::too_large) ? "too_large"
                                : e.is(core::ErrorKind::invalid) ? "invalid"
                                                                 : "failed"};
  }
  log.info("theme installed", "theme", manifest->id, "version", manifest->version);
  return std::nullopt;
}

}  // namespace

Response install_theme(const themes::Manager& themes, const logging::Logger& log,
                       const Request& request) {
  if (auto refused = install(themes, log, request)) {
    // The page names only the kind of failure; what exactly is wrong goes to the log.
    log.warn("theme refused", "reason", refused->reason, "error", refused->text);
    return refuse(request, *refused);
  }
  return Response::redirect(303, "/settings#appearance");
}

Response theme_upload_too_large(const Request& head) {
  return refuse(head, {std::string(kThemeInstallRoute.too_large_text), "too_large"});
}

std::optional<std::string> theme_refusal_key(std::string_view reason) {
  for (std::string_view known : {"too_large", "not_zip", "no_file", "invalid", "failed"}) {
    if (reason == known) return fmt::format("theme.refused.{}", known);
  }
  return std::nullopt;
}

namespace {

Response serve_asset(const themes::Manager& themes, std::string_view active_theme,
                     const Request& request) {
  if (active_theme.empty()) return Response::not_found();
  std::string_view name = request.param("*");
  if (name.starts_with('/')) name.remove_prefix(1);
  auto path = themes.asset(active_theme, name);
  if (!path) return Response::not_found();
  // Folders and anything else that is not a regular file answer 404 as well.
  auto file = http::open_file(*path);
  if (!file) return Response::not_found();
  std::string type(http::type_by_extension(*path));
  if (type.empty()) {
    char head[512];
    const ssize_t n = ::pread(file->fd(), head, sizeof head, 0);
    type = http::sniff_type(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  Response reply;
  reply.headers.set("Cache-Control", "no-cache");
  return http::serve_file(request, std::move(*file), type, std::move(reply));
}

}  // namespace

Response theme_asset(const themes::Manager& themes, std::string_view active_theme,
                     const Request& request) {
  Response reply = serve_asset(themes, active_theme, request);
  // An uploaded SVG opened on its own must not run scripts or load anything from elsewhere;
  // images and fonts the theme's style sheet names keep loading, as the policy of a style
  // sheet or image reply does not apply to the page that uses it.
  reply.headers.set("Content-Security-Policy",
                    "default-src 'none'; img-src 'self' data:; font-src 'self'; "
                    "style-src 'self' 'unsafe-inline'; sandbox");
  reply.headers.set("X-Content-Type-Options", "nosniff");
  return reply;
}

}  // namespace telvaro::web

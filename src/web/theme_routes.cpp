#include "web/theme_routes.hpp"

#include <unistd.h>

#include <string>

#include "core/text.hpp"
#include "web/http/fileserve.hpp"
#include "web/http/multipart.hpp"

namespace telvaro::web {

using http::Request;
using http::Response;

Response install_theme(const themes::Manager& themes, const logging::Logger& log,
                       const Request& request) {
  if (request.body.size() > kThemeBodyLimit) {
    return Response::text(400, "Theme-ZIP ist ungültig oder zu groß");
  }
  auto parts = http::parse_multipart(request.headers.value("Content-Type"), request.body);
  if (!parts) return Response::text(400, "Theme-ZIP ist ungültig oder zu groß");
  const http::FormPart* upload = nullptr;
  for (const auto& p : *parts) {
    if (p.name == "theme" && p.filename) {
      upload = &p;
      break;
    }
  }
  if (!upload) return Response::text(400, "http: no such file");
  if (upload->content.size() > themes::kMaxPackageSize) {
    return Response::text(400, "Theme-ZIP ist zu groß");
  }
  if (!core::ascii_lower(*upload->filename).ends_with(".zip")) {
    return Response::text(400, "Nur ZIP-Dateien sind erlaubt");
  }
  auto manifest = themes.install(upload->content);
  if (!manifest) return Response::text(400, manifest.error().message());
  log.info("theme installed", "theme", manifest->id, "version", manifest->version);
  return Response::redirect(303, "/settings#appearance");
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

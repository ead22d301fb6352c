#include "web/app.hpp"

#include <arpa/inet.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>

#include "core/json.hpp"
#include "i18n/i18n.hpp"
#include "seekpreview/seekpreview.hpp"
#include "web/hls.hpp"
#include "web/http/fileserve.hpp"
#include "web/media.hpp"
#include "web/page.hpp"
#include "web/playback.hpp"
#include "web/plugin_routes.hpp"
#include "web/security.hpp"
#include "web/templates.hpp"
#include "web/theme_routes.hpp"
#include "web/video_pages.hpp"
#include "web/view.hpp"

namespace telvaro::web {
namespace {

// The conversions' settings, with their bounds: no conversion at all for 0 or less of them, and
// the defaults for a size or an idle time of 0 or less.
conversion::Settings conversion_settings(const config::Config& cfg) {
  conversion::Settings s;
  s.dir = cfg.conversion_dir;
  s.ffmpeg = cfg.ffmpeg_path;
  s.max_conversions = static_cast<std::size_t>(std::max(0, cfg.max_conversions));
  if (cfg.conversion_cache_size > 0) {
    s.cache_size = static_cast<std::uint64_t>(cfg.conversion_cache_size) << 20;
  }
  if (cfg.conversion_idle > core::Nanoseconds::zero()) s.idle_limit = cfg.conversion_idle;
  return s;
}

using http::Request;
using http::Response;

// Identifiers "<host>/<random>-<counter>" for requests that bring none.
class RequestIds {
 public:
  RequestIds() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
      std::snprintf(host, 10, "localhost");
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string prefix;
    for (int i = 0; i < 10; ++i) prefix += kAlphabet[rd() % 62];
    prefix_ = std::string(host) + "/" + prefix + "-";
  }
  std::string next() {
    char num[24];
    std::snprintf(num, sizeof num, "%06llu",
                  static_cast<unsigned long long>(counter_.fetch_add(1)) + 1);
    return prefix_ + num;
  }

 private:
  std::string prefix_;
  std::atomic<std::uint64_t> counter_{0};
};

bool is_ip(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// The address from the first proxy header that holds one.
http::Middleware real_ip() {
  return [](Request& r, const http::HandlerFn& next) {
    std::string_view ip;
    if (auto client = r.headers.get("True-Client-IP")) {
      ip = http::trim_ows(*client);
    } else if (auto real = r.headers.get("X-Real-IP")) {
      ip = http::trim_ows(*real);
    } else if (auto forwarded = r.headers.get("X-Forwarded-For")) {
      ip = http::trim_ows(std::string_view(*forwarded).substr(0, forwarded->find(',')));
    }
    if (!ip.empty() && is_ip(ip)) r.remote_addr = std::string(ip);
    return next(r);
  };
}

http::Middleware request_id() {
  auto ids = std::make_shared<RequestIds>();
  return [ids](Request& r, const http::HandlerFn& next) {
    auto given = r.headers.value("X-Request-Id");
    r.request_id = given.empty() ? ids->next() : std::string(given);
    return next(r);
  };
}

// A handler that throws is answered 500 without a body, and the failure with a stack trace
// goes to standard error. The access log (inside) writes nothing for such a request.
http::Middleware recoverer() {
  return [](Request& r, const http::HandlerFn& next) {
    std::string what;
    try {
      return next(r);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::fprintf(stderr, "panic: %s\n\n%s %s\n", what.c_str(), r.method.c_str(), r.path.c_str());
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::fflush(stderr);
    return Response(500);
  };
}

App::App(Deps deps)
    : deps_(std::move(deps)),
      themes_(deps_.themes_root),
      subtitle_cache_(tracks::cache_dir(deps_.config.thumbnail_dir)),
      conversions_(conversion_settings(deps_.config), deps_.log),
      seek_dir_(seekpreview::folder(deps_.config.thumbnail_dir)),
      actions_{.lib = deps_.lib, .regenerate = deps_.regenerate} {
  set_config(deps_.config);
  if (!deps_.scanning) deps_.scanning = [] { return false; };
}

App::~App() {
  stop_tasks();
}

void App::stop_tasks() {
  if (maintenance_) maintenance_->stop();
}

core::Result<void> App::adopt(const ffmpeginstall::Installed& installed) {
  // Saved like the settings forms, so an installation and a form saved at the same moment
  // never lose each other's change. The scanner gets the two paths from the installer.
  return update_config(
      [&installed](config::Config& cfg) {
        cfg.ffmpeg_path = installed.ffmpeg_path;
        cfg.ffprobe_path = installed.ffprobe_path;
      },
      false);
}

core::Result<std::unique_ptr<App>> make_app(Deps deps) {
  auto templates = TELVARO_TRY(Templates::parse(deps.files));
  std::unique_ptr<App> app(new App(std::move(deps)));
  app->templates_ = std::move(templates);
  if (app->deps_.plugins) {
    app->plugin_routes_.reset(new PluginRoutes{
        *app->deps_.plugins, [a = app.get()](const Request& r) { return a->language(r); }});
  }
  if (app->deps_.scanner) {
    app->maintenance_ = std::make_unique<Maintenance>(
        app->deps_.lib, *app->deps_.scanner, app->deps_.log, app->deps_.root,
        app->deps_.install_ffmpeg,
        [a = app.get()](const ffmpeginstall::Installed& installed) { return a->adopt(installed); });
  }
  // The headers go on every reply, refusals and failures included.
  app->router_.use(security_headers());
  app->router_.use(request_id());
  app->router_.use(real_ip());
  app->router_.use(recoverer());
  app->router_.use(
      [a = app.get()](Request& r, const http::HandlerFn& next) { return a->access_log(r, next); });
  // Inside the access log, so that refused requests are logged with their 403.
  app->router_.use(security_rules([a = app.get()] { return a->host_rule(); }));
  app->router_.use([a = app.get()](Request& r, const http::HandlerFn& next) {
    return a->not_found_page(r, next);
  });
  app->add_routes();
  return app;
}

void App::add_routes() {
  auto bind = [this](Response (App::*fn)(Request&) const) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  auto action = [this](Response (Actions::*fn)(const Request&) const) {
    return [this, fn](Request& q) { return (actions_.*fn)(q); };
  };
  auto plugin = [this](Response (PluginRoutes::*fn)(const Request&) const) {
    return [this, fn](Request& q) {
      if (!plugin_routes_) return Response::text(501, "not implemented");
      return ((*plugin_routes_).*fn)(q);
    };
  };
  auto maint = [this](Response (Maintenance::*fn)(const Request&)) {
    return [this, fn](Request& q) {
      if (!maintenance_) return Response::text(501, "not implemented");
      return ((*maintenance_).*fn)(q);
    };
  };
  auto& r = router_;
  const http::RouteOptions fast{.body_limit = 1 << 20, .inline_ok = true};
  r.handle("*", "/static/*", bind(&App::static_file), fast);
  r.handle("GET", "/theme-assets/*",
           [this](Request& q) { return theme_asset(themes_, config()->active_theme, q); });
  r.handle("GET", "/", bind(&App::home));
  r.handle("GET", "/collections", bind(&App::collections));
  r.handle("GET", "/series", bind(&App::series_list));
  r.handle("GET", "/series/{key}", bind(&App::series_page));
  r.handle("GET", "/video/{id}", [this](Request& q) { return video_page(q, false); });
  r.handle("GET", "/watch/{id}", [this](Request& q) { return video_page(q, true); });
  // On a network thread like a static file, unless the catalogue is busy: a seek then costs
  // no hand-over to a worker and back.
  r.handle(
      "GET", "/stream/{id}",
      [this](Request& q) {
        const auto cfg = config();
        return stream(deps_.lib, cfg->libraries, q);
      },
      fast);
  r.handle("GET", "/video/{id}/play.m3u",
           [this](Request& q) { return external_playlist(deps_.lib, q); });
  r.handle("GET", "/api/videos/{id}/playback", [this](Request& q) {
    const auto cfg = config();
    // The track of the user's language first, else that of the interface.
    const std::string preferred =
        cfg->preferred_audio_language.empty() ? language(q) : cfg->preferred_audio_language;
    return playback_facts(deps_.lib, cfg->convert_video, preferred, q);
  });
  // A made segment goes out from a network thread; a playlist (the key frames may have to be
  // read) and a segment still to be made wait on a worker.
  r.handle("GET", "/hls/{id}/{mode}/{audio}/index.m3u8", [this](Request& q) {
    return hls_playlist(Hls{deps_.lib, conversions_, deps_.log}, *config(), language(q), q);
  });
  r.handle(
      "GET", "/hls/{id}/{mode}/{audio}/{file}",
      [this](Request& q) {
        return hls_segment(Hls{deps_.lib, conversions_, deps_.log}, *config(), language(q), q);
      },
      fast);
  r.handle("GET", "/thumbnail/{id}", [this](Request& q) { return thumbnail(deps_.lib, q); });
  r.handle("GET", "/api/videos/{id}/seek.vtt",
           [this](Request& q) { return seek_track(deps_.lib, seek_dir_, q); });
  r.handle("GET", "/api/videos/{id}/seek/{version}/{sheet}",
           [this](Request& q) { return seek_sheet(deps_.lib, seek_dir_, q); });
  r.handle("GET", "/subtitles/{id}/{index}",
           [this](Request& q) { return external_subtitle(deps_.lib, deps_.log, q); });
  // A cached track goes out from a network thread; extracting one waits its turn on the tool
  // queue, with ffmpeg's path and time limit as the settings have them then.
  r.handle("GET", "/subtitles/{id}/embedded/{stream}",
           [this](Request& q) {
             auto cfg = config();
             return embedded_subtitle(deps_.lib, cfg->libraries, subtitle_cache_,
                                      tracks::Tool{cfg->ffmpeg_path, cfg->thumbnail_timeout},
                                      deps_.log, q);
           },
           {.inline_ok = true, .tool_run = true});
  r.handle("GET", "/settings", bind(&App::settings));
  r.handle("POST", "/settings", [this](Request& q) { return save_settings(q); });
  r.handle("POST", "/api/preferences", [this](Request& q) { return save_preferences(q); });
  r.handle(
      "POST", "/api/themes/install",
      [this](Request& q) { return install_theme(themes_, deps_.log, q); }, kThemeInstallRoute);
  r.handle("POST", "/api/scan", maint(&Maintenance::scan_now));
  r.handle("POST", "/api/scan/cancel", maint(&Maintenance::cancel_scan));
  r.handle("POST", "/api/scan/full", maint(&Maintenance::full_scan));
  r.handle("POST", "/api/scan/thumbnails", maint(&Maintenance::rebuild_thumbnails));
  r.handle("POST", "/api/unavailable/remove", maint(&Maintenance::remove_unavailable));
  r.handle("GET", "/api/scan/status", maint(&Maintenance::scan_status), fast);
  r.handle("GET", "/api/logs", [this](Request& q) { return get_logs(deps_.logs.get(), q); });
  r.handle("POST", "/api/ffmpeg/install", maint(&Maintenance::install_ffmpeg));
  r.handle("GET", "/api/ffmpeg/status", maint(&Maintenance::ffmpeg_status), fast);
  r.handle("PUT", "/api/videos/{id}/progress", action(&Actions::progress), kProgressRoute);
  r.handle("PUT", "/api/videos/{id}/watched", action(&Actions::set_watched), kProgressRoute);
  r.handle("POST", "/api/videos/{id}/favorite", action(&Actions::favorite));
  r.handle("POST", "/api/videos/{id}/metadata", action(&Actions::update_metadata));
  r.handle("POST", "/api/videos/{id}/thumbnail", action(&Actions::regenerate_thumbnail),
           {.tool_run = true});
  r.handle("POST", "/api/videos/{id}/reveal", action(&Actions::reveal_video));
  r.handle("POST", "/api/videos/{id}/poster", action(&Actions::upload_poster), kPosterRoute);
  r.handle("POST", "/api/videos/{id}/reset", action(&Actions::reset_progress));
  r.handle("GET", "/api/problems", maint(&Maintenance::problems));
  r.handle("POST", "/api/problems/ignore", maint(&Maintenance::ignore_problem));
  r.handle("POST", "/api/problems/retry", maint(&Maintenance::retry_problems));
  r.handle("GET", "/api/stats", maint(&Maintenance::stats));
  r.handle("GET", "/api/duplicates", maint(&Maintenance::duplicates));
  r.handle("GET", "/api/diagnostics", maint(&Maintenance::diagnostics));
  r.handle("GET", "/api/plugins", plugin(&PluginRoutes::list_plugins));
  r.handle("POST", "/api/plugins/online/settings", plugin(&PluginRoutes::plugin_settings));
  // Online lookups wait on a queue of their own: TMDB or AniDB not answering holds no worker.
  const http::RouteOptions lookup{.online_lookup = true};
  r.handle("GET", "/api/plugins/tmdb/search", plugin(&PluginRoutes::tmdb_search), lookup);
  r.handle("POST", "/api/plugins/tmdb/apply", plugin(&PluginRoutes::tmdb_apply));
  r.handle("GET", "/api/plugins/anidb/{aid}", plugin(&PluginRoutes::anidb_lookup), lookup);
  r.handle("POST", "/api/plugins/anidb/apply", plugin(&PluginRoutes::anidb_apply),
           {.body_limit = kAniDBApplyBodyLimit});
  r.handle("POST", "/api/plugins/nfo/{id}/read", plugin(&PluginRoutes::nfo_read));
  r.handle("POST", "/api/plugins/nfo/{id}/write", plugin(&PluginRoutes::nfo_write));
  r.handle("POST", "/api/plugins/nfo/write-all", plugin(&PluginRoutes::nfo_write_all));
  r.handle("GET", "/health", bind(&App::health), fast);
  // Browsers ask for it on their own; the brand mark as a PNG.
  r.handle("GET", "/favicon.ico", bind(&App::favicon), fast);
}

std::shared_ptr<const HostRule> App::host_rule() const {
  std::lock_guard lock(cfg_mu_);
  return host_rule_;
}

std::uint64_t App::body_limit(const Request& head) const {
  // A request the rules refuse has none of its body read: its 403 goes out at once.
  if (refusal(head, *host_rule())) return 0;
  return router_.body_limit(head);
}

Response App::body_too_large(const Request& head) const {
  // Refused before any handler runs, so outside the middlewares: logged here instead.
  const auto start = std::chrono::steady_clock::now();
  auto refused = refusal(head, *host_rule());
  Response res = refused ? std::move(*refused) : router_.body_too_large(head);
  // The settings page's theme form is sent back to the page, as the upload's other refusals.
  if (!refused && head.method == "POST" && head.path == "/api/themes/install") {
    res = theme_upload_too_large(head);
  }
  add_security_headers(res);
  log_request(head, res.status, start);
  return res;
}

bool App::runs_inline(const Request& head) const {
  return router_.runs_inline(head);
}

bool App::runs_tool(const Request& head) const {
  return router_.runs_tool(head);
}

bool App::runs_lookup(const Request& head) const {
  // A request the rules refuse gets its 403 from a worker at once, never a place in the queue.
  return router_.runs_lookup(head) && !refusal(head, *host_rule());
}

Response App::lookups_busy(const Request& head) const {
  // Answered outside the middlewares, like a body over the limit.
  const auto start = std::chrono::steady_clock::now();
  Response res = Response::text(503, kLookupsBusyText);
  res.headers.set("Retry-After", "5");
  add_security_headers(res);
  log_request(head, res.status, start);
  return res;
}

Response App::serve(Request& request) {
  return router_.serve(request);
}

std::shared_ptr<const config::Config> App::config() const {
  std::lock_guard lock(cfg_mu_);
  return cfg_;
}

void App::set_config(config::Config cfg) {
  if (cfg.language != "en" && cfg.language != i18n::kBrowserLanguage) cfg.language = "de";
  // The address the server was started on; a changed list of names takes effect at once, a
  // changed address with a restart.
  auto rule = std::make_shared<const HostRule>(
      web::host_rule(deps_.config.listen_address, cfg.allowed_hosts));
  conversions_.update(conversion_settings(cfg));
  auto next = std::make_shared<const config::Config>(std::move(cfg));
  std::lock_guard lock(cfg_mu_);
  cfg_ = std::move(next);
  host_rule_ = std::move(rule);
}

std::string App::language(const Request& request) const {
  std::string configured = config()->language;
  if (configured != i18n::kBrowserLanguage) return configured;
  return std::string(i18n::language_for(request.headers.value("Accept-Language")));
}

std::string_view App::t(const Request& request, std::string_view key) const {
  // The table's texts live for the whole program; only the choice depends on the language.
  return i18n::t(language(request), key);
}

Response App::access_log(Request& r, const http::HandlerFn& next) const {
  const auto start = std::chrono::steady_clock::now();
  Response res = next(r);
  // A request handed on to a worker is logged once, when the worker has answered it.
  if (!res.run_on_worker) log_request(r, res.status, start);
  return res;
}

Response App::not_found_page(Request& r, const http::HandlerFn& next) const {
  Response res = next(r);
  // Only the plain "404 page not found" of an unknown address or a missing row, and only for
  // a page the browser shows: scripts, images and media elements keep the plain text.
  if (res.status != 404 || (r.method != "GET" && r.method != "HEAD") || !wants_page(r) ||
      !res.headers.value("Content-Type").starts_with("text/plain")) {
    return res;
  }
  Page page;
  page.title = std::string(t(r, "notfound.title"));
  Response html = render(r, "not_found.html", page);
  html.status = 404;
  return html;
}

void App::log_request(const Request& r, int status,
                      std::chrono::steady_clock::time_point start) const {
  // The log viewer polls this every few seconds; logging it would bury everything else.
  if (r.path == "/api/logs") return;
  deps_.log.info("http", "method", r.method, "path", r.path, "status", status, "duration",
                 std::chrono::steady_clock::now() - start);
}

Response App::write_json(int status, std::string_view json) {
  Response res(status);
  res.headers.set("Content-Type", "application/json");
  res.body.reserve(json.size() + 1);
  res.body.append(json);
  res.body += '\n';
  return res;
}

Response App::health(Request&) const {
  std::string json;
  core::JsonWriter w(json);
  w.begin_object().field("ok", true).field("scanning", deps_.scanning()).end_object();
  return write_json(200, json);
}

Response App::static_file(Request& r) const {
  const std::string_view name = r.param("*");
  if (name.empty()) {
    // The folder itself: a list of its files.
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& f : deps_.files) {
      if (!f.name.starts_with("static/")) continue;
      auto file = f.name.substr(7);
      if (file.find('/') != std::string_view::npos) continue;
      auto escaped = html_escape(file);
      body += "<a href=\"" + escaped + "\">" + escaped + "</a>\n";
    }
    body += "</pre>\n";
    Response res;
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = std::move(body);
    return res;
  }
  return embedded_static(r, name);
}

// The embedded file "static/<name>", with ranges.
Response App::embedded_static(const Request& r, std::string_view name) const {
  const EmbeddedFile* found = nullptr;
  for (const auto& f : deps_.files) {
    if (f.name.starts_with("static/") && f.name.substr(7) == name) found = &f;
  }
  if (!found) return Response::not_found();
  Response res;
  res.headers.set("Accept-Ranges", "bytes");
  const std::string_view type = http::type_by_extension(name);
  res.headers.set("Content-Type", type.empty() ? "application/octet-stream" : std::string(type));
  const std::uint64_t size = found->data.size();
  // One range is served; several (rare for style sheets) get the whole file.
  const auto range = http::parse_range(r.headers.value("Range"), size);
  if (range.kind == http::RangeRequest::Kind::unsatisfiable) {
    return http::range_not_satisfiable(size);
  }
  if (range.kind == http::RangeRequest::Kind::partial && range.ranges.size() == 1) {
    const auto& part = range.ranges.front();
    res.status = 206;
    res.headers.set("Content-Range", http::content_range(part, size));
    res.body = std::string(found->data.substr(part.offset, part.length));
    return res;
  }
  res.body = std::string(found->data);
  return res;
}

Response App::favicon(Request& r) const {
  return embedded_static(r, "favicon.png");
}

Response App::video_page(Request& r, bool player) const {
  auto cfg = config();
  auto found = player ? watch(deps_.lib, r, cfg->preferred_audio_language,
                              cfg->preferred_subtitle_language, seek_dir_)
                      : detail(deps_.lib, r);
  if (!found) return std::move(found.error());
  Page page;
  page.title = found->title;
  page.styles = found->styles;
  page.media_source = player;
  return render(r, found->template_name, page, found->extend);
}

Response App::render(const Request& request, std::string_view name, Page& page,
                     const std::function<void(MustacheData&, std::string_view)>& extend) const {
  auto cfg = config();
  const bool from_browser = cfg->language == i18n::kBrowserLanguage;
  page.language = from_browser
                      ? std::string(i18n::language_for(request.headers.value("Accept-Language")))
                      : cfg->language;
  page.active_theme = cfg->active_theme;
  page.config = *cfg;
  Response res;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  // A cache must not hand one browser's page to a browser that asks for another language.
  if (from_browser) res.headers.set("Vary", "Accept-Language");
  // The templates' own inline scripts and styles carry this page's nonce; nothing else inline
  // runs.
  const std::string nonce = new_nonce();
  res.headers.set("Content-Security-Policy", content_security_policy(nonce, page.media_source));
  auto view =
      make_view(page, [lang = page.language](std::string_view key) { return i18n::t(lang, key); });
  view.set("Nonce", nonce);
  if (extend) extend(view, page.language);
  if (auto ok = templates_->render(name, view, res.body); !ok) {
    deps_.log.error("template", "error", ok.error());
  }
  return res;
}

}  // namespace telvaro::web

#pragma once
// The web application: the route table of the whole interface, the middleware chain (security
// headers, request id, real client address, abort recovery, access log, the same-origin and
// host rules), the embedded style sheets, the health check and the reply helpers every handler
// uses. The server hands every request to App.

#include <chrono>
#include <cstdint>
#include <functional>
#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "conversion/conversion.hpp"
#include "core/error.hpp"
#include "logging/logging.hpp"
#include "themes/themes.hpp"
#include "tracks/tracks.hpp"
#include "web/actions.hpp"
#include "web/embedded.hpp"
#include "web/http/message.hpp"
#include "web/http/router.hpp"
#include "web/maintenance.hpp"

namespace telvaro::plugins {
class Service;
}

namespace telvaro::web {

class Templates;
struct Page;
struct HostRule;
struct PluginRoutes;
// What the templates read (kainjow::mustache::data).
using MustacheData = kainjow::mustache::basic_data<std::string>;

// What the settings page says about one of the two programs: where it is and the version it
// names, or why it could not be run.
struct ToolReport {
  bool found = false;
  std::string path;     // empty when not found
  std::string version;  // "ffmpeg version 5.1.6-0+deb12u1"
  std::string problem;  // the failure, when not found
};

// How long asking a program for its version may take, and how much of its answer is read.
inline constexpr std::chrono::seconds kToolTimeLimit{5};
inline constexpr std::size_t kToolOutputLimit = 64 * 1024;

// Everything the application is built from. What is referenced is owned by the caller (main)
// and outlives the App.
struct Deps {
  // The catalogue every page and action reads and writes through.
  const library::Service& lib;
  // The plugin list, online settings and lookups; none answers their routes 501.
  const plugins::Service* plugins = nullptr;
  // Makes new preview images for one video (the per-video action); none answers 500.
  RegenerateThumbnailFn regenerate{};
  // True while a scan runs (the scanner's running flag).
  std::function<bool()> scanning{};
  // The scans, reports and installer of the maintenance endpoints; none answers them 501.
  // Background work runs under a child of `root`.
  scanner::Scanner* scanner = nullptr;
  core::Context root = core::Context::background();
  InstallFn install_ffmpeg = ffmpeginstall::install;
  // The application's own copy of the configuration.
  config::Config config{};
  // Where the settings pages save the configuration.
  std::string config_path{};
  logging::Logger log{};
  std::shared_ptr<logging::Store> logs{};
  // The folder of the installed themes, relative to the working directory.
  std::string themes_root = "data/themes";
  // The templates and style sheets; the ones built into the program unless a test hands in
  // others.
  std::span<const EmbeddedFile> files = embedded_files();
};

class App final : public http::Handler {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::uint64_t body_limit(const http::Request& head) const override;
  bool runs_inline(const http::Request& head) const override;
  bool runs_tool(const http::Request& head) const override;
  bool runs_lookup(const http::Request& head) const override;
  http::Response body_too_large(const http::Request& head) const override;
  http::Response lookups_busy(const http::Request& head) const override;
  http::Response serve(http::Request& request) override;

  // The configuration as it is now; a copy that stays valid while the settings change.
  std::shared_ptr<const config::Config> config() const;
  // Replaces the configuration whole (the settings pages); the language is normalised to
  // "de", "en" or "auto" (the browser's).
  void set_config(config::Config cfg);

  // Which Host names are answered: from the listen address and the allowed_hosts setting.
  std::shared_ptr<const HostRule> host_rule() const;

  // The installed themes.
  const themes::Manager& themes() const { return themes_; }

  // A page for `request`: the template `name` with `page`, whose Language, ActiveTheme and
  // Config are filled from the configuration (the language from the request when the
  // configuration leaves it to the browser). A template failing halfway is logged as "template";
  // what it wrote is sent. `extend` adds what a page's template reads beyond the page record.
  http::Response render(
      const http::Request& request, std::string_view name, Page& page,
      const std::function<void(MustacheData&, std::string_view)>& extend = {}) const;
  // `json` (already in wire form) with status `status`, content type and trailing newline.
  static http::Response write_json(int status, std::string_view json);
  // The interface language of a reply to `request`: the configured one, or when that is
  // "auto", the one its Accept-Language prefers.
  std::string language(const http::Request& request) const;
  // The interface text for `key` in the language of a reply to `request`.
  std::string_view t(const http::Request& request, std::string_view key) const;
  // Cancels the scans and installations that requests started and waits for them; called
  // before the scanner and the database go away.
  void stop_tasks();

 private:
  friend core::Result<std::unique_ptr<App>> make_app(Deps deps);
  explicit App(Deps deps);
  void add_routes();
  // Takes installed programs into the configuration once the file has been saved with them.
  core::Result<void> adopt(const ffmpeginstall::Installed& installed);
  http::Response access_log(http::Request& r, const http::HandlerFn& next) const;
  // A browser's page request that finds nothing gets a page in the interface's look and
  // language, with the way home; every other request keeps the plain 404 text.
  http::Response not_found_page(http::Request& r, const http::HandlerFn& next) const;
  // The "http" record of one request.
  void log_request(const http::Request& r, int status,
                   std::chrono::steady_clock::time_point start) const;
  http::Response static_file(http::Request& r) const;
  http::Response embedded_static(const http::Request& r, std::string_view name) const;
  http::Response health(http::Request& r) const;
  http::Response favicon(http::Request& r) const;
  http::Response home(http::Request& r) const;
  http::Response collections(http::Request& r) const;
  http::Response series_list(http::Request& r) const;
  http::Response series_page(http::Request& r) const;
  http::Response video_page(http::Request& r, bool player) const;
  http::Response settings(http::Request& r) const;
  // The settings page; after a save that failed, `save_error` says why above the panels (with
  // status 500) and the forms show `sent`, what the failed save would have made.
  http::Response settings_page(http::Request& r, const std::string& save_error,
                               const config::Config* sent) const;
  // The reply to a save that failed: the settings page with the sentence, never a bare text.
  http::Response save_failed(http::Request& r, const core::Error& error,
                             const std::function<void(config::Config&)>& change) const;
  // Runs `program -version` (with kToolTimeLimit), once for as long as its file is unchanged.
  ToolReport describe_tool(const core::Context& ctx, const std::string& program) const;
  http::Response save_settings(http::Request& r);
  http::Response save_preferences(http::Request& r);
  // Saves a changed configuration as one step against every other save: a copy of the current
  // configuration is changed by `change`, written to the file and only then put in place, so
  // no save is lost to another and a failed write changes nothing. The scanner gets its copy
  // when `tell_scanner` is set.
  core::Result<void> update_config(const std::function<void(config::Config&)>& change,
                                   bool tell_scanner);

  Deps deps_;
  themes::Manager themes_;
  // The extracted embedded subtitle tracks, beside the preview images (the folder is fixed at
  // start-up, like the thumbnail generator's).
  tracks::Cache subtitle_cache_;
  // The conversions of the videos a browser cannot play as they are (the working folder is
  // fixed at start-up; the limits follow the settings).
  conversion::Manager conversions_;
  const std::string seek_dir_;  // the seek previews' folder
  Actions actions_;
  std::unique_ptr<PluginRoutes> plugin_routes_;
  std::unique_ptr<Maintenance> maintenance_;
  std::unique_ptr<Templates> templates_;
  http::Router router_;
  std::mutex save_mu_;  // held by a save from its copy to its replacement
  mutable std::mutex tools_mu_;
  mutable std::map<std::string, ToolReport> tools_;  // by path and file identity
  mutable std::mutex cfg_mu_;
  std::shared_ptr<const config::Config> cfg_;
  // Made with the settings it depends on, not for every request that asks for it.
  std::shared_ptr<const HostRule> host_rule_;
};

// The middlewares of the chain, outermost first: an identifier for every request (its
// X-Request-Id or a generated one), the real client address from proxy headers, and the
// recovery that answers a throwing handler with 500 and a stack trace on standard error.
http::Middleware request_id();
http::Middleware real_ip();
http::Middleware recoverer();

// Builds the application; fails when a template does not parse.
core::Result<std::unique_ptr<App>> make_app(Deps deps);

}  // namespace telvaro::web

// The settings page and its two forms: the library form (folders, preview width, scan
// interval, tool paths) and the preference forms (language, theme, preferred track languages).
// Both forms change a copy of the configuration, write the whole file and only then put the
// copy in place; see App::update_config.

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "core/duration.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "ffmpeginstall/ffmpeginstall.hpp"
#include "i18n/i18n.hpp"
#include "mediatools/selection.hpp"
#include "scanner/scanner.hpp"
#include "web/app.hpp"
#include "web/http/form.hpp"
#include "web/page.hpp"
#include "web/templates.hpp"
#include "web/theme_routes.hpp"

namespace telvaro::web {
namespace {

using http::Request;
using http::Response;

constexpr std::int32_t kMinThumbnailWidth = 160;
constexpr std::int32_t kMaxThumbnailWidth = 1920;

mustache::data option(std::string_view value, std::string_view label, bool selected) {
  mustache::data o;
  o.set("Value", std::string(value));
  o.set("Label", std::string(label));
  o.set("Selected", mustache::data(selected));
  return o;
}

// The choices of a preferred track language. A value set by other means than this list (the
// file edited by hand) is offered as well, so saving the form does not lose it.
mustache::data track_languages(std::string_view current, std::string_view automatic) {
  mustache::data list(mustache::data::type::list);
  constexpr std::pair<std::string_view, std::string_view> kChoices[] = {
      {"de", "Deutsch"}, {"en", "English"}, {"ja", "日本語"}};
  list.push_back(option("", automatic, current.empty()));
  bool known = current.empty();
  for (const auto& [value, label] : kChoices) {
    list.push_back(option(value, label, current == value));
    known = known || current == value;
  }
  if (!known) list.push_back(option(current, current, true));
  return list;
}

struct FolderCheck {
  std::vector<std::string> missing;  // not (or no longer) folders
  std::vector<library::WalkFailure> unreadable;
};

// The library folders in the order of the configuration that are not folders, and those this
// program cannot read: now (it may not list or enter the folder), or at the last scan (in the
// folder itself or in one below it; `walked` holds what the scan could not read).
FolderCheck check_folders(const std::vector<std::string>& libraries,
                          const std::vector<library::WalkFailure>& walked) {
  FolderCheck out;
  for (const auto& library : libraries) {
    struct stat st {};
    if (::stat(library.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.missing.push_back(library);
      continue;
    }
    if (::faccessat(AT_FDCWD, library.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
      out.unreadable.push_back(
          {library, core::Error::from_errno(errno, "open", library).message()});
      continue;
    }
    const std::string folder = core::clean_path(library);
    for (const auto& failure : walked) {
      if (failure.path == folder || failure.path.starts_with(folder + "/")) {
        out.unreadable.push_back({library, failure.error});
        break;
      }
    }
  }
  return out;
}

// The name of the user this program runs as, which must be able to read the library folders.
std::string user_name() {
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return pw.pw_name;
  }
  return std::to_string(::geteuid());
}

// A preview width from the form: a decimal integer (a "+" in front allowed) within bounds.
std::optional<std::int32_t> thumbnail_width(std::string_view raw) {
  const auto n = core::parse_integer<std::int32_t>(raw);
  if (!n || *n < kMinThumbnailWidth || *n > kMaxThumbnailWidth) return std::nullopt;
  return *n;
}

// The library lines of the form as absolute, cleaned paths in their order: CR LF and LF line
// ends, white space around a line and empty lines are dropped; a relative line is taken from
// the working directory. Without a working directory, relative lines are skipped.
std::vector<std::string> library_paths(std::string_view text) {
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = core::trim_space(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.empty()) continue;
    if (line.front() == '/') {
      out.push_back(core::clean_path(line));
    } else if (!ec && !cwd.empty()) {
      out.push_back(core::clean_path(cwd + "/" + std::string(line)));
    }
  }
  return out;
}

// The first value of the field `key`; null when the form has no such field (an empty value
// counts as sent).
const std::string* find_field(const std::vector<http::Param>& form, std::string_view key) {
  for (const auto& p : form) {
    if (p.key == key) return &p.value;
  }
  return nullptr;
}

std::string text_of(const std::string* value) {
  return value ? *value : std::string();
}

// Where a program of the settings is: a path as given (made absolute), a bare name the first
// executable file of that name on PATH, as the program runner would start it.
std::optional<std::string> program_path(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    return ec ? program : absolute.lexically_normal().string();
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.reserve(dir.size() + 1 + program.size());
    candidate.append(dir).append("/").append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// "ffmpeg version 5.1.6-0+deb12u1" from the first line of "-version", without the copyright.
std::string version_line(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (const auto copyright = line.find(" Copyright"); copyright != std::string_view::npos) {
    line = line.substr(0, copyright);
  }
  return std::string(core::trim_space(line));
}

}  // namespace

ToolReport App::describe_tool(const core::Context& ctx, const std::string& program) const {
  ToolReport report;
  const auto path = program_path(program);
  if (!path) {
    report.problem = fmt::format("exec: \"{}\": executable file not found in $PATH", program);
    return report;
  }
  report.path = *path;
  // A program is asked once for as long as its file stays the same.
  struct stat st {};
  const bool known = ::stat(path->c_str(), &st) == 0;
  const std::string key = fmt::format("{}\n{}:{}:{}:{}", *path, st.st_dev, st.st_ino, st.st_size,
                                      st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  if (known) {
    std::lock_guard lock(tools_mu_);
    if (auto it = tools_.find(key); it != tools_.end()) return it->second;
  }
  auto run = core::run_process(ctx, {.program = *path,
                                     .args = {"-version"},
                                     .output_limit = kToolOutputLimit,
                                     .time_limit = kToolTimeLimit});
  if (!run.ok()) {
    report.problem = run.failure->message();
    return report;
  }
  report.found = true;
  report.version = version_line(run.output);
  if (known) {
    std::lock_guard lock(tools_mu_);
    tools_[key] = report;
  }
  return report;
}

Response App::settings(Request& r) const {
  return settings_page(r, {}, nullptr);
}

Response App::settings_page(Request& r, const std::string& save_error,
                            const config::Config* sent) const {
  Page page;
  // A theme folder that cannot be read shows no themes; the page itself still works.
  if (auto themes = themes_.list()) page.themes = std::move(*themes);
  page.title = std::string(t(r, "nav.settings"));
  // Only whether a TMDB token is stored: the token itself never reaches a page.
  if (deps_.plugins) page.plugin = deps_.plugins->online_settings(r.ctx);
  // Without the catalogue's answer the page still checks the folders as they are now.
  std::vector<library::WalkFailure> walked;
  if (auto failures = deps_.lib.walk_failures(r.ctx)) walked = std::move(*failures);
  page.scanning = deps_.scanning();
  // A preference form names its own tab ("saved=tracks"), whose panel then confirms the save;
  // any other value is the library form's.
  const std::string saved_tab = r.has_query("saved") ? std::string(r.query_value("saved")) : "";
  const bool preferences_saved = saved_tab == "appearance" || saved_tab == "tracks";
  page.saved = r.has_query("saved") && !preferences_saved;
  page.styles = {"/static/progress.css", "/static/settings.css", "/static/data.css"};
  // The page still works without the count; it then offers no removal.
  const std::int32_t unavailable = deps_.lib.unavailable_count(r.ctx).value_or(0);
  // Rows probed before the facts a browser's verdict needs were kept: a full rescan fills them.
  const std::int32_t unjudged = deps_.lib.unjudged_count(r.ctx).value_or(0);
  const auto cfg_now = config();
  const ToolReport tools[] = {describe_tool(r.ctx, cfg_now->ffmpeg_path),
                              describe_tool(r.ctx, cfg_now->ffprobe_path)};
  // Which tools the scans read the videos with: the media helper (with the versions of its
  // libraries), or the programs above, chosen or standing in for a helper that cannot run.
  mediatools::Report media;
  media.in_use = std::string(config::kMediaPrograms);
  if (deps_.scanner) media = deps_.scanner->media_tools(r.ctx);
  // Sent back here by a refused theme upload: its reason, said in the page's language.
  const auto refused = theme_refusal_key(r.query_value(kThemeRefusedField));
  auto res = render(r, "settings.html", page, [&](MustacheData& view, std::string_view language) {
    const config::Config& cfg = sent ? *sent : page.config;
    const auto t = [language](std::string_view key) { return i18n::t(language, key); };
    view.set("HasSaveError", mustache::data(!save_error.empty()));
    view.set("SaveError", save_error);
    view.set("HasThemeRefused", mustache::data(refused.has_value()));
    if (refused) {
      view.set("ThemeRefusedText", fmt::format("{} {}", t("theme.refused"), t(*refused)));
    }

    mustache::data form;
    std::string libraries;
    for (const auto& library : cfg.libraries) libraries += library + "\n";
    form.set("Libraries", libraries);
    form.set("ThumbnailWidth", std::to_string(cfg.thumbnail_width));
    form.set("ScanInterval", core::format_duration(cfg.scan_interval));
    form.set("FFmpegPath", cfg.ffmpeg_path);
    form.set("FFprobePath", cfg.ffprobe_path);
    view.set("Form", form);

    const FolderCheck folders = check_folders(cfg.libraries, walked);
    mustache::data missing(mustache::data::type::list);
    for (const auto& folder : folders.missing) missing.push_back(mustache::data(folder));
    view.set("HasMissingFolders", mustache::data(!folders.missing.empty()));
    view.set("MissingFolders", missing);
    mustache::data unreadable(mustache::data::type::list);
    for (const auto& folder : folders.unreadable) {
      mustache::data item;
      item.set("Path", folder.path);
      item.set("Error", folder.error);
      unreadable.push_back(item);
    }
    view.set("HasUnreadableFolders", mustache::data(!folders.unreadable.empty()));
    view.set("UnreadableFolders", unreadable);
    view.set("ServiceUser", user_name());

    mustache::data languages(mustache::data::type::list);
    const bool from_browser = cfg.language == i18n::kBrowserLanguage;
    languages.push_back(
        option(i18n::kBrowserLanguage, t("settings.language_browser"), from_browser));
    languages.push_back(option("de", "Deutsch", !from_browser && cfg.language != "en"));
    languages.push_back(option("en", "English", cfg.language == "en"));
    view.set("LanguageOptions", languages);

    mustache::data themes(mustache::data::type::list);
    mustache::data theme_options(mustache::data::type::list);
    theme_options.push_back(option("", t("settings.system"), cfg.active_theme.empty()));
    for (const auto& theme : page.themes) {
      theme_options.push_back(
          option(theme.id, theme.name + " · " + theme.version, theme.id == cfg.active_theme));
      mustache::data item;
      item.set("Name", theme.name);
      item.set("Version", theme.version);
      item.set("Author", theme.author);
      item.set("Description", theme.description);
      themes.push_back(item);
    }
    view.set("ThemeOptions", theme_options);
    view.set("Themes", themes);
    view.set("HasThemes", mustache::data(!page.themes.empty()));

    view.set("AudioOptions",
             track_languages(cfg.preferred_audio_language, t("settings.language_auto")));
    view.set("SubtitleOptions",
             track_languages(cfg.preferred_subtitle_language, t("settings.language_auto")));

    mustache::data programs(mustache::data::type::list);
    for (std::size_t i = 0; i < std::size(tools); ++i) {
      mustache::data item;
      item.set("Name", std::string(i == 0 ? "ffmpeg" : "ffprobe"));
      item.set("Found", mustache::data(tools[i].found));
      item.set("Version", tools[i].version);
      item.set("Path", tools[i].path);
      item.set("Problem", tools[i].problem);
      programs.push_back(item);
    }
    view.set("Programs", programs);
    mustache::data helper;
    helper.set("InUse", mustache::data(media.in_use == config::kMediaHelper));
    helper.set("Unavailable", mustache::data(!media.problem.empty()));
    helper.set("Program", media.program);
    helper.set("Problem", media.problem);
    std::string versions;
    for (const auto& [library, version] : media.versions) {
      versions += fmt::format("{}{} {}", versions.empty() ? "" : " · ", library, version);
    }
    helper.set("Versions", versions);
    view.set("MediaHelper", helper);
    view.set("InstallerAvailable", mustache::data(ffmpeginstall::kAvailable));

    mustache::data plugin;
    plugin.set("TMDBConfigured", mustache::data(page.plugin.tmdb_configured));
    plugin.set("AniDBClient", page.plugin.anidb_client);
    plugin.set("AniDBClientVer", page.plugin.anidb_client_ver);
    view.set("Plugin", plugin);

    view.set("SavedAppearance", mustache::data(saved_tab == "appearance"));
    view.set("SavedTracks", mustache::data(saved_tab == "tracks"));
    view.set("UnavailableCount", std::to_string(unavailable));
    view.set("HasUnavailable", mustache::data(unavailable > 0));
    view.set("ConvertVideo", mustache::data(cfg.convert_video));
    view.set("UnjudgedCount", std::to_string(unjudged));
    view.set("HasUnjudged", mustache::data(unjudged > 0));
  });
  if (!save_error.empty()) res.status = 500;
  return res;
}

Response App::save_failed(Request& r, const core::Error& error,
                          const std::function<void(config::Config&)>& change) const {
  deps_.log.error("save settings", "path", deps_.config_path, "error", error);
  config::Config sent = config()->clone();
  change(sent);
  return settings_page(r, error.message(), &sent);
}

Response App::save_settings(Request& r) {
  auto form = http::parse_form(r);
  if (!form) return Response::text(400, form.error().message());
  const auto field = [&form](std::string_view key) { return find_field(*form, key); };

  std::vector<std::string> libraries = library_paths(text_of(field("libraries")));
  const auto width = thumbnail_width(text_of(field("thumbnail_width")));
  // The text exactly as sent: white space around it makes it invalid, like any other mistake.
  const auto interval = core::parse_duration(text_of(field("scan_interval")));
  std::string ffmpeg(core::trim_space(text_of(field("ffmpeg_path"))));
  std::string ffprobe(core::trim_space(text_of(field("ffprobe_path"))));

  bool new_libraries = false;
  const auto change = [&](config::Config& cfg) {
    new_libraries = cfg.libraries != libraries;
    cfg.libraries = libraries;
    // An invalid width or interval keeps the old value without a word: the rest is saved.
    if (width) cfg.thumbnail_width = *width;
    if (interval) cfg.scan_interval = *interval;
    cfg.ffmpeg_path = ffmpeg;
    cfg.ffprobe_path = ffprobe;
  };
  if (auto saved = update_config(change, true); !saved)
    return save_failed(r, saved.error(), change);
  // Folders just set up are scanned now, not at the next scheduled scan.
  if (new_libraries && !libraries.empty() && maintenance_) maintenance_->scan_soon();
  return Response::redirect(303, "/settings?saved=1");
}

Response App::save_preferences(Request& r) {
  auto form = http::parse_form(r);
  if (!form) return Response::text(400, form.error().message());
  const std::string* language = find_field(*form, "language");
  const std::string* theme = find_field(*form, "theme");
  const std::string* audio = find_field(*form, "preferred_audio_language");
  const std::string* subtitle = find_field(*form, "preferred_subtitle_language");
  const std::string* convert_video = find_field(*form, "convert_video");
  // The tab the form was sent from, so that the page opens there again and confirms the save.
  const std::string tab = text_of(find_field(*form, "tab"));

  std::optional<std::string> active_theme;
  if (theme) {
    active_theme = std::string(core::trim_space(*theme));
    if (!active_theme->empty() && !themes_.asset(*active_theme, "theme.css")) {
      return Response::text(400, "Theme nicht gefunden");
    }
  }
  const auto change = [&](config::Config& cfg) {
    if (language) {
      cfg.language =
          *language == "en" || *language == i18n::kBrowserLanguage ? *language : std::string("de");
    }
    if (active_theme) cfg.active_theme = *active_theme;
    if (audio) cfg.preferred_audio_language = std::string(core::trim_space(*audio));
    if (subtitle) cfg.preferred_subtitle_language = std::string(core::trim_space(*subtitle));
    if (convert_video) cfg.convert_video = core::trim_space(*convert_video) == "true";
  };
  if (auto saved = update_config(change, false); !saved) {
    return save_failed(r, saved.error(), change);
  }
  if (tab == "appearance" || tab == "tracks") {
    return Response::redirect(303, "/settings?saved=" + tab + "#" + tab);
  }
  return Response::redirect(303, "/settings#appearance");
}

core::Result<void> App::update_config(const std::function<void(config::Config&)>& change,
                                      bool tell_scanner) {
  std::lock_guard lock(save_mu_);
  config::Config next = config()->clone();
  change(next);
  if (next.language != "en" && next.language != i18n::kBrowserLanguage) next.language = "de";
  TELVARO_TRY(config::save(deps_.config_path, next));
  // The scanner's copy first: once pages show the new settings, the next scan uses them too.
  if (tell_scanner && deps_.scanner) deps_.scanner->set_config(next);
  set_config(std::move(next));
  return {};
}

}  // namespace telvaro::web

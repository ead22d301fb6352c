/*
 * Turns text keys and raw values into what a person reads, in German or English. The fixed table
 * of texts is indexed by key at the first lookup and only read from then on, so threads share it
 * without a lock. A caller first reduces a browser's Accept-Language header to "de" or "en" and
 * hands that code to the lookups and formatters, which treat everything but "en" as German. The
 * formatters for sizes, durations, dates and playback hints build their results without consulting
 * the table, so their wording is changed in the functions themselves.
 */
#include "i18n/i18n.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <unordered_map>

#include "core/text.hpp"

namespace telvaro::i18n {
namespace {

// One row of the table. The three views point at string literals, which live as long as the
// program, so a text taken from a row may be kept without copying it. Rows are filled by position:
// key, German, English. Swapping the last two compiles without complaint and shows each reader the
// other language.
struct Text {
  // Compared byte for byte, so case and punctuation count: "collection.no-cover.name" is written
  // with a hyphen and an underscore would not find it. If two rows shared a key, the index would
  // keep the first of them and the second text could not be reached through a lookup.
  std::string_view key;
  // The fallback for every language other than English, and for English too where that text is
  // empty. Leaving this one empty makes a German page show the bare key.
  std::string_view de;
  // May be left empty, in which case an English page shows the German text. Placeholders such as
  // {codec} or {} have to match the German ones in name and number, because the same arguments are
  // meant for whichever text is chosen. The same goes for a closing colon or blank that a
  // following message is joined to, as in "anidb.cover_not_saved".
  std::string_view en;
};

// Sized by its entries, so that adding a text touches no count.
constexpr Text kTexts[] = {
    {"nav.collections", "Sammlungen", "Collections"},
    {"collections.eyebrow", "AUTOMATISCH SORTIERT", "AUTOMATICALLY SORTED"},
    {"collections.title", "Smart Collections", "Smart Collections"},
    {"collections.help", "Dynamische Ansichten, die sich mit deiner Bibliothek aktualisieren.",
     "Dynamic views that update with your library."},
    {"nav.library", "Bibliothek", "Library"},
    {"notfound.title", "Seite nicht gefunden", "Page not found"},
    {"notfound.help", "Unter dieser Adresse gibt es nichts, oder nicht mehr.",
     "There is nothing at this address, or no longer."},
    {"notfound.home", "Zur Bibliothek", "Go to the library"},
    {"nav.settings", "Einstellungen", "Settings"},
    {"footer", "Lokal. Schnell. Privat.", "Local. Fast. Private."},
    {"home.eyebrow", "DEINE VIDEOS", "YOUR VIDEOS"},
    {"home.title", "Einfach ansehen.", "Just press play."},
    {"home.subtitle", "Ohne Cloud, Konten oder Ablenkung.", "No cloud, accounts, or distractions."},
    {"home.scanning", "Scan läuft", "Scan running"},
    {"home.search", "Videos durchsuchen …", "Search videos …"},
    {"home.filter", "Filtern", "Filter"},
    {"home.all_resolutions", "Alle Auflösungen", "All resolutions"},
    {"home.all_videos", "Alle Videos", "All videos"},
    {"home.favorites", "Favoriten", "Favorites"},
    {"home.watched", "Gesehen", "Watched"},
    {"home.unwatched", "Ungesehen", "Unwatched"},
    {"home.videos", "Videos", "videos"},
    {"home.started", "Angefangen", "In progress"},
    {"home.watched_mark", "Gesehen", "Watched"},
    {"home.progress", "Fortschritt", "Progress"},
    {"home.continue", "Weiterschauen", "Continue watching"},
    {"player.shortcuts", "Tastenkürzel", "Keyboard shortcuts"},
    {"player.key_space", "Leertaste", "Space"},
    {"player.key_play", "Abspielen / Pause", "Play / pause"},
    {"player.key_fullscreen", "Vollbild an / aus", "Full screen on / off"},
    {"player.key_mute", "Ton aus / an", "Mute / unmute"},
    {"player.key_seek", "10 Sekunden zurück / vor", "Back / forward 10 seconds"},
    {"player.key_subtitles", "Untertitel an / aus", "Subtitles on / off"},
    {"player.key_help", "Diese Übersicht", "This overview"},
    {"player.close", "Schließen", "Close"},
    {"home.next_up", "Als Nächstes", "Next up"},
    {"home.previous", "← Vorherige", "← Previous"},
    {"home.next", "Nächste →", "Next →"},
    {"home.page", "Seite", "Page"},
    {"home.of", "von", "of"},
    {"home.empty", "Noch keine Videos", "No videos yet"},
    {"home.empty_help", "Füge unter Einstellungen einen Bibliotheksordner hinzu.",
     "Add a library folder in Settings."},
    {"home.setup", "Bibliothek einrichten", "Set up library"},
    {"home.no_matches", "Keine Treffer", "No matches"},
    {"home.no_matches_help", "Kein Video passt zu dieser Suche oder diesen Filtern.",
     "No video matches this search or these filters."},
    {"home.clear_filters", "Filter zurücksetzen", "Clear filters"},
    {"video.back", "← Zur Bibliothek", "← Back to library"},
    {"video.label", "VIDEO", "VIDEO"},
    {"video.play", "▶ Abspielen", "▶ Play"},
    {"video.download", "Herunterladen", "Download"},
    {"settings.language_browser", "Wie im Browser", "As in the browser"},
    {"video.external_player", "In externem Player öffnen", "Open in external player"},
    {"playback.plays_directly", "Spielt direkt", "Plays directly"},
    {"playback.remuxed",
     "Spielt in einem anderen Container: Bild und Ton bleiben unverändert, der Server packt sie "
     "nur um.",
     "Plays in another container: picture and sound stay as they are, the server only repacks "
     "them."},
    {"playback.audio_converted", "Ton wird umgewandelt ({codec} → AAC Stereo)",
     "Audio is converted ({codec} → AAC stereo)"},
    {"playback.video_converted",
     "Das Bild wird umgewandelt ({codec}); das braucht viel Rechenleistung des Servers, und der "
     "Start kann dauern.",
     "The picture is converted ({codec}); this takes much of the server's computing power, and "
     "the start may take a while."},
    {"playback.picture_unsupported",
     "Das Bild kann dieser Browser nicht abspielen ({codec}). Schalte in den Einstellungen unter "
     "„Sprachen & Spuren“ die Umwandlung von Videos ein, oder öffne das Video in einem externen "
     "Player.",
     "This browser cannot show the picture ({codec}). Turn on video conversion in the settings "
     "under “Languages & tracks”, or open the video in an external player."},
    {"playback.audio_unsupported",
     "Den Ton kann dieser Browser nicht abspielen ({codec}). Öffne das Video in einem externen "
     "Player.",
     "This browser cannot play the sound ({codec}). Open the video in an external player."},
    {"settings.convert_video", "Bilder umwandeln, die der Browser nicht zeigen kann",
     "Convert pictures the browser cannot show"},
    {"settings.convert_video_note",
     "Zum Beispiel HEVC. Das Umwandeln braucht viel Rechenleistung; ein kleiner Rechner schafft "
     "es oft nicht in Echtzeit.",
     "HEVC, for instance. Converting takes much computing power; a small computer often cannot "
     "keep up in real time."},
    {"settings.off", "Aus", "Off"},
    {"settings.on", "An", "On"},
    {"video.drive_not_connected", "Laufwerk nicht verbunden", "Drive not connected"},
    {"video.favorite", "Favorit", "Favorite"},
    {"video.reveal", "Im Explorer zeigen", "Show in Explorer"},
    {"video.reset", "Status zurücksetzen", "Reset status"},
    {"video.mark_watched", "Als gesehen markieren", "Mark as watched"},
    {"video.mark_unwatched", "Als ungesehen markieren", "Mark as unwatched"},
    {"plugins.tmdb_unconfigured",
     "TMDB ist noch nicht konfiguriert. Unter Einstellungen > Plugins bitte den TMDB Read Access "
     "Token eintragen",
     "TMDB is not configured yet. Please enter the TMDB Read Access Token under Settings > "
     "Plugins"},
    {"video.mark_failed", "Die Markierung wurde nicht gespeichert:", "The mark was not saved:"},
    {"video.resolution", "Auflösung", "Resolution"},
    {"video.codec", "Video", "Video"},
    {"video.container", "Container", "Container"},
    {"video.duration", "Dauer", "Duration"},
    {"video.size", "Größe", "Size"},
    {"video.added", "Hinzugefügt", "Added"},
    {"video.year", "Jahr", "Year"},
    {"video.rating", "Bewertung", "Rating"},
    {"video.genres", "Genres", "Genres"},
    {"video.about", "Über dieses Video", "About this video"},
    {"video.media", "MEDIEN", "MEDIA"},
    {"video.tracks", "Spuren", "Tracks"},
    {"video.not_playable", "nicht im Browser darstellbar", "not playable in the browser"},
    {"video.picture_subtitle", "Bilduntertitel; Browser zeigen nur Text-Untertitel",
     "picture-based subtitles; browsers only show text subtitles"},
    {"video.unsupported_subtitle", "Untertitelformat ohne Umwandlung in WebVTT",
     "a subtitle format that does not convert to WebVTT"},
    {"video.artwork", "Artwork ändern", "Change artwork"},
    {"video.regenerate", "Vorschaubild neu erzeugen", "Regenerate thumbnail"},
    {"video.poster", "Eigenes Poster", "Custom poster"},
    {"video.upload", "Poster hochladen", "Upload poster"},
    {"video.screenshot", "Video-Screenshot", "Video screenshot"},
    {"video.online", "Online-Metadaten", "Online metadata"},
    {"video.online_help", "AniDB / TMDB manuell abrufen", "Manually fetch AniDB / TMDB"},
    {"video.tmdb", "TMDB suchen", "Search TMDB"},
    {"video.anidb", "AniDB abrufen", "Fetch AniDB"},
    {"video.nfo", "NFO-Datei", "NFO file"},
    {"video.edit", "Metadaten bearbeiten", "Edit metadata"},
    {"video.title_field", "Titel", "Title"},
    {"video.tags", "Tags", "Tags"},
    {"video.description", "Beschreibung", "Description"},
    {"video.save", "Änderungen speichern", "Save changes"},
    {"video.back_short", "← Zurück", "← Back"},
    {"settings.appearance", "Darstellung", "Appearance"},
    {"settings.language", "Sprache", "Language"},
    {"settings.theme", "Theme", "Theme"},
    {"settings.system", "Systemstandard", "System default"},
    {"settings.save", "Speichern", "Save"},
    {"settings.install_theme", "Theme-ZIP installieren", "Install theme ZIP"},
    {"settings.theme_help", "ZIP mit theme.json, theme.css und optionalen Bildern oder Fonts.",
     "ZIP containing theme.json, theme.css, and optional images or fonts."},
    {"theme.refused", "Das Theme wurde nicht installiert:", "The theme was not installed:"},
    {"theme.refused.too_large", "Das Theme-ZIP ist zu groß (höchstens 20 MiB, auch entpackt).",
     "the theme ZIP is too large (at most 20 MiB, also when unpacked)."},
    {"theme.refused.not_zip", "Nur ZIP-Dateien sind erlaubt.", "only ZIP files are allowed."},
    {"theme.refused.no_file", "Es wurde keine Datei gesendet.", "no file was sent."},
    {"theme.refused.invalid",
     "Die Datei ist kein gültiges Theme-Paket. Was daran fehlt oder nicht erlaubt ist, steht "
     "unter Logs.",
     "the file is not a valid theme package. What it lacks or holds that is not allowed is "
     "shown under Logs."},
    {"theme.refused.failed", "Es konnte nicht gespeichert werden. Der Grund steht unter Logs.",
     "it could not be stored. The reason is shown under Logs."},
    {"settings.installed_themes", "Installierte Themes", "Installed themes"},
    {"settings.library", "Bibliothek", "Library"},
    {"settings.ffmpeg", "FFmpeg", "FFmpeg"},
    {"settings.scan", "Scan", "Scan"},
    {"settings.plugins", "Plugins", "Plugins"},
    {"settings.problems", "Probleme", "Problems"},
    {"settings.stats", "Statistik", "Statistics"},
    {"settings.duplicates", "Duplikate", "Duplicates"},
    {"settings.logs", "Logs", "Logs"},
    {"settings.saved", "Einstellungen gespeichert.", "Settings saved."},
    {"settings.unavailable_note",
     "Videos auf Laufwerken, die beim letzten Scan nicht verbunden waren, bleiben mit ihrem "
     "Status erhalten, bis das Laufwerk zurück ist. Nicht verbunden:",
     "Videos on drives that were not connected at the last scan are kept with their state until "
     "the drive is back. Not connected:"},
    {"settings.unjudged_note",
     "Bei Videos, die vor dieser Version eingelesen wurden, fehlen noch die Angaben, nach denen "
     "der Browser entscheidet, ob er sie direkt abspielen kann. „Vollständig neu einlesen“ liest "
     "sie nach. Noch ohne diese Angaben:",
     "Videos read before this version still lack the details by which the browser decides "
     "whether it can play them directly. “Re-index everything” reads them. Still without them:"},
    {"settings.remove_unavailable", "Nicht verbundene Videos entfernen",
     "Remove videos not connected"},
    {"settings.remove_unavailable_confirm",
     "Alle Videos auf nicht verbundenen Laufwerken samt Favoriten und Wiedergabestand aus der "
     "Bibliothek entfernen? Die Dateien selbst bleiben unberührt.",
     "Remove every video on a drive that is not connected from the library, with its favourite "
     "mark and playback position? The files themselves are not touched."},
    {"settings.removed_unavailable", "entfernt", "removed"},
    // Followed by the failure, for instance a configuration file on a read-only file system.
    {"settings.save_failed",
     "Die Einstellungen konnten nicht gespeichert werden:", "The settings could not be saved:"},
    {"settings.folders", "Bibliotheksordner", "Library folders"},
    {"settings.folder_help", "Ein absoluter Pfad pro Zeile", "One absolute path per line"},
    {"settings.thumbnail_width", "Thumbnail-Breite", "Thumbnail width"},
    {"settings.scan_interval", "Scanintervall", "Scan interval"},
    {"settings.ffmpeg_path", "ffmpeg-Pfad", "ffmpeg path"},
    {"settings.ffprobe_path", "ffprobe-Pfad", "ffprobe path"},
    {"settings.program_missing", "nicht gefunden oder nicht lauffähig",
     "not found or does not run"},
    {"settings.ffmpeg_package",
     "Auf diesem System kommen ffmpeg und ffprobe aus dem Paket deiner Distribution (zum "
     "Beispiel: apt install ffmpeg). Andere Pfade trägst du unter Bibliothek ein.",
     "On this system ffmpeg and ffprobe come from your distribution's package (for example: "
     "apt install ffmpeg). Other paths are set under Library."},
    {"settings.install_ffmpeg", "FFmpeg + ffprobe installieren", "Install FFmpeg + ffprobe"},
    {"settings.scan_now", "Bibliothek jetzt scannen", "Scan library now"},
    {"settings.cancel", "Abbrechen", "Cancel"},
    {"settings.full_scan", "Vollständig neu einlesen", "Re-index everything"},
    {"settings.rebuild_thumbnails", "Alle Vorschaubilder erneuern", "Regenerate all thumbnails"},
    {"settings.problem_files", "Problemdateien", "Problem files"},
    {"settings.retry_all", "Alle erneut prüfen", "Retry all"},
    {"settings.refresh", "Aktualisieren", "Refresh"},
    {"settings.all", "Alle", "All"},
    {"settings.errors", "Fehler", "Errors"},
    {"settings.warnings", "Warnungen", "Warnings"},
    {"settings.info", "Info", "Info"},
    {"settings.tracks", "Sprachen & Spuren", "Languages & tracks"},
    {"settings.audio_language", "Bevorzugte Audiosprache", "Preferred audio language"},
    {"settings.subtitle_language", "Bevorzugte Untertitelsprache", "Preferred subtitle language"},
    {"settings.language_auto", "Automatisch", "Automatic"},
    // Beside a library folder that does not exist or is not a folder.
    {"settings.folder_missing", "Ordner nicht gefunden", "Folder not found"},
    // Beside a library folder that this program may not list or enter, now or at the last scan
    // (in it or in a folder below it); the help names the user it runs as.
    {"settings.folder_unreadable", "Ordner nicht lesbar", "Folder cannot be read"},
    {"settings.folder_unreadable_help",
     "Diese Ordner und jeder Ordner darüber müssen für den Benutzer lesbar sein, als der Telvaro "
     "läuft:",
     "These folders and every folder above them must be readable by the user Telvaro runs as:"},
    // The series list, a series' page and the player's move to the next episode.
    {"nav.series", "Serien", "Series"},
    {"series.eyebrow", "DEINE SERIEN", "YOUR SHOWS"},
    {"series.title", "Serien", "Series"},
    {"series.subtitle", "Staffel für Staffel, die nächste Folge einen Klick entfernt.",
     "Season by season, the next episode one click away."},
    {"series.count", "Serien", "series"},
    {"series.one_episode", "Folge", "episode"},
    {"series.episodes", "Folgen", "episodes"},
    {"series.one_season", "Staffel", "season"},
    {"series.seasons", "Staffeln", "seasons"},
    {"series.watched", "gesehen", "watched"},
    {"series.empty", "Noch keine Serien", "No series yet"},
    {"series.empty_help",
     "Serien erscheinen hier, sobald Dateinamen eine Folge nennen, etwa Show.S01E02.mkv.",
     "Series appear here once file names name an episode, such as Show.S01E02.mkv."},
    {"series.back", "← Zu den Serien", "← Back to series"},
    {"series.label", "SERIE", "SERIES"},
    {"series.continue", "Weiter mit", "Continue with"},
    {"series.season", "Staffel", "Season"},
    {"series.specials", "Specials", "Specials"},
    {"series.all_episodes", "Folgen", "Episodes"},
    {"series.resume", "Fortsetzen bei", "Resume at"},
    {"series.details", "Details", "Details"},
    {"player.next", "Nächste Folge", "Next episode"},
    {"player.starts_in", "Startet in", "Starts in"},
    {"player.play_now", "Jetzt abspielen", "Play now"},
    {"player.cancel", "Abbrechen", "Cancel"},
    {"player.no_hls",
     "Dieser Browser kann die umgewandelte Wiedergabe nicht abspielen (ihm fehlen HLS und Media "
     "Source Extensions). Die Detailseite öffnet die Datei in einem externen Player.",
     "This browser cannot play the converted stream (it has neither HLS nor Media Source "
     "Extensions). The detail page opens the file in an external player."},
    {"player.failed", "Die Wiedergabe ist abgebrochen.", "Playback stopped."},
    {"player.retry", "Erneut versuchen", "Try again"},
    {"player.no_facts",
     "Die Angaben zu dieser Datei ließen sich nicht laden; sie wird so abgespielt, wie sie ist.",
     "The details of this file could not be loaded; it plays as it is."},
    {"player.track_unplayable", "Diese Tonspur kann dieser Browser nicht abspielen.",
     "This browser cannot play this audio track."},
    {"player.audio_track", "Tonspur", "Audio track"},
    {"home.one_video", "Video", "video"},
    // A library page of one smart collection.
    {"home.collection_eyebrow", "SAMMLUNG", "COLLECTION"},
    // The detail page's panels and its script.
    {"video.unknown_language", "unbekannt", "unknown"},
    {"video.subtitle_track", "Untertitel", "Subtitles"},
    {"video.no_tracks", "Keine Spuren erkannt", "No tracks found"},
    {"video.series", "Serie", "Series"},
    {"video.season_episode", "Staffel / Episode", "Season / episode"},
    {"video.release_group", "Release-Gruppe", "Release group"},
    {"video.quality", "Qualität", "Quality"},
    {"video.external_subtitles", "Externe Untertitel", "External subtitles"},
    {"video.sidecar_files", "Sidecar-Dateien erkannt", "sidecar files found"},
    {"video.not_direct", "nicht direkt abspielbar", "cannot be played directly"},
    {"video.anidb_stored", "Gespeicherte AniDB-Daten", "Stored AniDB data"},
    {"video.anidb_local", "lokal verfügbar", "available locally"},
    {"video.anidb_type", "Typ", "Type"},
    {"video.anidb_episodes", "Episoden", "Episodes"},
    {"video.anidb_period", "Zeitraum", "Aired"},
    {"video.anidb_rating", "Bewertung", "Rating"},
    {"video.anidb_titles", "Titel", "Titles"},
    {"video.anidb_creators", "Mitwirkende", "Creators"},
    {"video.nfo_help", "Lokale Metadaten importieren oder exportieren",
     "Import or export local metadata"},
    {"video.nfo_note",
     "Lesen ersetzt die lokalen Metadaten. Geschrieben wird ausschließlich nach deinem Klick.",
     "Reading replaces the local metadata. A file is written only when you click."},
    {"video.nfo_read", "NFO lesen", "Read NFO"},
    {"video.nfo_write", "NFO schreiben", "Write NFO"},
    {"video.nfo_done", "Erfolgreich", "Done"},
    {"video.fetching", "Metadaten werden abgerufen …", "Fetching metadata …"},
    {"video.need_query", "Bitte einen Suchbegriff eingeben.", "Please enter a search term."},
    {"video.no_results", "Keine Treffer gefunden.", "No results found."},
    {"video.need_aid", "Bitte eine gültige AniDB AID eingeben.", "Please enter a valid AniDB AID."},
    {"video.untitled", "Ohne Titel", "Untitled"},
    {"video.apply", "Übernehmen", "Apply"},
    // The word in front of a failure's message in a page's scripts.
    {"failure", "Fehler", "Error"},
    // The settings page's panels and its script.
    {"settings.ffmpeg_note",
     "Telvaro braucht ffprobe zum Einlesen der Videos und ffmpeg für die Vorschaubilder.",
     "Telvaro needs ffprobe to read the videos and ffmpeg for the preview images."},
    {"settings.media_helper", "Medien-Helfer", "Media helper"},
    {"settings.media_helper_unavailable",
     "nicht nutzbar: der Scan liest die Videos mit ffprobe und ffmpeg",
     "cannot be used: the scan reads the videos with ffprobe and ffmpeg"},
    {"settings.media_programs", "ffprobe und ffmpeg", "ffprobe and ffmpeg"},
    {"settings.media_programs_chosen",
     "der Scan startet sie für jede Datei (media_tools = \"programs\")",
     "the scan runs them for every file (media_tools = \"programs\")"},
    {"settings.ffmpeg_installer_note",
     "Der Installer lädt beide Programme herunter, legt sie im Programmordner ab und trägt ihre "
     "Pfade sofort in die Einstellungen ein.",
     "The installer downloads both programs, puts them in the program folder and enters their "
     "paths in the settings at once."},
    {"settings.scan_note",
     "Ein Scan durchsucht alle Bibliotheksordner, liest neue und geänderte Dateien ein und "
     "entfernt Einträge von Dateien, die es nicht mehr gibt; danach erzeugt er die fehlenden "
     "Vorschaubilder, die neuesten Videos zuerst. Unveränderte Dateien werden übersprungen.",
     "A scan searches every library folder, reads new and changed files and removes the entries "
     "of files that are gone; then it makes the missing preview images, newest videos first. "
     "Unchanged files are skipped."},
    {"settings.online_note",
     "TMDB und AniDB werden nur abgefragt, wenn du es auf der Detailseite eines Videos auslöst.",
     "TMDB and AniDB are only asked when you start a lookup on a video's detail page."},
    {"settings.anidb_client", "AniDB-Client", "AniDB client"},
    {"settings.anidb_clientver", "AniDB-Clientversion", "AniDB client version"},
    {"settings.token_stored", "Token ist gespeichert – leer lassen, um ihn beizubehalten",
     "A token is stored – leave this empty to keep it"},
    {"settings.token_placeholder", "•••••••• (gespeichert)", "•••••••• (stored)"},
    {"settings.nfo_export", "NFO-Export", "NFO export"},
    {"settings.nfo_export_note",
     "Schreibt neben jedes Video eine NFO-Datei mit Titel, Beschreibung, Tags und "
     "Online-Kennungen, die andere Mediencenter lesen können.",
     "Writes an NFO file beside every video with its title, description, tags and online IDs, "
     "for other media centres to read."},
    {"settings.nfo_all", "NFO für gesamte Bibliothek schreiben",
     "Write NFO files for the whole library"},
    {"settings.nfo_confirm",
     "Für alle Videos NFO-Dateien schreiben? Vorhandene Dateien werden überschrieben.",
     "Write NFO files for every video? Existing files are overwritten."},
    {"settings.nfo_running", "NFO-Export läuft …", "NFO export running …"},
    {"settings.nfo_written", "Dateien geschrieben", "files written"},
    {"settings.nfo_failed", "Fehler beim Export", "The export failed"},
    {"settings.per_video", "Metadaten einzelner Videos", "Metadata of single videos"},
    {"settings.per_video_note",
     "Titel, Tags, Beschreibung und Poster bearbeitest du auf der Detailseite jedes Videos. Dort "
     "suchst du auch bei TMDB und AniDB und liest oder schreibst die NFO-Datei des Videos.",
     "You edit the title, tags, description and poster on each video's detail page. There you "
     "also search TMDB and AniDB and read or write the video's NFO file."},
    {"settings.saving", "Wird gespeichert …", "Saving …"},
    {"settings.saved_short", "Gespeichert.", "Saved."},
    {"settings.diagnostics_note",
     "Prüft jede Datei der Bibliothek: fehlt sie, ist sie verdächtig klein, fehlen Laufzeit, "
     "Spuren, Bitrate, Artwork oder NFO-Datei, oder passt die Dateiendung nicht zum Container?",
     "Checks every file of the library: is it missing or suspiciously small, does it lack a "
     "duration, tracks, a bit rate, artwork or an NFO file, or does its extension not fit its "
     "container?"},
    {"settings.check_now", "Jetzt prüfen", "Check now"},
    {"settings.checking", "Bibliothek wird geprüft …", "Checking the library …"},
    {"settings.no_findings", "Keine Auffälligkeiten gefunden.", "Nothing found."},
    {"settings.problems_note",
     "Dateien, die beim Scannen nicht gelesen werden konnten. Sie werden sechs Stunden lang "
     "übersprungen, solange sie sich nicht ändern. Ausgeblendete Dateien bleiben in der Liste, "
     "werden aber nicht mehr gezählt.",
     "Files the scan could not read. They are skipped for six hours as long as they do not "
     "change. Hidden files stay in the list but are no longer counted."},
    {"settings.no_problems", "Keine problematischen Dateien.", "No problem files."},
    {"settings.hide", "Ausblenden", "Hide"},
    {"settings.stat_videos", "Videos", "Videos"},
    {"settings.total_size", "Gesamtgröße", "Total size"},
    {"settings.total_duration", "Gesamtdauer", "Total duration"},
    {"settings.duplicates_note",
     "Dateien mit identischem Inhalt, erkannt am Fingerabdruck aus Anfang und Ende der Datei. "
     "Die Gruppen mit dem meisten Speicherplatz stehen oben.",
     "Files with identical content, recognised by a fingerprint of their beginning and end. The "
     "groups that take the most space come first."},
    {"settings.no_duplicates", "Keine identischen Dateien gefunden.", "No identical files found."},
    {"settings.identical_files", "identische Dateien", "identical files"},
    {"settings.logs_note", "Die letzten 500 Meldungen dieser Programmsitzung.",
     "The last 500 messages of this program session."},
    {"settings.no_logs", "Keine passenden Meldungen.", "No matching messages."},
    {"settings.ffmpeg_installing", "Download und Installation laufen …",
     "Downloading and installing …"},
    {"settings.ffmpeg_not_started",
     "Installation läuft bereits oder konnte nicht gestartet werden.",
     "An installation is already running or could not be started."},
    {"settings.ffmpeg_installed", "Installiert und sofort aktiviert.",
     "Installed and in use at once."},
    {"scan.starting", "Scan wird gestartet …", "Starting the scan …"},
    {"scan.status_unavailable", "Scanstatus nicht verfügbar", "Scan status not available"},
    {"scan.discovering", "Videodateien werden gesucht …", "Looking for video files …"},
    {"scan.found", "Videos gefunden", "videos found"},
    {"scan.elapsed", "Laufzeit", "running for"},
    {"scan.percent_done", "% verarbeitet", "% processed"},
    {"scan.done", "Scan abgeschlossen", "Scan finished"},
    {"scan.of", "von", "of"},
    {"scan.processed", "verarbeitet", "processed"},
    {"scan.updated", "aktualisiert", "updated"},
    {"scan.errors", "Fehler", "errors"},
    {"scan.remaining", "Restzeit ca.", "time left about"},
    {"scan.unreadable", "Ordner nicht lesbar (siehe Probleme)",
     "folder(s) cannot be read (see Problems)"},
    // The second phase of a scan: every video is in the library, the preview images follow.
    {"scan.thumbnails", "% der Vorschaubilder erstellt", "% of the preview images made"},
    {"scan.previews", "Vorschaubilder:", "preview images:"},
    {"scan.seek_previews", "% der Suchvorschauen erstellt", "% of the seek previews made"},
    {"scan.seek_previews_of", "Bilder beim Spulen:", "pictures for seeking:"},
    {"scan.videos", "Videos", "videos"},
    {"scan.catalogued", "Dateien geprüft", "files checked"},
    // The units of the settings page's durations: "1 Std. 5 Min.", "5 Min. 3 Sek.".
    {"duration.hours", "Std.", "h"},
    {"duration.minutes", "Min.", "min"},
    {"duration.seconds", "Sek.", "sec"},
    {"collection.continue.name", "Weiterschauen", "Continue watching"},
    {"collection.continue.description", "Angefangene, noch nicht beendete Videos",
     "Started but unfinished videos"},
    {"collection.recent.name", "Neu hinzugefügt", "Recently added"},
    {"collection.recent.description", "In den letzten 30 Tagen hinzugefügt",
     "Added during the last 30 days"},
    {"collection.unwatched.name", "Noch ungesehen", "Unwatched"},
    {"collection.unwatched.description", "Videos ohne Wiedergabestatus",
     "Videos not marked as watched"},
    {"collection.favorites.name", "Favoriten", "Favorites"},
    {"collection.favorites.description", "Deine markierten Favoriten", "Your marked favorites"},
    {"collection.no-cover.name", "Ohne Cover", "Missing artwork"},
    {"collection.no-cover.description", "Videos ohne Poster und Vorschaubild",
     "Videos without poster or thumbnail"},
    {"collection.episodes.name", "Erkannte Episoden", "Detected episodes"},
    {"collection.episodes.description", "Per Dateiname erkannte Serienfolgen",
     "Episodes recognized from filenames"},
    {"collection.4k.name", "4K-Bibliothek", "4K library"},
    {"collection.4k.description", "Videos in Ultra HD", "Ultra HD videos"},
    {"diagnostic.missing-file", "Datei ist nicht mehr vorhanden", "The file is no longer there"},
    {"diagnostic.small-file", "Datei ist kleiner als 1 MiB", "The file is smaller than 1 MiB"},
    {"diagnostic.duration", "Keine gültige Laufzeit erkannt", "No valid duration found"},
    {"diagnostic.video-track", "Videospur ist unvollständig oder nicht lesbar",
     "The video track is incomplete or unreadable"},
    {"diagnostic.bitrate", "Keine Bitrate erkannt", "No bit rate found"},
    {"diagnostic.audio-track", "Keine Audiospur erkannt", "No audio track found"},
    {"diagnostic.artwork", "Kein Cover oder Vorschaubild vorhanden", "No cover or preview image"},
    {"diagnostic.container",
     "Dateiendung und erkannter Container passen möglicherweise nicht zusammen",
     "The file extension and the detected container may not match"},
    {"diagnostic.audio-codec",
     "Audiospur im Format {} wird von gängigen Browsern nicht abgespielt; das Video läuft dort "
     "ohne Ton",
     "Common browsers do not play {} audio; the video plays there without sound"},
    {"diagnostic.subtitles",
     "Nur Bild-Untertitel ({}) vorhanden; sie sind im Browser nicht darstellbar",
     "Only picture subtitles ({}); a browser cannot show them"},
    {"diagnostic.nfo", "Keine lokale NFO-Datei vorhanden", "No NFO file beside the video"},
    {"plugin.online-metadata.name", "AniDB / TMDB", "AniDB / TMDB"},
    {"plugin.online-metadata.description", "Online-Metadaten mit dauerhaftem lokalem Cache",
     "Online metadata with a lasting local cache"},
    {"plugin.nfo.name", "NFO-Dateien", "NFO files"},
    {"plugin.nfo.description", "Lokale NFO-Dateien lesen und auf Anforderung schreiben",
     "Read local NFO files and write them on request"},
    {"plugin.metadata-editor.name", "Metadaten-Editor", "Metadata editor"},
    {"plugin.metadata-editor.description", "Lokale Metadaten bearbeiten", "Edit local metadata"},
    {"plugin.filename-recognition.name", "Dateinamen-Erkennung", "File name recognition"},
    {"plugin.filename-recognition.description",
     "Serienname, Staffel, Episode, Release-Gruppe und Qualität erkennen",
     "Recognise series, season, episode, release group and quality"},
    {"plugin.subtitle-manager.name", "Untertitel-Manager", "Subtitle manager"},
    {"plugin.subtitle-manager.description", "Lokale Untertiteldateien erkennen",
     "Find local subtitle files"},
    {"plugin.track-manager.name", "Spuren-Manager", "Track manager"},
    {"plugin.track-manager.description", "Audio- und Untertitelsprachen anzeigen und bevorzugen",
     "Show and prefer audio and subtitle languages"},
    {"plugin.smart-collections.name", "Smart Collections", "Smart Collections"},
    {"plugin.smart-collections.description", "Dynamische lokale Sammlungen",
     "Dynamic local collections"},
    {"plugin.media-diagnostics.name", "Medienprüfung", "Media check"},
    {"plugin.media-diagnostics.description", "Fehlende Dateien, Spuren und Metadaten erkennen",
     "Find missing files, tracks and metadata"},
    {"anidb.not_configured",
     "AniDB ist noch nicht konfiguriert. Unter Einstellungen > Plugins bitte Clientname und "
     "Clientversion eintragen",
     "AniDB is not configured yet. Enter the client name and client version under Settings > "
     "Plugins"},
    {"anidb.no_anime", "AniDB lieferte keine Anime-Daten", "AniDB sent no anime data"},
    {"anidb.cover_no_name", "AniDB lieferte keinen gültigen Bildnamen",
     "AniDB sent no valid picture name"},
    {"anidb.cover_type", "AniDB-Cover hat ungültigen Inhaltstyp {}",
     "The AniDB cover has the wrong content type {}"},
    {"anidb.cover_too_large", "AniDB-Cover ist größer als 12 MiB",
     "The AniDB cover is larger than 12 MiB"},
    {"anidb.cover_not_saved",
     "AniDB-Daten wurden geladen, aber das Cover konnte nicht gespeichert werden: ",
     "The AniDB data was loaded, but the cover could not be saved: "},
    {"anidb.cover_not_image", "AniDB-Cover ist kein Bild im Format {}",
     "The AniDB cover is no {} picture"},
    {"hls.busy",
     "Der Server wandelt gerade so viele Videos um, wie er darf. Bitte gleich noch einmal "
     "versuchen.",
     "The server is already converting as many videos as it may. Please try again in a "
     "moment."},
    {"hls.video_off",
     "Das Bild wird nicht umgewandelt: Die Einstellung convert_video ist ausgeschaltet.",
     "The picture is not converted: the setting convert_video is off."},
    {"hls.no_picture", "Die Datei enthält kein Bild, das umgewandelt werden kann.",
     "The file holds no picture that could be converted."},
    {"hls.failed", "Die Umwandlung ist fehlgeschlagen:", "The conversion failed:"},
};

// Maps each key to its row, so that a lookup costs one hash instead of a walk over several hundred
// entries. The map holds pointers into kTexts, not copies; they stay valid because the array is a
// constant with static storage that neither moves nor grows.
const std::unordered_map<std::string_view, const Text*>& index() {
  // The language guarantees that a static local is initialised once, even when several threads
  // arrive together: the others wait until the lambda has returned. That is what lets callers look
  // up texts without a lock of their own.
  static const auto* table = [] {
    // Deliberately left without a matching delete. As the static is a plain pointer, no destructor
    // runs for the map at program exit, so code that still asks for a text while other static
    // objects are being destroyed finds it intact.
    auto* m = new std::unordered_map<std::string_view, const Text*>();
    // The loop variable must stay a reference: with a copy, &text would be the address of a local
    // that is gone after each round, and the map would be full of dangling pointers. emplace does
    // nothing for a key that is already present.
    for (const auto& text : kTexts) m->emplace(text.key, &text);
    return m;
  }();
  return *table;
}

// An exact comparison, so "EN" or "en-US" counts as German here. Pass the result of language_for,
// which gives just "en" or "de", rather than a raw browser or configuration value.
bool english(std::string_view language) {
  return language == "en";
}

}  // namespace

// Looks up a text and falls back step by step: English if asked for and present, then German, then
// the key itself. So t("en", "nav.library") gives "Library", t("fr", "nav.library") gives
// "Bibliothek", and a mistyped "nav.libary" comes back as it was written, which makes it visible
// on the page instead of failing. Placeholders are returned unfilled; putting values into them is
// up to the caller.
std::string_view t(std::string_view language, std::string_view key) {
  auto it = index().find(key);
  // This returns the caller's own view, not one into the table. A key built in a temporary string
  // therefore has to outlive the result, while texts found in the table have no such limit.
  if (it == index().end()) return key;
  const Text& text = *it->second;
  // The test for emptiness lets a row go without an English text: control then falls through to
  // the German one below instead of returning a blank label.
  if (english(language) && !text.en.empty()) return text.en;
  if (!text.de.empty()) return text.de;
  return key;
}

// Picks the supported language with the highest weight from an Accept-Language header. For
// "fr,en-US;q=0.8,de;q=0.5", fr is passed over as unsupported, en-US counts as en and raises the
// best weight from 0 to 0.8, and de with 0.5 does not beat it, so the answer is "en". The header
// is cut up from the front: each round removes one item from the local view and leaves the
// caller's text alone.
std::string_view language_for(std::string_view accept_language) {
  // The answer when nothing in the header applies: an empty header, one that lists only other
  // languages, or a bare "*", which is not treated as a match for either language.
  std::string_view best = "de";
  // Starting at 0 and asking for strictly more below means that an item with q=0, which stands for
  // "not wanted" in this header, cannot be chosen, nor can one whose weight was rejected and set
  // to 0.
  double best_weight = 0;
  while (!accept_language.empty()) {
    // Without a further comma this is npos, and substr(0, npos) then takes all that is left, so
    // the last item needs no special case here.
    const std::size_t comma = accept_language.find(',');
    std::string_view item = accept_language.substr(0, comma);
    // Removing the prefix does need the case for npos: npos + 1 wraps round to 0, nothing would be
    // removed, and the loop would go on for ever with the same item. Otherwise the comma goes
    // along with the item, so that the next round starts right behind it.
    accept_language.remove_prefix(comma == std::string_view::npos ? accept_language.size()
                                                                  : comma + 1);
    // Searched in the item, not in the whole header, so that the parameters of a later language
    // are not credited to this one. In "de,en;q=0.3" the item "de" has no semicolon and keeps its
    // full weight.
    const std::size_t semicolon = item.find(';');
    // Trimming handles the usual blank after a comma, and lower case lets "EN-us" match. An empty
    // item, as between the commas of "de,,en", becomes an empty string and matches neither
    // language below. The result is kept in a string of its own because primary views into it
    // later in the same round.
    const std::string lang = core::ascii_lower(core::trim_space(item.substr(0, semicolon)));
    // A language without a q parameter has full weight, as HTTP defines it. This makes
    // "de;q=0.9,en" choose English although German is named first.
    double weight = 1;
    if (semicolon != std::string_view::npos) {
      // Parameters other than q are ignored; a weight that is not a number from 0 to 1
      // leaves the item out.
      std::string_view params = item.substr(semicolon + 1);
      // Walks the parameters between semicolons in the same way as the outer loop walks the items.
      // It goes on after a q has been read, so if there are several, the last one decides.
      while (!params.empty()) {
        const std::size_t next = params.find(';');
        const std::string_view param = core::trim_space(params.substr(0, next));
        // This has to come before the checks that follow: they use continue, and a parameter that
        // was skipped without having been removed would be met again in every round.
        params.remove_prefix(next == std::string_view::npos ? params.size() : next + 1);
        // The length is tested first because an empty parameter, as in "en;", has no characters to
        // index. "Q=0.5" is accepted like "q=0.5". Anything else, such as "level=1", is skipped
        // and leaves the weight as it was.
        if (param.size() < 2 || core::ascii_lower(param[0]) != 'q' || param[1] != '=') continue;
        const std::string_view value = core::trim_space(param.substr(2));
        // from_chars ignores the program's locale, so the decimal point stays a point even where a
        // comma is customary. The fixed format reads no exponent: for "1e-1" it stops after the 1,
        // and the comparison of the end pointer below rejects the rest.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), weight,
                                               std::chars_format::fixed);
        // The end pointer must reach the end of the value, or "0.5x" would pass as 0.5. An empty
        // value, as in "q=", already fails with an error code. The comparison is written as
        // !(weight >= 0) because from_chars can also read "nan", for which weight < 0 would be
        // false; this form rejects both NaN and negative numbers, and "inf" falls to the upper
        // limit.
        if (ec != std::errc() || end != value.data() + value.size() || !(weight >= 0) ||
            weight > 1) {
          // Needed on a failed parse as well, since from_chars then leaves the variable untouched
          // and the item would keep the full weight of 1 it started with.
          weight = 0;
        }
      }
    }
    // Drops region and script: "de-AT" becomes "de". Without a hyphen, find gives npos and the
    // whole tag is kept. The comparison below is with the complete primary part, so a three-letter
    // code that merely begins with "de" or "en" does not match.
    const std::string_view primary = std::string_view(lang).substr(0, lang.find('-'));
    // Strictly greater, so of two languages with the same weight the one named first stays:
    // "en,de" gives English and "de,en" gives German.
    if ((primary == "de" || primary == "en") && weight > best_weight) {
      // Assigns a literal instead of primary itself. primary points into lang, which is destroyed
      // at the end of this round, whereas best is returned to the caller.
      best = primary == "en" ? "en" : "de";
      best_weight = weight;
    }
  }
  return best;
}

// Gives the keys in the order of the table rather than of the hash map, and straight from the
// rows, so a key entered twice would show up twice here. The views stay valid for the program's
// lifetime; only the vector belongs to the caller.
std::vector<std::string_view> keys() {
  std::vector<std::string_view> out;
  out.reserve(std::size(kTexts));
  for (const auto& text : kTexts) out.push_back(text.key);
  return out;
}

// Writes a size in binary units, with one decimal from 1 KiB upwards: 1023 gives "1023 B", 1536
// gives "1.5 KiB" and 5368709120 gives "5.0 GiB". The decimal sign is a point in both languages,
// as fmt does not follow the locale unless the format asks for it.
std::string format_bytes(std::int64_t n) {
  // Below 1 KiB the count is exact and gets no decimals. Negative numbers also end here, whatever
  // their size, so the unit search below deals only with values of at least 1024.
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGT";
  std::int64_t div = 1024;
  int unit = 0;
  // Raises the divisor until fewer than 1024 whole units remain. For 5 GiB the quotients are
  // 5242880, 5120 and 5, so two steps lead from K to G. The limit of 3 is the index of the last
  // letter in kUnits; larger sizes stay in TiB, so 2 PiB reads "2048.0 TiB". A further unit needs
  // both a letter and a higher limit.
  while (n / div >= 1024 && unit < 3) {
    div *= 1024;
    ++unit;
  }
  // The division is done in floating point, because the integer quotient used in the loop has
  // already lost the fraction: 1536 / 1024 would be 1 instead of 1.5.
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div),
                     kUnits[unit]);
}

// Shortens a running time to its most telling unit: 45.9 gives "45 sec", 125 gives "2 min" and
// 5400 gives "1:30 hrs", with German units for other languages. What is left over is cut off, not
// rounded, so 3599 still reads "59 min". The units are written out here and are separate from the
// "duration." texts of the table, which have wording of their own.
std::string format_duration_language(double seconds, std::string_view language) {
  // Whole seconds towards zero; values beyond what a 64-bit count of nanoseconds holds are
  // pinned to its ends, and NaN counts as zero.
  constexpr double kMax = 9223372036.0;
  // The order matters: NaN is caught first because clamp would hand it through, and the limits are
  // applied before the conversion below, since casting a double that does not fit into an integer
  // is undefined behaviour. Infinity therefore ends up as the largest value instead of an
  // arbitrary one.
  double whole = std::isnan(seconds) ? 0.0 : std::trunc(std::clamp(seconds, -kMax, kMax));
  auto secs = static_cast<std::int64_t>(whole);
  // Only positive durations get the form with hours. A negative one falls through to the minutes
  // at the end, so -7200 reads "-120 min".
  if (secs >= 3600) {
    std::int64_t hours = secs / 3600;
    // Total minutes modulo 60, that is, the minutes within the hour: 5400 seconds are 90 minutes,
    // which leaves 30. The two-digit format keeps 3900 seconds at "1:05" rather than "1:5", which
    // would look like a fraction.
    std::int64_t minutes = (secs / 60) % 60;
    return fmt::format("{}:{:02} {}", hours, minutes, english(language) ? "hrs" : "Std.");
  }
  // Under a minute in seconds: "0 Min." would say nothing about a 45-second clip.
  if (secs > -60 && secs < 60) {
    return fmt::format("{} {}", secs, english(language) ? "sec" : "Sek.");
  }
  // Integer division cuts towards zero, so -125 gives "-2". Values between -59 and 59 have been
  // dealt with above, hence the result here is not 0.
  return fmt::format("{} {}", secs / 60, english(language) ? "min" : "Min.");
}

// Formats a timestamp as day, month and year with points, in both languages alike, as it takes no
// language. The day is that of the machine's own time zone: 1700000000 is 14.11.2023 in UTC but
// already 15.11.2023 a few hours further east.
std::string format_date(std::int64_t unix_seconds) {
  // Zero stands for "no date known" and shows an en dash instead of 01.01.1970. The same dash
  // serves below for a time that cannot be converted, so callers need not tell the two apart.
  if (unix_seconds == 0) return "\u2013";
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // localtime_r writes into the tm supplied here, whereas localtime uses a shared buffer that
  // another thread could overwrite before it is formatted. It returns null when the year does not
  // fit into tm, and the fields must not be read then.
  if (localtime_r(&t, &tm) == nullptr) return "\u2013";
  // tm counts months from 0 and years from 1900, which is why both are shifted: November 2023 is
  // held as 10 and 123.
  return fmt::format("{:02}.{:02}.{:04}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

// Gives a cautious hint on how a browser will cope with a file, judged by the names of codec and
// container alone. H.264 in "mp4" is likely to play directly, H.264 in "matroska" may need another
// container, and AV1 in "matroska" or an empty codec is uncertain. The sentences are literals, so
// the returned view does not expire. They are not in the table, and keys() does not list them.
std::string_view compatibility_language(std::string_view codec, std::string_view container,
                                        std::string_view language) {
  // Both names are lowered once so that "H264" and "MP4" match. The comparisons then take the
  // whole name: other spellings such as "avc1", or a list of several containers in one string,
  // match none of the cases and end in a later answer.
  const std::string c = core::ascii_lower(codec);
  const std::string k = core::ascii_lower(container);
  const bool en = english(language);
  // Must be tested before the next case, which also accepts h264 and would otherwise claim the
  // files that play directly.
  if ((c == "h264" || c == "av1" || c == "vp9") && (k == "mov" || k == "mp4" || k == "webm")) {
    return en ? "Direct Play likely" : "Direct Play wahrscheinlich";
  }
  // Reached by h264 in some other container, and by hevc in every container, because hevc is not
  // among the codecs above: even "hevc" in "mp4" gets this answer.
  if (c == "h264" || c == "hevc") {
    return en ? "Remux may be required" : "Remux könnte erforderlich sein";
  }
  // Everything left over, including av1 and vp9 outside the three containers and codecs not named
  // here. A new codec falls into this answer until it is added to one of the cases above.
  return en ? "Browser compatibility uncertain" : "Browser-Kompatibilität unsicher";
}

}  // namespace telvaro::i18n

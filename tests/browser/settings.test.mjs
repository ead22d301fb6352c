// The settings page in Debian's Chromium, headless, as a new user meets it: enter a library
// folder, save, watch the scan that the save starts and one started by the button while the
// progress box runs, find the mistyped folder among the problems, read the statistics and the log, filter
// the log to errors, and switch the interface to English. Any console error, page error or
// failed request fails the test. Screenshots of the library, scan, logs and statistics panels
// at 1280 and 390 px wide go to the screenshot folder.
//   node settings.test.mjs <telvaro binary> <folder for the screenshots>
import { execFileSync } from "node:child_process";
import { writeFileSync, mkdirSync, chmodSync, rmSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { step, sleep, workspace, startServer, stopServer, launchBrowser, newPage, waitInPage, run,
  removeWorkspace, sql } from "./support.mjs";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node settings.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const { work, media, port, base } = workspace("settings");
let server;
let browser;

async function main() {
  step("making three short videos and one broken file");
  for (const [name, size] of [["Alpha.mp4", "320x180"], ["Beta.mkv", "640x360"], ["Gamma.mp4", "160x90"]]) {
    execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", `testsrc2=size=${size}:rate=25:duration=3`,
      "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
      "-preset", "ultrafast", "-c:a", "aac", "-shortest", join(media, name)]);
  }
  writeFileSync(join(media, "Kaputt.mkv"), "this is not a video\n".repeat(100));
  const db = join(work, "library.db");
  // ffmpeg, slowed down while the file "slow" exists, so that the page can be watched making
  // preview images.
  const slow = join(work, "slow");
  mkdirSync(join(work, "bin"), { recursive: true });
  const ffmpeg = join(work, "bin", "ffmpeg");
  writeFileSync(ffmpeg, `#!/bin/sh\n[ -e '${slow}' ] && sleep 1\nexec ffmpeg "$@"\n`);
  chmodSync(ffmpeg, 0o755);
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, "libraries = []",
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "de"`,
    `ffmpeg_path = "${ffmpeg}"`, "scan_workers = 1", ""].join("\n"));

  server = await startServer(binary, join(work, "config.toml"), work, base);

  browser = await launchBrowser();
  const page = await newPage(browser);
  const trouble = [];
  page.on("console", (m) => { if (m.type() === "error") trouble.push(`console: ${m.text()} (${m.location().url})`); });
  page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => trouble.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on("response", (r) => { if (r.status() >= 400) trouble.push(`HTTP ${r.status()}: ${r.url()}`); });
  const noTrouble = () => assert.deepEqual(trouble, [], trouble.join("\n"));

  // Both widths of the panel on screen; at 390 px nothing may reach past the right edge.
  const panelShots = async (name) => {
    await page.screenshot({ path: join(shots, `settings-${name}-1280.png`), fullPage: true, animations: "disabled" });
    await page.setViewportSize({ width: 390, height: 844 });
    const overflow = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const panel = document.querySelector(".settings-panel:not([hidden])");
      const past = [...panel.querySelectorAll("*"), ...document.querySelectorAll("header a")]
        .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > width + 0.5)
        .map((e) => `${e.tagName}.${e.className}: ${e.textContent.trim().slice(0, 40)}`);
      return { scroll: document.documentElement.scrollWidth, width, past };
    });
    assert.deepEqual(overflow.past, [], `${name} cut off at 390 px:\n${overflow.past.join("\n")}`);
    assert.ok(overflow.scroll <= overflow.width, `${name} scrolls sideways: ${overflow.scroll} px`);
    await waitInPage(page, () => {
      const row = document.querySelector(".settings-tabs").getBoundingClientRect();
      const tab = document.querySelector(".tab.active").getBoundingClientRect();
      return tab.left >= row.left - 0.5 && tab.right <= row.right + 0.5;
    });
    await page.screenshot({ path: join(shots, `settings-${name}-390.png`), fullPage: true, animations: "disabled" });
    await page.setViewportSize({ width: 1280, height: 800 });
  };

  step("an empty library page leads to the settings");
  await page.goto(`${base}/`);
  await page.click(".empty a[href='/settings']");
  await page.waitForURL(/\/settings#library$/);
  assert.equal(await page.isVisible("#panel-library"), true);

  step("enter the library folder with a second, missing one, and save");
  await page.fill("textarea[name=libraries]", `${media}/\r\n\r\n  ${join(work, "Tippfehler")}  `);
  await Promise.all([page.waitForURL(/\/settings\?saved=1#library$/), page.click("#panel-library button[type=submit]")]);
  assert.equal(await page.textContent("#panel-library .notice"), "Einstellungen gespeichert.");
  assert.equal(await page.inputValue("textarea[name=libraries]"), `${media}\n${join(work, "Tippfehler")}\n`);
  const warnings = await page.$$eval("#missing-folders li", (items) => items.map((li) => li.textContent));
  assert.deepEqual(warnings, [`${join(work, "Tippfehler")}Ordner nicht gefunden`]);
  await panelShots("library");
  noTrouble();

  step("the save started a scan: the progress box runs until \"Scan abgeschlossen\"");
  await page.click("#tab-scan");
  await page.waitForURL(/#scan$/);
  await waitInPage(page, () => document.getElementById("scan-title").textContent === "Scan abgeschlossen",
    null, { timeout: 60000 });
  const first = await page.textContent("#scan-status");
  // The first scan made the three videos' preview images after it had catalogued them.
  assert.match(first, /^4 von 4 verarbeitet · 3 aktualisiert · 1 Fehler · 1 Ordner nicht lesbar \(siehe Probleme\) · Vorschaubilder: 3 von 3 Videos · Laufzeit (–|\d+ Sek\.)$/, first);

  step("scan again with the button: the broken file is remembered and not probed again");
  const titles = new Set();
  const watcher = setInterval(async () => {
    try { titles.add(await page.textContent("#scan-title")); } catch {}
  }, 50);
  await page.click("#scan-now");
  await waitInPage(page, () => document.getElementById("scan-title").textContent === "Scan abgeschlossen",
    null, { timeout: 60000 });
  clearInterval(watcher);
  const status = await page.textContent("#scan-status");
  assert.match(status, /^4 von 4 verarbeitet · 0 aktualisiert · 0 Fehler · 1 Ordner nicht lesbar \(siehe Probleme\) · Laufzeit (–|\d+ Sek\.)$/, status);
  assert.equal(await page.isEnabled("#scan-now"), true);
  assert.equal(await page.isDisabled("#scan-cancel"), true);
  assert.equal(await page.getAttribute("#scan-bar", "style"), "width: 100%;");
  console.log(`  titles seen: ${[...titles].join(" | ")}`);
  await panelShots("scan");
  noTrouble();

  step("rebuilding the preview images: the box shows them made after the files are checked");
  writeFileSync(slow, "");
  const seen = new Set();
  const looking = setInterval(async () => {
    try { seen.add(`${await page.textContent("#scan-title")} | ${await page.textContent("#scan-status")}`); } catch {}
  }, 100);
  await page.click("#scan-thumbnails");
  await waitInPage(page, () => document.getElementById("scan-title").textContent.endsWith("% der Vorschaubilder erstellt"),
    null, { timeout: 60000 });
  await waitInPage(page, () => document.getElementById("scan-title").textContent === "Scan abgeschlossen",
    null, { timeout: 60000 });
  clearInterval(looking);
  rmSync(slow);
  const during = [...seen].filter((s) => s.includes("Vorschaubilder erstellt"));
  assert.ok(during.length > 0, [...seen].join("\n"));
  for (const line of during) {
    assert.match(line, /^\d+\.\d % der Vorschaubilder erstellt \| Vorschaubilder: [0-3] von 3 Videos · 4 Dateien geprüft · 0 Fehler · Laufzeit (–|\d+ Sek\.)( · Restzeit ca\. (–|\d+ Sek\.))?$/, line);
  }
  const rebuilt = await page.textContent("#scan-status");
  assert.match(rebuilt, /^4 von 4 verarbeitet · 3 aktualisiert · 0 Fehler · 1 Ordner nicht lesbar \(siehe Probleme\) · Vorschaubilder: 3 von 3 Videos · Laufzeit (–|\d+ Sek\.)$/, rebuilt);
  noTrouble();

  step("problems: the broken file and the folder that is not there");
  await page.click("#tab-problems");
  await page.waitForSelector("#problem-list .problem");
  const problems = await page.$$eval("#problem-list .problem", (rows) => rows.map((r) =>
    [r.querySelector(".data-path").textContent, r.querySelector(".data-sub").textContent]));
  assert.deepEqual(problems.map(([path]) => path).sort(), [join(media, "Kaputt.mkv"), join(work, "Tippfehler")].sort());
  assert.match(problems.find(([path]) => path.endsWith("Tippfehler"))[1], /no such file or directory/);
  noTrouble();

  step("FFmpeg: the two programs found, with their versions, and no installer here");
  await page.click("#tab-ffmpeg");
  const programs = await page.$$eval("#ffmpeg-programs li", (items) => items.map((li) => li.textContent.trim()));
  assert.equal(programs.length, 2, programs.join(" | "));
  assert.match(programs[0], /^ffmpeg · ffmpeg version \S+\/\S*\/ffmpeg$/, programs[0]);
  assert.match(programs[1], /^ffprobe · ffprobe version \S+\/\S*\/ffprobe$/, programs[1]);
  assert.equal(await page.locator("#ffmpeg-install").count(), 0);
  await panelShots("ffmpeg");
  noTrouble();

  step("statistics: the tile \"Videos\" shows the three videos");
  await page.click("#tab-stats");
  await waitInPage(page, () => document.querySelector("[data-stat=videos]").textContent === "3");
  assert.equal(await page.textContent("[data-stat=problems]"), "2");
  // A few bytes of test videos read as bytes or KiB, not as "0.0 GiB".
  assert.match(await page.textContent("[data-stat=bytes]"), /^(\d+ B|\d+\.\d (KiB|MiB))$/);
  assert.match(await page.textContent("[data-stat=duration]"), /^\d+ Sek\.$/);
  await panelShots("stats");
  noTrouble();

  step("logs: the scan's records, the error badge, the filter \"Fehler\"");
  await page.click("#tab-logs");
  // The list shows what the page read when it was opened until the tab's own reading is in.
  await waitInPage(page, () =>
    [...document.querySelectorAll("#log-list .log-message")].some((e) => e.textContent === "scan complete"));
  const messages = await page.$$eval("#log-list .log-message", (els) => els.map((e) => e.textContent));
  assert.ok(messages.includes("scan complete"), messages.join(", "));
  assert.ok(messages.includes("scan file"), messages.join(", "));
  assert.equal(await page.textContent("#log-badge"), "1");
  const broken = page.locator("#log-list .log-row", { hasText: "scan file" });
  assert.match(await broken.locator(".log-attributes").textContent(), /path=.*Kaputt\.mkv/);
  await page.click("[data-level=ERROR]");
  const levels = await page.$$eval("#log-list .log-level", (els) => els.map((e) => e.textContent));
  assert.ok(levels.length >= 1 && levels.every((l) => l === "ERROR"), levels.join(", "));
  await panelShots("logs");
  await page.click("[data-level=WARN]");
  const warnLevels = await page.$$eval("#log-list .log-level", (els) => els.map((e) => e.textContent));
  assert.ok(warnLevels.every((l) => l === "WARN"), warnLevels.join(", "));
  if (!warnLevels.length) assert.equal(await page.textContent("#log-list"), "Keine passenden Meldungen.");
  await page.click("[data-level='']");
  noTrouble();

  step("online settings: sent as a form by the script; the stored token is never shown");
  await page.click("#tab-plugins");
  await page.fill("input[name=tmdb_token]", "token-4711");
  await page.fill("input[name=anidb_client]", "telvaro");
  await page.fill("input[name=anidb_clientver]", "1");
  await Promise.all([
    page.waitForEvent("requestfinished", (r) => r.url().endsWith("/api/plugins/online/settings")),
    page.click("#online-save"),
  ]);
  await waitInPage(page, () => document.getElementById("online-status").textContent === " Gespeichert.");
  assert.equal(await page.inputValue("input[name=tmdb_token]"), "");
  await page.reload();
  assert.equal(await page.getAttribute("input[name=tmdb_token]", "placeholder"), "•••••••• (gespeichert)");
  assert.equal(await page.isVisible("#token-hint"), true);
  assert.ok(!(await page.content()).includes("token-4711"));
  noTrouble();

  step("the track languages: saving stays on their tab and confirms the save");
  await page.click("#tab-tracks");
  await page.selectOption("select[name=preferred_audio_language]", "ja");
  await Promise.all([page.waitForURL(/\/settings\?saved=tracks#tracks$/), page.click("#panel-tracks button[type=submit]")]);
  assert.equal(await page.isVisible("#panel-tracks"), true);
  assert.equal(await page.textContent("#panel-tracks .notice"), "Einstellungen gespeichert.");
  assert.equal(await page.inputValue("select[name=preferred_audio_language]"), "ja");
  noTrouble();

  step("switch the language to English: the next page is English");
  await page.click("#tab-appearance");
  await page.selectOption("select[name=language]", "en");
  await Promise.all([page.waitForURL(/\/settings\?saved=appearance#appearance$/), page.click("#panel-appearance form[action='/api/preferences'] button")]);
  assert.equal(await page.isVisible("#panel-appearance"), true);
  assert.equal(await page.textContent("#panel-appearance .notice"), "Settings saved.");
  assert.equal(await page.textContent("#tab-appearance"), "Appearance");
  assert.equal(await page.getAttribute("html", "lang"), "en");
  await page.goto(`${base}/`);
  assert.equal(await page.textContent(".hero h1"), "Just press play.");
  assert.equal(await page.locator(".card").count(), 3);
  noTrouble();

  step("in English the scan, the statistics and the menu on a phone speak English");
  await page.goto(`${base}/settings#scan`);
  await page.click("#scan-full");
  await waitInPage(page, () => document.getElementById("scan-title").textContent === "Scan finished",
    null, { timeout: 60000 });
  assert.match(await page.textContent("#scan-status"),
    /^4 of 4 processed · \d+ updated · \d+ errors · 1 folder\(s\) cannot be read \(see Problems\) · running for (–|\d+ sec)$/);
  await page.click("#tab-stats");
  await waitInPage(page, () => document.querySelector("[data-stat=videos]").textContent === "3");
  assert.match(await page.textContent("[data-stat=duration]"), /^\d+ sec$/);
  assert.deepEqual(await page.$$eval("#stat-tiles span", (els) => els.map((e) => e.textContent)),
    ["Videos", "Total size", "Total duration", "Watched", "Favorites", "Problem files", "4K", "Full HD"]);
  await page.click("#tab-diagnostics");
  await waitInPage(page, () => document.querySelector("#diagnostics-list .finding"));
  assert.equal(await page.textContent("#tab-diagnostics"), "Media check");
  const findings = await page.$$eval("#diagnostics-list .data-main", (els) => els.map((e) => e.textContent));
  assert.ok(findings.includes("Alpha · The file is smaller than 1 MiB"), findings.join("\n"));
  assert.deepEqual(findings.filter((f) => /Datei|Keine|vorhanden/.test(f)), []);
  for (const language of ["en", "de"]) {
    await page.setViewportSize({ width: 390, height: 844 });
    const cut = await page.$$eval(".nav a", (links) => links
      .filter((a) => a.scrollWidth > a.clientWidth + 0.5 || a.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
      .map((a) => a.textContent));
    assert.deepEqual(cut, [], `${language}: the phone menu cuts ${cut.join(", ")}`);
    await page.screenshot({ path: join(shots, `menu-${language}-390.png`) });
    await page.setViewportSize({ width: 1280, height: 800 });
    if (language === "en") {
      await page.click("#tab-appearance");
      await page.selectOption("select[name=language]", "de");
      await Promise.all([page.waitForURL(/saved=appearance#appearance$/), page.click("#panel-appearance form[action='/api/preferences'] button")]);
    }
  }
  await page.click("#tab-appearance");
  await page.selectOption("select[name=language]", "en");
  await Promise.all([page.waitForURL(/saved=appearance#appearance$/), page.click("#panel-appearance form[action='/api/preferences'] button")]);
  await page.goto(`${base}/`);
  noTrouble();

  step("a video on a drive that is not connected: marked on its card, removed after a confirmation");
  // As a scan leaves a video whose drive was unplugged.
  sql(db, "UPDATE videos SET unavailable=1 WHERE filename='Beta.mkv'");
  await page.reload();
  assert.equal(await page.textContent(".card-unavailable .card-unavailable-note"), "Drive not connected");
  await page.goto(`${base}/settings#scan`);
  assert.equal(await page.textContent("#unavailable-count"), "1");
  const dialogs = [];
  let accept = false;
  page.on("dialog", async (d) => { dialogs.push(d.message()); await (accept ? d.accept() : d.dismiss()); });
  await page.click("#remove-unavailable");
  await waitInPage(page, () => true);
  assert.equal(dialogs.length, 1);
  assert.match(dialogs[0], /^Remove every video on a drive that is not connected/);
  assert.equal(sql(db, "SELECT COUNT(*) FROM videos"), "3", "dismissed: nothing removed");
  accept = true;
  await page.click("#remove-unavailable");
  await waitInPage(page, () => document.getElementById("unavailable-status").textContent === " 1 removed");
  assert.equal(await page.textContent("#unavailable-count"), "0");
  assert.equal(sql(db, "SELECT COUNT(*) FROM videos"), "2");
  assert.equal(sql(db, "SELECT COUNT(*) FROM videos WHERE filename='Beta.mkv'"), "0");
  await panelShots("scan-unavailable-removed");
  await page.reload();
  assert.equal(await page.isDisabled("#remove-unavailable"), true);
  noTrouble();
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  removeWorkspace(work);
});

// Subtitle tracks inside a Matroska file, in Debian's Chromium, headless: scan a folder with one
// VP9/Opus Matroska file holding a German SubRip and an English ASS track, open its player with
// German as the preferred subtitle language, and see the German track's cue in textTracks.
//   node embedded_subtitles.test.mjs <telvaro binary> <folder for the screenshots>
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { step, sql, workspace, startServer, stopServer, launchBrowser, newPage, waitInPage,
  run, removeWorkspace } from "./support.mjs";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node embedded_subtitles.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const { work, media, port, base } = workspace("embedded");
let server;
let browser;

async function main() {
  step("making a 20 s VP9/Opus Matroska file with a German SubRip and an English ASS track");
  writeFileSync(join(work, "de.srt"), [
    "1", "00:00:00,500 --> 00:00:08,000", "Grüße aus Köln", "",
    "2", "00:00:09,000 --> 00:00:12,000", "Zweite Zeile", ""].join("\r\n"));
  writeFileSync(join(work, "en.ass"), ["[Script Info]", "ScriptType: v4.00+", "", "[Events]",
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
    "Dialogue: 0,0:00:01.00,0:00:04.00,Default,,0,0,0,,{\\an8}Hello\\N{\\i1}world{\\i0}", ""].join("\n"));
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=20",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-i", join(work, "de.srt"), "-i", join(work, "en.ass"),
    "-map", "0:v", "-map", "1:a", "-map", "2:s", "-map", "3:s",
    "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k", "-c:a", "libopus",
    "-c:s:0", "srt", "-c:s:1", "ass",
    "-metadata:s:s:0", "language=ger", "-metadata:s:s:0", "title=Deutsch",
    "-metadata:s:s:1", "language=eng", "-metadata:s:s:1", "title=English Signs",
    join(media, "Serie.mkv")]);
  const db = join(work, "library.db");
  const thumbs = join(work, "thumbs");
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = ["${media}"]`,
    `thumbnail_dir = "${thumbs}"`, `scan_interval = "0s"`, `language = "de"`,
    `preferred_subtitle_language = "de"`, ""].join("\n"));

  step("scanning with -scan, then starting the server");
  execFileSync(binary, ["-config", join(work, "config.toml"), "-scan"], { cwd: work, stdio: "inherit" });
  const id = sql(db, "SELECT id FROM videos");
  assert.match(id, /^\d+$/, "-scan catalogues the video");
  server = await startServer(binary, join(work, "config.toml"), work, base);

  browser = await launchBrowser(["--autoplay-policy=no-user-gesture-required"]);
  const page = await newPage(browser);
  const trouble = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) {
      trouble.push(`console: ${m.text()} (${m.location().url})`);
    }
  });
  page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => {
    // The click that starts playback pauses first, and Chromium reports the position saved on
    // that pause as aborted although the server stored it (204); any other failure counts.
    if (/\/api\/videos\/\d+\/progress$/.test(r.url()) && r.failure()?.errorText === "net::ERR_ABORTED") return;
    trouble.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  const embedded = [];
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) trouble.push(`HTTP ${r.status()}: ${r.url()}`);
    if (r.url().includes("/embedded/")) embedded.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });

  step("the player offers both tracks inside the file, labelled from the probe");
  const watch = await page.goto(`${base}/watch/${id}`);
  assert.match(watch.headers()["content-security-policy"] ?? "", /default-src 'self'/);
  const tracks = await page.evaluate(() => [...document.querySelectorAll("#video track")]
    .map((t) => `${t.getAttribute("src")} ${t.srclang} ${t.label}${t.default ? " default" : ""}`));
  assert.deepEqual(tracks, [`/subtitles/${id}/embedded/2 de de · Deutsch default`,
    `/subtitles/${id}/embedded/3 en en · English Signs`]);

  step("playing: the German track is showing with its cue text");
  await page.click("#video");
  await page.evaluate(() => document.getElementById("video").play());
  await waitInPage(page, () => document.getElementById("video").currentTime > 1, null, { timeout: 15000 });
  const cues = await waitInPage(page, () => {
    const track = document.getElementById("video").textTracks[0];
    if (!track || track.mode !== "showing" || !track.cues || track.cues.length !== 2) return null;
    return [...track.cues].map((c) => c.getCueAsHTML().textContent);
  }, null, { timeout: 15000 });
  assert.deepEqual(cues, ["Grüße aus Köln", "Zweite Zeile"]);
  assert.equal(await page.evaluate(() => document.getElementById("video").textTracks[1].mode), "disabled");
  await page.screenshot({ path: join(shots, "player-embedded-1280.png") });

  step("the English track loads when chosen");
  await page.evaluate(() => { document.getElementById("video").textTracks[1].mode = "hidden"; });
  const english = await waitInPage(page, () => {
    const track = document.getElementById("video").textTracks[1];
    if (!track.cues || track.cues.length !== 1) return null;
    return track.cues[0].getCueAsHTML().textContent;
  }, null, { timeout: 15000 });
  assert.equal(english, "Hello\nworld");
  assert.deepEqual(embedded, [`200 /subtitles/${id}/embedded/2`, `200 /subtitles/${id}/embedded/3`]);

  step("both tracks are cached beside the preview images");
  const cached = readdirSync(join(thumbs, "subtitles")).sort();
  assert.equal(cached.length, 2, cached.join(", "));
  assert.ok(cached[0].startsWith(`${id}.2.`) && cached[1].startsWith(`${id}.3.`), cached.join(", "));
  assert.ok(!existsSync(join(media, "Serie.de.srt")), "nothing is written beside the video");
  assert.deepEqual(trouble, [], trouble.join("\n"));
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  removeWorkspace(work);
});

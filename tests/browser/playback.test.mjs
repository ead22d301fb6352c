// Playback in Debian's Chromium, headless: scan a folder with one h264/aac video and its SRT
// file, open the library page, go to the video, play it with its subtitles, leave, and come
// back to the saved position.
//   node playback.test.mjs <telvaro binary> <folder for the screenshots>
import { execFileSync } from "node:child_process";
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { step, sleep, sql, workspace, startServer, stopServer, launchBrowser, newPage, waitInPage,
  run, removeWorkspace } from "./support.mjs";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node playback.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const { work, media, port, base } = workspace("browser");
let server;
let browser;

async function main() {
  step("making a 40 s h264/aac video and its German SRT");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=40",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=40", "-c:v", "libx264", "-pix_fmt", "yuv420p",
    "-preset", "ultrafast", "-c:a", "aac", "-movflags", "+faststart", "-shortest",
    join(media, "Film.mp4")]);
  let srt = "";
  for (let i = 0; i < 20; i++) {
    const t = (s) => `00:00:${String(s).padStart(2, "0")},000`;
    srt += `${i + 1}\r\n${t(i * 2)} --> ${t(i * 2 + 2)}\r\nZeile ${i + 1}\r\n\r\n`;
  }
  writeFileSync(join(media, "Film.de.srt"), srt);
  writeFileSync(join(media, "Film.en.ass"), ["[Script Info]", "ScriptType: v4.00+", "", "[Events]",
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
    "Dialogue: 0,0:00:03.00,0:00:05.00,Default,,0,0,0,,{\\p1}m 0 0 l 10 0 10 10{\\p0}A & B",
    "Dialogue: 0,0:00:01.00,0:00:02.5,Default,,0,0,0,,{\\an8}Hello\\N{\\i1}world{\\i0}", ""].join("\r\n"));
  const db = join(work, "library.db");
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = ["${media}"]`,
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "de"`,
    `preferred_subtitle_language = "de"`, ""].join("\n"));

  step("scanning with -scan, then starting the server");
  execFileSync(binary, ["-config", join(work, "config.toml"), "-scan"], { cwd: work, stdio: "inherit" });
  const scanned = Number(sql(db, "SELECT count(*) FROM videos"));
  assert.equal(scanned, 1, "-scan catalogues the video");
  server = await startServer(binary, join(work, "config.toml"), work, base);

  browser = await launchBrowser(["--autoplay-policy=no-user-gesture-required"]);
  const page = await newPage(browser);
  const trouble = [];
  page.on("console", (m) => { if (m.type() === "error") trouble.push(`console: ${m.text()} (${m.location().url})`); });
  page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  const subtitleRequests = [];
  page.on("response", (r) => { if (r.url().includes("/subtitles/")) subtitleRequests.push(r); });

  step("library page fits a phone screen: nothing reaches past its right edge");
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${base}/`);
  const overflow = await page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const past = [...document.querySelectorAll("header a, main a, main input, main select, main button")]
      .filter((e) => e.getBoundingClientRect().right > width + 0.5)
      .map((e) => e.textContent.trim() || e.tagName);
    return { scroll: document.documentElement.scrollWidth, width, past };
  });
  assert.deepEqual(overflow.past, [], `cut off at 390 px: ${overflow.past.join(", ")}`);
  assert.ok(overflow.scroll <= overflow.width, `page scrolls sideways: ${overflow.scroll} px`);
  await page.screenshot({ path: join(shots, "library-390.png") });
  await page.setViewportSize({ width: 1280, height: 800 });

  step("library page → card → detail page, under the pages' security policy");
  const home = await page.goto(`${base}/`);
  assert.match(home.headers()["content-security-policy"] ?? "", /default-src 'self'.*frame-ancestors 'none'/);
  await page.screenshot({ path: join(shots, "library-1280.png") });
  await page.click("a.card");
  await page.waitForURL(/\/video\/\d+$/);
  const id = page.url().match(/\/video\/(\d+)$/)[1];
  await waitInPage(page, () => document.getElementById("tracks").textContent.includes("Audio"));
  await page.screenshot({ path: join(shots, "detail-1280.png"), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: join(shots, "detail-390.png"), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 800 });

  step("with a poster, the play button is on the first screen of a phone and of a desktop");
  sql(db, `UPDATE videos SET poster=thumbnail WHERE id=${id}`);
  await page.reload();
  for (const [width, height] of [[390, 844], [1280, 800]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => window.scrollTo(0, 0));
    const box = await page.evaluate((href) => {
      const play = document.querySelector(`a[href="${href}"]`).getBoundingClientRect();
      const poster = document.querySelector("img.poster").getBoundingClientRect();
      return { play: play.bottom, poster: poster.height, height: window.innerHeight };
    }, `/watch/${id}`);
    assert.ok(box.play <= box.height, `at ${width} px the play button ends at ${box.play} px, below ${box.height} px`);
    assert.ok(box.poster > 0, `at ${width} px the poster is not shown`);
    await page.screenshot({ path: join(shots, `detail-poster-${width}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 800 });

  step("play link → player; playback advances");
  await page.click(`a[href="/watch/${id}"]`);
  await page.waitForURL(new RegExp(`/watch/${id}$`));
  await page.click("#video");  // a user gesture; play() below starts it whatever the click did
  await page.evaluate(() => document.getElementById("video").play());
  const t0 = await page.evaluate(() => document.getElementById("video").currentTime);
  await waitInPage(page, (t) => document.getElementById("video").currentTime > t + 1, t0, { timeout: 15000 });

  step("the subtitle track came from /subtitles/ and has cues");
  await waitInPage(page, () => {
    const track = document.getElementById("video").textTracks[0];
    return track && track.mode === "showing" && track.cues && track.cues.length === 20;
  }, null, { timeout: 10000 });
  assert.ok(subtitleRequests.some((r) => r.status() === 200 && r.url().endsWith(`/subtitles/${id}/0`)));

  step("the English ASS file beside the video is the second track, its cues in time order as plain text");
  await page.evaluate(() => { document.getElementById("video").textTracks[1].mode = "hidden"; });
  await waitInPage(page, () => {
    const track = document.getElementById("video").textTracks[1];
    return track && track.cues && track.cues.length === 2;
  }, null, { timeout: 10000 });
  const assCues = await page.evaluate(() => [...document.getElementById("video").textTracks[1].cues]
    .map((c) => `${c.startTime}-${c.endTime} ${c.getCueAsHTML().textContent}`));
  assert.deepEqual(assCues, ["1-2.5 Hello\nworld", "3-5 A & B"]);
  await page.screenshot({ path: join(shots, "player-1280.png") });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: join(shots, "player-390.png") });
  await page.setViewportSize({ width: 1280, height: 800 });

  step("seek to 20 s, play on, leave the page: the position is saved");
  await page.evaluate(() => { const v = document.getElementById("video"); v.currentTime = 20; v.play(); });
  await waitInPage(page, () => document.getElementById("video").currentTime > 21);
  await page.goto(`${base}/`);
  let saved = 0;
  for (let i = 0; i < 50 && saved <= 20; i++) {
    await sleep(100);
    saved = Number(sql(db, `SELECT playback_position FROM videos WHERE id=${id}`));
  }
  assert.ok(saved > 20 && saved < 40, `saved position ${saved}`);

  step(`reopening the player resumes at ${saved.toFixed(2)} s, even when the video's metadata is there before the page's script runs`);
  // The page's script waits for its style sheets; held back for a moment, they let the video
  // (already in the browser's cache) reach its metadata first.
  const slowSheets = async (route) => { await sleep(1500); await route.continue(); };
  await page.route("**/*.css", slowSheets);
  await page.goto(`${base}/watch/${id}`);
  await page.unroute("**/*.css", slowSheets);
  await waitInPage(page, () => document.getElementById("video").readyState >= 1);
  await waitInPage(page, (s) => document.getElementById("video").currentTime >= s - 0.5, saved, { timeout: 10000 });
  assert.deepEqual(trouble, [], trouble.join("\n"));
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  removeWorkspace(work);
});

// Files the browser cannot play as they are, in Debian's Chromium, headless: an H.264 Matroska
// file with two AC3 tracks (German and English), a German SubRip track and an English SubRip
// file beside it plays through the server's HLS playlist with its sound converted, seeks, shows
// both subtitles in time, saves and resumes its position, switches the audio track and reaches
// its watched mark; an HEVC file says that the picture cannot be shown instead of playing sound
// under black, and plays converted once convert_video is on; a second player finds the server
// busy and says so; an H.264/AAC MP4 still plays as the file itself.
//   node converted_playback.test.mjs <telvaro binary> <folder for the screenshots> [native|hlsjs]
// "native" uses Chromium's own HLS; "hlsjs" makes the page's video answer "" for HLS, as a browser
// without HLS of its own does, so that the page plays the playlist through hls.js.
import { execFileSync } from "node:child_process";
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { step, sleep, sql, workspace, startServer, stopServer, launchBrowser, newPage, waitInPage,
  run, removeWorkspace } from "./support.mjs";

const [binary, shots, way = "native"] = process.argv.slice(2);
assert.ok(binary && shots && ["native", "hlsjs"].includes(way),
  "usage: node converted_playback.test.mjs <telvaro binary> <screenshot folder> [native|hlsjs]");
mkdirSync(shots, { recursive: true });

const { work, media, port, base } = workspace(`converted-${way}`);
let server;
let browser;
// Long enough that a seek to 80 % is far ahead of what the conversion has made.
const duration = 300;

const ffmpeg = (...args) => execFileSync("ffmpeg", ["-v", "error", ...args]);

function makeFixtures() {
  // A cue every 2 s: the cue showing names the time it belongs to.
  let srt = "";
  const two = (n) => String(n).padStart(2, "0");
  const t = (s) => `00:${two(Math.floor(s / 60))}:${two(s % 60)},000`;
  for (let i = 0; i < duration / 2; i++) srt += `${i + 1}\r\n${t(i * 2)} --> ${t(i * 2 + 2)}\r\nZeile ${i + 1}\r\n\r\n`;
  writeFileSync(join(work, "de.srt"), srt);
  // And an English SubRip file beside it, its cues in step with the German ones.
  writeFileSync(join(media, "Film.en.srt"), srt.replace(/Zeile/g, "Line"));
  // Key frames every 2 s, 5.1 AC3 in German (first) and stereo AC3 in English.
  ffmpeg("-f", "lavfi", "-i", `testsrc2=size=320x180:rate=25:duration=${duration}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${duration}`,
    "-f", "lavfi", "-i", `sine=frequency=660:duration=${duration}`, "-i", join(work, "de.srt"),
    "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "50",
    "-c:a", "ac3", "-ac:a:0", "6", "-ac:a:1", "2", "-b:a", "128k", "-c:s", "srt",
    "-metadata:s:a:0", "language=ger", "-metadata:s:a:1", "language=eng",
    "-metadata:s:s:0", "language=ger", join(media, "Film.mkv"));
  ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=6",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=6", "-c:v", "libx265", "-preset", "ultrafast",
    "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a", "aac", join(media, "Hevc.mkv"));
  ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=6",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=6", "-c:v", "libx264", "-preset", "ultrafast",
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", join(media, "Clip.mp4"));
}

const video = () => {
  const v = document.getElementById("video");
  return { time: v.currentTime, paused: v.paused, ended: v.ended, src: v.currentSrc,
    audio: v.webkitAudioDecodedByteCount, frames: v.webkitDecodedFrameCount, width: v.videoWidth,
    verdict: document.getElementById("playback-verdict").textContent,
    note: document.getElementById("playback-note").textContent };
};

async function main() {
  step(`making the fixtures (${duration} s H.264 + 2 × AC3 + SubRip Matroska, HEVC Matroska, H.264/AAC MP4)`);
  makeFixtures();
  const db = join(work, "library.db");
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = ["${media}"]`,
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "de"`,
    `preferred_audio_language = "de"`, `preferred_subtitle_language = "de"`, ""].join("\n"));
  execFileSync(binary, ["-config", join(work, "config.toml"), "-scan"], { cwd: work, stdio: "inherit" });
  const idOf = (name) => sql(db, `SELECT id FROM videos WHERE path LIKE '%/${name}'`);
  const [film, hevc, clip] = ["Film.mkv", "Hevc.mkv", "Clip.mp4"].map(idOf);
  assert.ok(film && hevc && clip, "-scan catalogues the three files");
  server = await startServer(binary, join(work, "config.toml"), work, base);

  browser = await launchBrowser(["--autoplay-policy=no-user-gesture-required"]);
  const page = await newPage(browser);
  if (way === "hlsjs") {
    await page.addInitScript(() => {
      const ask = HTMLMediaElement.prototype.canPlayType;
      HTMLMediaElement.prototype.canPlayType = function (type) {
        return /mpegurl/i.test(type) ? "" : ask.call(this, type);
      };
    });
  }
  const trouble = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) {
      trouble.push(`console: ${m.text()} (${m.location().url})`);
    }
  });
  page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => {
    // A seek or a new source cuts short the requests for the data it no longer needs, and the
    // position saved as the page goes is reported as aborted although the server stored it;
    // anything else (blocked, refused, reset) counts.
    if (r.failure()?.errorText === "net::ERR_ABORTED" &&
      /\/(hls|stream)\/|\/progress$/.test(new URL(r.url()).pathname)) return;
    trouble.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  const requests = [];
  page.on("response", (r) => {
    const path = new URL(r.url()).pathname;
    if (r.status() >= 400 && path !== "/favicon.ico") trouble.push(`HTTP ${r.status()}: ${r.url()}`);
    requests.push(path);
  });

  step("the AC3 Matroska file: the player says that the sound is converted and plays it with sound");
  await page.goto(`${base}/watch/${film}`);
  await waitInPage(page, () => document.getElementById("video").currentTime > 0.5, null, { timeout: 20000 });
  const started = await page.evaluate(video);
  assert.ok(requests.some((p) => p.startsWith(`/hls/${film}/audio/1/`)),
    `the German track's playlist is asked for: ${requests.filter((p) => p.startsWith("/hls/")).join(", ")}`);
  assert.ok(!requests.includes(`/stream/${film}`), "the file itself is not sent");
  if (way === "native") assert.match(started.src, new RegExp(`/hls/${film}/audio/1/index\\.m3u8$`));
  else assert.match(started.src, /^blob:/, "hls.js plays through a MediaSource");
  assert.equal(started.verdict, "Ton wird umgewandelt (AC-3 → AAC Stereo)");
  assert.equal(started.note, "", "nothing went wrong");
  const length = await page.evaluate(() => document.getElementById("video").duration);
  assert.ok(Math.abs(length - duration) < 0.5, `the time bar shows the whole length at once: ${length} s`);
  await waitInPage(page, (before) => {
    const v = document.getElementById("video");
    return v.webkitAudioDecodedByteCount > before && v.currentTime > 1.5 && v.videoWidth === 320;
  }, started.audio, { timeout: 10000 });
  const options = await page.evaluate(() => [...document.querySelectorAll("#playback-audio-track option")]
    .map((o) => `${o.value}${o.selected ? "*" : ""} ${o.textContent}`));
  assert.equal(options.length, 2, `two audio tracks to choose from: ${options}`);
  assert.match(options[0], /^1\* /, `the German track is chosen: ${options}`);
  await page.screenshot({ path: join(shots, `converted-${way}-playing.png`) });

  const far = duration * 0.8;
  step(`seeking to ${far} s (80 %) shows a frame of that time within 2 s, with its subtitle cue`);
  const seek = await page.evaluate((to) => new Promise((resolve) => {
    const v = document.getElementById("video");
    const asked = performance.now();
    const frame = (now, meta) => {
      if (meta.mediaTime >= to - 0.1) resolve({ ms: performance.now() - asked, at: meta.mediaTime });
      else v.requestVideoFrameCallback(frame);
    };
    v.requestVideoFrameCallback(frame);
    v.currentTime = to;
  }), far);
  assert.ok(seek.ms < 2000, `the frame at ${seek.at} s came ${seek.ms.toFixed(0)} ms after the seek`);
  assert.ok(seek.at < far + 1, `the frame shown is of ${seek.at} s`);
  // The cue showing belongs to the time shown (cue n runs from 2(n-1) s to 2n s of the file);
  // the track's list of active cues follows a seek at the next step of the playback, so the
  // test waits for a cue around the time shown, within a quarter second.
  // The German track inside the file shows; the English file beside it is read as well.
  await page.evaluate(() => {
    for (const t of document.getElementById("video").textTracks) if (t.language === "en") t.mode = "hidden";
  });
  for (const [language, word] of [["de", "Zeile"], ["en", "Line"]]) {
    const cue = await waitInPage(page, ([to, lang]) => {
      const v = document.getElementById("video");
      const track = [...v.textTracks].find((t) => t.language === lang && t.mode !== "disabled");
      const active = track && track.activeCues && track.activeCues[0];
      const time = v.currentTime;
      return active && time >= to - 0.25 && active.startTime - 0.25 <= time && time <= active.endTime + 0.25 &&
        { text: active.text, start: active.startTime, time, showing: track.mode === "showing" };
    }, [far, language], { timeout: 5000 });
    assert.equal(cue.text, `${word} ${Math.round(cue.start / 2) + 1}`, `the ${language} cue from ${cue.start} s at ${cue.time} s`);
    assert.equal(cue.showing, language === "de", `the preferred (${language}) track is the one showing`);
  }

  step("back to 60 s; pausing saves the file time, and reopening the player resumes there");
  // (The last 15 s would start the video again from its beginning, and the first seconds are
  // a look that saves nothing.)
  await page.evaluate(() => { document.getElementById("video").currentTime = 60; });
  await waitInPage(page, () => {
    const v = document.getElementById("video");
    return !v.seeking && v.currentTime > 60.5 && v.currentTime < 70;
  }, null, { timeout: 10000 });
  await page.evaluate(() => document.getElementById("video").pause());
  const paused = await page.evaluate(() => document.getElementById("video").currentTime);
  let saved = 0;
  for (let i = 0; i < 50 && Math.abs(saved - paused) > 0.01; i++) {
    await sleep(100);
    saved = Number(sql(db, `SELECT playback_position FROM videos WHERE id=${film}`));
  }
  assert.ok(Math.abs(saved - paused) < 0.01, `saved ${saved} s, paused at ${paused} s`);
  requests.length = 0;
  await page.goto(`${base}/`);
  await page.goto(`${base}/watch/${film}`);
  await waitInPage(page, () => {
    const v = document.getElementById("video");
    return !v.paused && v.readyState >= 3 && v.currentTime > 0;
  }, null, { timeout: 20000 });
  const resumed = await page.evaluate(() => document.getElementById("video").currentTime);
  assert.ok(resumed >= saved - 0.5 && resumed < saved + 3, `resumed at ${resumed} s, saved ${saved} s`);
  // hls.js starts where it is told and asks for no segment before; the browser's own HLS may
  // read the first one to learn the stream before it seeks.
  if (way === "hlsjs") {
    const segments = requests.filter((p) => /\/\d+\.m4s$/.test(p)).map((p) => Number(p.match(/(\d+)\.m4s$/)[1]));
    assert.ok(segments.length > 0 && !segments.includes(0), `segments asked for: ${segments}`);
  }

  step("switching to the English track goes on near the same time, with sound");
  const before = await page.evaluate(() => document.getElementById("video").currentTime);
  requests.length = 0;
  await page.selectOption("#playback-audio-track", "2");
  const switched = await waitInPage(page, (t) => {
    const v = document.getElementById("video");
    return !v.paused && v.readyState >= 3 && v.currentTime > t && v.webkitAudioDecodedByteCount > 0 &&
      { time: v.currentTime, audio: v.webkitAudioDecodedByteCount };
  }, before, { timeout: 20000 });
  assert.ok(switched.time - before < 3, `went on at ${switched.time} s after ${before} s`);
  assert.ok(requests.some((p) => p.startsWith(`/hls/${film}/audio/2/`)),
    `the English track's playlist is asked for: ${requests.filter((p) => p.startsWith("/hls/")).join(", ")}`);
  await waitInPage(page, (a) => document.getElementById("video").webkitAudioDecodedByteCount > a,
    switched.audio, { timeout: 10000 });

  step("playing to the end sets the watched mark");
  await page.evaluate((to) => { document.getElementById("video").currentTime = to; }, duration - 2);
  await waitInPage(page, () => document.getElementById("video").ended, null, { timeout: 20000 });
  let watched = "";
  for (let i = 0; i < 50 && watched !== "1"; i++) {
    await sleep(100);
    watched = sql(db, `SELECT watched FROM videos WHERE id=${film}`);
  }
  assert.equal(watched, "1", "the watched mark after the end");

  step("the HEVC file: the sentence instead of sound under a black picture");
  requests.length = 0;
  await page.goto(`${base}/watch/${hevc}`);
  const refused = await waitInPage(page, () => {
    const verdict = document.getElementById("playback-verdict");
    return verdict.dataset.mode === "none" && !verdict.hidden && verdict.textContent;
  }, null, { timeout: 10000 });
  assert.match(refused, /HEVC/, `the sentence names the codec: ${refused}`);
  const idle = await page.evaluate(() => {
    const v = document.getElementById("video");
    return { src: v.getAttribute("src"), network: v.networkState, ready: v.readyState };
  });
  assert.deepEqual(idle, { src: null, network: 0, ready: 0 }, "nothing plays");
  assert.ok(!requests.some((p) => p === `/stream/${hevc}` || p.startsWith("/hls/")), requests.join(", "));
  await page.screenshot({ path: join(shots, `converted-${way}-hevc.png`) });

  step("the H.264/AAC MP4 stays the file itself");
  await page.goto(`${base}/watch/${clip}`);
  await waitInPage(page, () => document.getElementById("video").currentTime > 0.5, null, { timeout: 15000 });
  const direct = await page.evaluate(video);
  assert.equal(new URL(direct.src).pathname, `/stream/${clip}`);
  assert.equal(direct.verdict, "Spielt direkt");
  assert.equal(await page.evaluate(() => document.getElementById("playback-audio").hidden), true,
    "one audio track: no choice offered");

  step("with convert_video on and room for one conversion: the HEVC file plays converted");
  await page.goto("about:blank");
  await stopServer(server);
  server = null;
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = ["${media}"]`,
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "de"`,
    `convert_video = true`, `max_conversions = 1`, ""].join("\n"));
  server = await startServer(binary, join(work, "config.toml"), work, base);
  requests.length = 0;
  await page.goto(`${base}/watch/${hevc}`);
  await waitInPage(page, () => {
    const v = document.getElementById("video");
    return v.currentTime > 0.5 && v.videoWidth === 320 && v.webkitAudioDecodedByteCount > 0;
  }, null, { timeout: 30000 });
  assert.ok(requests.some((p) => p.startsWith(`/hls/${hevc}/video/`)), requests.join(", "));
  assert.equal(await page.evaluate(() => document.getElementById("playback-verdict").dataset.mode), "video");

  step("a second player while that one converts: the server's busy sentence, and a button to try again");
  const second = await newPage(browser);
  if (way === "hlsjs") {
    await second.addInitScript(() => {
      const ask = HTMLMediaElement.prototype.canPlayType;
      HTMLMediaElement.prototype.canPlayType = function (type) {
        return /mpegurl/i.test(type) ? "" : ask.call(this, type);
      };
    });
  }
  const refusals = [];
  second.on("response", (r) => { if (r.status() >= 400) refusals.push(`${r.status()} ${new URL(r.url()).pathname}`); });
  second.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  second.on("console", (m) => {
    // The refusal is the one failed load expected here.
    if (m.type() === "error" && !/status of 503/.test(m.text())) trouble.push(`console: ${m.text()}`);
  });
  await second.goto(`${base}/watch/${film}`);
  const busy = await waitInPage(second, () => {
    const retry = document.getElementById("playback-retry");
    return !retry.hidden && document.getElementById("playback-note").textContent;
  }, null, { timeout: 20000 });
  assert.match(busy, /so viele Videos um, wie er darf/, busy);
  assert.ok(refusals.length > 0 && refusals.every((r) => r.startsWith(`503 /hls/${film}/`)), refusals.join(", "));
  await second.screenshot({ path: join(shots, `converted-${way}-busy.png`) });
  await second.close();

  assert.deepEqual(trouble, [], trouble.join("\n"));
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  removeWorkspace(work);
});

// The player's decision how to play a video, in Debian's Chromium, headless: the decision as a
// table of the server's facts and a browser's answers, run in one of our pages with the page's
// own script; Chromium's answers for the codec strings the server builds; and the decision for
// real fixture files with Chromium's own answers.
//   node playback_decision.test.mjs <telvaro binary> <folder for the screenshots>
import { execFileSync } from "node:child_process";
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { step, sql, workspace, startServer, stopServer, launchBrowser, newPage, run,
  removeWorkspace } from "./support.mjs";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node playback_decision.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const { work, media, port, base } = workspace("decision");
let server;
let browser;

// A 2 s fixture: ffmpeg's test picture and tone in the codecs given.
function fixture(name, video, audio, extra = []) {
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=2", ...video, ...audio, ...extra, "-shortest",
    join(media, name)]);
}

// The table: facts as the server gives them (only what the decision reads) and a browser that
// plays exactly what it is told.
const h264 = { codec: "h264", codecs: "avc1.640028" };
const hevc = { codec: "hevc", codecs: "hvc1.2.4.L120.B0" };
const mpeg4 = { codec: "mpeg4", codecs: "" };
const track = (index, codecs, language_code, isDefault = false) =>
  ({ index, codecs, language: language_code, language_code, default: isDefault });
const aac = (i, lang, d) => track(i, "mp4a.40.2", lang, d);
const ac3 = (i, lang, d) => track(i, "ac-3", lang, d);
const facts = (mime, video, audio, more = {}) =>
  ({ mime, video, audio, audio_language: "de", convert_video: false, hls: "/hls/7/", ...more });
// Chromium as the issue found it: Matroska and MP4 files of H.264, VP9, AAC, Opus; fragments
// of those; no HEVC, no AC-3, no MPEG-TS file, no native HLS.
const chromium = {
  files: { "video/mp4": ["avc1.640028", "mp4a.40.2"], "video/x-matroska": ["avc1.640028", "mp4a.40.2"],
    "video/mp2t": [] },
  fragments: ["avc1.640028", "mp4a.40.2"],
  nativeHls: false,
};
// A browser with HLS of its own and no Media Source Extensions, which plays HEVC and AC-3 in MP4.
const safari = {
  files: { "video/mp4": ["avc1.640028", "mp4a.40.2", "hvc1.2.4.L120.B0", "ac-3"] },
  fragments: [],
  nativeHls: true,
};
const cases = [
  ["H.264 + AAC MP4 plays as it is", facts("video/mp4", h264, [aac(1, "", true)]), chromium,
    { mode: "direct", audio: 1, reason: "plays_directly" }],
  ["H.264 + AAC Matroska plays as a file", facts("video/x-matroska", h264, [aac(1, "en", true)]), chromium,
    { mode: "direct", audio: 1, reason: "plays_directly" }],
  ["H.264 + AC-3 Matroska: the picture is copied, the sound converted",
    facts("video/x-matroska", h264, [ac3(1, "de", true)]), chromium,
    { mode: "audio", audio: 1, reason: "audio_converted" }],
  ["the German track first, even when the English one is the default",
    facts("video/x-matroska", h264, [aac(1, "en", true), ac3(2, "de")]), chromium,
    { mode: "audio", audio: 2, reason: "audio_converted" }],
  ["a track of the preferred language the file does not play by default is remuxed",
    facts("video/x-matroska", h264, [aac(1, "en", true), aac(2, "de")]), chromium,
    { mode: "remux", audio: 2, reason: "remuxed" }],
  ["without the preferred language, the default track",
    facts("video/x-matroska", h264, [ac3(1, "ja"), aac(2, "en", true)], { audio_language: "fr" }), chromium,
    { mode: "direct", audio: 2, reason: "plays_directly" }],
  ["without a default, the first track",
    facts("video/x-matroska", h264, [ac3(3, "ja"), aac(4, "en")], { audio_language: "" }), chromium,
    { mode: "audio", audio: 3, reason: "audio_converted" }],
  ["MPEG-TS with H.264 + AAC is remuxed", facts("video/mp2t", h264, [aac(1, "", true)]), chromium,
    { mode: "remux", audio: 1, reason: "remuxed" }],
  ["HEVC cannot be shown", facts("video/x-matroska", hevc, [aac(1, "de", true)]), chromium,
    { mode: "none", audio: 1, reason: "picture_unsupported" }],
  ["HEVC is converted once the setting allows it",
    facts("video/x-matroska", hevc, [ac3(1, "de", true)], { convert_video: true }), chromium,
    { mode: "video", audio: 1, reason: "video_converted" }],
  ["MPEG-4 Part 2 has no codec string a browser plays",
    facts("video/x-msvideo", mpeg4, [track(1, "mp3", "", true)]), chromium,
    { mode: "none", audio: 1, reason: "picture_unsupported" }],
  ["no sound at all", facts("video/mp4", h264, []), chromium,
    { mode: "direct", audio: null, reason: "plays_directly" }],
  ["no sound, in a container the browser does not play", facts("video/mp2t", h264, []), chromium,
    { mode: "remux", audio: null, reason: "remuxed" }],
  ["sound alone that plays", facts("video/mp4", null, [aac(0, "de", true)]), chromium,
    { mode: "direct", audio: 0, reason: "plays_directly" }],
  ["sound alone that does not", facts("video/x-matroska", null, [ac3(0, "de", true)]), chromium,
    { mode: "audio", audio: 0, reason: "audio_converted" }],
  ["native HLS plays HEVC in MP4 fragments", facts("video/x-matroska", hevc, [ac3(1, "de", true)]), safari,
    { mode: "remux", audio: 1, reason: "remuxed" }],
  ["MP3 in MPEG-TS: hls.js cannot hand MP3 to Media Source Extensions",
    facts("video/mp2t", h264, [track(1, "mp3", "", true)]),
    { ...chromium, files: { "video/mp4": ["avc1.640028", "mp3"] } },
    { mode: "audio", audio: 1, reason: "audio_converted" }],
  ["the browser's own HLS plays MP3 where its MP4 files do",
    facts("video/mp2t", h264, [track(1, "mp3", "", true)]),
    { files: { "video/mp4": ["avc1.640028", "mp3"] }, fragments: ["avc1.640028"], nativeHls: true },
    { mode: "remux", audio: 1, reason: "remuxed" }],
  ["a browser without fragments or HLS plays the file with its own track",
    facts("video/x-matroska", h264, [aac(1, "en", true), ac3(2, "de")]),
    { files: { "video/x-matroska": ["avc1.640028", "mp4a.40.2"] }, fragments: [], nativeHls: false },
    { mode: "direct", audio: 1, reason: "plays_directly" }],
];

async function main() {
  step("making fixtures: H.264 + AAC MP4, H.264 + AC-3 Matroska, HEVC Matroska");
  const x264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"];
  fixture("Direkt.mp4", x264, ["-c:a", "aac"], ["-movflags", "+faststart"]);
  fixture("Ton.mkv", x264, ["-c:a", "ac3", "-metadata:s:a:0", "language=ger"]);
  fixture("Bild.mkv", ["-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le",
    "-x265-params", "log-level=error"], ["-c:a", "aac"]);
  const db = join(work, "library.db");
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = ["${media}"]`,
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "auto"`, ""].join("\n"));
  execFileSync(binary, ["-config", join(work, "config.toml"), "-scan"], { cwd: work, stdio: "inherit" });
  const ids = Object.fromEntries(sql(db, "SELECT filename, id FROM videos").split("\n")
    .map((line) => line.split("|")));
  assert.equal(Object.keys(ids).length, 3, "-scan catalogues the fixtures");
  server = await startServer(binary, join(work, "config.toml"), work, base);

  browser = await launchBrowser();
  const page = await newPage(browser, { locale: "de-DE" });
  const trouble = [];
  page.on("console", (m) => { if (m.type() === "error") trouble.push(`console: ${m.text()}`); });
  page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  await page.goto(`${base}/video/${ids["Direkt.mp4"]}`);
  await page.addScriptTag({ url: "/static/playback.js" });

  step("the decision as a table of facts and browser answers");
  const decided = await page.evaluate((cases) => cases.map(([name, facts, b]) => {
    const plays = (list, type) => {
      const codecs = /codecs="([^"]*)"/.exec(type);
      const mime = type.split(";")[0];
      if (!(mime in list)) return false;
      return !codecs || codecs[1].split(",").every((c) => list[mime].includes(c));
    };
    const fake = {
      canPlayType: (type) => (plays(b.files, type) ? "probably" : ""),
      isTypeSupported: (type) => plays({ "video/mp4": b.fragments }, type),
      nativeHls: b.nativeHls,
    };
    return [name, telvaroPlayback.decide(facts, fake)];
  }), cases);
  for (const [i, [name, got]] of decided.entries()) assert.deepEqual(got, cases[i][3], name);
  assert.equal(await page.evaluate(() => telvaroPlayback.hlsUrl({ hls: "/hls/7/" }, "audio", 2)),
    "/hls/7/audio/2/index.m3u8");
  assert.equal(await page.evaluate(() => telvaroPlayback.hlsUrl({ hls: "/hls/7/" }, "remux", null)),
    "/hls/7/remux/none/index.m3u8");

  step("Chromium's own answers for the codec strings the server builds");
  const answers = await page.evaluate(() => {
    const b = telvaroPlayback.browser(document.createElement("video"));
    const ask = (codec) => [b.canPlayType(`video/mp4; codecs="${codec}"`) !== "",
      b.isTypeSupported(`video/mp4; codecs="${codec}"`)];
    return Object.fromEntries(["avc1.42E00B", "avc1.640029", "avc1.6E0033", "hvc1.1.6.L93.B0",
      "hvc1.2.4.L120.B0", "vp09.00.41.08", "vp09.02.51.10", "av01.0.08M.10", "mp4a.40.2",
      "mp4a.40.5", "mp4a.40.29", "opus", "flac", "mp3", "ac-3", "ec-3", "dtsc", "mlpa"]
      .map((c) => [c, ask(c)]));
  });
  const yes = [true, true], no = [false, false];
  assert.deepEqual(answers, {
    "avc1.42E00B": yes, "avc1.640029": yes, "avc1.6E0033": yes, "hvc1.1.6.L93.B0": no,
    "hvc1.2.4.L120.B0": no, "vp09.00.41.08": yes, "vp09.02.51.10": yes, "av01.0.08M.10": yes,
    "mp4a.40.2": yes, "mp4a.40.5": yes, "mp4a.40.29": yes, opus: yes, flac: yes,
    // MP3 plays from a file, not from MP4 fragments: a remux of it converts the sound.
    mp3: [true, false], "ac-3": no, "ec-3": no, dtsc: no, mlpa: no,
  });

  step("Chromium's decision for the fixtures, from the server's facts");
  const real = await page.evaluate(async (ids) => {
    const out = {};
    for (const [name, id] of Object.entries(ids)) {
      const facts = await (await fetch(`/api/videos/${id}/playback`)).json();
      out[name] = telvaroPlayback.decide(facts, telvaroPlayback.browser());
    }
    return out;
  }, ids);
  assert.equal(real["Direkt.mp4"].mode, "direct", JSON.stringify(real));
  assert.equal(real["Ton.mkv"].mode, "audio", JSON.stringify(real));
  assert.equal(real["Bild.mkv"].mode, "none", JSON.stringify(real));
  assert.equal(real["Bild.mkv"].reason, "picture_unsupported");

  step("the verdict in words on the detail page and above the player, in both languages");
  const english = await newPage(browser, { locale: "en-US" });
  english.on("console", (m) => { if (m.type() === "error") trouble.push(`console: ${m.text()}`); });
  english.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  const verdict = async (p, path) => {
    await p.goto(`${base}${path}`);
    const element = p.locator("#playback-verdict");
    await element.waitFor({ state: "visible", timeout: 10000 });
    return element.textContent();
  };
  const said = {
    "Direkt.mp4": ["Spielt direkt", "Plays directly"],
    "Ton.mkv": ["Ton wird umgewandelt (AC-3 → AAC Stereo)", "Audio is converted (AC-3 → AAC stereo)"],
    "Bild.mkv": [
      "Das Bild kann dieser Browser nicht abspielen (HEVC). Schalte in den Einstellungen unter " +
        "„Sprachen & Spuren“ die Umwandlung von Videos ein, oder öffne das Video in einem externen Player.",
      "This browser cannot show the picture (HEVC). Turn on video conversion in the settings " +
        "under “Languages & tracks”, or open the video in an external player."],
  };
  for (const [name, [de, en]] of Object.entries(said)) {
    for (const path of [`/video/${ids[name]}`, `/watch/${ids[name]}`]) {
      assert.equal(await verdict(page, path), de, `${name} ${path}`);
      assert.equal(await verdict(english, path), en, `${name} ${path}`);
    }
  }
  // The detail page keeps its compatibility text beside the verdict.
  await page.goto(`${base}/video/${ids["Bild.mkv"]}`);
  assert.ok((await page.locator(".compat").textContent()).length > 0);
  await page.locator("#playback-verdict").waitFor({ state: "visible" });
  await page.screenshot({ path: join(shots, "decision-detail-hevc.png") });

  step("the detail page hands the stream to an external player");
  const link = page.locator("#external-player");
  assert.equal(await link.textContent(), "In externem Player öffnen");
  await english.goto(`${base}/video/${ids["Bild.mkv"]}`);
  assert.equal(await english.locator("#external-player").textContent(), "Open in external player");
  const playlist = await page.evaluate(async (href) => {
    const reply = await fetch(href);
    return [reply.headers.get("content-type"), await reply.text()];
  }, await link.getAttribute("href"));
  assert.equal(playlist[0], "audio/x-mpegurl");
  assert.match(playlist[1], new RegExp(`^#EXTM3U\n#EXTINF:2,Bild\n${base}/stream/${ids["Bild.mkv"]}\n$`));

  assert.deepEqual(trouble, [], trouble.join("\n"));
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  removeWorkspace(work);
});

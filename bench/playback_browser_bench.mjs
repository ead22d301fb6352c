// The player in Debian's Chromium, headless: the time from opening the player to its first frame
// ("press play → first frame") and from a seek to 80 % to the frame of that time, for a file
// played as it is (H.264/AAC MP4, the reference measured in the same run), remuxed (the same
// streams in Matroska with the preferred language on the second track, which the file as it is
// would not play) and with its sound converted (H.264 + AC3 5.1 Matroska); each through
// Chromium's own HLS and through hls.js (the page's video answering "" for HLS, as a browser
// without HLS does). Every round starts a fresh server and browser context, so a conversion
// starts cold and nothing comes from a cache; the median of the rounds is printed.
//   build the release preset first (cmake --preset release && cmake --build --preset release)
//   node bench/playback_browser_bench.mjs [build/release/telvaro] [rounds, default 3] [minutes, default 10]
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { cpus, loadavg } from "node:os";
import { sql, workspace, startServer, stopServer, launchBrowser, newPage, waitInPage, removeWorkspace }
  from "../tests/browser/support.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const binary = resolve(process.argv[2] ?? join(root, "build/release/telvaro"));
const rounds = Number(process.argv[3] ?? 3);
const minutes = Number(process.argv[4] ?? 10);
const seconds = minutes * 60;
const { work, media, port, base } = workspace("playback-bench");
const ffmpeg = (...args) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args]);

const median = (values) => {
  if (!values.length) return undefined;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function measure(browser, id, way) {
  const page = await newPage(browser);
  if (way === "hlsjs") {
    await page.addInitScript(() => {
      const ask = HTMLMediaElement.prototype.canPlayType;
      HTMLMediaElement.prototype.canPlayType = function (type) {
        return /mpegurl/i.test(type) ? "" : ask.call(this, type);
      };
    });
  }
  // The first frame the element presents, timed from the start of the navigation.
  await page.addInitScript(() => {
    document.addEventListener("DOMContentLoaded", () => {
      const v = document.getElementById("video");
      if (v) v.requestVideoFrameCallback(() => { window.firstFrame = performance.now(); });
    });
  });
  await page.goto(`${base}/watch/${id}`);
  const first = await waitInPage(page, () => window.firstFrame, null, { timeout: 60000 }).catch(async (e) => {
    const v = await page.evaluate(() => { const v = document.getElementById("video"); return { t: v.currentTime, src: v.currentSrc, paused: v.paused, rs: v.readyState, err: v.error && v.error.message, verdict: document.getElementById("playback-verdict").textContent, note: document.getElementById("playback-note").textContent }; });
    throw new Error(`no first frame: ${JSON.stringify(v)}`);
  });
  const mode = await page.evaluate(() => document.getElementById("playback-verdict").dataset.mode);
  const src = await page.evaluate(() => document.getElementById("video").currentSrc);
  const far = seconds * 0.8;
  const seek = await page.evaluate((to) => new Promise((done) => {
    const v = document.getElementById("video");
    const asked = performance.now();
    const frame = (now, meta) => {
      if (meta.mediaTime >= to - 0.1) done(performance.now() - asked);
      else v.requestVideoFrameCallback(frame);
    };
    v.requestVideoFrameCallback(frame);
    v.currentTime = to;
    setTimeout(() => done(`no frame of ${to} s within 30 s (at ${v.currentTime} s)`), 30000);
  }), far);

  await page.context().close();
  return { first, seek, mode, src };
}

async function main() {
  console.log(`making a ${minutes}-minute 640x360 video (key frames every 2 s) in three forms`);
  const source = join(work, "source.mkv");
  ffmpeg("-f", "lavfi", "-i", `testsrc2=size=640x360:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`, "-c:v", "libx264", "-preset", "veryfast",
    "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-ac", "6", "-b:a", "384k", source);
  ffmpeg("-i", source, "-c:v", "copy", "-c:a", "aac", "-ac", "2", "-movflags", "+faststart", join(media, "Direct.mp4"));
  // English first and default, German second: with German preferred, the file as it is would
  // sound in English, so the page has it remuxed with the German track.
  ffmpeg("-i", source, "-map", "0:v", "-map", "0:a", "-map", "0:a", "-c:v", "copy", "-c:a", "aac", "-ac", "2",
    "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=ger", "-disposition:a:0", "default",
    "-disposition:a:1", "0", join(media, "Remux.mkv"));
  ffmpeg("-i", source, "-c", "copy", join(media, "Audio.mkv"));
  const db = join(work, "library.db");
  const config = join(work, "config.toml");
  writeFileSync(config, [`listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`,
    `libraries = ["${media}"]`, `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`,
    `language = "en"`, `preferred_audio_language = "de"`, ""].join("\n"));
  execFileSync(binary, ["-config", config, "-scan"], { cwd: work, stdio: "ignore" });
  const idOf = (name) => sql(db, `SELECT id FROM videos WHERE path LIKE '%/${name}'`);
  const files = { direct: idOf("Direct.mp4"), remux: idOf("Remux.mkv"), audio: idOf("Audio.mkv") };

  const browser = await launchBrowser(["--autoplay-policy=no-user-gesture-required"]);
  const results = {};
  const failures = [];
  try {
    for (const way of ["native", "hlsjs"]) {
      for (const [expected, id] of Object.entries(files)) {
        const firsts = [];
        const seeks = [];
        for (let i = 0; i < rounds; i++) {
          // The seek of the last round saved a position the player would resume at.
          sql(db, "UPDATE videos SET playback_position = 0, watched = 0");
          const server = await startServer(binary, config, work, base);
          try {
            const r = await measure(browser, id, way);
            if (r.mode !== expected) throw new Error(`${expected} file played as ${r.mode} (${r.src})`);
            firsts.push(r.first);
            if (typeof r.seek === "string") throw new Error(`the seek: ${r.seek}`);
            console.log(`${expected} (${way}) round ${i + 1}: ${r.first.toFixed(0)} ms, seek ${r.seek.toFixed(0)} ms`);
            seeks.push(r.seek);
          } catch (e) {
            // A failed round is reported, and the other forms are still measured.
            failures.push(`${expected} (${way}) round ${i + 1}: ${e.message.split("\n")[0]}`);
            console.log(failures.at(-1));
          } finally {
            await stopServer(server);
          }
        }
        results[`${expected} (${way})`] = { first: median(firsts), seek: median(seeks) };
      }
    }
  } finally {
    await browser.close();
  }
  console.log(`\n${rounds} rounds each, medians; ${cpus().length} cores, load ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
  console.log("                     open → first frame   seek to 80 % → its frame");
  const shown = (value, reference) => value === undefined ? "      failed     "
    : `${value.toFixed(0).padStart(8)} ms (${(value / reference).toFixed(2)}×)`;
  for (const [name, r] of Object.entries(results)) {
    const reference = results[`direct (${name.match(/\((\w+)\)/)[1]})`];
    console.log(`${name.padEnd(20)} ${shown(r.first, reference.first)}   ${shown(r.seek, reference.seek)}`);
  }
  console.log("(× = beside direct play of the same streams in the same run and way)");
  for (const failure of failures) console.log(`failed: ${failure}`);
  if (failures.length) process.exitCode = 1;
}

try {
  await main();
} finally {
  removeWorkspace(work);
}

// The seek previews in Debian's Chromium, headless: scan a folder with one 100 s H.264 file, let
// the server make its seek previews once it is idle, open the player and hover over the middle
// of its time bar: the picture shown is the tile of that time, cropped from its sheet; the same
// fits a 390 px wide phone, and works alike for a Matroska file with AC3 sound that plays
// through the server's HLS playlist.
//   node seek_previews.test.mjs <telvaro binary> <folder for the screenshots>
import { execFileSync } from "node:child_process";
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { step, sql, sleep, workspace, startServer, stopServer, launchBrowser, newPage, waitInPage,
  run, removeWorkspace } from "./support.mjs";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node seek_previews.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const { work, media, port, base } = workspace("seek");
let server;
let browser;

async function main() {
  step("making a 100 s H.264 file with a key frame every 2 s");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:duration=100",
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-pix_fmt", "yuv420p", join(media, "Film.mp4")]);
  execFileSync("ffmpeg", ["-v", "error", "-i", join(media, "Film.mp4"), "-f", "lavfi",
    "-i", "sine=frequency=440:duration=100", "-c:v", "copy", "-c:a", "ac3", "-b:a", "96k",
    join(media, "Converted.mkv")]);
  const db = join(work, "library.db");
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = ["${media}"]`,
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "en"`,
    `seek_preview_width = 160`, ""].join("\n"));

  step("scanning with -scan, then starting the server, which makes the seek previews when idle");
  execFileSync(binary, ["-config", join(work, "config.toml"), "-scan"], { cwd: work, stdio: "inherit" });
  const id = sql(db, "SELECT id FROM videos WHERE filename = 'Film.mp4'");
  const converted = sql(db, "SELECT id FROM videos WHERE filename = 'Converted.mkv'");
  assert.match(id, /^\d+$/, "-scan catalogues the video");
  assert.match(converted, /^\d+$/, "-scan catalogues the Matroska file");
  server = await startServer(binary, join(work, "config.toml"), work, base);
  const tracks = {};
  for (const video of [id, converted]) {
    for (let i = 0; ; i++) {
      const reply = await fetch(`${base}/api/videos/${video}/seek.vtt`);
      if (reply.ok) {
        tracks[video] = await reply.text();
        break;
      }
      assert.equal(reply.status, 404);
      assert.ok(i < 600, "the seek previews are made within a minute");
      await sleep(100);
    }
  }
  const status = await (await fetch(`${base}/api/scan/status`)).json();
  assert.equal(status.seek_previews_total, 2, JSON.stringify(status));

  browser = await launchBrowser(["--autoplay-policy=no-user-gesture-required"]);
  for (const [video, width, height, name] of [[id, 1280, 800, "desktop"], [id, 390, 844, "phone"],
    [converted, 1280, 800, "converted"]]) {
  const track = tracks[video];
  // The tile of 50 s: cue 5 of the track (each covers 10 s), on the first sheet.
  const cue = track.split("\n\n").find((b) => b.startsWith("00:00:50.000 --> "));
  assert.ok(cue, track);
  const [, sheet, xywh] = /\n(.+)#xywh=(.+)$/.exec(cue.trim());
  const sheetURL = new URL(sheet, `${base}/api/videos/${video}/seek.vtt`).href;
    const page = await newPage(browser, { viewport: { width, height } });
    const trouble = [];
    page.on("console", (m) => {
      if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) {
        trouble.push(`console: ${m.text()} (${m.location().url})`);
      }
    });
    page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
    page.on("response", (r) => {
      if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) trouble.push(`HTTP ${r.status()}: ${r.url()}`);
    });

    step(`${name}: hovering at 50 % of the time bar shows the tile of 50 s`);
    await page.goto(`${base}/watch/${video}`);
    await waitInPage(page, () => document.getElementById("video").duration > 99);
    await page.evaluate(() => document.getElementById("video").pause());
    if (name === "converted") {
      assert.match(await page.evaluate(() => document.getElementById("video").currentSrc),
        /\/hls\/|^blob:/, "the Matroska file plays through the HLS playlist");
    }
    const box = await page.locator("#video").boundingBox();
    // The middle of the bar, in the strip of the controls along the player's bottom edge.
    await page.mouse.move(box.x + box.width / 2, box.y + box.height - 20);
    const shown = await waitInPage(page, () => {
      const preview = document.querySelector(".seek-preview");
      const picture = document.querySelector(".seek-preview-picture");
      if (!preview || preview.style.display === "none" || !picture.dataset.sheet) return null;
      const p = preview.getBoundingClientRect();
      return { sheet: picture.dataset.sheet, xywh: picture.dataset.xywh, time: preview.textContent,
        image: picture.style.backgroundImage, left: p.left, right: p.right, width: p.width };
    });
    assert.equal(shown.sheet, sheetURL);
    assert.equal(shown.xywh, xywh);
    assert.equal(shown.time, "0:50");
    assert.ok(shown.image.includes(sheet), shown.image);
    assert.ok(shown.left >= 0 && shown.right <= width, `the picture fits the ${width} px page: ${JSON.stringify(shown)}`);
    // The sheet itself arrived (same origin, an image the page's policy allows).
    const loaded = await page.evaluate((url) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(`${img.naturalWidth}x${img.naturalHeight}`);
      img.onerror = () => resolve("error");
      img.src = url;
    }), sheetURL);
    const [, , w, h] = xywh.split(",").map(Number);
    assert.equal(loaded, `${w * 10}x${h * 10}`);
    await page.screenshot({ path: join(shots, `seek-preview-${name}.png`) });

    step(`${name}: away from the bar the picture goes`);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 3);
    await waitInPage(page, () => document.querySelector(".seek-preview").style.display === "none");
    assert.deepEqual(trouble, [], trouble.join("\n"));
    await page.context().close();
  }
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  removeWorkspace(work);
});

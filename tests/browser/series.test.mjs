// Series in Debian's Chromium, headless: scan a series of three short episodes, find it under
// "Series", go on with its first episode, play it to its end and land on the next one after
// the countdown; at the end of that one cancel the countdown and stay.
//   node series.test.mjs <telvaro binary> <folder for the screenshots>
import { execFileSync } from "node:child_process";
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { step, sleep, sql, workspace, startServer, stopServer, launchBrowser, newPage, waitInPage,
  run, removeWorkspace } from "./support.mjs";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node series.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const { work, media, port, base } = workspace("series");
let server;
let browser;

// Nothing on the page reaches past the right edge of a 390 px screen.
async function fitsPhone(page, what) {
  await page.setViewportSize({ width: 390, height: 844 });
  const overflow = await page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const past = [...document.querySelectorAll("header a, main a, main button, main h1, main li")]
      .filter((e) => e.getBoundingClientRect().right > width + 0.5)
      .map((e) => e.textContent.trim() || e.tagName);
    return { scroll: document.documentElement.scrollWidth, width, past };
  });
  assert.deepEqual(overflow.past, [], `${what} cut off at 390 px: ${overflow.past.join(", ")}`);
  assert.ok(overflow.scroll <= overflow.width, `${what} scrolls sideways: ${overflow.scroll} px`);
  await page.screenshot({ path: join(shots, `${what}-390.png`), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.screenshot({ path: join(shots, `${what}-1280.png`), fullPage: true });
}

// The next-episode card leaves the player's controls (the band along the video's bottom edge)
// free and stays on the screen, at a phone's width and a desktop's.
async function clearOfControls(page) {
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    await page.setViewportSize({ width, height });
    const box = await page.evaluate(() => {
      const rect = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
      return { card: rect(document.getElementById("next-episode")), video: rect(document.getElementById("video")),
        height: window.innerHeight };
    });
    const controlsTop = box.video.bottom - 56;
    const apart = box.card.bottom <= controlsTop || box.card.top >= box.video.bottom ||
      box.card.right <= box.video.left || box.card.left >= box.video.right;
    assert.ok(apart, `at ${width} px the countdown covers the player's controls: ${JSON.stringify(box)}`);
    assert.ok(box.card.bottom <= box.height, `at ${width} px the countdown is below the screen: ${JSON.stringify(box)}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

// Plays the player's video from just before its end.
async function playToTheEnd(page) {
  await waitInPage(page, () => document.getElementById("video").readyState >= 1);
  await page.evaluate(() => {
    const video = document.getElementById("video");
    video.currentTime = Math.max(0, video.duration - 0.5);
    return video.play();
  });
}

async function main() {
  step("making three 3 s episodes of one series in a season folder");
  const season = join(media, "Show Name", "Season 1");
  mkdirSync(season, { recursive: true });
  for (const episode of [1, 2, 3]) {
    execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=3",
      "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
      "-preset", "ultrafast", "-c:a", "aac", "-movflags", "+faststart", "-shortest",
      join(season, `Show.Name.S01E0${episode}.720p.WEB.x264-GRP.mp4`)]);
  }
  const db = join(work, "library.db");
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = ["${media}"]`,
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "en"`, ""].join("\n"));
  execFileSync(binary, ["-config", join(work, "config.toml"), "-scan"], { cwd: work, stdio: "inherit" });
  const id = (e) => sql(db, `SELECT id FROM videos WHERE parsed_episode=${e}`);
  const [first, second] = [id(1), id(2)];
  server = await startServer(binary, join(work, "config.toml"), work, base);

  browser = await launchBrowser(["--autoplay-policy=no-user-gesture-required"]);
  const page = await newPage(browser);
  const trouble = [];
  page.on("console", (m) => { if (m.type() === "error") trouble.push(`console: ${m.text()} (${m.location().url})`); });
  page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => {
    // Leaving a player stops its stream, and the position it saves on leaving goes on without
    // the page (a keep-alive request, which the page's view of its requests reports aborted).
    if (/\/(stream\/\d+|api\/videos\/\d+\/progress)$/.test(r.url()) &&
        r.failure()?.errorText === "net::ERR_ABORTED") return;
    trouble.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on("response", (r) => { if (r.status() >= 400) trouble.push(`HTTP ${r.status()}: ${r.url()}`); });

  step("navigation → Series → one card for the series");
  await page.goto(`${base}/`);
  await page.click("nav a:has-text('Series')");
  await page.waitForURL(`${base}/series`);
  assert.deepEqual(await page.locator(".card-title").allTextContents(), ["Show Name"]);
  assert.deepEqual(await page.locator(".card-meta").allTextContents(), ["3 episodes · 1 season", "0/3 watched"]);
  await fitsPhone(page, "series-list");

  step("card → series page: episodes in order, continue with S01E01");
  await page.click("a.card");
  await page.waitForURL(`${base}/series/showname`);
  assert.deepEqual(await page.locator(".episode-label").allTextContents(), ["S01E01", "S01E02", "S01E03"]);
  assert.equal((await page.locator(".show-continue").textContent()).trim(), "▶ Continue with S01E01");
  await fitsPhone(page, "series-page");

  step("continue → the first episode plays to its end → the next episode opens after the countdown");
  await page.click(".show-continue");
  await page.waitForURL(`${base}/watch/${first}`);
  await playToTheEnd(page);
  await waitInPage(page, () => !document.getElementById("next-episode").hidden);
  assert.match(await page.locator("#next-episode").textContent(), /Next episode\s+Show Name · S01E02\s/);
  const counted = await waitInPage(page, () => Number(document.getElementById("next-seconds").textContent) < 10 &&
    document.getElementById("next-seconds").textContent);
  assert.ok(Number(counted) >= 0, `countdown shows ${counted}`);
  await clearOfControls(page);
  await fitsPhone(page, "next-episode");
  await page.waitForURL(`${base}/watch/${second}`, { timeout: 30000 });
  assert.equal(sql(db, `SELECT watched FROM videos WHERE id=${first}`), "1", "the ended episode is watched");

  step("the second episode's end: cancel keeps the page");
  await playToTheEnd(page);
  await waitInPage(page, () => !document.getElementById("next-episode").hidden);
  await page.click("#next-cancel");
  assert.equal(await page.locator("#next-episode").isHidden(), true);
  await sleep(11000);  // longer than the countdown
  assert.equal(page.url(), `${base}/watch/${second}`);

  step("the series page goes on after the last episode watched");
  let watched = "";
  for (let i = 0; i < 50 && watched !== "1"; i++) {
    await sleep(100);
    watched = sql(db, `SELECT watched FROM videos WHERE id=${second}`);
  }
  await page.goto(`${base}/series/showname`);
  assert.equal((await page.locator(".show-continue").textContent()).trim(), "▶ Continue with S01E03");
  assert.equal(await page.locator(".episode-mark").count(), 2);
  assert.deepEqual(trouble, [], trouble.join("\n"));
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  removeWorkspace(work);
});

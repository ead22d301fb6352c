// The watched mark in Debian's Chromium, headless: an episode played to its end stays watched
// when its player is opened again and left after a moment; a look at a fresh episode's first
// seconds does not make it "in progress"; the mark is set and taken back by hand on the series
// page and the detail page; a mark that cannot be saved says so on the page.
//   node watched.test.mjs <telvaro binary> <folder for the screenshots>
import { execFileSync } from "node:child_process";
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { step, sleep, sql, workspace, startServer, stopServer, launchBrowser, newPage, waitInPage,
  run, removeWorkspace } from "./support.mjs";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node watched.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const { work, media, port, base } = workspace("watched");
let server;
let browser;

// Plays the player's video until it has shown `seconds`, pauses it and waits for the position
// saved on pausing to be answered.
async function playFor(page, seconds) {
  await waitInPage(page, (s) => document.getElementById("video").currentTime >= s, seconds);
  const saved = page.waitForResponse((r) => r.request().method() === "PUT" && /\/progress$/.test(r.url()));
  await page.evaluate(() => document.getElementById("video").pause());
  assert.equal((await saved).status(), 204);
}

async function main() {
  step("making three 40 s episodes of one series");
  const season = join(media, "Show Name", "Season 1");
  mkdirSync(season, { recursive: true });
  for (const episode of [1, 2, 3]) {
    execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:duration=40",
      "-f", "lavfi", "-i", "sine=frequency=440:duration=40", "-c:v", "libx264", "-pix_fmt", "yuv420p",
      "-preset", "ultrafast", "-c:a", "aac", "-movflags", "+faststart", "-shortest",
      join(season, `Show.Name.S01E0${episode}.720p.WEB.x264-GRP.mp4`)]);
  }
  const db = join(work, "library.db");
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = ["${media}"]`,
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "en"`, ""].join("\n"));
  execFileSync(binary, ["-config", join(work, "config.toml"), "-scan"], { cwd: work, stdio: "inherit" });
  const id = (e) => sql(db, `SELECT id FROM videos WHERE parsed_episode=${e}`);
  const [first, second, third] = [id(1), id(2), id(3)];
  const state = (video) => sql(db, `SELECT watched, playback_position, IFNULL(last_played, '-') FROM videos WHERE id=${video}`);
  server = await startServer(binary, join(work, "config.toml"), work, base);

  browser = await launchBrowser(["--autoplay-policy=no-user-gesture-required"]);
  const page = await newPage(browser);
  const trouble = [];
  // The one refusal the test provokes at its end.
  const refused = `${base}/api/videos/${first}/watched`;
  page.on("console", (m) => {
    if (m.type() === "error" && !(m.location().url === refused && /status of 404/.test(m.text()))) {
      trouble.push(`console: ${m.text()} (${m.location().url})`);
    }
  });
  page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  // Every position the player sends, and those answered.
  let saves = 0;
  let answered = 0;
  const isSave = (r) => r.method() === "PUT" && /\/progress$/.test(r.url());
  page.on("request", (r) => { if (isSave(r)) saves++; });
  page.on("requestfinished", (r) => { if (isSave(r)) answered++; });
  page.on("requestfailed", (r) => {
    if (isSave(r)) answered++;
    // Leaving a player stops its stream, and the position it saves on leaving goes on without
    // the page (a keep-alive request, which the page's view of its requests reports aborted).
    if (/\/(stream\/\d+|api\/videos\/\d+\/progress)$/.test(r.url()) &&
        r.failure()?.errorText === "net::ERR_ABORTED") return;
    trouble.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on("response", (r) => {
    if (r.status() >= 400 && !(r.url() === refused && r.status() === 404)) trouble.push(`HTTP ${r.status()}: ${r.url()}`);
  });
  const meta = () => page.locator(".show-meta").textContent();
  const toggle = (video) => page.locator(`button.episode-toggle[data-watched-video="${video}"]`);

  step("S01E03 played to its end is watched");
  await page.goto(`${base}/watch/${third}`);
  await waitInPage(page, () => document.getElementById("video").readyState >= 1);
  await page.evaluate(() => {
    const video = document.getElementById("video");
    video.currentTime = video.duration - 0.5;
    return video.play();
  });
  await waitInPage(page, () => document.getElementById("video").ended);
  // The save on the pause that comes with the end, and any before it.
  for (const end = Date.now() + 10000; saves === 0 || answered < saves; await sleep(50)) {
    assert.ok(Date.now() < end, `${saves} saves, ${answered} answered`);
  }
  // The mark and the place; leaving the ended player saves its place once more, with its time.
  const mark = (video) => {
    const [watched, position] = state(video).split("|");
    return `${watched}|${Math.round(Number(position))}`;
  };
  assert.equal(mark(third), "1|40");

  step("its player opened again and left after a moment: still watched, nothing to resume");
  await page.goto(`${base}/watch/${third}`);
  await playFor(page, 1.5);
  assert.equal(mark(third), "1|40", "a peek at a watched episode changes nothing");
  await page.goto(`${base}/series/showname`);
  assert.match(await meta(), /1\/3 watched/);
  assert.equal(await page.locator(".episode-resume").count(), 0);
  assert.equal(await page.locator(`.episode-watched .episode-play[href="/watch/${third}"]`).count(), 1);

  step("a look at the first seconds of a fresh episode does not start it");
  await page.goto(`${base}/watch/${first}`);
  await playFor(page, 1.5);
  assert.equal(state(first), "0|0.0|-");
  await page.goto(`${base}/collections`);
  assert.equal(await page.locator('a[href="/?collection=continue"] .collection-count').textContent(), "0",
    "nothing to continue watching");
  await page.goto(`${base}/series/showname`);
  assert.equal(await page.locator(".episode-resume").count(), 0);
  assert.equal((await page.locator(".show-continue").textContent()).trim(), "▶ Continue with S01E01");

  step("series page: mark S01E02 watched, then S01E03 unwatched");
  assert.equal(await toggle(second).getAttribute("title"), "Mark as watched");
  await Promise.all([page.waitForNavigation(), toggle(second).click()]);
  assert.match(await meta(), /2\/3 watched/);
  assert.equal(await toggle(second).getAttribute("title"), "Mark as unwatched");
  await page.screenshot({ path: join(shots, "watched-series.png"), fullPage: true });
  await Promise.all([page.waitForNavigation(), toggle(third).click()]);
  assert.match(await meta(), /1\/3 watched/);
  // Taken back after its end, it starts again from the beginning instead of "resume at 0:39".
  assert.equal(sql(db, `SELECT watched, playback_position FROM videos WHERE id=${third}`), "0|0.0");
  assert.equal(await page.locator(".episode-resume").count(), 0);

  step("detail page: mark and unmark S01E01");
  await page.goto(`${base}/video/${first}`);
  const button = page.locator(`button[data-watched-video="${first}"]`);
  assert.equal((await button.textContent()).trim(), "Mark as watched");
  await Promise.all([page.waitForNavigation(), button.click()]);
  assert.equal((await button.textContent()).trim(), "Mark as unwatched");
  assert.match(state(first), /^1\|/);
  await Promise.all([page.waitForNavigation(), button.click()]);
  assert.equal((await button.textContent()).trim(), "Mark as watched");
  assert.match(state(first), /^0\|/);

  step("a mark that cannot be saved is reported on the page");
  sql(db, `DELETE FROM videos WHERE id=${first}`);
  await button.click();
  await waitInPage(page, () => !document.getElementById("watched-status").hidden);
  assert.equal(await page.locator("#watched-status").textContent(), "The mark was not saved: 404 page not found");
  assert.equal(await button.isEnabled(), true);

  assert.deepEqual(trouble, [], trouble.join("\n"));
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  removeWorkspace(work);
});

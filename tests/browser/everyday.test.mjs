// What people expect of a media server every day, in Debian's Chromium, headless: the start page
// goes on where they left off (a film begun, the next episode of a series), the search answers
// while they type and takes dots for spaces, and the player obeys the usual keys.
//   node everyday.test.mjs <telvaro binary> <folder for the screenshots>
import { execFileSync } from "node:child_process";
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { step, sql, workspace, startServer, stopServer, launchBrowser, newPage, waitInPage, run,
  removeWorkspace } from "./support.mjs";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node everyday.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const { work, media, port, base } = workspace("everyday");
let server;
let browser;

function video(path, seconds) {
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", `testsrc2=size=160x90:rate=10:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`, "-c:v", "libx264", "-pix_fmt", "yuv420p",
    "-preset", "ultrafast", "-c:a", "aac", "-movflags", "+faststart", "-shortest", path]);
}

const cardIDs = (page, within) => page.locator(`${within} a.card`).evaluateAll(
  (cards) => cards.map((a) => a.getAttribute("href")));

async function main() {
  step("a series of three episodes, a 30 s film with English subtitles beside it, another film");
  const season = join(media, "Kaze no Tabi");
  mkdirSync(season, { recursive: true });
  for (const e of [1, 2, 3]) video(join(season, `Kaze.no.Tabi.S01E0${e}.1080p.WEB.x264-GRP.mp4`), 2);
  video(join(media, "Northern.Lights.2019.mp4"), 30);
  writeFileSync(join(media, "Northern.Lights.2019.en.srt"), "1\n00:00:00,000 --> 00:00:30,000\nNorth\n");
  video(join(media, "Another.Film.mp4"), 2);
  const db = join(work, "library.db");
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = ["${media}"]`,
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "de"`, ""].join("\n"));
  execFileSync(binary, ["-config", join(work, "config.toml"), "-scan"], { cwd: work, stdio: "inherit" });
  const id = (where) => sql(db, `SELECT id FROM videos WHERE ${where}`);
  const [e1, e2, e3] = [1, 2, 3].map((e) => id(`parsed_episode=${e}`));
  const film = id("filename LIKE 'Northern%'");
  assert.ok(e1 && e2 && e3 && film, "the scan found the episodes and the film");
  server = await startServer(binary, join(work, "config.toml"), work, base);

  browser = await launchBrowser(["--autoplay-policy=no-user-gesture-required"]);
  const page = await newPage(browser);
  const trouble = [];
  page.on("console", (m) => { if (m.type() === "error") trouble.push(`console: ${m.text()} (${m.location().url})`); });
  page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => {
    // A search overtaken by the next key is called off; leaving a player stops its stream and
    // sends its position on without the page.
    if (/\/(\?q=.*|stream\/\d+|api\/videos\/\d+\/progress)$/.test(r.url()) &&
        r.failure()?.errorText === "net::ERR_ABORTED") return;
    trouble.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on("response", (r) => { if (r.status() >= 400) trouble.push(`HTTP ${r.status()}: ${r.url()}`); });

  step("nothing played yet: no rows above the library");
  await page.goto(`${base}/`);
  assert.equal(await page.locator(".shelf").count(), 0);
  assert.equal((await cardIDs(page, "#library-results > ul.grid")).length, 5);

  step("a film begun and the first episode watched: Weiterschauen and Als Nächstes");
  const progress = (videoID, position, watched) => page.evaluate(([v, p, w]) => fetch(`/api/videos/${v}/progress`, {
    method: "PUT", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ position: p, watched: w }) }).then((r) => r.status), [videoID, position, watched]);
  assert.equal(await progress(film, 12, false), 204);
  assert.equal(await progress(e1, 2, true), 204);
  await page.goto(`${base}/`);
  assert.deepEqual(await page.locator(".shelf h2").allTextContents(), ["Weiterschauen", "Als Nächstes"]);
  assert.deepEqual(await cardIDs(page, "#shelf-continue + ul"), [`/video/${film}`]);
  assert.deepEqual(await cardIDs(page, "#shelf-next-up + ul"), [`/video/${e2}`]);
  await page.screenshot({ path: join(shots, "everyday-rows.png"), fullPage: true });

  step("typing a search with spaces for the dots: the list follows without a reload");
  await page.evaluate(() => { window.sameDocument = true; });
  await page.click("input[name=q]");
  await page.keyboard.type("kaze no tabi s01e03", { delay: 30 });
  await waitInPage(page, () => location.search.startsWith("?q=kaze+no+tabi+s01e03&"));
  await waitInPage(page, () => document.querySelectorAll("#library-results a.card").length === 1);
  assert.deepEqual(await cardIDs(page, "#library-results"), [`/video/${e3}`]);
  assert.equal(await page.locator(".shelf").count(), 0, "a search shows no rows");
  assert.equal(await page.evaluate(() => window.sameDocument && document.activeElement.name), "q");
  assert.equal(await page.locator("input[name=q]").inputValue(), "kaze no tabi s01e03");
  await page.screenshot({ path: join(shots, "everyday-search.png"), fullPage: true });

  step("a word that is not there finds nothing; the field emptied brings the rows back");
  await page.keyboard.type("x");
  await waitInPage(page, () => document.querySelector("#library-results .empty"));
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Backspace");
  await waitInPage(page, () => document.querySelectorAll("#library-results .shelf").length === 2);
  assert.equal((await cardIDs(page, "#library-results > ul.grid")).length, 5);
  assert.ok(await page.evaluate(() => window.sameDocument));

  step("the search sent with Enter is the same page");
  await page.fill("input[name=q]", "Northern Lights");
  await page.keyboard.press("Enter");
  await page.waitForURL(`${base}/?q=Northern+Lights&resolution=&state=`);
  assert.deepEqual(await cardIDs(page, "#library-results"), [`/video/${film}`]);

  step("the player: space and k, m, the arrows and j/l, c, ? and f");
  await page.goto(`${base}/watch/${film}`);
  await waitInPage(page, () => document.getElementById("video").readyState >= 1);
  const state = () => page.evaluate(() => {
    const v = document.getElementById("video");
    return { paused: v.paused, muted: v.muted, time: Math.round(v.currentTime),
      subtitles: [...v.textTracks].map((t) => t.mode).join(), help: !document.getElementById("player-help").hidden };
  });
  await page.evaluate(async () => {
    const v = document.getElementById("video");
    v.pause();
    v.currentTime = 12;
  });
  const pressed = async (key, expect) => {
    await page.keyboard.press(key);
    await waitInPage(page, ([e]) => {
      const v = document.getElementById("video");
      const now = { paused: v.paused, muted: v.muted, time: Math.round(v.currentTime),
        subtitles: [...v.textTracks].map((t) => t.mode).join(), help: !document.getElementById("player-help").hidden };
      return Object.entries(e).every(([k, value]) => now[k] === value);
    }, [expect], { timeout: 5000 }).catch(async () => {
      assert.fail(`after ${key}: ${JSON.stringify(await state())}, expected ${JSON.stringify(expect)}`);
    });
  };
  await pressed("k", { paused: false });
  await pressed("k", { paused: true });
  await pressed("Space", { paused: false });
  await pressed("Space", { paused: true });
  await pressed("m", { muted: true });
  await pressed("m", { muted: false });
  await page.evaluate(() => { document.getElementById("video").currentTime = 12; });
  await pressed("ArrowRight", { time: 22 });
  await pressed("j", { time: 12 });
  await pressed("l", { time: 22 });
  await pressed("ArrowLeft", { time: 12 });
  await pressed("ArrowLeft", { time: 2 });
  await pressed("j", { time: 0 });
  await pressed("c", { subtitles: "showing" });
  await pressed("c", { subtitles: "disabled" });
  await pressed("c", { subtitles: "showing" });
  await pressed("?", { help: true });
  assert.match(await page.locator("#player-help").textContent(), /Tastenkürzel[\s\S]*Leertaste[\s\S]*Vollbild/);
  await page.screenshot({ path: join(shots, "everyday-player-help.png") });
  await pressed("k", { help: true, paused: true });  // the overview takes no other key
  await pressed("Escape", { help: false });
  await page.keyboard.press("f");
  await waitInPage(page, () => document.fullscreenElement === document.getElementById("video"), undefined, { timeout: 5000 });
  await page.keyboard.press("f");
  await waitInPage(page, () => document.fullscreenElement === null, undefined, { timeout: 5000 });

  step("keys typed into a field are the field's");
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.id = "typed";
    document.querySelector(".player-bar").append(input);
  });
  await page.click("#typed");
  await page.keyboard.type("km?cl ");
  assert.equal(await page.locator("#typed").inputValue(), "km?cl ");
  assert.deepEqual(await state(), { paused: true, muted: false, time: 0, subtitles: "showing", help: false });

  assert.deepEqual(trouble, [], trouble.join("\n"));
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  removeWorkspace(work);
});

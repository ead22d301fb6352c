// The detail page's AniDB and NFO panels in Debian's Chromium, headless, against the real
// program and a fake AniDB API and image server on 127.0.0.1 (gzip-compressed XML like AniDB's):
// look an anime up from the panel (its cover becomes the poster), apply it (the stored AniDB
// panel appears and the NFO file is written), edit the title, read the NFO file back, write it
// again, and see a refused lookup's text.
//   node anidb_nfo_panels.test.mjs <telvaro binary> <folder for the screenshots>
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import assert from "node:assert/strict";
import { step, sleep, sql, workspace, startServer, stopServer, launchBrowser, newPage, waitInPage,
  run, removeWorkspace } from "./support.mjs";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node anidb_nfo_panels.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const { work, port, base } = workspace("anidb");
let server;
let browser;
let fake;

const record = `<?xml version="1.0" encoding="UTF-8"?>
<anime id="4711" restricted="false">
  <type>TV Series</type>
  <episodecount>14</episodecount>
  <startdate>2006-04-02</startdate>
  <enddate>2006-07-02</enddate>
  <titles>
    <title xml:lang="en" type="official">The Melancholy of Haruhi Suzumiya</title>
    <title xml:lang="x-jat" type="main">Suzumiya Haruhi no Yuuutsu</title>
    <title xml:lang="ja" type="official">涼宮ハルヒの憂鬱</title>
  </titles>
  <creators><name id="8" type="Direction">Ishihara Tatsuya</name></creators>
  <description>Eine Schülerin &amp; ihr Club.
Zweite Zeile.</description>
  <ratings><permanent count="10" votes="100">8.25</permanent></ratings>
  <picture>221.jpg</picture>
  <tags><tag id="30" weight="600"><name>Schule</name></tag></tags>
</anime>`;

// AniDB as far as the program uses it: the anime request and the cover images.
const seen = [];
let cover;
function startFake() {
  fake = createServer((req, res) => {
    seen.push(req.url);
    if (req.url.startsWith("/httpapi?")) {
      const aid = new URL(req.url, "http://x").searchParams.get("aid");
      const body = aid === "4711" ? record : "<error>No such anime</error>";
      res.writeHead(200, { "Content-Type": "text/xml", "Content-Encoding": "gzip" });
      res.end(gzipSync(body));
      return;
    }
    if (req.url === "/images/main/221.jpg") {
      res.writeHead(200, { "Content-Type": "image/jpeg" });
      res.end(cover);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((r) => fake.listen(0, "127.0.0.1", () => r(fake.address().port)));
}

async function main() {
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "color=c=orange:s=120x180", "-frames:v", "1",
    join(work, "cover.jpg")]);
  cover = readFileSync(join(work, "cover.jpg"));
  const fakePort = await startFake();
  const db = join(work, "library.db");
  const videos = join(work, "Anime");
  mkdirSync(videos);
  writeFileSync(join(videos, "Haruhi 01.mkv"), "");
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = []`,
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "de"`, ""].join("\n"));

  step("starting the server; one catalogued video; the AniDB client through the settings route");
  server = await startServer(binary, join(work, "config.toml"), work, base);
  const videoPath = join(videos, "Haruhi 01.mkv");
  sql(db, "INSERT INTO videos(path,filename,title,size,modified_at,added_at,tags) " +
    `VALUES('${videoPath}','Haruhi 01.mkv','haruhi 01',1000,1,1,'anime')`);
  const id = sql(db, "SELECT id FROM videos");
  for (const [key, value] of [["anidb_api_base", `http://127.0.0.1:${fakePort}`], ["anidb_image_base", `http://127.0.0.1:${fakePort}`]]) {
    sql(db, `INSERT INTO plugin_settings VALUES('online-metadata','${key}','${value}')`);
  }
  const form = new FormData();
  form.set("tmdb_token", "");
  form.set("anidb_client", "Telvaro");
  form.set("anidb_clientver", "1");
  assert.equal((await fetch(`${base}/api/plugins/online/settings`, { method: "POST", body: form })).status, 204);

  browser = await launchBrowser();
  const page = await newPage(browser);
  // Every console error fails the test, except the browser's note on the one refusal the test
  // asks for; every failed request too, except the apply and read requests that the page's
  // reload cuts short after their 204 answer has arrived.
  const problems = [];
  const answers = new Map();
  let refusalsExpected = 0;
  page.on("response", (r) => answers.set(r.url(), r.status()));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (refusalsExpected > 0 && m.text().includes("status of 400")) { refusalsExpected--; return; }
    if (m.location().url.endsWith("/favicon.ico")) return;
    problems.push(`console: ${m.text()} ${JSON.stringify(m.location())}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => {
    if (/\/api\/plugins\/(anidb\/apply|nfo\/\d+\/read)$/.test(r.url()) && answers.get(r.url()) === 204) return;
    problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });

  step("detail page → online panel → looking up AID 4711 lists the record and saves its cover");
  await page.goto(`${base}/video/${id}`);
  assert.equal(await page.locator("summary:has-text('Gespeicherte AniDB-Daten')").count(), 0);
  await page.click("summary:has-text('AniDB / TMDB')");
  await page.fill("#anidb-aid", "4711");
  await page.click("#anidb-search");
  await page.waitForSelector("#metadata-results .result-row");
  assert.equal(await page.textContent("#metadata-results .result-row span"), "Suzumiya Haruhi no Yuuutsu");
  assert.deepEqual(seen, ["/httpapi?request=anime&protover=1&client=telvaro&clientver=1&aid=4711",
    "/images/main/221.jpg"]);
  const coverPath = join(videos, "Haruhi 01.anidb-cover.jpg");
  assert.ok(existsSync(coverPath), "no cover beside the video");
  assert.equal(sql(db, `SELECT poster FROM videos WHERE id=${id}`), coverPath);
  assert.equal(sql(db, `SELECT title FROM videos WHERE id=${id}`), "haruhi 01");

  step("applying it: the page reloads with the title, the poster and the stored AniDB panel");
  await Promise.all([
    page.waitForEvent("load"),
    page.click("#metadata-results .result-row button"),
  ]);
  await waitInPage(page, () => document.querySelector("h1").textContent === "Suzumiya Haruhi no Yuuutsu");
  await waitInPage(page, () => { const img = document.querySelector("img.poster"); return img && img.complete && img.naturalWidth === 120; });
  await page.click("summary:has-text('Gespeicherte AniDB-Daten · AID 4711')");
  const facts = await page.textContent("details:has(summary:has-text('Gespeicherte AniDB-Daten'))");
  for (const text of ["TV Series", "14", "2006-04-02 – 2006-07-02", "8.25 / 10", "涼宮ハルヒの憂鬱", "Schule", "Ishihara Tatsuya",
    "Eine Schülerin & ihr Club."]) {
    assert.ok(facts.includes(text), `the stored panel lacks ${text}: ${facts}`);
  }
  await page.screenshot({ path: join(shots, "anidb-applied-1280.png"), fullPage: true });
  assert.equal(sql(db, `SELECT external_ids FROM videos WHERE id=${id}`), '{"anidb":4711}');
  const nfoPath = join(videos, "Haruhi 01.nfo");
  const nfo = readFileSync(nfoPath, "utf8");
  assert.ok(nfo.startsWith('<?xml version="1.0" encoding="UTF-8"?>\n<movie>\n  <title>Suzumiya Haruhi no Yuuutsu</title>\n' +
    "  <originaltitle>涼宮ハルヒの憂鬱</originaltitle>\n  <plot>Eine Schülerin &amp; ihr Club.&#xA;Zweite Zeile.</plot>\n" +
    "  <tag>anime</tag>\n  <tag>Schule</tag>\n"), nfo);
  assert.ok(nfo.endsWith("</anidb>\n</movie>"), nfo);

  step("a changed title comes back from the NFO file through its panel");
  sql(db, `UPDATE videos SET title='Von Hand' WHERE id=${id}`);
  await page.goto(`${base}/video/${id}`);
  assert.equal(await page.textContent("h1"), "Von Hand");
  await page.click("summary:has-text('NFO-Datei')");
  await Promise.all([page.waitForEvent("load"), page.click("#nfo-read")]);
  await waitInPage(page, () => document.querySelector("h1").textContent === "Suzumiya Haruhi no Yuuutsu");
  assert.equal(sql(db, `SELECT tags FROM videos WHERE id=${id}`), "anime, Schule");

  step("writing the NFO file again gives the same file");
  rmSync(nfoPath);
  await page.click("summary:has-text('NFO-Datei')");
  await page.click("#nfo-write");
  await waitInPage(page, () => document.getElementById("nfo-result").textContent.trim() === "Erfolgreich");
  assert.equal(readFileSync(nfoPath, "utf8"), nfo);
  await page.screenshot({ path: join(shots, "nfo-written-1280.png"), fullPage: true });

  step("an AID AniDB does not know shows AniDB's text");
  await page.click("summary:has-text('AniDB / TMDB')");
  await page.fill("#anidb-aid", "99");
  refusalsExpected = 1;
  await page.click("#anidb-search");
  await waitInPage(page, () => document.getElementById("metadata-results").textContent.startsWith("Fehler"), undefined, { timeout: 60000 });
  assert.equal(await page.textContent("#metadata-results"), "Fehler: AniDB: No such anime");
  assert.equal(sql(db, `SELECT count(*) FROM plugin_cache`), "1");

  step("an NFO file of other software: the page shows its plot, genres, tags, year and rating");
  writeFileSync(nfoPath, '<?xml version="1.0" encoding="UTF-8"?>\n<movie><title>Haruhi</title>' +
    "<plot>Ein Club.\nZweite Zeile.</plot><year>2006</year><genre>Drama / Komödie</genre>" +
    "<tag>anime</tag><ratings><rating name=\"tmdb\" max=\"100\" default=\"true\"><value>81</value></rating></ratings></movie>");
  await page.goto(`${base}/video/${id}`);
  await page.click("summary:has-text('NFO-Datei')");
  await Promise.all([page.waitForEvent("load"), page.click("#nfo-read")]);
  await waitInPage(page, () => document.querySelector("h1").textContent === "Haruhi");
  assert.equal(await page.textContent(".about .description"), "Ein Club.\nZweite Zeile.");
  assert.deepEqual(await page.locator(".about .genres li").allTextContents(), ["Drama", "Komödie"]);
  assert.deepEqual(await page.locator(".about .tags li").allTextContents(), ["anime"]);
  assert.ok(await page.isVisible("dd:has-text('2006')"));
  assert.ok(await page.isVisible("dd:has-text('★ 8,1 / 10')"));
  await page.screenshot({ path: join(shots, "described-1280.png"), fullPage: true });

  step("a genre is a search of the library, which finds the video by it");
  await Promise.all([page.waitForEvent("load"), page.click(".about .genres a:has-text('Komödie')")]);
  assert.equal(await page.inputValue("input[name=q]"), "Komödie");
  assert.deepEqual(await page.locator(".card-title").allTextContents(), ["Haruhi"]);
  assert.equal(await page.textContent(".card-meta .card-year"), "2006");

  assert.deepEqual(problems, []);
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  if (fake) fake.close();
  removeWorkspace(work);
});

// The detail page's TMDB panel in Debian's Chromium, headless, against the real program and a
// fake TMDB on 127.0.0.1: a search without a token says so in German, the token alone is saved
// through the settings page, then search from the panel, pick a series hit, apply it, and see
// the page come back with the new title.
//   node tmdb_panel.test.mjs <telvaro binary> <folder for the screenshots>
import { writeFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import assert from "node:assert/strict";
import { step, sleep, sql, workspace, startServer, stopServer, launchBrowser, newPage, waitInPage,
  run, removeWorkspace } from "./support.mjs";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node tmdb_panel.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const token = "tmdb-browser-secret-42";
const { work, port, base } = workspace("tmdb");
let server;
let browser;
let fake;

// TMDB as far as the program uses it: the multi search, answering by the query.
const seen = [];
function startFake() {
  fake = createServer((req, res) => {
    seen.push({ url: req.url, authorization: req.headers.authorization });
    const query = new URL(req.url, "http://x").searchParams.get("query");
    if (query === "kaputt") {
      res.writeHead(401, { "Content-Type": "application/json" });
      res.end('{"status_code":7,"status_message":"Invalid API key"}');
      return;
    }
    res.writeHead(200, { "Content-Type": "application/json;charset=utf-8" });
    res.end(JSON.stringify({
      page: 1,
      results: [
        { id: 1396, media_type: "tv", name: "Breaking Bad", original_name: "Breaking Bad",
          first_air_date: "2008-01-20", overview: "Ein Chemielehrer <b>kocht</b>." },
        { id: 17419, media_type: "person", name: "Bryan Cranston" },
        { id: 603, media_type: "movie", title: "Matrix", original_title: "The Matrix" },
      ],
    }));
  });
  return new Promise((r) => fake.listen(0, "127.0.0.1", () => r(fake.address().port)));
}

async function main() {
  const fakePort = await startFake();
  const db = join(work, "library.db");
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = []`,
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "de"`, ""].join("\n"));

  step("starting the server; one catalogued video");
  server = await startServer(binary, join(work, "config.toml"), work, base);
  sql(db, "INSERT INTO videos(path,filename,title,size,modified_at,added_at,tags,external_ids) " +
    "VALUES('/nirgends/bb.s01e01.mkv','bb.s01e01.mkv','bb s01e01',1000,1,1,'serie','{\"anidb\":9}')");
  const id = sql(db, "SELECT id FROM videos");
  sql(db, `INSERT INTO plugin_settings VALUES('online-metadata','tmdb_api_base','http://127.0.0.1:${fakePort}')`);

  browser = await launchBrowser();
  const page = await newPage(browser);
  // Every console error fails the test, except the browser's own notes on the refusals the test
  // asks for; every failed request too, except the apply request that the page's reload
  // cuts short after its 204 answer has arrived.
  const problems = [];
  const answers = new Map();
  let refusalsExpected = 0;
  page.on("response", (r) => answers.set(r.url(), r.status()));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (refusalsExpected > 0 && m.text().includes("status of 400")) { refusalsExpected--; return; }
    // The browser asks for /favicon.ico on its own; the pages name no icon.
    if (m.location().url.endsWith("/favicon.ico")) return;
    problems.push(`console: ${m.text()} ${JSON.stringify(m.location())}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => {
    if (r.url().endsWith("/api/plugins/tmdb/apply") && answers.get(r.url()) === 204) return;
    problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });

  step("without a token the search says so in the interface's language");
  await page.goto(`${base}/video/${id}`);
  await page.click("summary:has-text('AniDB / TMDB')");
  await page.fill("#tmdb-query", "Breaking Bad");
  refusalsExpected = 1;
  await page.click("#tmdb-search");
  await waitInPage(page, () => document.getElementById("metadata-results").textContent.startsWith("Fehler"));
  assert.equal(await page.textContent("#metadata-results"), "Fehler: TMDB ist noch nicht konfiguriert. " +
    "Unter Einstellungen > Plugins bitte den TMDB Read Access Token eintragen");
  assert.equal(seen.length, 0);

  step("storing only the token through the settings page, the AniDB fields left empty");
  await page.goto(`${base}/settings`);
  await page.click("#tab-plugins");
  assert.equal(await page.inputValue("input[name=anidb_client]"), "");
  assert.equal(await page.inputValue("input[name=anidb_clientver]"), "");
  await page.fill("input[name=tmdb_token]", ` ${token} `);
  await Promise.all([
    page.waitForEvent("requestfinished", (r) => r.url().endsWith("/api/plugins/online/settings")),
    page.click("#online-save"),
  ]);
  await waitInPage(page, () => document.getElementById("online-status").textContent === " Gespeichert.");
  assert.equal(sql(db, "SELECT value FROM plugin_settings WHERE key='tmdb_token'"), token);
  const plugins = await (await fetch(`${base}/api/plugins`)).text();
  assert.ok(plugins.includes('"Configured":true'), plugins);
  assert.ok(!plugins.includes(token), "the token is shown");

  step("detail page → online panel → a search TMDB refuses shows its failure");
  await page.goto(`${base}/video/${id}`);
  await page.click("summary:has-text('AniDB / TMDB')");
  await page.fill("#tmdb-query", "kaputt");
  refusalsExpected = 1;
  await page.click("#tmdb-search");
  await waitInPage(page, () => document.getElementById("metadata-results").textContent.startsWith("Fehler"));
  assert.equal(await page.textContent("#metadata-results"), "Fehler: TMDB HTTP 401 Unauthorized");

  step("searching lists the series and the film, not the person");
  await page.fill("#tmdb-query", "  Breaking Bad ");
  await page.click("#tmdb-search");
  await page.waitForSelector("#metadata-results .result-row");
  const rows = await page.$$eval("#metadata-results .result-row span", (s) => s.map((e) => e.textContent));
  assert.deepEqual(rows, ["Breaking Bad", "Matrix"]);
  assert.equal(await page.isEnabled("#tmdb-search"), true);
  await page.screenshot({ path: join(shots, "tmdb-results-1280.png"), fullPage: true });
  const last = seen[seen.length - 1];
  assert.equal(last.url, "/3/search/multi?language=de-DE&query=Breaking+Bad");
  assert.equal(last.authorization, `Bearer ${token}`);

  step("the same search again comes from the cache");
  const asked = seen.length;
  await page.fill("#tmdb-query", "BREAKING BAD");
  await page.click("#tmdb-search");
  await waitInPage(page, () => document.querySelectorAll("#metadata-results .result-row").length === 2);
  assert.equal(seen.length, asked);

  step("applying the series hit: the page reloads with its title");
  await Promise.all([
    page.waitForEvent("load"),
    page.click("#metadata-results .result-row:first-child button"),
  ]);
  await waitInPage(page, () => document.querySelector("h1").textContent === "Breaking Bad");
  assert.equal(await page.inputValue("#tmdb-query"), "Breaking Bad");
  await page.screenshot({ path: join(shots, "tmdb-applied-1280.png"), fullPage: true });
  assert.equal(sql(db, `SELECT title FROM videos WHERE id=${id}`), "Breaking Bad");
  assert.equal(sql(db, `SELECT description FROM videos WHERE id=${id}`), "Ein Chemielehrer <b>kocht</b>.");
  assert.equal(sql(db, `SELECT external_ids FROM videos WHERE id=${id}`), '{"tmdb":1396,"type":"tv"}');
  assert.equal(sql(db, `SELECT tags FROM videos WHERE id=${id}`), "serie");

  step("the page never showed the token");
  assert.ok(!(await page.content()).includes(token));
  assert.deepEqual(problems, []);
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  if (fake) fake.close();
  removeWorkspace(work);
});

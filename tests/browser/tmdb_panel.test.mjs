// The detail page's TMDB panel in Debian's Chromium, headless, against the real program and a
// fake TMDB on 127.0.0.1: store the token through the settings route, search from the panel,
// pick a series hit, apply it, and see the page come back with the new title.
//   node tmdb_panel.test.mjs <telvaro binary> <folder for the screenshots>
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node tmdb_panel.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const token = "tmdb-browser-secret-42";
const work = mkdtempSync(join(tmpdir(), "telvaro-tmdb-"));
const port = 20000 + Math.floor(Math.random() * 20000);
const base = `http://127.0.0.1:${port}`;
let server;
let browser;
let fake;

const step = (text) => console.log(`- ${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Polls `fn` in the page until it returns a true value. Playwright's own waitForFunction
// evaluates a string on every try after the first, which the pages' security policy (no eval)
// refuses; page.evaluate is not affected.
const waitInPage = async (page, fn, arg, { timeout = 30000 } = {}) => {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      const value = await page.evaluate(fn, arg);
      if (value) return value;
    } catch (e) {
      if (!/context was destroyed|navigat/i.test(e.message)) throw e;
    }
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${fn}`);
    await sleep(50);
  }
};
const sql = (db, statement) => execFileSync("sqlite3", [db, statement]).toString().trim();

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
  server = spawn(binary, ["-config", join(work, "config.toml")], { cwd: work, stdio: ["ignore", "ignore", "inherit"] });
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/health`)).ok) break;
    } catch {}
    assert.ok(i < 100, "the server did not come up");
    await sleep(100);
  }
  sql(db, "INSERT INTO videos(path,filename,title,size,modified_at,added_at,tags,external_ids) " +
    "VALUES('/nirgends/bb.s01e01.mkv','bb.s01e01.mkv','bb s01e01',1000,1,1,'serie','{\"anidb\":9}')");
  const id = sql(db, "SELECT id FROM videos");
  sql(db, `INSERT INTO plugin_settings VALUES('online-metadata','tmdb_api_base','http://127.0.0.1:${fakePort}')`);

  step("storing the token through the online settings form");
  const form = new FormData();
  form.set("tmdb_token", ` ${token} `);
  form.set("anidb_client", "");
  form.set("anidb_clientver", "");
  const saved = await fetch(`${base}/api/plugins/online/settings`, { method: "POST", body: form });
  assert.equal(saved.status, 204);
  const plugins = await (await fetch(`${base}/api/plugins`)).text();
  assert.ok(plugins.includes('"Configured":true'), plugins);
  assert.ok(!plugins.includes(token), "the token is shown");

  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  // A script, style, image or frame the page's security policy blocks fails the test like any
  // console error.
  await page.addInitScript(() => document.addEventListener("securitypolicyviolation",
    (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI} (${e.sourceFile}:${e.lineNumber})`)));
  // Every console error fails the test, except the browser's own note on the one refusal the
  // test asks for; every failed request too, except the apply request that the page's reload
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

try {
  await main();
} finally {
  if (browser) await browser.close();
  if (server) {
    server.kill("SIGTERM");
    await new Promise((r) => server.once("exit", r));
  }
  if (fake) fake.close();
  rmSync(work, { recursive: true, force: true });
}

// The first steps of a new user of the installed package, in Debian's Chromium, headless,
// against the service started as its unit starts it (scripts/package.sh --check): the empty
// library page leads to the settings, a video folder and a folder the service may not read are
// saved, the scan that the save starts finishes, the unreadable folder is named on the settings
// page and in the problems list, the video is on the library page, and the language switch is
// saved too. Any console error, page error, failed request or reply of 500 and above fails it.
//   node scripts/package_check.mjs <base address> <video folder> <unreadable folder>
import assert from "node:assert/strict";
import { launchBrowser, newPage, waitInPage, step } from "../tests/browser/support.mjs";

const [base, videos, locked] = process.argv.slice(2);
assert.ok(base && videos && locked, "usage: node package_check.mjs <base> <videos> <unreadable>");

// The scan status once a scan has started and ended.
const scanEnded = (page) => waitInPage(page, async () => {
  const s = await (await fetch("/api/scan/status")).json();
  return !s.running && s.started_at > 0 ? s : false;
}, null, { timeout: 120000 });

const browser = await launchBrowser();
try {
  // A German user's browser: a new installation speaks the language the browser asks for.
  const page = await newPage(browser, { locale: "de-DE" });
  const trouble = [];
  page.on("console", (m) => { if (m.type() === "error") trouble.push(`console: ${m.text()}`); });
  page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => trouble.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on("response", (r) => { if (r.status() >= 500) trouble.push(`HTTP ${r.status()}: ${r.url()}`); });
  const noTrouble = () => assert.deepEqual(trouble, [], trouble.join("\n"));

  step("the empty library page leads to the settings (\"Bibliothek einrichten\")");
  await page.goto(`${base}/`);
  await page.click(".empty a[href='/settings']");
  await page.waitForURL(/\/settings#library$/);

  step("save a video folder and a folder the service may not read");
  await page.fill("textarea[name=libraries]", `${videos}\n${locked}`);
  await Promise.all([page.waitForURL(/\/settings\?saved=1#library$/),
    page.click("#panel-library button[type=submit]")]);
  assert.equal(await page.locator("#save-error").count(), 0,
    await page.locator("#save-error").count() ? await page.textContent("#save-error") : "");
  assert.equal(await page.textContent("#panel-library .notice"), "Einstellungen gespeichert.");
  noTrouble();

  step("the scan the save started finishes");
  const status = await scanEnded(page);
  console.log(`  scan status: ${JSON.stringify(status)}`);
  assert.equal(status.phase, "complete");
  assert.equal(status.discovered, 1);
  assert.equal(status.updated, 1);
  assert.equal(status.errors, 0);
  assert.equal(status.unreadable, 1);
  await page.click("#tab-scan");
  await waitInPage(page, () => document.getElementById("scan-title").textContent === "Scan abgeschlossen");
  console.log(`  scan panel: ${await page.textContent("#scan-status")}`);

  step("the unreadable folder is named on the settings page and in the problems list");
  await page.goto(`${base}/settings`);
  const unreadable = await page.textContent("#unreadable-folders");
  assert.ok(unreadable.includes(locked) && unreadable.includes("permission denied"), unreadable);
  console.log(`  settings page: ${(await page.textContent("#unreadable-folders")).trim()}`);
  await page.click("#tab-problems");
  await page.waitForSelector("#problem-list .problem");
  const problems = await page.$$eval("#problem-list .problem", (rows) => rows.map((r) => r.textContent));
  assert.equal(problems.length, 1, problems.join("\n"));
  assert.ok(problems[0].includes(locked) && problems[0].includes("permission denied"), problems[0]);
  console.log(`  problems: ${problems[0]}`);

  step("the video is on the library page");
  await page.goto(`${base}/`);
  assert.equal(await page.locator(".card").count(), 1);

  step("switch the language to English: saved like the library");
  await page.goto(`${base}/settings#appearance`);
  await page.selectOption("select[name=language]", "en");
  await Promise.all([page.waitForURL(/\/settings#appearance$/),
    page.click("#panel-appearance form[action='/api/preferences'] button")]);
  assert.equal(await page.getAttribute("html", "lang"), "en");
  noTrouble();
  console.log("ok");
} finally {
  await browser.close();
}

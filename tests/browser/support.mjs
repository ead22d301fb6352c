// What every browser test needs: a working folder and a loopback port, the program started and
// waited for, Debian's Chromium with a page that reports what its security policy blocks, and
// waiting for a condition inside the page. The tests keep their own rules for which console
// messages and failed requests count as trouble; the page here only makes a blocked script,
// style, image or frame show up as a console error.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const step = (text) => console.log(`- ${text}`);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One statement in the sqlite3 shell on the test's catalogue file; its output trimmed.
export const sql = (db, statement) => execFileSync("sqlite3", [db, statement]).toString().trim();

// A fresh working folder (with an empty media folder inside) and a random loopback port, below
// the range the system hands out to outgoing connections: a port one of them holds cannot be
// listened on, and the other tests running meanwhile open many.
export function workspace(prefix) {
  const work = mkdtempSync(join(tmpdir(), `telvaro-${prefix}-`));
  const media = join(work, "media");
  mkdirSync(media);
  const port = 20000 + Math.floor(Math.random() * 12000);
  return { work, media, port, base: `http://127.0.0.1:${port}` };
}

// Starts the program on `config` in `cwd` and waits until `${base}/health` answers.
export async function startServer(binary, config, cwd, base) {
  const server = spawn(binary, ["-config", config], { cwd, stdio: ["ignore", "ignore", "inherit"] });
  const exited = new Promise((r) => server.once("exit", r));
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/health`)).ok) return { server, exited };
    } catch {}
    if (i >= 100) {
      server.kill("SIGTERM");
      await exited;
      throw new Error(`the program did not answer ${base}/health within 10 s`);
    }
    await sleep(100);
  }
}

export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run", ...extraArgs],
  });
}

// A page of a new 1280x800 context on which every security-policy violation becomes a console
// error, so that a test's console rule catches it like any other. `options` go to the context
// (a locale, for instance, which the browser's Accept-Language follows).
export async function newPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  await page.addInitScript(() => document.addEventListener("securitypolicyviolation",
    (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI} (${e.sourceFile}:${e.lineNumber})`)));
  return page;
}

// Evaluates `fn(arg)` in the page until it returns something truthy (a navigation in between is
// not an error); returns that value. Playwright's own waitForFunction evaluates a string on every
// try after the first, which the pages' security policy (no eval) refuses; page.evaluate is not
// affected.
export async function waitInPage(page, fn, arg, { timeout = 30000 } = {}) {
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
}

// Stops a program started by startServer (if it was) and waits for its exit.
export async function stopServer(started) {
  if (!started) return;
  started.server.kill("SIGTERM");
  await started.exited;
}

// Runs the test's `main` and then, whatever happened, its `cleanup`.
export async function run(main, cleanup) {
  try {
    await main();
  } finally {
    await cleanup();
  }
}

// Removes a working folder made by workspace().
export const removeWorkspace = (work) => rmSync(work, { recursive: true, force: true });

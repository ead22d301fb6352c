// An installed theme in Debian's Chromium, headless: build a small light theme as a ZIP,
// upload it through the install route of the running program (whose configuration names it
// as the active theme), and look at the library page with it; a broken ZIP sent with the
// settings page's form comes back to that page with the reason, and an unknown address shows a
// page in the theme's look with the way home. Any other console error, failed request or
// error reply fails the test.
//   node themes.test.mjs <telvaro binary> <folder for the screenshots>
import { execFileSync } from "node:child_process";
import { writeFileSync, mkdirSync, existsSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { step, workspace, startServer, stopServer, launchBrowser, newPage, run, removeWorkspace } from "./support.mjs";

const [binary, shots] = process.argv.slice(2);
assert.ok(binary && shots, "usage: node themes.test.mjs <telvaro binary> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const { work, media, port, base } = workspace("themes");
let server;
let browser;

// A ZIP with stored (uncompressed) entries.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function zip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const nameBytes = Buffer.from(name);
    const data = Buffer.from(text);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(0x0314, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE((0o100644 << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(files).length, 8);
  end.writeUInt16LE(Object.keys(files).length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

const lightTheme = {
  "theme.json": JSON.stringify({ id: "light", name: "Light", version: "1.0", author: "Telvaro tests",
    description: "A light variant of the built-in look" }),
  "theme.css": [
    "/* Light: the built-in look with light colours. */",
    ":root { color-scheme: light; --bg: #f5f6f8; --panel: #ffffff; --line: #dde1e8;",
    "  --text: #15171c; --muted: #5b6270; --accent: #d6334a; }",
    ".topbar { background-image: url(img/stripe.svg); background-repeat: repeat-x;",
    "  background-position: bottom; background-size: 24px 4px; }",
    "",
  ].join("\n"),
  "img/stripe.svg": "<svg xmlns='http://www.w3.org/2000/svg' width='24' height='4'>" +
    "<rect width='12' height='4' fill='#d6334a'/></svg>",
};

async function main() {
  step("two short videos in the library, catalogued with -scan");
  for (const name of ["Sunrise.mp4", "Harbour Walk.mp4"]) {
    execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=3",
      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", join(media, name)]);
  }
  const db = join(work, "library.db");
  writeFileSync(join(work, "config.toml"), [
    `listen_address = "127.0.0.1:${port}"`, `database_path = "${db}"`, `libraries = ["${media}"]`,
    `thumbnail_dir = "${join(work, "thumbs")}"`, `scan_interval = "0s"`, `language = "de"`,
    `active_theme = "light"`, ""].join("\n"));
  execFileSync(binary, ["-config", join(work, "config.toml"), "-scan"], { cwd: work, stdio: "inherit" });

  server = await startServer(binary, join(work, "config.toml"), work, base);

  step("uploading the light theme");
  const body = new FormData();
  body.append("theme", new Blob([zip(lightTheme)], { type: "application/zip" }), "light.zip");
  const installed = await fetch(`${base}/api/themes/install`, { method: "POST", body, redirect: "manual" });
  assert.equal(installed.status, 303, await installed.text());
  assert.equal(installed.headers.get("location"), "/settings#appearance");
  assert.ok(existsSync(join(work, "data", "themes", "light", "theme.css")));

  browser = await launchBrowser();
  const page = await newPage(browser);
  const problems = [];
  // The browser asks for /favicon.ico on its own; the program has no icon (no route serves one).
  // The unknown address the test opens answers 404 on purpose.
  const unknown = `${base}/no/such/page`;
  page.on("console", (m) => {
    const where = m.location()?.url ?? "";
    if (m.type() === "error" && !where.endsWith("/favicon.ico") && where !== unknown) problems.push(`console: ${m.text()} ${where}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`));
  const themeFiles = [];
  page.on("response", (r) => {
    if (r.status() >= 400 && !(r.url() === unknown && r.status() === 404)) problems.push(`${r.status()}: ${r.url()}`);
    if (r.url().includes("/theme-assets/")) themeFiles.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });

  step("the library page wears the theme");
  await page.goto(`${base}/`);
  await page.waitForLoadState("networkidle");
  const look = await page.evaluate(() => ({
    linked: [...document.querySelectorAll("link[rel=stylesheet]")].map((l) => l.getAttribute("href")),
    bg: getComputedStyle(document.body).backgroundColor,
    text: getComputedStyle(document.body).color,
    stripe: getComputedStyle(document.querySelector(".topbar")).backgroundImage,
  }));
  assert.equal(look.linked.at(-1), "/theme-assets/theme.css", look.linked.join(", "));
  assert.equal(look.bg, "rgb(245, 246, 248)");
  assert.equal(look.text, "rgb(21, 23, 28)");
  assert.match(look.stripe, /\/theme-assets\/img\/stripe\.svg/);
  assert.deepEqual(themeFiles.sort(), ["200 /theme-assets/img/stripe.svg", "200 /theme-assets/theme.css"]);
  await page.screenshot({ path: join(shots, "library-light-theme-1280.png") });

  step("a broken theme ZIP sent with the settings page's form: back on the appearance tab, with the reason");
  await page.goto(`${base}/settings#appearance`);
  await page.setInputFiles("#panel-appearance input[name=theme]",
    { name: "broken.zip", mimeType: "application/zip", buffer: Buffer.from("PK but not really") });
  await Promise.all([page.waitForURL(`${base}/settings?theme_refused=invalid#appearance`),
    page.click("#panel-appearance form[action='/api/themes/install'] button")]);
  assert.equal(await page.isVisible("#panel-appearance"), true);
  assert.equal(await page.textContent("#theme-refused"), "Das Theme wurde nicht installiert: Die Datei ist " +
    "kein gültiges Theme-Paket. Was daran fehlt oder nicht erlaubt ist, steht unter Logs.");
  await page.screenshot({ path: join(shots, "theme-refused-1280.png") });

  step("an unknown address: a page in the interface's look with the way home");
  const missing = await page.goto(unknown);
  assert.equal(missing.status(), 404);
  assert.equal(await page.title(), "Seite nicht gefunden · Telvaro");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(245, 246, 248)");
  await page.screenshot({ path: join(shots, "not-found-1280.png") });
  await Promise.all([page.waitForURL(`${base}/`), page.click("main a:has-text('Zur Bibliothek')")]);
  assert.deepEqual(problems, []);
  console.log("ok");
}

await run(main, async () => {
  if (browser) await browser.close();
  await stopServer(server);
  removeWorkspace(work);
});

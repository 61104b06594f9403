// Chromium and Firefox ESR with kivo's policy files put in place by `make browser-setup`, run
// through isolated.sh: the files go into a private /etc, and kivo serves on its real port on a
// loopback of its own, so the shipped files are tried exactly as they are.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { accessSync, constants, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";
import { chromiumPath, startKivo } from "./harness.js";

const source = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const address = "http://localhost:1437/";
const email = "ada@policy.test";
const settleMs = 2000;
const startLimitMs = 30000;

if (process.env.KIVO_ISOLATED !== "inside") {
  throw new Error("run this through isolated.sh: it writes under /etc");
}

function firefoxPath() {
  if (process.env.FIREFOX) return process.env.FIREFOX;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    const candidate = join(dir, "firefox-esr");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {}
  }
  throw new Error("firefox-esr is not on PATH: install Debian's firefox-esr or set FIREFOX");
}

const pause = (ms) => new Promise((done) => setTimeout(done, ms));

let scratch;
let kivo;
before(async () => {
  // A machine without browser policies, whatever this one has (removed from the overlay only).
  rmSync("/etc/chromium/policies", { recursive: true, force: true });
  rmSync("/etc/firefox/policies", { recursive: true, force: true });
  scratch = mkdtempSync(join(tmpdir(), "kivo-policies-"));
  kivo = await startKivo(`[user]\n\temail = ${email}\n`, { port: 1437 });
});
after(async () => {
  await kivo?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// What a tab shows once it has settled: its address, and kivo's e-mail line if it is kivo.
async function shown(page) {
  const url = page.url();
  const text = url === address ? await page.evaluate(() => document.body.innerText) : "";
  return { url, kivo: text.includes(email) };
}

// Waits until the tab shows kivo, or the time is up; then says what it shows.
async function settle(page, expectKivo) {
  const deadline = Date.now() + (expectKivo ? startLimitMs : settleMs);
  while (Date.now() < deadline && page.url() !== address) await pause(50);
  if (page.url() === address) await page.waitForFunction(() => document.readyState === "complete");
  return shown(page);
}

// Chromium as a user starts it: a profile of its own and no address on the command line, so
// it opens what its settings (or policies) say.
async function withChromium(use) {
  const profile = mkdtempSync(join(scratch, "chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: ["--disable-gpu", "--no-first-run", "--no-sandbox"],
    ignoreDefaultArgs: ["about:blank"],
  });
  try {
    return await use(context);
  } finally {
    await context.close();
  }
}

async function chromiumPages(expectKivo) {
  return withChromium(async (context) => {
    const deadline = Date.now() + startLimitMs;
    while (context.pages().length === 0 && Date.now() < deadline) await pause(50);
    assert.ok(context.pages().length > 0, "Chromium opened no window");
    const startUp = await settle(context.pages()[0], expectKivo);
    const tab = await context.newPage();
    await tab.goto("chrome://newtab/").catch(() => {});
    const newTab = await settle(tab, expectKivo);
    return { startUp, newTab };
  });
}

// Firefox ESR with a fresh profile whose only settings keep first-run pages away (none touches
// the home or start page), driven over WebDriver BiDi.
async function firefoxStartPage(expectKivo) {
  const profile = mkdtempSync(join(scratch, "firefox-"));
  writeFileSync(
    join(profile, "user.js"),
    [
      ["browser.shell.checkDefaultBrowser", false],
      ["browser.startup.homepage_override.mstone", "ignore"],
      ["browser.aboutwelcome.enabled", false],
      ["startup.homepage_welcome_url", ""],
      ["datareporting.policy.dataSubmissionEnabled", false],
      ["toolkit.telemetry.reportingpolicy.firstRun", false],
    ]
      .map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});\n`)
      .join(""),
  );
  const firefox = spawn(
    firefoxPath(),
    ["--headless", "--no-remote", "--profile", profile, "--remote-debugging-port=0"],
    { env: { ...process.env, HOME: profile }, stdio: ["ignore", "ignore", "pipe"] },
  );
  let stderr = "";
  let exited = null;
  const gone = new Promise((done) => firefox.once("exit", (code, signal) => done((exited = { code, signal }))));
  let browser;
  try {
    const endpoint = await new Promise((found, failed) => {
      const timer = setTimeout(() => failed(new Error(`no BiDi endpoint: ${stderr}`)), startLimitMs);
      firefox.stderr.on("data", (bytes) => {
        stderr += bytes;
        const match = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(stderr);
        if (match) {
          clearTimeout(timer);
          found(match[1]);
        }
      });
      gone.then(() => failed(new Error(`firefox ended (${JSON.stringify(exited)}): ${stderr}`)));
    });
    browser = await puppeteer.connect({ browserWSEndpoint: `${endpoint}/session`, protocol: "webDriverBiDi" });
    const deadline = Date.now() + startLimitMs;
    let pages = await browser.pages();
    while (pages.length === 0 && Date.now() < deadline) {
      await pause(50);
      pages = await browser.pages();
    }
    assert.ok(pages.length > 0, "Firefox opened no window");
    return await settle(pages[0], expectKivo);
  } finally {
    await browser?.close().catch(() => {});
    const timer = setTimeout(() => exited === null && process.kill(firefox.pid, "SIGKILL"), 5000);
    await gone;
    clearTimeout(timer);
  }
}

function make(target) {
  const run = spawnSync("make", ["-s", "-C", source, target], { encoding: "utf8" });
  return { status: run.status, output: run.stdout + run.stderr };
}

// Every file the overlay holds, relative to /etc: what was written under /etc. (What was
// removed from the machine's own /etc shows there as a character device, not a file.)
function written(dir = process.env.KIVO_ETC_UPPER, prefix = "") {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    if (entry.isDirectory()) return written(join(dir, entry.name), `${prefix}${entry.name}/`);
    return entry.isFile() || entry.isSymbolicLink() ? [`${prefix}${entry.name}`] : [];
  });
}

describe("browser set-up", () => {
  test("before it, Chromium's new tab and start-up page are its own", async () => {
    const { startUp, newTab } = await chromiumPages(false);
    assert.notEqual(startUp.url, address);
    assert.notEqual(newTab.url, address);
  });

  test("before it, Firefox starts on its own page", async () => {
    assert.notEqual((await firefoxStartPage(false)).url, address);
  });

  test("make browser-setup writes the two shipped files under /etc, and only them", () => {
    const { status, output } = make("browser-setup");
    assert.equal(status, 0, output);
    assert.deepEqual(written().sort(), ["chromium/policies/managed/kivo.json", "firefox/policies/policies.json"]);
    assert.equal(
      spawnSync("cmp", [join(source, "packaging/browser/chromium/kivo.json"), "/etc/chromium/policies/managed/kivo.json"]).status,
      0,
    );
    assert.equal(
      spawnSync("cmp", [join(source, "packaging/browser/firefox/policies.json"), "/etc/firefox/policies/policies.json"]).status,
      0,
    );
  });

  test("then Chromium shows kivo on a new tab and at start-up", async () => {
    const { startUp, newTab } = await chromiumPages(true);
    assert.deepEqual(startUp, { url: address, kivo: true }, "start-up page");
    assert.deepEqual(newTab, { url: address, kivo: true }, "new tab");
  });

  test("then Firefox starts on kivo, its home page", async () => {
    assert.deepEqual(await firefoxStartPage(true), { url: address, kivo: true });
  });

  test("make browser-unsetup takes them away again, and the directories made for them", () => {
    const { status, output } = make("browser-unsetup");
    assert.equal(status, 0, output);
    assert.deepEqual(written(), []);
    assert.equal(existsSync("/etc/chromium/policies"), false);
    assert.equal(existsSync("/etc/firefox"), false);
  });
});

// Chromium and Firefox ESR with kivo's policy files and Firefox's autoconfiguration put in place
// by `make browser-setup`, in either mode, run through isolated.sh: the files go into a private
// /etc, /var/lib and Firefox installation, and kivo serves on its real port on a loopback of its
// own, so the shipped files are tried exactly as they are. Beside fresh profiles, each browser
// gets one whose user made a choice of their own before: Chromium's continues where it left
// off, Firefox's has another home page or chose a blank new tab; and Firefox starts on profiles
// it has never run, and on one an older version ran, to show what a first start opens. Then
// someone else's policies.json and autoconfiguration stand in the way.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import {
  accessSync,
  constants,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";
import { chromiumPath, startKivo, tethered } from "./harness.js";

const source = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const address = "http://localhost:1437/";
const email = "ada@policy.test";
const settleMs = 2000;
const startLimitMs = 30000;

if (process.env.KIVO_ISOLATED !== "inside") {
  throw new Error("run this through isolated.sh: it writes under /etc");
}

// Each directory isolated.sh overlays, with where what is written there goes.
const overlays = (process.env.KIVO_OVERLAYS ?? "").split(" ").map((pair) => {
  const [dir, upper] = pair.split("=");
  return { dir, upper };
});
// Firefox's installation, the one overlay besides /etc and /var/lib.
const firefoxInstall = overlays.find(({ dir }) => dir !== "/etc" && dir !== "/var/lib")?.dir;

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
let theirs;
let theirServer;
before(async () => {
  // A machine without browser policies, whatever this one has (removed from the overlay only).
  rmSync("/etc/chromium/policies", { recursive: true, force: true });
  rmSync("/etc/firefox/policies", { recursive: true, force: true });
  assert.ok(firefoxInstall, "isolated.sh found no Firefox installation to overlay");
  for (const file of ["kivo.cfg", "defaults/pref/kivo.js"]) rmSync(join(firefoxInstall, file), { force: true });
  rmSync("/var/lib/kivo", { recursive: true, force: true });
  scratch = mkdtempSync(join(tmpdir(), "kivo-policies-"));
  kivo = await startKivo(`[user]\n\temail = ${email}\n`, { port: 1437 });
  // The user's own page, somewhere other than kivo.
  theirServer = createServer((request, reply) => {
    reply.writeHead(200, { "Content-Type": "text/html" });
    reply.end("<!doctype html><title>mine</title><p>the user's own page</p>");
  });
  await new Promise((listening) => theirServer.listen(0, "127.0.0.1", listening));
  theirs = `http://127.0.0.1:${theirServer.address().port}/mine`;
});
after(async () => {
  await kivo?.stop();
  theirServer?.closeAllConnections?.();
  await new Promise((closed) => (theirServer ? theirServer.close(closed) : closed()));
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// What a tab shows once it has settled: its address, and kivo's e-mail line if it is kivo.
async function shown(page) {
  const url = page.url();
  const text = url === address ? await page.evaluate(() => document.body.innerText) : "";
  return { url, kivo: text.includes(email) };
}

// Waits until the tab shows the address wanted, or for a while when none is (long enough for
// a page it should not show to come); then says what it shows.
async function settle(page, wanted) {
  const deadline = Date.now() + (wanted ? startLimitMs : settleMs);
  while (Date.now() < deadline && page.url() !== wanted) await pause(50);
  if (page.url() === wanted) await page.waitForFunction(() => document.readyState === "complete");
  return shown(page);
}

// The settings the files touch, as Chromium's own settings page sees them.
const chromiumSettings = ["browser.show_home_button", "session.restore_on_startup", "homepage"];

// Chromium as a user starts it: a profile of its own and no address on the command line, so it
// opens what its settings (or policies) say. It reports its start-up page and new tab, waiting
// for the addresses given; each setting's value, whether a policy recommends or enforces it,
// and whether the user could change it then; and, with `leave`, it is left as the user who
// chose "Continue where you left off" would leave it: one tab open, on their own page.
async function chromiumRun(profile, { startUp: wantStartUp, newTab: wantNewTab, leave = false } = {}) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: ["--disable-gpu", "--no-first-run", "--no-sandbox"],
    ignoreDefaultArgs: ["about:blank"],
  });
  try {
    const deadline = Date.now() + startLimitMs;
    while (context.pages().length === 0 && Date.now() < deadline) await pause(50);
    assert.ok(context.pages().length > 0, "Chromium opened no window");
    const startUp = await settle(context.pages()[0], wantStartUp);
    const tab = await context.newPage();
    await tab.goto("chrome://newtab/").catch(() => {});
    const newTab = await settle(tab, wantNewTab);

    const settingsPage = await context.newPage();
    await settingsPage.goto("chrome://settings/");
    const settings = await settingsPage.evaluate(
      async ([keys, choices, leave]) => {
        const get = (key) => new Promise((done) => chrome.settingsPrivate.getPref(key, done));
        const set = (key, value) => new Promise((done) => chrome.settingsPrivate.setPref(key, value, "", done));
        const seen = {};
        for (const key of keys) {
          const { value, enforcement = "none" } = await get(key);
          seen[key] = { value, enforcement };
        }
        // What the user can change, tried on a profile that is thrown away afterwards.
        if (!leave) {
          for (const key of keys) seen[key].userCanChange = await set(key, choices[key]);
        } else {
          seen.chose = await set("session.restore_on_startup", 1);
        }
        return seen;
      },
      [chromiumSettings, { "browser.show_home_button": false, "session.restore_on_startup": 1, homepage: theirs }, leave],
    );
    if (leave) {
      const last = await context.newPage();
      await last.goto(theirs);
      for (const page of context.pages()) if (page !== last) await page.close();
    }
    return { startUp, newTab, settings };
  } finally {
    await context.close();
  }
}

// The settings as a policy file of the given mode leaves them on a fresh profile.
function expectedSettings(enforcement) {
  const userCanChange = enforcement === "RECOMMENDED";
  return {
    "browser.show_home_button": { value: true, enforcement, userCanChange },
    "session.restore_on_startup": { value: 4, enforcement, userCanChange },
    homepage: { value: address, enforcement, userCanChange },
  };
}

// A Firefox ESR profile whose only settings keep first-run pages away (none touches the home
// or start page), and with `homePage`, the home page its user set (in prefs.js, where Firefox
// keeps what its settings change).
function firefoxProfile(homePage) {
  const profile = mkdtempSync(join(scratch, "firefox-"));
  const prefs = (entries) =>
    entries.map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});\n`).join("");
  writeFileSync(
    join(profile, "user.js"),
    prefs([
      ["browser.shell.checkDefaultBrowser", false],
      ["browser.startup.homepage_override.mstone", "ignore"],
      ["browser.aboutwelcome.enabled", false],
      ["startup.homepage_welcome_url", ""],
      ["datareporting.policy.dataSubmissionEnabled", false],
      ["toolkit.telemetry.reportingpolicy.firstRun", false],
    ]),
  );
  if (homePage) writeFileSync(join(profile, "prefs.js"), prefs([["browser.startup.homepage", homePage]]));
  return profile;
}

// A profile as Firefox makes it on its very first start: empty, but for the one setting that
// keeps the driver's own preferences out (they would hide the first-run pages this looks for).
// With `lastRunBy`, a profile last run by that older version, as after an update.
function newFirefoxProfile(lastRunBy) {
  const profile = mkdtempSync(join(scratch, "firefox-new-"));
  writeFileSync(join(profile, "user.js"), 'user_pref("remote.prefs.recommended", false);\n');
  if (lastRunBy) {
    writeFileSync(
      join(profile, "prefs.js"),
      `user_pref("browser.startup.homepage_override.mstone", ${JSON.stringify(lastRunBy)});\n`,
    );
  }
  return profile;
}

// Firefox ESR on the profile, driven over WebDriver BiDi: the page it starts on, waited for
// when an address is wanted; with `allTabs`, the address of every tab it opened as well, once
// the first has settled and a while after, long enough for a first-run tab to come. With
// `newTab`, it then opens a new tab as Ctrl+T does (see firefoxNewTab), waited for when it is
// an address.
async function firefoxStartPage(profile, wanted, { allTabs = false, newTab } = {}) {
  const firefox = spawn(
    ...tethered(firefoxPath(), [
      "--headless",
      "--no-remote",
      "--profile",
      profile,
      "--remote-debugging-port=0",
      // What lets the driver run the browser window's own commands.
      ...(newTab === undefined ? [] : ["--remote-allow-system-access"]),
    ]),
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
    const first = await settle(pages[0], wanted);
    if (newTab !== undefined) return { ...first, newTab: await firefoxNewTab(browser, newTab) };
    if (!allTabs) return first;
    await pause(settleMs);
    return { ...first, tabs: (await browser.pages()).map((page) => page.url()) };
  } finally {
    await browser?.close().catch(() => {});
    const timer = setTimeout(() => exited === null && process.kill(firefox.pid, "SIGKILL"), 5000);
    await gone;
    clearTimeout(timer);
  }
}

// Opens a new tab as Ctrl+T does: the browser window's command that Ctrl+T runs, run in that
// window (key presses sent to a page never reach the browser's own shortcuts). Says what the
// tab shows, waiting for the address wanted, and whether the address bar is empty and has the
// focus, as on any new tab.
async function firefoxNewTab(browser, wanted) {
  const inWindow = async (expression) => {
    const { result } = await browser.connection.send("browsingContext.getTree", { "moz:scope": "chrome" });
    const window = result.contexts.find(({ url }) => url === "chrome://browser/content/browser.xhtml");
    assert.ok(window, `no browser window among ${JSON.stringify(result.contexts)}`);
    const evaluated = await browser.connection.send("script.evaluate", {
      expression,
      target: { context: window.context },
      awaitPromise: false,
    });
    assert.equal(evaluated.result.type, "success", JSON.stringify(evaluated.result));
    return evaluated.result.result.value;
  };
  const before = (await browser.pages()).length;
  await inWindow('document.getElementById("cmd_newNavigatorTab").doCommand(), "opened"');
  const deadline = Date.now() + startLimitMs;
  let pages = await browser.pages();
  while (pages.length === before && Date.now() < deadline) {
    await pause(50);
    pages = await browser.pages();
  }
  assert.equal(pages.length, before + 1, "Ctrl+T opened no tab");
  const tab = await settle(pages.at(-1), wanted);
  const addressBar = JSON.parse(
    await inWindow('JSON.stringify({ empty: gURLBar.value === "", focused: gURLBar.focused })'),
  );
  return { ...tab, addressBar };
}

// A new profile's first start, and the first start after an update, show kivo in one tab: no
// welcome page, no privacy-notice tab.
async function assertFirstStartsShowKivo() {
  for (const [what, profile] of [
    ["a new profile", newFirefoxProfile()],
    ["a profile last run by an older version", newFirefoxProfile("115.0")],
  ]) {
    const { tabs, ...first } = await firefoxStartPage(profile, address, { allTabs: true });
    assert.deepEqual(first, kivoShown, what);
    assert.deepEqual(tabs, [address], `${what}: the tabs opened`);
  }
}

function make(target, ...variables) {
  const run = spawnSync("make", ["-s", "-C", source, target, ...variables], { encoding: "utf8" });
  return { status: run.status, output: run.stdout + run.stderr };
}

// Every file the overlays hold, by its path, sorted: what was written under /etc, /var/lib and
// Firefox's installation. (What was removed from the machine's own shows there as a character
// device, not a file.)
function written() {
  const files = (dir, prefix) =>
    readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
      if (entry.isDirectory()) return files(join(dir, entry.name), `${prefix}/${entry.name}`);
      return entry.isFile() || entry.isSymbolicLink() ? [`${prefix}/${entry.name}`] : [];
    });
  return overlays.flatMap(({ dir, upper }) => files(upper, dir)).sort();
}

// kivo's files in Firefox's installation run with the browser's privileges: root's alone to
// change, and as shipped.
function assertFirefoxAutoconfiguration(newTabShipped) {
  for (const [shipped, installed] of [
    ["firefox/defaults/pref/kivo.js", join(firefoxInstall, "defaults/pref/kivo.js")],
    [newTabShipped, join(firefoxInstall, "kivo.cfg")],
  ]) {
    assert.ok(same(shipped, installed), `${installed} is not ${shipped}`);
    const { uid, gid, mode } = statSync(installed);
    assert.deepEqual({ uid, gid, mode: (mode & 0o777).toString(8) }, { uid: 0, gid: 0, mode: "644" }, installed);
  }
}

function same(shipped, installed) {
  return spawnSync("cmp", [join(source, "packaging/browser", shipped), installed]).status === 0;
}

const kivoShown = { url: address, kivo: true };
const theirsShown = () => ({ url: theirs, kivo: false });
// A new tab, as Firefox leaves it: what it shows, and the address bar empty and focused.
const kivoNewTab = { ...kivoShown, addressBar: { empty: true, focused: true } };
const firefoxsNewTab = { url: "about:newtab", kivo: false, addressBar: { empty: true, focused: true } };

// A new Firefox profile; with `choseBlank`, one whose user chose "Blank Page" for new tabs in
// Settings (which keeps that choice in prefs.js).
function newTabProfile(choseBlank = false) {
  const profile = newFirefoxProfile();
  if (choseBlank) writeFileSync(join(profile, "prefs.js"), 'user_pref("browser.newtabpage.enabled", false);\n');
  return profile;
}
const firefoxFiles = (mode) =>
  [
    `/etc/chromium/policies/${mode}/kivo.json`,
    "/etc/firefox/policies/policies.json",
    join(firefoxInstall, "defaults/pref/kivo.js"),
    join(firefoxInstall, "kivo.cfg"),
    "/var/lib/kivo/browser-setup-made",
  ].sort();

describe("browser set-up", () => {
  let leftOff;

  test("before it, Chromium's new tab and start-up page are its own", async () => {
    const { startUp, newTab } = await chromiumRun(mkdtempSync(join(scratch, "chromium-")));
    assert.notEqual(startUp.url, address);
    assert.notEqual(newTab.url, address);
    // The profile of a user who chose "Continue where you left off" and left their own page open.
    leftOff = mkdtempSync(join(scratch, "chromium-left-off-"));
    const { settings } = await chromiumRun(leftOff, { leave: true });
    assert.equal(settings.chose, true);
    assert.deepEqual((await chromiumRun(leftOff, { startUp: theirs, leave: true })).startUp, theirsShown());
  });

  test("before it, Firefox starts on its own page, and a new tab is its own", async () => {
    assert.notEqual((await firefoxStartPage(firefoxProfile())).url, address);
    assert.deepEqual((await firefoxStartPage(newTabProfile(), undefined, { newTab: null })).newTab, firefoxsNewTab);
  });

  test("make browser-setup writes the recommended Chromium file, Firefox's default and its new tab", () => {
    const { status, output } = make("browser-setup");
    assert.equal(status, 0, output);
    assert.deepEqual(written(), firefoxFiles("recommended"));
    assert.ok(same("chromium/kivo.json", "/etc/chromium/policies/recommended/kivo.json"));
    assert.ok(same("firefox/policies.json", "/etc/firefox/policies/policies.json"));
    assertFirefoxAutoconfiguration("firefox/kivo.cfg");
  });

  test("recommended: a fresh Chromium profile shows kivo on start-up, a new tab and the home button, all the user's to change", async () => {
    const { startUp, newTab, settings } = await chromiumRun(mkdtempSync(join(scratch, "chromium-")), {
      startUp: address,
      newTab: address,
    });
    assert.deepEqual(startUp, kivoShown, "start-up page");
    assert.deepEqual(newTab, kivoShown, "new tab");
    assert.deepEqual(settings, expectedSettings("RECOMMENDED"));
  });

  test("recommended: Chromium that continues where it left off still does", async () => {
    assert.deepEqual((await chromiumRun(leftOff, { startUp: theirs, leave: true })).startUp, theirsShown());
  });

  test("default: a fresh Firefox profile starts on kivo, one with its own home page on that", async () => {
    assert.deepEqual(await firefoxStartPage(firefoxProfile(), address), kivoShown, "fresh profile");
    assert.deepEqual(await firefoxStartPage(firefoxProfile(theirs), theirs), theirsShown(), "own home page");
  });

  test("default: a new Firefox profile's first start, and the first after an update, show kivo alone", async () => {
    await assertFirstStartsShowKivo();
  });

  test("default: a new Firefox profile's Ctrl+T shows kivo, one that chose a blank new tab keeps it", async () => {
    assert.deepEqual((await firefoxStartPage(newTabProfile(), address, { newTab: address })).newTab, kivoNewTab);
    assert.deepEqual((await firefoxStartPage(newTabProfile(true), address, { newTab: null })).newTab, firefoxsNewTab);
  });

  test("make browser-setup MODE=managed puts the managed Chromium file and the locked Firefox one in their place", () => {
    const { status, output } = make("browser-setup", "MODE=managed");
    assert.equal(status, 0, output);
    assert.deepEqual(written(), firefoxFiles("managed"));
    assert.ok(same("chromium/kivo.json", "/etc/chromium/policies/managed/kivo.json"));
    assert.ok(same("firefox/locked/policies.json", "/etc/firefox/policies/policies.json"));
    assertFirefoxAutoconfiguration("firefox/locked/kivo.cfg");
  });

  test("managed: a fresh Chromium profile shows kivo on start-up, a new tab and the home button, fixed", async () => {
    const { startUp, newTab, settings } = await chromiumRun(mkdtempSync(join(scratch, "chromium-")), {
      startUp: address,
      newTab: address,
    });
    assert.deepEqual(startUp, kivoShown, "start-up page");
    assert.deepEqual(newTab, kivoShown, "new tab");
    assert.deepEqual(settings, expectedSettings("ENFORCED"));
  });

  test("managed: Chromium that continued where it left off starts on kivo", async () => {
    assert.deepEqual((await chromiumRun(leftOff, { startUp: address, leave: true })).startUp, kivoShown);
  });

  test("locked: Firefox starts on kivo whatever home page its profile has", async () => {
    assert.deepEqual(await firefoxStartPage(firefoxProfile(), address), kivoShown, "fresh profile");
    assert.deepEqual(await firefoxStartPage(firefoxProfile(theirs), address), kivoShown, "own home page");
  });

  test("locked: a new Firefox profile's first start, and the first after an update, show kivo alone", async () => {
    await assertFirstStartsShowKivo();
  });

  test("locked: Firefox's Ctrl+T shows kivo whatever the profile chose", async () => {
    assert.deepEqual((await firefoxStartPage(newTabProfile(), address, { newTab: address })).newTab, kivoNewTab);
    assert.deepEqual((await firefoxStartPage(newTabProfile(true), address, { newTab: address })).newTab, kivoNewTab);
  });

  test("make browser-unsetup takes them away again, and the directories made for them", () => {
    const { status, output } = make("browser-unsetup");
    assert.equal(status, 0, output);
    assert.deepEqual(written(), []);
    assert.equal(existsSync("/etc/chromium/policies"), false);
    assert.equal(existsSync("/etc/firefox"), false);
    const again = make("browser-unsetup");
    assert.equal(again.status, 0, again.output);
    assert.equal(again.output, "nothing of kivo's to remove: none of browser-setup's files is in place\n");
  });

  test("after it, a new Firefox profile's Ctrl+T shows Firefox's own new tab", async () => {
    assert.deepEqual((await firefoxStartPage(newTabProfile(), undefined, { newTab: null })).newTab, firefoxsNewTab);
  });

  test("directories that stood before set-up stay after make browser-unsetup", () => {
    for (const dir of ["/etc/chromium/policies/recommended", "/etc/firefox"]) mkdirSync(dir, { recursive: true });
    for (const [target, variables] of [["browser-setup", []], ["browser-setup", ["MODE=managed"]], ["browser-unsetup", []]]) {
      const { status, output } = make(target, ...variables);
      assert.equal(status, 0, `${target} ${variables}: ${output}`);
    }
    assert.deepEqual(readdirSync("/etc/chromium/policies"), ["recommended"]);
    assert.deepEqual(readdirSync("/etc/chromium/policies/recommended"), []);
    assert.deepEqual(readdirSync("/etc/firefox"), []);
    assert.deepEqual(written(), []);
    rmSync("/etc/chromium/policies", { recursive: true, force: true });
    rmSync("/etc/firefox", { recursive: true, force: true });
  });

  // Someone else's policies.json: make browser-setup changes nothing, neither Firefox's file nor
  // Chromium's, and prints kivo's members on the user's port: the one given, or the one kivo's
  // Chromium file in place was moved to.
  test("with someone else's policies.json, make browser-setup changes nothing and gives the members on the user's port", () => {
    const theirs = '{"policies": {"DisableTelemetry": true}}\n';
    mkdirSync("/etc/firefox/policies", { recursive: true });
    writeFileSync("/etc/firefox/policies/policies.json", theirs);
    const moved = "/etc/chromium/policies/managed/kivo.json";
    for (const [variables, port, chromiumBefore] of [
      [["PORT=8080"], 8080, null],
      [["MODE=managed", "PORT=8080"], 8080, null],
      [[], 1437, null],
      [[], 9191, moved],
    ]) {
      const what = `make browser-setup ${variables.join(" ")}${chromiumBefore ? `, kivo's Chromium file on ${port}` : ""}`;
      if (chromiumBefore) {
        mkdirSync(dirname(chromiumBefore), { recursive: true });
        writeFileSync(chromiumBefore, readFileSync(join(source, "packaging/browser/chromium/kivo.json"), "utf8").replaceAll(":1437/", `:${port}/`));
      }
      const before = written().sort();
      const { status, output } = make("browser-setup", ...variables);
      assert.notEqual(status, 0, `${what}: ${output}`);
      assert.match(output, /^browser-setup changed nothing:$/m, what);
      assert.deepEqual(written().sort(), before, `${what}: files written`);
      assert.equal(readFileSync("/etc/firefox/policies/policies.json", "utf8"), theirs, what);
      assert.ok(output.includes(`"URL": "http://localhost:${port}/"`), `${what}: ${output}`);
      assert.ok(!output.includes(port === 1437 ? "localhost:8080" : "localhost:1437"), `${what}: ${output}`);
      // What to run again once merged: the same mode and port.
      const again = ["sudo make browser-setup", ...variables.filter((v) => v.startsWith("MODE=")), ...(port === 1437 ? [] : [`PORT=${port}`])];
      assert.ok(output.includes(`then run \`${again.join(" ")}\` again:`), `${what}: ${output}`);
    }
    rmSync("/etc/chromium/policies", { recursive: true, force: true });
    const { status, output } = make("browser-unsetup");
    assert.equal(status, 0, output);
    assert.match(output, /it is not kivo's, and nothing in it names kivo/);
    assert.doesNotMatch(output, /Homepage/);
    assert.equal(readFileSync("/etc/firefox/policies/policies.json", "utf8"), theirs);
    rmSync("/etc/firefox/policies", { recursive: true, force: true });
  });

  // Someone else's autoconfiguration in Firefox's installation: make browser-setup changes
  // nothing, and prints the lines that put kivo on the new tab; added to their configuration,
  // they do, and set-up and unsetup leave that file as it is.
  test("with someone else's autoconfiguration, make browser-setup changes nothing, and the lines it gives put kivo on Firefox's new tab", async () => {
    const prefs = join(firefoxInstall, "defaults/pref/site.js");
    const configuration = join(firefoxInstall, "site.cfg");
    writeFileSync(prefs, 'pref("general.config.filename", "site.cfg");\npref("general.config.obscure_value", 0);\n');
    const theirs = '// the site\'s own\nlockPref("browser.shell.checkDefaultBrowser", false);\n';
    writeFileSync(configuration, theirs);
    const before = written();
    const refused = make("browser-setup", "MODE=managed");
    assert.notEqual(refused.status, 0, refused.output);
    assert.match(refused.output, /^browser-setup changed nothing:$/m);
    assert.deepEqual(written(), before);
    assert.equal(readFileSync(configuration, "utf8"), theirs);
    const lines = /^ {2}end of that file:\n((?: {4}.*\n)+) {2}then run `sudo make browser-setup MODE=managed` again:$/m.exec(refused.output);
    assert.ok(lines, refused.output);

    const merged = theirs + lines[1].replace(/^ {4}/gm, "");
    writeFileSync(configuration, merged);
    const setUp = make("browser-setup", "MODE=managed");
    assert.equal(setUp.status, 0, setUp.output);
    assert.equal(existsSync(join(firefoxInstall, "kivo.cfg")), false, "kivo's configuration went in beside theirs");
    assert.deepEqual((await firefoxStartPage(newTabProfile(true), address, { newTab: address })).newTab, kivoNewTab);

    const unsetup = make("browser-unsetup");
    assert.equal(unsetup.status, 0, unsetup.output);
    assert.match(unsetup.output, new RegExp(`left ${configuration} alone: it is not kivo's file, but it names ${address}`));
    assert.equal(readFileSync(configuration, "utf8"), merged);
    rmSync(prefs);
    rmSync(configuration);
    assert.deepEqual(written(), []);
  });
});

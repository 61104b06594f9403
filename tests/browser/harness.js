// Shared set-up for the browser tests and the screenshot: the built kivo on a free loopback
// port with a fixture HOME, and headless Chromium that never reaches past kivo.
import { spawn } from "node:child_process";
import { accessSync, constants, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { constants as osConstants, tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

const startLimitMs = 15000;

// The command and arguments that run `command` so that the kernel kills it when this process
// ends, also when it is killed and nothing of it runs to clean up.
export function tethered(command, args) {
  return ["setpriv", ["--pdeathsig", "KILL", "--", command, ...args]];
}

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error("chromium is not on PATH: install Debian's chromium or set CHROMIUM");
}

export function launchBrowser() {
  const args = [
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
  ];
  // Chromium refuses to start its sandbox as root.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

// Binding port 0 and letting go leaves a port that is free unless someone takes it meanwhile.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = createConnection({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whatever ends this process, no kivo it started outlives it.
const running = new Map();
const killRunning = () =>
  running.forEach((home, child) => {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, "SIGKILL");
    rmSync(home, { recursive: true, force: true });
  });
process.on("exit", killRunning);
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(signal, () => {
    killRunning();
    process.exit(128 + osConstants.signals[signal]);
  });
}

function fixtureHome(gitconfig) {
  const home = mkdtempSync(join(tmpdir(), "kivo-browser-home-"));
  writeFileSync(join(home, ".gitconfig"), gitconfig);
  return home;
}

// Starts KIVO_BINARY with HOME holding the given .gitconfig text, on a free port or the one
// given. Resolves once kivo has printed its ready lines and accepts connections (it prints them
// just before it opens the port).
export async function startKivo(gitconfig, { port: wanted } = {}) {
  const binary = process.env.KIVO_BINARY;
  if (!binary) throw new Error("KIVO_BINARY must name the built kivo program");
  const home = fixtureHome(gitconfig);
  const port = wanted ?? (await freePort());
  const child = spawn(...tethered(binary, ["-p", String(port)]), {
    env: { ...process.env, HOME: home },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stdout = "";
  let stderr = "";
  let exited = null;
  child.stdout.on("data", (bytes) => (stdout += bytes));
  child.stderr.on("data", (bytes) => (stderr += bytes));
  const gone = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve((exited = { code, signal })));
    child.once("error", (error) => child.pid === undefined && resolve((exited = { error: error.message })));
  });
  running.set(child, home);

  const stop = async () => {
    running.delete(child);
    if (exited === null) {
      process.kill(child.pid, "SIGTERM");
      const timer = setTimeout(() => exited === null && process.kill(child.pid, "SIGKILL"), 3000);
      await gone;
      clearTimeout(timer);
    }
    rmSync(home, { recursive: true, force: true });
  };

  const ready = `Web server is available at http://0.0.0.0:${port}\nPress Ctrl+C to stop\n`;
  const deadline = Date.now() + startLimitMs;
  try {
    while (!(stdout === ready && (await canConnect(port)))) {
      if (exited !== null) throw new Error(`kivo ended (${JSON.stringify(exited)}) before serving`);
      if (Date.now() > deadline) throw new Error(`kivo was not serving after ${startLimitMs} ms`);
      await pause(20);
    }
  } catch (error) {
    await stop();
    error.message += `\nstdout: ${JSON.stringify(stdout)}\nstderr: ${JSON.stringify(stderr)}`;
    throw error;
  }
  return { origin: `http://127.0.0.1:${port}`, pid: child.pid, stop };
}

// A fresh context on the page. Requests to kivo go through; every other request is recorded in
// `away` and answered here with an empty page, so the tab can land there without any traffic
// leaving the machine. `requests` lists every request the context made, in order. With
// `clockTime` the page's clock stands still at that time until the test moves it. With
// `navigate: false` the tab stays blank, for a test that times the navigation itself.
export async function openPage(browser, origin, options = {}) {
  const { clockTime, navigate = true, ...contextOptions } = options;
  const context = await browser.newContext({
    viewport: { width: 1000, height: 800 },
    locale: "en-US",
    timezoneId: "UTC",
    ...contextOptions,
  });
  const requests = [];
  const away = [];
  context.on("request", (request) =>
    requests.push({ url: request.url(), navigation: request.isNavigationRequest() }),
  );
  await context.route(
    (url) => url.origin !== origin,
    (route) => {
      away.push(route.request().url());
      return route.fulfill({ status: 200, contentType: "text/html", body: "<title>away</title>" });
    },
  );
  const page = await context.newPage();
  if (clockTime !== undefined) {
    await page.clock.install({ time: clockTime - 1000 });
    await page.clock.pauseAt(clockTime);
  }
  if (navigate) await page.goto(origin + "/");
  return { page, context, requests, away, close: () => context.close() };
}

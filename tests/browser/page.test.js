// The start page in headless Chromium, served by the built kivo.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, startKivo } from "./harness.js";

const links = [
  { label: "youtube", key: "y", href: "https://www.youtube.com/" },
  { label: "Zuw Git", key: "f", href: "https://git.zuw.dev/" },
  { label: "Personal Git", key: "g", href: "https://git.example.com/" },
];
const searchAddress = "https://duckduckgo.com/?q=";
// Markup in a fact reaches the browser unescaped and is read as markup.
const gitconfig = "[user]\n\tname = Ada\n\temail = <b>ada</b>@kivo.test\n";

let kivo;
let browser;
before(async () => {
  kivo = await startKivo(gitconfig);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await kivo?.stop();
});

async function withPage(options, use) {
  const opened = await openPage(browser, kivo.origin, options);
  try {
    return await use(opened);
  } finally {
    await opened.close();
  }
}

const leaveKivo = (page) => page.waitForURL((url) => url.origin !== kivo.origin, { timeout: 10000 });
const navigations = (requests) => requests.filter((r) => r.navigation).map((r) => r.url);
const activeId = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);

// A click on the footer takes the focus out of the search box, as a user's click would.
async function focusOutside(page) {
  await page.click("footer");
  assert.equal(await activeId(page), "BODY");
}

async function search(page, text) {
  await page.fill("#query", text);
  await page.press("#query", "Enter");
}

function osNameFromThisMachine() {
  const first = readFileSync("/etc/os-release", "latin1").split("\n")[0].replace(/\r$/, "");
  return first.replace(/^NAME='/, "").replace(/'+$/, "");
}

describe("opening the page", () => {
  test("shows the OS name and the fixture's e-mail, markup and all", () =>
    withPage({}, async ({ page }) => {
      assert.equal(await page.title(), "newtab");
      assert.equal(await page.textContent("header .label"), osNameFromThisMachine());
      const email = page.locator("header > div > div:nth-child(2)");
      assert.equal(await email.innerHTML(), "<b>ada</b>@kivo.test");
      assert.equal(await email.locator("b").textContent(), "ada");
    }));

  test("puts the focus in the search box, so typing goes there", () =>
    withPage({}, async ({ page }) => {
      assert.equal(await activeId(page), "query");
      await page.keyboard.type("hello");
      assert.equal(await page.inputValue("#query"), "hello");
    }));

  // The script takes the focus before it listens for keys, so a key typed while the page loads
  // either comes too early for any listener (and is lost) or lands in the box: never a shortcut.
  test("keys typed the moment loading begins never leave the page, in 20 loads", () =>
    withPage({ navigate: false }, async ({ page, away }) => {
      const typed = "github";
      for (let load = 1; load <= 20; load++) {
        await page.goto(kivo.origin + "/", { waitUntil: "commit" });
        await page.keyboard.type(typed);
        await page.waitForLoadState("load");
        // A navigation a key started would have asked for its address by now.
        await page.waitForTimeout(100);
        assert.deepEqual(away, [], `load ${load}`);
        assert.equal(new URL(page.url()).origin, kivo.origin, `load ${load}`);
        assert.equal(await activeId(page), "query", `load ${load}`);
        const kept = await page.inputValue("#query");
        assert.ok(typed.endsWith(kept), `load ${load}: the box holds ${JSON.stringify(kept)}`);
      }
    }));

  test("lists the three links with their keys", () =>
    withPage({}, async ({ page }) => {
      const shown = await page.$$eval("nav[aria-label='quick links'] > a", (anchors) =>
        anchors.map((a) => ({ text: a.textContent, key: a.querySelector("kbd")?.textContent, href: a.href })),
      );
      assert.deepEqual(
        shown,
        links.map((l) => ({ text: `${l.label} ${l.key}`, key: l.key, href: l.href })),
      );
    }));

  test("asks nothing of anyone but kivo while it sits open", () =>
    withPage({}, async ({ page, requests, away }) => {
      // Real time, so the clock ticks and anything loaded late has its chance.
      await page.waitForTimeout(2500);
      assert.ok(requests.length > 0);
      assert.deepEqual(
        requests.filter((r) => new URL(r.url).origin !== kivo.origin),
        [],
      );
      assert.deepEqual(away, []);
    }));
});

describe("clock", () => {
  const at = (h, m, s = 0) => Date.UTC(2024, 0, 2, h, m, s);

  test("shows the local time as two-digit hour and minute on the 12-hour clock", async () => {
    const cases = [
      { locale: "en-US", timezoneId: "UTC", time: at(21, 5), want: "09:05 PM" },
      { locale: "en-US", timezoneId: "UTC", time: at(0, 30), want: "12:30 AM" },
      { locale: "en-GB", timezoneId: "UTC", time: at(21, 5), want: "09:05 pm" },
      { locale: "en-US", timezoneId: "Asia/Tokyo", time: at(21, 5), want: "06:05 AM" },
    ];
    for (const { want, time, ...context } of cases) {
      await withPage({ ...context, clockTime: time }, async ({ page }) => {
        const shown = (await page.textContent("#clock")).replace(/\s/g, " ");
        assert.equal(shown, want, JSON.stringify(context));
      });
    }
  });

  test("moves on every second", () =>
    withPage({ clockTime: at(21, 5, 59) }, async ({ page }) => {
      const clock = page.locator("#clock");
      assert.equal(await clock.getAttribute("aria-label"), "current time");
      await page.clock.runFor(999);
      assert.match(await clock.textContent(), /^09:05\sPM$/);
      await page.clock.runFor(1);
      assert.match(await clock.textContent(), /^09:06\sPM$/);
      await page.clock.runFor(60000);
      assert.match(await clock.textContent(), /^09:07\sPM$/);
    }));
});

describe("search", () => {
  test("sends the query, encoded, to the search address", () =>
    withPage({}, async ({ page, away }) => {
      await page.keyboard.type("a b&c");
      await page.keyboard.press("Enter");
      await leaveKivo(page);
      assert.equal(page.url(), "https://duckduckgo.com/?q=a%20b%26c");
      assert.deepEqual(away, [page.url()]);
    }));

  test("brings awkward queries to the search address intact", () =>
    withPage({}, async ({ page }) => {
      const cases = [
        { query: `say "hi" and 'bye'` },
        { query: "#hashtag and a # in the middle" },
        { query: "100% sure %20 %zz %" },
        { query: "1+1=2 ?x=y&z;/" },
        { query: "fox 🦊 café Ω 日本" },
        { query: "  padded with spaces \t ", want: "padded with spaces" },
        { query: "<script>alert(1)</script>" },
        { query: "long ".repeat(399) + "tail" },
      ];
      for (const { query, want = query } of cases) {
        await page.goto(kivo.origin + "/");
        await search(page, query);
        await leaveKivo(page);
        const landed = new URL(page.url());
        assert.equal(landed.origin + landed.pathname, "https://duckduckgo.com/", query);
        assert.deepEqual([...landed.searchParams.keys()], ["q"], query);
        assert.equal(decodeURIComponent(landed.search.slice("?q=".length)), want, query);
      }
    }));

  test("goes nowhere, not even to kivo, for a blank query", () =>
    withPage({}, async ({ page, requests }) => {
      const loaded = navigations(requests).length;
      for (const blank of ["", "   ", "\t \u00a0 "]) {
        await search(page, blank);
        assert.equal(page.url(), kivo.origin + "/");
      }
      // Had a blank query sent the tab anywhere, that navigation would come first.
      await search(page, "after");
      await leaveKivo(page);
      assert.deepEqual(navigations(requests).slice(loaded), [searchAddress + "after"]);
    }));
});

describe("keys", () => {
  test("inside the search box, / and the shortcut keys are plain characters", () =>
    withPage({}, async ({ page, requests }) => {
      const loaded = navigations(requests).length;
      await page.keyboard.type("/yfg/");
      await page.keyboard.press("Control+y");
      assert.equal(await page.inputValue("#query"), "/yfg/");
      await page.keyboard.press("Enter");
      await leaveKivo(page);
      assert.deepEqual(navigations(requests).slice(loaded), [searchAddress + "%2Fyfg%2F"]);
    }));

  test("outside the search box, / moves the focus there and types nothing", () =>
    withPage({}, async ({ page }) => {
      await focusOutside(page);
      await page.keyboard.press("/");
      assert.equal(await activeId(page), "query");
      assert.equal(await page.inputValue("#query"), "");
      await page.keyboard.type("y");
      assert.equal(await page.inputValue("#query"), "y");
    }));

  test("outside the search box, each shortcut opens its link, modifiers or not", () =>
    withPage({}, async ({ page, away }) => {
      const cases = [...links.map((l) => ({ press: l.key, href: l.href })), { press: "Control+y", href: links[0].href }];
      for (const { press, href } of cases) {
        away.length = 0;
        await page.goto(kivo.origin + "/");
        await focusOutside(page);
        await page.keyboard.press(press);
        await leaveKivo(page);
        assert.equal(page.url(), href, press);
        assert.deepEqual(away, [href], press);
      }
    }));

  test("Tab takes the focus out of the box, and the shortcuts work again", () =>
    withPage({}, async ({ page }) => {
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.href), links[0].href);
      await page.keyboard.press("f");
      await leaveKivo(page);
      assert.equal(page.url(), links[1].href);
    }));

  test("Shift+y gives Y, which opens nothing", () =>
    withPage({}, async ({ page, requests }) => {
      const loaded = navigations(requests).length;
      await focusOutside(page);
      await page.keyboard.press("Shift+KeyY");
      await page.keyboard.press("g");
      await leaveKivo(page);
      assert.deepEqual(navigations(requests).slice(loaded), [links[2].href]);
    }));
});

// Boxes of the parts of the page that the layout places.
function boxes(page) {
  return page.evaluate(() => {
    const box = (element) => {
      const r = element.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height, bottom: r.bottom, right: r.right };
    };
    return {
      main: box(document.querySelector("main")),
      facts: box(document.querySelector("header > div")),
      clock: box(document.querySelector("#clock")),
      links: [...document.querySelectorAll("nav a")].map(box),
      page: { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
    };
  });
}

describe("layout", () => {
  test("at 1000px: a centred 640px column, the clock beside the facts, three link columns", () =>
    withPage({ viewport: { width: 1000, height: 800 } }, async ({ page }) => {
      const { main, facts, clock, links: cells, page: view } = await boxes(page);
      assert.equal(main.width, 640);
      assert.equal(main.x, (view.width - 640) / 2);
      assert.ok(Math.abs(main.y - (view.height - main.height) / 2) <= 1, "centred top to bottom");
      assert.ok(clock.x >= facts.right && clock.right === main.right, "clock at the right of the facts");
      assert.deepEqual(new Set(cells.map((c) => c.y)).size, 1);
      assert.deepEqual(new Set(cells.map((c) => c.width)).size, 1);
      // One pixel of border around the grid and one between the cells.
      assert.deepEqual(
        cells.map((c) => c.x - main.x),
        [1, 1 + cells[0].width + 1, 1 + 2 * (cells[0].width + 1)],
      );
    }));

  test("at 500px: a 452px column, the links stacked, the clock below the facts", () =>
    withPage({ viewport: { width: 500, height: 800 } }, async ({ page }) => {
      const { main, facts, clock, links: cells } = await boxes(page);
      assert.equal(main.width, 452);
      assert.equal(main.x, 24);
      assert.ok(clock.y >= facts.bottom + 4 - 0.5, "clock below the facts, 4px apart");
      assert.equal(clock.x, main.x);
      for (const cell of cells) {
        assert.equal(cell.x, main.x + 1);
        assert.equal(cell.width, 452 - 2);
      }
      assert.equal(cells[1].y, cells[0].bottom + 1);
      assert.equal(cells[2].y, cells[1].bottom + 1);
    }));
});

// The page's colours as [r, g, b, a] in 0..255, whatever form the browser reports them in, and the
// browser's own dark-scheme system colours, which the page's muted, line and accent colours build on.
function styleReport(page) {
  return page.evaluate(() => {
    const paint = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
    const rgba = (colour) => {
      paint.clearRect(0, 0, 1, 1);
      paint.fillStyle = colour;
      paint.fillRect(0, 0, 1, 1);
      return [...paint.getImageData(0, 0, 1, 1).data];
    };
    const system = document.createElement("div");
    document.body.append(system);
    const resolve = (colour) => {
      system.style.color = colour;
      return rgba(getComputedStyle(system).color);
    };
    const report = {
      canvasText: resolve("CanvasText"),
      canvas: resolve("Canvas"),
      linkText: resolve("LinkText"),
    };
    system.remove();
    const pick = (selector, pseudo = null) => {
      const s = getComputedStyle(document.querySelector(selector), pseudo);
      return {
        color: rgba(s.color),
        background: rgba(s.backgroundColor),
        borderTop: [s.borderTopWidth, s.borderTopStyle, rgba(s.borderTopColor)],
        borderBottom: [s.borderBottomWidth, s.borderBottomStyle, rgba(s.borderBottomColor)],
        caret: rgba(s.caretColor),
        outline: [s.outlineStyle, s.outlineWidth],
        font: [s.fontFamily, s.fontSize, s.fontWeight, s.lineHeight, s.letterSpacing],
        raw: s,
      };
    };
    for (const [name, selector, pseudo] of [
      ["html", "html"],
      ["body", "body"],
      ["label", "header .label"],
      ["header", "header"],
      ["clock", "#clock"],
      ["form", "form"],
      ["span", "form span"],
      ["input", "#query"],
      ["placeholder", "#query", "::placeholder"],
      ["nav", "nav"],
      ["link", "nav a"],
      ["kbd", "nav kbd"],
      ["footer", "footer"],
    ]) {
      const { raw, ...picked } = pick(selector, pseudo);
      report[name] = {
        ...picked,
        boxSizing: raw.boxSizing,
        margin: raw.margin,
        padding: raw.padding,
        display: raw.display,
        userSelect: raw.userSelect,
        opacity: raw.opacity,
        float: raw.float,
        textDecoration: raw.textDecorationLine,
        numeric: raw.fontVariantNumeric,
        gap: raw.gap,
      };
    }
    return report;
  });
}

const mix = (a, b, share) => a.map((channel, i) => Math.round(channel * share + b[i] * (1 - share)));
function assertColour(actual, want, what) {
  assert.ok(
    actual.every((channel, i) => Math.abs(channel - want[i]) <= 1),
    `${what}: ${JSON.stringify(actual)} is not ${JSON.stringify(want)}`,
  );
}

describe("style", () => {
  test("colours, fonts, sizes and rules", () =>
    withPage({}, async ({ page }) => {
      const s = await styleReport(page);
      const bg = [40, 36, 51, 255];
      const fg = [238, 238, 238, 255];
      const muted = mix(s.canvasText, s.canvas, 0.54);
      const line = mix(s.canvasText, s.canvas, 0.14);
      const accent = s.linkText;
      const font = ["Iosevka, monospace", "15px", "400", "21.75px", "0.15px"];
      // The system colours take their dark values: light text on a dark canvas.
      assert.ok(s.canvasText[0] > 200 && s.canvas[0] < 60, JSON.stringify([s.canvasText, s.canvas]));

      assertColour(s.html.background, bg, "html background");
      assertColour(s.body.background, bg, "body background");
      assertColour(s.body.color, fg, "text");
      assert.deepEqual(s.body.font, font);
      assert.equal(s.body.margin, "0px");
      assert.equal(s.body.display, "grid");
      assert.equal(s.footer.boxSizing, "border-box");

      assertColour(s.label.color, muted, "label");
      assert.deepEqual(s.header.borderBottom.slice(0, 2), ["1px", "solid"]);
      assertColour(s.header.borderBottom[2], line, "header rule");
      assert.equal(s.header.padding, "0px 0px 12px");
      assert.deepEqual(s.clock.font, ["Iosevka, monospace", "28px", "500", "40.6px", "2.24px"]);
      assert.equal(s.clock.numeric, "tabular-nums");

      assert.deepEqual(s.form.borderBottom.slice(0, 2), ["1px", "solid"]);
      assertColour(s.form.borderBottom[2], line, "search rule");
      assert.equal(s.form.padding, "0px 0px 10px");
      assertColour(s.span.color, muted, "search label");
      assert.equal(s.span.userSelect, "none");
      assertColour(s.input.color, fg, "query text");
      assert.deepEqual(s.input.background, [0, 0, 0, 0]);
      assert.equal(s.input.borderTop[1], "none");
      assert.equal(s.input.outline[0], "none");
      // `font: inherit` leaves the browser's own letter-spacing of form controls in place.
      assert.deepEqual(s.input.font.slice(0, 4), font.slice(0, 4));
      assertColour(s.input.caret, accent, "caret");
      assertColour(s.placeholder.color, muted, "placeholder");
      assert.equal(s.placeholder.opacity, "1");

      assertColour(s.nav.background, line, "hairlines between links");
      assert.deepEqual(s.nav.borderTop.slice(0, 2), ["1px", "solid"]);
      assertColour(s.nav.borderTop[2], line, "hairline around links");
      assert.equal(s.nav.gap, "1px");
      assertColour(s.link.background, bg, "link background");
      assertColour(s.link.color, fg, "link text");
      assert.equal(s.link.padding, "14px 16px");
      assert.equal(s.link.display, "block");
      assert.equal(s.link.textDecoration, "none");
      assertColour(s.kbd.color, muted, "key hint");
      assert.deepEqual(s.kbd.font, font);
      assert.equal(s.kbd.float, "right");

      assertColour(s.footer.color, muted, "footer");
      assert.equal(s.footer.font[1], "13px");
      assert.deepEqual(s.footer.borderTop.slice(0, 2), ["1px", "solid"]);
      assertColour(s.footer.borderTop[2], line, "footer rule");
      assert.equal(s.footer.padding, "12px 0px 0px");
    }));

  test("each colour falls back when its main property is unusable", () =>
    withPage({}, async ({ page }) => {
      const cases = [
        { name: "--bg", pick: (s) => s.body.background, want: [0x0b, 0x0d, 0x10, 255] },
        { name: "--fg", pick: (s) => s.body.color, want: [0xc8, 0xcd, 0xd2, 255] },
        { name: "--muted", pick: (s) => s.label.color, want: [0x6f, 0x78, 0x82, 255] },
        { name: "--line", pick: (s) => s.nav.background, want: [0x20, 0x24, 0x2a, 255] },
        { name: "--accent", pick: (s) => s.input.caret, want: [0x9a, 0xa7, 0xb2, 255] },
      ];
      for (const { name, pick, want } of cases) {
        await page.evaluate((property) => document.documentElement.style.setProperty(property, "initial"), name);
        assertColour(pick(await styleReport(page)), want, name);
        await page.evaluate((property) => document.documentElement.style.removeProperty(property), name);
      }
    }));

  test("hover and keyboard focus give a link the accent colour and a 1px outline inside it", () =>
    withPage({}, async ({ page }) => {
      const look = (index) =>
        page.evaluate((i) => {
          const s = getComputedStyle(document.querySelectorAll("nav a")[i]);
          return { color: s.color, outline: [s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset] };
        }, index);
      const accent = await page.evaluate(() => {
        const probe = document.createElement("div");
        probe.style.color = "LinkText";
        document.body.append(probe);
        return getComputedStyle(probe).color;
      });
      const plain = await look(0);
      assert.notEqual(plain.color, accent);
      assert.equal(plain.outline[0], "none");

      await page.hover("nav a:nth-child(2)");
      assert.deepEqual(await look(1), { color: accent, outline: ["solid", "1px", accent, "-1px"] });
      assert.equal((await look(0)).outline[0], "none");

      await page.mouse.move(0, 0);
      await page.keyboard.press("Tab");
      assert.deepEqual(await look(0), { color: accent, outline: ["solid", "1px", accent, "-1px"] });
      assert.equal((await look(1)).outline[0], "none");
    }));
});

// Writes a picture of the start page as a browser shows it at 09:41 PM: the page's content
// with a margin, at twice the pixel density, so its text still reads when a repository page
// shows the picture scaled down.
// Usage: KIVO_BINARY=path/to/kivo node screenshot.js [output.png]
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, openPage, startKivo } from "./harness.js";

const here = dirname(fileURLToPath(import.meta.url));
const output = resolve(process.argv[2] ?? resolve(here, "../../docs/screenshot.png"));

const kivo = await startKivo("[user]\n\tname = Ada\n\temail = ada@example.com\n");
try {
  const browser = await launchBrowser();
  try {
    const { page, close } = await openPage(browser, kivo.origin, {
      viewport: { width: 1000, height: 800 },
      deviceScaleFactor: 2,
      clockTime: Date.UTC(2024, 0, 2, 21, 41),
    });
    const content = await page.locator("main").boundingBox();
    const margin = 32;
    await page.screenshot({
      path: output,
      clip: {
        x: content.x - margin,
        y: content.y - margin,
        width: content.width + 2 * margin,
        height: content.height + 2 * margin,
      },
    });
    await close();
  } finally {
    await browser.close();
  }
} finally {
  await kivo.stop();
}
console.log(`wrote ${output}`);

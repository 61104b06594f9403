// Writes a picture of the start page, 1000x800, as a browser shows it at 09:41 PM.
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
      clockTime: Date.UTC(2024, 0, 2, 21, 41),
    });
    await page.screenshot({ path: output });
    await close();
  } finally {
    await browser.close();
  }
} finally {
  await kivo.stop();
}
console.log(`wrote ${output}`);

// What the browser tests share: their checks, headless Chromium from
// Debian's package (or $CHROMIUM) with a profile in the test's scratch
// folder, and the watch that collects a page's console errors and failed
// requests, which a test expects to find empty at its end.
import { chromium } from "playwright-core";

// Throws with `what` unless `cond` holds; logs it otherwise.
export function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
  console.log("ok - " + what);
}

// A persistent browser context with its profile in `userDataDir`.
export async function launchBrowser(userDataDir) {
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args,
  });
}

// Adds what goes wrong on `page` to `problems`; returns the page.
export function watchPage(page, problems) {
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") problems.push(m.type() + ": " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("requestfailed", (r) => problems.push("request failed: " + r.url() + ": " + (r.failure() || {}).errorText));
  page.on("response", (r) => { if (r.status() >= 400) problems.push("HTTP " + r.status() + " for " + r.url()); });
  page.setDefaultTimeout(20000);
  return page;
}

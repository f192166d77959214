// Drives the node's UI in headless Chromium: the home page lists a running
// activity, a local buy that succeeded, a buy that failed with its error,
// and a worker, a mandate granted through the form shows up in the
// list and can be revoked, the account page shows the own address, the
// balances in one unit, the (empty) list of the node's money movements and
// the deposit address with its verification, and no page logs an error to
// the console.
//
// Usage: node ui_test.mjs <node URL> <worker id> <waiting article> <refused article> <user data dir>
import { check, launchBrowser, watchPage } from "./browser.mjs";

const [nodeURL, workerId, waitingArticle, refusedArticle, userDataDir] = process.argv.slice(2);

const context = await launchBrowser(userDataDir);
const problems = [];
try {
  const page = watchPage(context.pages()[0] || await context.newPage(), problems);

  await page.goto(nodeURL + "/");
  check((await page.title()) === "Fenwox – Home", "home page title");

  // A running activity (the buy that waits for a seller) and the worker's sell.
  const waiting = page.locator("#activities tbody tr", { hasText: waitingArticle });
  await waiting.first().waitFor();
  check((await waiting.first().locator("td").nth(1).innerText()).trim() === "BUY", "running buy is listed as BUY");
  check(!(await waiting.first().getAttribute("class") || "").includes("ended"), "the waiting buy is alive");
  check((await waiting.first().locator("td").nth(4).innerText()).trim() === "running", "the waiting buy is shown running");
  const waitingCells = await waiting.first().locator("td").allInnerTexts();
  check(waitingCells[6].includes("Waits for a BUY mandate for article " + waitingArticle) &&
    waitingCells[8] !== "" && waitingCells[9].endsWith("so far"),
    "the waiting buy says what it waits for, since when and how long: " + waitingCells.join(" | "));
  // Its button fills the mandate form for exactly this one trade.
  await waiting.first().locator("button[data-grant-article]").click();
  check(await page.inputValue("#m-article") === waitingArticle && await page.inputValue("#m-type") === "BUY" &&
    await page.inputValue("#m-trades") === "1" && await page.isChecked("#m-usetrades") &&
    await page.evaluate(() => document.activeElement.id) === "m-price",
    "the grant button prepares a one-trade BUY mandate for the waiting buy's article");

  // How ended buys are shown: the local match's buy succeeded, the refused
  // one failed with the market's answer.
  const local = await page.locator("#activities tbody tr", { hasText: "LOCAL" }).filter({ hasText: "BUY" })
    .locator("td").allInnerTexts();
  check(local[2] === "gzip" && local[4].trim() === "succeeded" && local[6] === "", "the local buy succeeded: " + local.join(" | "));
  check(/^\d+ B$/.test(local[7].trim()), "a local buy's progress is its work's size: " + local[7]);
  check(local.length === 12 && local[8] !== "" && / s$|min/.test(local[9]) && !local[9].endsWith("so far") &&
    local[11].trim() === "result", "the local buy shows its start, how long it took and its result: " + local.join(" | "));
  const resultHref = await page.locator("#activities tbody tr", { hasText: "LOCAL" }).filter({ hasText: "BUY" })
    .locator("td:nth-child(12) a").first().getAttribute("href");
  check(/^\/file\/[0-9a-f]{64}$/.test(resultHref) && (await page.request.get(nodeURL + resultHref)).ok(),
    "the result link downloads the result: " + resultHref);
  const refusedBuy = await page.locator("#activities tbody tr", { hasText: refusedArticle }).locator("td").allInnerTexts();
  check(refusedBuy[4].trim() === "failed" && refusedBuy[6].includes("400 Bad Request"), "the refused buy failed: " + refusedBuy.join(" | "));
  await page.locator("#activities tbody tr", { hasText: "SELL" }).first().waitFor();
  check(true, "the worker's sell is listed");

  const worker = page.locator("#workers tbody tr", { hasText: workerId });
  await worker.waitFor();
  check((await worker.innerText()).includes("gzip"), "worker row shows its article");
  const workerState = (await worker.locator("td").nth(3).innerText()).trim();
  check(!/\d+ blocking\)/.test(workerState), "a worker's blockers are explained: " + workerState);

  // Grant a mandate through the form.
  await page.fill("#m-article", "browser-article");
  await page.fill("#m-price", "mBTC 2");
  await page.selectOption("#m-type", "BUY");
  await page.fill("#m-trades", "3");
  await Promise.all([page.waitForNavigation(), page.click("#mandate-form button[type=submit]")]);
  check(new URL(page.url()).pathname === "/", "granting redirects back to the home page");
  const mandate = page.locator("#mandates tbody tr", { hasText: "browser-article" });
  await mandate.waitFor();
  const cells = await mandate.locator("td").allInnerTexts();
  check(cells[1].trim() === "BUY" && cells[3] === "mBTC 2" && cells[4] === "3", "granted mandate is listed: " + cells.join(" | "));

  // Revoke it again.
  await mandate.locator("button[data-revoke]").click();
  await mandate.waitFor({ state: "detached" });
  check(true, "revoked mandate leaves the list");

  // A form the node refuses comes back with the reason in a banner and the
  // values typed (the 400 of the page is expected, not a page problem).
  const beforeBanner = problems.length;
  await page.fill("#m-article", "a b");
  await page.fill("#m-price", "mBTC 1");
  await Promise.all([page.waitForNavigation(), page.click("#mandate-form button[type=submit]")]);
  const banner = (await page.locator("#form-error").innerText()).trim();
  check(banner === "The mandate was not granted: Article must be a path segment of letters, digits and -._~: a b" &&
    await page.inputValue("#m-article") === "a b" && await page.inputValue("#m-price") === "mBTC 1",
    "a refused form shows its reason and keeps its values: " + banner);
  problems.length = beforeBanner;

  // A bad form is refused by the node with its message (and the browser's
  // own 500 is expected here, so it is not counted as a page problem).
  const before = problems.length;
  const refused = await page.request.post(nodeURL + "/", {
    form: { action: "permit", type: "buy", articleid: "x", price: "mBTC 1", tradesleft: "1", validminutes: "1" },
  });
  check(refused.status() === 500 && (await refused.text()) === "Illegal trade type: buy\n", "lower-case type is refused");
  problems.length = before;

  // The account page.
  await page.click("header nav a:has-text('Account')");
  await page.waitForURL(nodeURL + "/ui/account");
  check((await page.title()) === "Fenwox – Account", "account page title");
  const address = (await page.locator("#own-address").innerText()).trim();
  check(/^1[1-9A-HJ-NP-Za-km-z]{25,34}$/.test(address), "own address is shown: " + address);

  // Balances and the deposit address through the relay; the market's first
  // deposit information is signed by another key: never shown as valid.
  // Every amount in one unit with fixed decimals, whatever unit the market wrote it in.
  await page.locator("#available", { hasText: "mBTC 1.50000" }).waitFor();
  check((await page.locator("#available").innerText()).trim() === "mBTC 1.50000" &&
    (await page.locator("#blocked").innerText()).trim() === "mBTC 0.02500",
    "balances are shown in one unit: " + (await page.locator("#blocked").innerText()));
  check((await page.locator("#last-movement").innerText()).trim() === "none yet", "no booking at the market yet");
  // Local trades move no money: the list says so.
  await page.locator("#movements tbody tr.empty", { hasText: "No money moved by this node's trades yet." }).waitFor();
  check(await page.locator("#movements thead th").count() === 3, "the movements list has its columns");
  await page.locator("#deposit-verified", { hasText: "not verified" }).waitFor();
  check((await page.locator("#deposit-address").innerText()).trim() === "", "a deposit address not signed by the trusted account is not shown");

  // The button asks for one; the node drops its cached account, so the
  // trusted account's address shows up at once.
  await page.click("#request-deposit-address");
  await page.locator("#deposit-verified", { hasText: /^verified$/ }).waitFor();
  check((await page.locator("#deposit-address").innerText()).trim() === "1TrustedDepositAddress",
    "the requested deposit address is shown as verified");

  check(problems.length === 0, "no console errors or failed requests: " + JSON.stringify(problems));
} finally {
  await context.close();
}

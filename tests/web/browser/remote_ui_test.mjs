// Drives the buyer node's UI in headless Chromium through a remote trade:
// the account page shows the funded balance; a buy posted with curl (the UI
// has no buy form) appears in the activity list with its bid placed; once
// the seller's sell mandate is granted through the seller's UI the buy goes
// through the transaction's phases in order, with a progress bar between
// its ends while the work is transmitted, and ends as succeeded with the
// gzip of the work, saying what was sent and that the seller held none of
// its chunks, while the seller's row says what it received; then the
// account page shows the balance lower by the price and the market's fee,
// the payment and the fee among its movements, and the deposit address it
// requests marked verified. No page logs an error to the console.
//
// Every rendering of the activity list is recorded as it happens (a
// MutationObserver on the table), so what is checked is what the user saw,
// refresh by refresh, not a lucky sample.
//
// Usage: node remote_ui_test.mjs <buyer node URL> <seller node URL> <market URL>
//          <work file> <result file> <sell price> <market fee> <user data dir>
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { gunzipSync } from "node:zlib";
import { check, launchBrowser, watchPage } from "./browser.mjs";

const [nodeURL, sellerURL, marketURL, workFile, resultFile, sellPrice, fee, userDataDir] = process.argv.slice(2);
const TRADE_TIMEOUT_MS = 90000;

// A Money text ("mBTC 999.89", "BTC 1", "satoshi 5") in satoshi.
const UNITS = { BTC: 8, mBTC: 5, uBTC: 2, satoshi: 0 };
function satoshi(text) {
  const m = /^(BTC|mBTC|uBTC|satoshi) (-?)(\d+)(?:\.(\d+))?$/.exec(String(text).trim());
  if (!m) throw new Error("not a Bitcoin amount: " + JSON.stringify(text));
  const digits = UNITS[m[1]];
  const fraction = m[4] || "";
  if (fraction.length > digits) throw new Error("too many decimals: " + text);
  const value = BigInt(m[3] + fraction.padEnd(digits, "0"));
  return m[2] ? -value : value;
}

// The order a buy's phase passes through: before its bid, the bid's states,
// then the transaction's phases.
const BID_PHASES = ["INQUEUE", "PLACED"];
const PHASES = ["waiting", "INQUEUE", "PLACED", "MATCHED", "ESTABLISHING", "BUYER_ESTABLISHED",
  "SELLER_ESTABLISHED", "TRANSMITTING", "WORKING", "UNVERIFIED", "FINISHED"];

// The market's record of the node's account.
async function marketAccount(address) {
  const r = await fetch(marketURL + "account/" + address, { headers: { Accept: "application/json" } });
  if (!r.ok) throw new Error("the market answered " + r.status + " for the account");
  return r.json();
}

// Resolves once the market has retired the buy's transaction: nothing of
// the buyer's blocked any more.
async function settled(address) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    const a = await marketAccount(address);
    if (satoshi(a.Blocked) === 0n) return a;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error("the market still blocks money of the buyer after 30 s");
}

// curl's buy of the work at the node, its result following the redirect.
function buyWithCurl() {
  return new Promise((resolve) => {
    const args = ["-sS", "-L", "--max-time", "120", "-o", resultFile, "-w", "%{http_code}",
      "--data-binary", "@" + workFile, nodeURL + "/buy/gzip"];
    const curl = spawn("curl", args, { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    curl.stdout.on("data", (d) => { out += d; });
    curl.stderr.on("data", (d) => { out += d; });
    curl.on("close", (code) => resolve({ code, out }));
  });
}

const context = await launchBrowser(userDataDir);
const problems = [];
try {
  const page = watchPage(context.pages()[0] || await context.newPage(), problems);

  // The account before the trade: the deposit booked at the market.
  await page.goto(nodeURL + "/ui/account");
  const address = (await page.locator("#own-address").innerText()).trim();
  check(/^1[1-9A-HJ-NP-Za-km-z]{25,34}$/.test(address), "own address is shown: " + address);
  await page.locator("#available:not(.hint)").waitFor();
  const before = satoshi(await page.locator("#available").innerText());
  check(before === satoshi("BTC 1") && before === satoshi((await marketAccount(address)).Available),
    "the account page shows the deposit: " + (await page.locator("#available").innerText()));

  // Every rendering of the buy's row, as the user saw it.
  await page.goto(nodeURL + "/");
  await page.locator("#activities tbody tr.empty", { hasText: "No activities yet." }).waitFor();
  const renderings = [];
  let ended, placed;
  const endedSeen = new Promise((resolve) => { ended = resolve; });
  const placedSeen = new Promise((resolve) => { placed = resolve; });
  await page.exposeFunction("recordRendering", (r) => {
    renderings.push(r);
    if (BID_PHASES.includes(r.phase)) placed();
    if (r.state === "failed" || (r.state === "succeeded" && r.phase === "FINISHED")) ended();
  });
  await page.evaluate(() => {
    const table = document.getElementById("activities");
    new MutationObserver(() => {
      const rows = [...table.tBodies[0].rows].filter((tr) => tr.cells.length === 12 && tr.cells[1].innerText.trim() === "BUY");
      if (rows.length === 0) return;
      const row = rows[rows.length - 1];
      const cell = (n) => row.cells[n].innerText.trim();
      const bar = row.querySelector("progress");
      window.recordRendering({
        key: cell(0), article: cell(2), phase: cell(3), state: cell(4), amount: cell(5), info: cell(6),
        alive: row.classList.contains("alive"),
        bar: bar ? { value: Number(bar.getAttribute("value")), max: Number(bar.getAttribute("max")) } : null,
        label: cell(7),
      });
    }).observe(table, { childList: true });
  });

  const bought = buyWithCurl();
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error("the buy did not end in the UI within " + TRADE_TIMEOUT_MS / 1000 +
      " s: " + JSON.stringify(renderings.slice(-3)))), TRADE_TIMEOUT_MS);
  });
  // The buy waits at the market with its bid placed until a seller comes:
  // the sell mandate, granted through the seller's UI.
  await Promise.race([placedSeen, timeout]);
  const seller = watchPage(await context.newPage(), problems);
  await seller.goto(sellerURL + "/");
  await seller.locator("#workers tbody tr", { hasText: "gzip" }).waitFor();
  await seller.selectOption("#m-type", "SELL");
  await seller.fill("#m-article", "gzip");
  await seller.fill("#m-price", sellPrice);
  await seller.fill("#m-trades", "10");
  await Promise.all([seller.waitForNavigation(), seller.click("#mandate-form button[type=submit]")]);
  await seller.locator("#mandates tbody tr", { hasText: "gzip" }).waitFor();
  check(true, "the seller's sell mandate is granted through its UI");
  await seller.close();

  const answer = await Promise.race([bought, timeout]);
  check(answer.code === 0 && answer.out === "200", "the buy answers with its result: " + answer.out);
  const work = readFileSync(workFile);
  check(gunzipSync(readFileSync(resultFile)).equals(work), "the result is the gzip of the work");
  await Promise.race([endedSeen, timeout]);
  clearTimeout(timer);
  console.log("renderings: " + renderings.map((r) => r.phase + "/" + r.state +
    (r.bar ? " " + r.bar.value + "/" + r.bar.max : "")).join(", "));

  // The phases, in the order of a buy, from the running buy to the finished one.
  check(renderings.every((r) => r.article === "gzip" && r.key === renderings[0].key), "one buy of gzip is shown");
  const seen = renderings.map((r) => r.phase).filter((p, i, all) => i === 0 || p !== all[i - 1]);
  check(seen.every((p) => PHASES.includes(p)), "every phase shown is a buy's phase: " + seen.join(" → "));
  check(seen.every((p, i) => i === 0 || PHASES.indexOf(p) > PHASES.indexOf(seen[i - 1])),
    "the phases follow each other in order");
  check(seen.some((p) => BID_PHASES.includes(p)) && seen.includes("TRANSMITTING") && seen.at(-1) === "FINISHED",
    "the buy goes through its phases: " + seen.join(" → "));
  check(renderings.filter((r) => r.phase !== "UNVERIFIED" && r.phase !== "FINISHED").every((r) => r.alive && r.state === "running"),
    "the buy is shown running until the seller's result is released");

  // The progress bar while the work travels.
  const transmitting = renderings.filter((r) => r.phase === "TRANSMITTING");
  const between = transmitting.find((r) => r.bar && r.bar.value > 0 && r.bar.value < r.bar.max);
  check(between !== undefined, "a progress bar between its ends is shown during transmission: " +
    (between ? between.bar.value + " of " + between.bar.max + " (" + between.label + ")" : "none"));
  check(renderings.every((r) => !r.bar || (r.bar.max > 0 && r.bar.max <= work.length && r.bar.value <= r.bar.max)),
    "every progress bar stays within the work's size");
  // Fresh random work: the seller held none of its chunks, so all of it travelled.
  const state = (await (await page.request.get(nodeURL + "/activities")).json()).at(-1).Info;
  const last = renderings.at(-1);
  check(last.bar && last.bar.max === state.BytesToTransfer && last.bar.value === state.BytesTransferred &&
    state.BytesToTransfer === work.length, "the finished buy's bar shows the bytes transferred: " + last.label);
  const grouped = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  check(state.ChunksTotal > 1 && state.ChunksHeld === 0 &&
    last.label === "4.0 MiB sent, none of " + grouped(state.ChunksTotal) + " chunks held by the seller",
    "the finished buy says what was sent and that the seller held none of the chunks: " + last.label);
  // The seller's row: every chunk received, none found held.
  const sold = (await (await page.request.get(sellerURL + "/activities")).json())
    .filter((a) => a.Info.Type === "SELL" && a.Info.ReceiveReported).at(-1);
  check(sold && sold.Info.ChunksTotal === state.ChunksTotal && sold.Info.ChunksReceived === state.ChunksTotal &&
    sold.Info.ChunksHeld === 0 && sold.Info.BytesReceived === work.length &&
    sold.Info.Progress === grouped(state.ChunksTotal) + " of " + grouped(state.ChunksTotal) + " chunks received (4.0 MiB)",
    "the seller's row shows what it received: " + JSON.stringify(sold && sold.Info));

  // The end: succeeded at the sell's price, without an error.
  check(last.state === "succeeded" && !last.alive && last.info === "", "the buy ends as succeeded");
  check(satoshi(last.amount) === satoshi(sellPrice), "the buy's amount is the sell's price: " + last.amount);
  await page.locator("#activities tbody tr", { hasText: "FINISHED" }).locator(".tag.succeeded").waitFor();

  // The account after the trade: the request for a deposit address drops
  // the node's cached account, so the page shows the market's books now.
  const books = await settled(address);
  await page.click("header nav a:has-text('Account')");
  await page.waitForURL(nodeURL + "/ui/account");
  await page.locator("#available:not(.hint)").waitFor();
  check((await page.locator("#deposit-verified").innerText()).trim() === "none yet", "no deposit address before one is requested");
  await page.click("#request-deposit-address");
  await page.locator("#deposit-verified", { hasText: /^verified$/ }).waitFor();
  const after = satoshi(await page.locator("#available").innerText());
  check(after === satoshi(books.Available) && before - after === satoshi(sellPrice) + satoshi(fee),
    "the balance is lower by the price and the fee: " + (await page.locator("#available").innerText()));
  check(satoshi(await page.locator("#blocked").innerText()) === 0n, "nothing stays blocked");
  // The trade's money on the account page, in the page's one unit.
  const moved = await page.locator("#movements tbody tr").evaluateAll((rows) =>
    rows.map((r) => [...r.cells].map((c) => c.innerText.trim())));
  const payment = moved.find((r) => r[1].startsWith("payment for buy #" + last.key + " of gzip"));
  const charged = moved.find((r) => r[1].startsWith("market fee of buy #" + last.key + " of gzip"));
  check(payment && satoshi(payment[2]) === -satoshi(sellPrice) && charged && satoshi(charged[2]) === -satoshi(fee) &&
    [await page.locator("#available").innerText(), payment[2], charged[2]].every((t) => t.trim().startsWith("mBTC ")),
    "the movements list the payment and the fee in the page's unit: " + JSON.stringify(moved));
  const shown = (await page.locator("#deposit-address").innerText()).trim();
  const signed = new URLSearchParams((await marketAccount(address)).DepositInfo).get("depositaddress");
  check(/^[13][1-9A-HJ-NP-Za-km-z]{25,34}$/.test(shown) && shown === signed,
    "the deposit address the market signed is shown as verified: " + shown);

  check(problems.length === 0, "no console errors or failed requests: " + JSON.stringify(problems));
} finally {
  await context.close();
}

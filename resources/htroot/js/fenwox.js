// Script of the fenwox-client UI: keeps the lists of the home page up to date
// and the account page from the node's JSON and relay routes, and wires the
// revoke and deposit-address buttons. No build step, no
// libraries; every value is put into the page as text, never as markup.
"use strict";

(function () {
  const REFRESH_MS = 2000;
  const ACCOUNT_REFRESH_MS = 10000;
  const BID_TYPES = ["BUY", "SELL"];
  const ACTIVITY_COLUMNS = 12;

  function el(tag, attrs, children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "text") e.textContent = v;
      else if (k === "className") e.className = v;
      else e.setAttribute(k, v);
    }
    for (const c of children || []) e.append(c);
    return e;
  }

  function status(text, isError) {
    const s = document.getElementById("status");
    if (!s) return;
    s.textContent = text;
    s.classList.toggle("error", Boolean(isError));
  }

  async function getJson(path) {
    const response = await fetch(path, { headers: { Accept: "application/json" }, cache: "no-store" });
    if (!response.ok) throw new Error(path + ": " + response.status + " " + (await response.text()).trim());
    return response.json();
  }

  function fillTable(id, rows, columns, emptyText) {
    const table = document.getElementById(id);
    if (!table) return;
    const body = table.tBodies[0];
    const fresh = document.createElement("tbody");
    if (rows.length === 0) {
      fresh.append(el("tr", { className: "empty" }, [el("td", { colspan: String(columns), text: emptyText })]));
    }
    for (const r of rows) fresh.append(r);
    table.replaceChild(fresh, body);
  }

  // The transfer of an activity: the node's progress text (what was sent
  // and what the seller held, or what a sell received), with a bar while
  // there is a known amount to go.
  function progressCell(info) {
    const text = String(info.Progress || "");
    let max = 0;
    let value = 0;
    if (info.ReceiveReported) {
      const chunks = Number(info.ChunksTotal) || 0;
      if (chunks > 0) {
        max = chunks - (Number(info.ChunksHeld) || 0);
        value = Number(info.ChunksReceived) || 0;
      } else {
        max = Number(info.BytesExpected) || 0;
        value = Number(info.BytesReceived) || 0;
      }
    } else {
      max = Number(info.BytesToTransfer) || 0;
      value = Number(info.BytesTransferred) || 0;
    }
    if (max <= 0) return el("td", { className: "hint", text: text || "–" });
    const bar = el("progress", { max: String(max), value: String(Math.min(value, max)) });
    bar.title = text;
    return el("td", { className: "progress" }, [bar, el("span", { className: "hint", text: " " + text })]);
  }

  function timeText(iso) {
    const d = new Date(iso);
    return isNaN(d) ? "" : d.toLocaleString();
  }

  // How long an activity took, or has run so far.
  function durationText(i) {
    const start = Date.parse(i.Started || "");
    if (isNaN(start)) return "";
    const end = i.Ended ? Date.parse(i.Ended) : Date.now();
    const s = Math.max(0, Math.round((end - start) / 1000));
    const text = s < 60 ? s + " s" : s < 3600 ? Math.floor(s / 60) + " min " + (s % 60) + " s" :
      Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
    return i.Ended ? text : text + " so far";
  }

  // A zero amount ("BTC 0") means none was paid.
  function paid(money) {
    const text = String(money || "");
    return /^\S+ -?0(\.0*)?$/.test(text) ? "" : text;
  }

  // The error of a failed activity, or what a waiting one needs, with a
  // button that fills the mandate form for exactly this one trade.
  function infoCell(i) {
    if (!i.WaitingFor) return el("td", { className: "info", text: String(i.Info || "") });
    const grant = el("button", { type: "button", className: "small", "data-grant-type": String(i.Type),
      "data-grant-article": String(i.Article || ""), text: "Grant a mandate for this trade" });
    return el("td", { className: "info waiting" }, [
      el("span", { text: "Waits for " + i.WaitingFor + " at a price. " }), grant]);
  }

  // Fills the home page's mandate form for one trade of `article`; the
  // user gives the price and grants it.
  function prepareGrant(type, article) {
    const form = document.getElementById("mandate-form");
    if (!form) return;
    form.elements.type.value = type;
    form.elements.articleid.value = article;
    form.elements.usetradesleft.checked = true;
    form.elements.tradesleft.value = "1";
    form.elements.usevaliduntil.checked = true;
    if (!form.elements.validminutes.value) form.elements.validminutes.value = "60";
    const price = form.elements.price;
    price.scrollIntoView({ block: "center" });
    price.focus();
    status("Give the price for one " + type + " of " + article + " and grant the mandate.", false);
  }

  // How an activity stands: running while alive; once ended, failed with an
  // error, succeeded when it ended without one in a phase that a trade only
  // reaches with its result (the seller's result released, or a local
  // match), and merely ended otherwise (a buy whose work never arrived, a
  // sell given up before it traded).
  function outcome(i) {
    if (i.Alive) return "running";
    if (i.Info) return "failed";
    const phase = String(i.Phase || "");
    if (phase === "UNVERIFIED" || phase === "FINISHED" || phase.startsWith("LOCAL")) return "succeeded";
    return "ended";
  }

  function activityRow(a) {
    const i = a.Info || {};
    const type = String(i.Type || "");
    const state = i.Alive ? "alive" : "ended";
    const result = outcome(i);
    return el("tr", { className: state, "data-key": String(a.Key) }, [
      el("td", { text: String(a.Key) }),
      el("td", {}, [el("span", { className: "tag " + type.toLowerCase(), text: type })]),
      el("td", { text: String(i.Article || "") }),
      el("td", { text: String(i.Phase || (i.Alive ? "waiting" : "")) }),
      el("td", {}, [el("span", { className: "tag " + result, text: result })]),
      el("td", { text: i.Amount ? String(i.Amount) : "" }),
      infoCell(i),
      progressCell(i),
      el("td", { className: "hint", text: i.Started ? timeText(i.Started) : "" }),
      el("td", { text: durationText(i) }),
      el("td", { text: paid(i.Fee) }),
      el("td", {}, i.Result ? [el("a", { href: String(i.Result), text: "result" })] : []),
    ]);
  }

  // What keeps a worker from being offered a new sell: one reason while a
  // sell of it runs, one while it is busy, one per 20 s pause after an error.
  function blockersText(w) {
    const n = Number(w.Blockers) || 0;
    if (n <= 0) return "";
    return " (" + n + " blocking the next sell: a sell running, the worker busy" +
      " or a 20 s pause after an error)";
  }

  function workerRow(w) {
    const info = w.Info || {};
    const state = w.Unregistered ? "unregistered" : w.Idle ? "idle" : "busy";
    return el("tr", { "data-id": String(info.Id || "") }, [
      el("td", { text: String(info.Id || "") }),
      el("td", { text: String(info.Article || "") }),
      el("td", { className: "url", text: String(info.PushURL || "") }),
      el("td", {}, [el("span", { className: "tag " + state, text: state }),
        el("span", { className: "hint", text: blockersText(w) })]),
      el("td", { className: "info", text: String(w.LastError || "") }),
    ]);
  }

  function mandateRow(m) {
    const i = m.Info || {};
    const type = BID_TYPES[i.Type] || String(i.Type);
    const until = i.UseUntil && i.Until ? new Date(i.Until).toLocaleString() : "–";
    const revoke = el("button", { type: "button", className: "small", "data-revoke": String(m.Key), text: "Revoke" });
    return el("tr", { "data-key": String(m.Key) }, [
      el("td", { text: String(m.Key) }),
      el("td", {}, [el("span", { className: "tag " + type.toLowerCase(), text: type })]),
      el("td", { text: String(i.Article || "") }),
      el("td", { text: String(i.Price || "") }),
      el("td", { text: i.UseTradesLeft ? String(i.TradesLeft) : "–" }),
      el("td", { text: until }),
      el("td", {}, [revoke]),
    ]);
  }

  async function refresh() {
    try {
      const [activities, workers, mandates] = await Promise.all([
        getJson("/activities"), getJson("/workers"), getJson("/mandates")]);
      fillTable("activities", activities.map(activityRow), ACTIVITY_COLUMNS, "No activities yet.");
      workers.sort((a, b) => String(a.Info.Id).localeCompare(String(b.Info.Id)));
      fillTable("workers", workers.map(workerRow), 5, "No workers registered.");
      mandates.sort((a, b) => a.Key - b.Key);
      fillTable("mandates", mandates.map(mandateRow), 7, "No mandates.");
      status("Updated " + new Date().toLocaleTimeString(), false);
    } catch (e) {
      status("Cannot reach the node: " + e.message, true);
    }
  }

  async function revoke(key) {
    try {
      const response = await fetch("/revokemandate", { method: "POST", body: new URLSearchParams({ key: key }) });
      const text = await response.text();
      if (!response.ok) throw new Error(text.trim());
    } catch (e) {
      status("Revoking mandate " + key + " failed: " + e.message, true);
    }
    refresh();
  }

  function loop() {
    refresh().finally(() => setTimeout(loop, REFRESH_MS));
  }

  function setText(id, text, className) {
    const e = document.getElementById(id);
    if (!e) return;
    e.textContent = text;
    if (className !== undefined) e.className = className;
  }

  // Money texts ("mBTC 1.5", "uBTC 25", "€5") as exact amounts: the unit
  // symbols of the node's money table, each with its currency and the
  // decimal digits of one of it in the currency's smallest unit.
  const MONEY_UNITS = {
    BTC: ["BTC", 8], mBTC: ["BTC", 5], uBTC: ["BTC", 2], satoshi: ["BTC", 0],
    EUR: ["EUR", 9], "\u20ac": ["EUR", 9], USD: ["USD", 9], $: ["USD", 9],
    BRL: ["BRL", 9], R$: ["BRL", 9], GBP: ["GBP", 9], "\u00a3": ["GBP", 9],
  };
  // The one unit the account page writes each currency in, and its fixed
  // decimals: Bitcoin in mBTC to the satoshi, the others to the cent.
  const ACCOUNT_UNITS = { BTC: ["mBTC", 5, 5], EUR: ["EUR", 9, 2], USD: ["USD", 9, 2], BRL: ["BRL", 9, 2], GBP: ["GBP", 9, 2] };

  // {currency, units (BigInt, in the smallest unit)}, or null for a text that is no amount.
  function parseMoney(text) {
    const m = /^([^\d\s.-]+) ?(-?)(\d+)(?:\.(\d+))?$/.exec(String(text || "").trim());
    if (!m || !MONEY_UNITS[m[1]]) return null;
    const [currency, digits] = MONEY_UNITS[m[1]];
    const fraction = m[4] || "";
    if (fraction.length > digits) return null;
    const units = BigInt(m[3] + fraction.padEnd(digits, "0"));
    return { currency, units: m[2] ? -units : units };
  }

  // An amount in its currency's account unit with fixed decimals ("mBTC
  // 0.02500"); more decimals only where the amount has them (a fraction of
  // a cent). Texts that are no amount stay as they are.
  function accountAmount(text) {
    const money = typeof text === "object" && text !== null ? text : parseMoney(text);
    if (!money) return String(text || "");
    const [symbol, digits, fixed] = ACCOUNT_UNITS[money.currency];
    const negative = money.units < 0n;
    const abs = (negative ? -money.units : money.units).toString().padStart(digits + 1, "0");
    const whole = abs.slice(0, abs.length - digits);
    let fraction = abs.slice(abs.length - digits);
    while (fraction.length > fixed && fraction.endsWith("0")) fraction = fraction.slice(0, -1);
    return symbol + " " + (negative ? "-" : "") + whole + (fraction ? "." + fraction : "");
  }

  // The money this node's trades moved, newest first: what a buy paid and
  // its fee, what a sell earned, for the trades that reached the seller's
  // result (the market books them so; a trade that failed earlier has its
  // blocked money given back, which the market books as a refund).
  function movements(activities) {
    const rows = [];
    for (const a of activities) {
      const i = a.Info || {};
      if (i.Alive || outcome(i) !== "succeeded" || String(i.Phase || "").startsWith("LOCAL")) continue;
      const amount = parseMoney(i.Amount);
      const fee = parseMoney(i.Fee);
      const what = (i.Type === "BUY" ? "buy" : "sell") + " #" + a.Key + " of " + String(i.Article || "");
      const when = i.Ended || i.Started || "";
      if (i.Type === "BUY") {
        if (amount && amount.units !== 0n) rows.push([when, "payment for " + what, { ...amount, units: -amount.units }]);
        if (fee && fee.units !== 0n) rows.push([when, "market fee of " + what, { ...fee, units: -fee.units }]);
      } else if (amount && amount.units !== 0n) {
        rows.push([when, "income of " + what, amount]);
      }
    }
    rows.sort((x, y) => String(y[0]).localeCompare(String(x[0])));
    return rows.slice(0, 20).map(([when, what, money]) => el("tr", {}, [
      el("td", { className: "hint", text: when ? timeText(when) : "" }),
      el("td", { text: what }),
      el("td", { className: "amount", text: accountAmount(money) }),
    ]));
  }

  // The account page: /myaccount answers the market's account together with
  // the deposit address and whether the trusted account signed it. Anything
  // else (the market's own error page, say) shows as not available. Every
  // amount is written in the account's one unit.
  async function refreshAccount() {
    try {
      const activities = await getJson("/activities");
      fillTable("movements", movements(activities), 3, "No money moved by this node's trades yet.");
    } catch (e) {
      fillTable("movements", [], 3, "Cannot list the node's trades: " + e.message);
    }
    try {
      const r = await getJson("/myaccount");
      if (!r || typeof r !== "object" || !r.Account) throw new Error("the market sent no account");
      setText("available", accountAmount(r.Account.Available), "amount");
      setText("blocked", accountAmount(r.Account.Blocked), "amount");
      setText("last-movement", String(r.Account.LastMovementKey || "none yet"));
      setText("trusted-account", String(r.TrustedAccount || ""));
      if (r.DepositAddressValid === true) {
        setText("deposit-address", String(r.DepositAddress || ""));
        setText("deposit-verified", "verified", "tag verified");
      } else {
        setText("deposit-address", "");
        setText("deposit-verified", r.Account.DepositInfo ? "not verified: not signed by the trusted account" : "none yet",
          "tag unverified");
      }
      setText("account-updated", r.Updated ? new Date(r.Updated).toLocaleString() : "");
      status("Updated " + new Date().toLocaleTimeString(), false);
    } catch (e) {
      setText("available", "not available", "hint");
      setText("blocked", "not available", "hint");
      status("Cannot show the account: " + e.message, true);
    }
  }

  async function requestDepositAddress(button) {
    button.disabled = true;
    try {
      const response = await fetch("/requestdepositaddress", { method: "POST" });
      const text = await response.text();
      if (!response.ok) throw new Error(text.trim());
      status("Deposit address requested; it appears once the market has signed it.", false);
    } catch (e) {
      status("Requesting a deposit address failed: " + e.message, true);
    } finally {
      button.disabled = false;
    }
    refreshAccount();
  }

  function accountLoop() {
    refreshAccount().finally(() => setTimeout(accountLoop, ACCOUNT_REFRESH_MS));
  }

  function start() {
    const page = document.body.dataset.page;
    if (page === "home") {
      document.addEventListener("click", (ev) => {
        const target = ev.target instanceof Element ? ev.target.closest("[data-revoke]") : null;
        if (target) revoke(target.getAttribute("data-revoke"));
        const grant = ev.target instanceof Element ? ev.target.closest("[data-grant-article]") : null;
        if (grant) prepareGrant(grant.getAttribute("data-grant-type"), grant.getAttribute("data-grant-article"));
      });
      loop();
    } else if (page === "account") {
      const button = document.getElementById("request-deposit-address");
      if (button) button.addEventListener("click", () => requestDepositAddress(button));
      accountLoop();
    }
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();

// Script of the fenwox-client UI: keeps the lists of the home page up to date
// from the node's JSON routes and wires the revoke buttons. No build step, no
// libraries; every value is put into the page as text, never as markup.
"use strict";

(function () {
  const REFRESH_MS = 2000;
  const BID_TYPES = ["BUY", "SELL"];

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

  function bytes(n) {
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KiB";
    if (n < 1024 * 1024 * 1024) return (n / 1024 / 1024).toFixed(1) + " MiB";
    return (n / 1024 / 1024 / 1024).toFixed(2) + " GiB";
  }

  // The transfer of an activity: what has to be sent of the work (only the
  // chunks a seller lacks) and how much of it has been sent.
  function progressCell(info) {
    const total = Number(info.BytesTotal) || 0;
    const toTransfer = Number(info.BytesToTransfer) || 0;
    const done = Number(info.BytesTransferred) || 0;
    if (toTransfer <= 0) {
      return el("td", { className: "hint", text: total > 0 ? bytes(total) : "–" });
    }
    const bar = el("progress", { max: String(toTransfer), value: String(Math.min(done, toTransfer)) });
    const label = bytes(done) + " of " + bytes(toTransfer) + (total > toTransfer ? " (work " + bytes(total) + ")" : "");
    bar.title = label;
    return el("td", { className: "progress" }, [bar, el("span", { className: "hint", text: " " + label })]);
  }

  function activityRow(a) {
    const i = a.Info || {};
    const type = String(i.Type || "");
    const state = i.Alive ? "alive" : "ended";
    return el("tr", { className: state, "data-key": String(a.Key) }, [
      el("td", { text: String(a.Key) }),
      el("td", {}, [el("span", { className: "tag " + type.toLowerCase(), text: type })]),
      el("td", { text: String(i.Article || "") }),
      el("td", { text: String(i.Phase || (i.Alive ? "waiting" : "")) }),
      el("td", { text: i.Amount ? String(i.Amount) : "" }),
      el("td", { className: "info", text: String(i.Info || "") }),
      progressCell(i),
    ]);
  }

  function workerRow(w) {
    const info = w.Info || {};
    const state = w.Unregistered ? "unregistered" : w.Idle ? "idle" : "busy";
    return el("tr", { "data-id": String(info.Id || "") }, [
      el("td", { text: String(info.Id || "") }),
      el("td", { text: String(info.Article || "") }),
      el("td", { className: "url", text: String(info.PushURL || "") }),
      el("td", {}, [el("span", { className: "tag " + state, text: state }),
        el("span", { className: "hint", text: w.Blockers ? " (" + w.Blockers + " blocking)" : "" })]),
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
      fillTable("activities", activities.map(activityRow), 7, "No activities yet.");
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

  function start() {
    const page = document.body.dataset.page;
    if (page === "home") {
      document.addEventListener("click", (ev) => {
        const target = ev.target instanceof Element ? ev.target.closest("[data-revoke]") : null;
        if (target) revoke(target.getAttribute("data-revoke"));
      });
      loop();
    }
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();

// The dashboard: polls /api/v1/summary, keeps its own history of the last 10 minutes and draws
// it with uPlot. Every name from the area is set as text, never as markup.
"use strict";

(function () {
  const params = new URLSearchParams(location.search);
  const POLL_MS = Math.min(10000, Math.max(500, Number(params.get("interval")) || 2000));
  // The region of an exporter that serves several (the first one without it).
  const SUMMARY = "/api/v1/summary" +
      (params.get("region") ? "?region=" + encodeURIComponent(params.get("region")) : "");
  const WINDOW_S = 600;
  const TOP_SERIES = 6;
  const COLORS = ["#2563eb", "#dc2626", "#16a34a", "#d97706", "#7c3aed", "#0891b2", "#db2777",
                  "#65a30d"];

  const $ = (id) => document.getElementById(id);
  const fmt = new Intl.NumberFormat("en-US", { maximumFractionDigits: 1 });
  const fmt2 = new Intl.NumberFormat("en-US", { maximumFractionDigits: 2 });

  // Snapshots of the current run: {t (s), trans: Map id -> transaction}.
  let history = [];
  let run = null;
  let polls = 0;
  let last = null;
  let sortKey = "runs", sortDir = -1;

  // ---- charts -------------------------------------------------------------------------------
  class Chart {
    constructor(el, yLabel) {
      this.el = el;
      this.yLabel = yLabel;
      this.plot = null;
      this.labels = "";
    }
    // labels: names of the y series; data: [xs, ys...].
    draw(labels, data) {
      const key = labels.join("|");
      if (this.plot === null || key !== this.labels) {
        if (this.plot !== null) this.plot.destroy();
        this.labels = key;
        const series = [{}].concat(labels.map((label, i) => ({
          label: label,
          stroke: label === "all" ? "#1d2430" : COLORS[i % COLORS.length],
          width: label === "all" ? 2 : 1.5,
          dash: label === "all" ? [6, 4] : undefined,
          spanGaps: false,
          value: (u, v) => (v == null ? "–" : fmt2.format(v)),
        })));
        this.plot = new uPlot({
          width: this.width(),
          height: 240,
          series: series,
          scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] } },
          axes: [{}, { label: this.yLabel, size: 60 }],
          legend: { live: true },
          cursor: { drag: { x: false, y: false } },
        }, data, this.el);
      } else {
        this.plot.setData(data);
      }
      this.el.dataset.points = String(data[0].length);
      this.el.dataset.series = key;
      this.el.dataset.last = data.slice(1).map((ys) => {
        const v = ys.length > 0 ? ys[ys.length - 1] : null;
        return v === null || v === undefined ? "" : v.toFixed(3);
      }).join("|");
    }
    width() { return Math.max(300, this.el.clientWidth || 600); }
    resize() { if (this.plot !== null) this.plot.setSize({ width: this.width(), height: 240 }); }
    clear() {
      if (this.plot !== null) this.plot.destroy();
      this.plot = null;
      this.labels = "";
      this.el.dataset.points = "0";
      this.el.dataset.series = "";
      this.el.dataset.last = "";
    }
  }
  const rateChart = new Chart($("chart-rate"), "tasks/s");
  const latencyChart = new Chart($("chart-latency"), "ms");
  const waitChart = new Chart($("chart-wait"), "ms");
  window.addEventListener("resize", () => [rateChart, latencyChart, waitChart].forEach((c) => c.resize()));

  const showKelvor = () => $("show-kelvor").checked;
  const visible = (t) => showKelvor() || !t.kelvor;

  // Runs per second of `id` (null: all visible ones) between snapshots a and b; null when the
  // count went down (a counter that wrapped) or no time passed.
  function rate(a, b, id) {
    const dt = b.t - a.t;
    if (dt <= 0) return null;
    let d = 0;
    for (const [name, t] of b.trans) {
      if (id === null ? !visible(t) : name !== id) continue;
      const before = a.trans.get(name);
      const delta = t.runs - (before ? before.runs : 0);
      if (delta < 0) return null;
      d += delta;
    }
    return d / dt;
  }

  // Mean response (ms) of the runs ended between a and b.
  function meanBetween(a, b, id) {
    let runs = 0, ms = 0;
    for (const [name, t] of b.trans) {
      if (id === null ? !visible(t) : name !== id) continue;
      const before = a.trans.get(name) || { runs: 0, response_ms_total: 0 };
      runs += t.runs - before.runs;
      ms += t.response_ms_total - before.response_ms_total;
    }
    return runs > 0 && ms >= 0 ? ms / runs : null;
  }

  // The recent rate of each transaction over the window, for ranking.
  function windowRates() {
    const out = new Map();
    if (history.length < 2) return out;
    const a = history[0], b = history[history.length - 1];
    for (const [name, t] of b.trans) {
      const before = a.trans.get(name);
      out.set(name, (t.runs - (before ? before.runs : 0)) / Math.max(1e-9, b.t - a.t));
    }
    return out;
  }

  function drawCharts(summary) {
    const xs = history.slice(1).map((s) => s.t);
    const ranked = [...windowRates().entries()]
      .filter(([name]) => visible(last.trans.get(name)))
      .sort((x, y) => y[1] - x[1] || (x[0] < y[0] ? -1 : 1))
      .slice(0, TOP_SERIES).map(([name]) => name).sort();
    const rateData = [xs];
    for (const name of ranked) rateData.push(history.slice(1).map((s, i) => rate(history[i], s, name)));
    rateData.push(history.slice(1).map((s, i) => rate(history[i], s, null)));
    rateChart.draw(ranked.concat(["all"]), rateData);

    // The response-time chart of the chosen transaction (or all: the mean alone).
    const select = $("latency-tran");
    const chosen = select.value || "";
    const names = summary.transactions.filter(visible).map((t) => t.id);
    const wanted = [""].concat(names);
    if ([...select.options].map((o) => o.value).join("|") !== wanted.join("|")) {
      select.textContent = "";
      for (const value of wanted) {
        const o = document.createElement("option");
        o.value = value;
        o.textContent = value === "" ? "all transactions" : value;
        select.appendChild(o);
      }
      select.value = wanted.includes(chosen) ? chosen : "";
    }
    const id = select.value === "" ? null : select.value;
    const latencyLabels = ["mean"];
    const latencyData = [xs, history.slice(1).map((s, i) => meanBetween(history[i], s, id))];
    const waitLabels = [], waitData = [xs];
    if (summary.histograms && id !== null) {
      for (const p of ["p50", "p95", "p99"]) {
        latencyLabels.push(p);
        latencyData.push(history.slice(1).map((s) => pct(s.trans.get(id), "response", p)));
        waitLabels.push(p);
        waitData.push(history.slice(1).map((s) => pct(s.trans.get(id), "queue_wait", p)));
      }
    }
    latencyChart.draw(latencyLabels, latencyData);
    $("no-hist").hidden = summary.histograms;
    $("wait-panel").hidden = waitLabels.length === 0;
    if (waitLabels.length > 0) waitChart.draw(waitLabels, waitData);
    else waitChart.clear();
  }

  function pct(t, which, p) {
    if (!t || !t[which]) return null;
    return t[which][p + "_ms"];
  }

  // ---- tables -------------------------------------------------------------------------------
  function cell(tr, text, cls, key) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    if (key) td.dataset.k = key;
    tr.appendChild(td);
    return td;
  }

  function fill(tbody, rows, columns, emptyText) {
    tbody.textContent = "";
    if (rows.length === 0) {
      const tr = document.createElement("tr");
      tr.className = "empty";
      const td = cell(tr, emptyText);
      td.colSpan = columns;
      tbody.appendChild(tr);
    }
    for (const row of rows) tbody.appendChild(row);
  }

  function drawTransactions(summary) {
    const rates = new Map();
    if (history.length >= 2) {
      const a = history[history.length - 2], b = history[history.length - 1];
      for (const t of summary.transactions) rates.set(t.id, rate(a, b, t.id));
    }
    const rows = summary.transactions.filter(visible).map((t) => ({
      t: t,
      id: t.id,
      runs: t.runs,
      rate: rates.get(t.id),
      abends: t.abends,
      mean: t.runs > 0 ? t.response_ms_total / t.runs : null,
      min: t.runs > 0 ? t.response_ms_min : null,
      max: t.runs > 0 ? t.response_ms_max : null,
      p50: pct(t, "response", "p50"),
      p95: pct(t, "response", "p95"),
      p99: pct(t, "response", "p99"),
      wait95: pct(t, "queue_wait", "p95"),
      syncpoints: t.syncpoints,
    }));
    rows.sort((x, y) => {
      const a = x[sortKey], b = y[sortKey];
      if (a === b) return x.id < y.id ? -1 : 1;
      if (a === null || a === undefined) return 1;
      if (b === null || b === undefined) return -1;
      return (a < b ? -1 : 1) * sortDir;
    });
    const n = (v) => (v === null || v === undefined ? "–" : fmt.format(v));
    const trs = rows.map((r) => {
      const tr = document.createElement("tr");
      tr.dataset.id = r.id;
      cell(tr, r.id, r.t.kelvor ? "name kelvor" : "name", "id");
      cell(tr, String(r.runs), null, "runs");
      cell(tr, n(r.rate), null, "rate");
      cell(tr, String(r.abends), null, "abends");
      cell(tr, n(r.mean), null, "mean");
      cell(tr, n(r.min), null, "min");
      cell(tr, n(r.max), null, "max");
      cell(tr, n(r.p50), "pct", "p50");
      cell(tr, n(r.p95), "pct", "p95");
      cell(tr, n(r.p99), "pct", "p99");
      cell(tr, n(r.wait95), "pct", "wait95");
      cell(tr, String(r.syncpoints), null, "syncpoints");
      return tr;
    });
    const table = $("transactions");
    table.classList.toggle("nohist", !summary.histograms);
    fill(table.tBodies[0], trs, 12, "No transaction has run yet.");
    for (const th of table.tHead.rows[0].cells) {
      th.classList.toggle("asc", th.dataset.k === sortKey && sortDir > 0);
      th.classList.toggle("desc", th.dataset.k === sortKey && sortDir < 0);
    }
  }

  function drawProcesses(summary) {
    const trs = summary.processes.map((p) => {
      const tr = document.createElement("tr");
      tr.dataset.pid = p.pid;
      cell(tr, p.pid, "name", "pid");
      cell(tr, p.transaction || "–", "name", "transaction");
      cell(tr, String(p.transactions), null, "transactions");
      cell(tr, String(p.busy_ms), null, "busy_ms");
      const td = cell(tr, "", "share", "busy_share");
      const wrap = document.createElement("div");
      wrap.className = "sharebar";
      const bar = document.createElement("div");
      bar.className = "bar";
      const fillBar = document.createElement("div");
      fillBar.style.width = (100 * p.busy_share).toFixed(1) + "%";
      bar.appendChild(fillBar);
      const text = document.createElement("span");
      text.textContent = (100 * p.busy_share).toFixed(1) + " %";
      wrap.append(bar, text);
      td.appendChild(wrap);
      return tr;
    });
    fill($("processes").tBodies[0], trs, 5, "No process has called yet.");
  }

  function drawResources(tableId, list, withKind) {
    const trs = list.map((r) => {
      const tr = document.createElement("tr");
      tr.dataset.name = r.name;
      cell(tr, r.name, "name", "name");
      if (withKind) cell(tr, r.kind === "ts" ? "temporary storage" : "transient data", null, "kind");
      cell(tr, String(r.requests), null, "requests");
      cell(tr, String(r.operations), null, "operations");
      return tr;
    });
    fill($(tableId).tBodies[0], trs, withKind ? 4 : 3, "None yet.");
  }

  function drawCards(summary) {
    const b = history.length >= 2 ? history[history.length - 1] : null;
    const r = b ? rate(history[history.length - 2], b, null) : null;
    $("k-rate").textContent = r === null ? "–" : fmt.format(r);
    $("k-active").textContent = String(summary.area.active_tasks);
    $("k-max").textContent = String(summary.area.max_active_tasks);
    $("k-runs").textContent = String(summary.transactions.filter(visible)
      .reduce((n, t) => n + t.runs, 0));
    const share = summary.area.size_bytes > 0 ? summary.area.used_bytes / summary.area.size_bytes : 0;
    $("k-area").textContent = (100 * share).toFixed(1) + " %";
    $("k-area-bar").style.width = (100 * share).toFixed(1) + "%";
    $("k-area-bytes").textContent = summary.area.used_bytes + " of " + summary.area.size_bytes + " bytes";
    for (const [id, trace] of [["k-trace-timing", summary.traces.timing],
                               ["k-trace-tran", summary.traces.transaction]]) {
      const el = $(id);
      el.textContent = trace.on ? "on" : "off";
      el.className = "switch " + (trace.on ? "on" : "off");
      $(id + "-n").textContent = fmt.format(trace.records) + " records";
    }
    $("k-started").textContent = new Date(summary.started * 1000).toLocaleString("en-GB");
  }

  function drawAll() {
    if (last === null) return;
    drawCards(last.summary);
    drawCharts(last.summary);
    drawTransactions(last.summary);
    drawProcesses(last.summary);
    drawResources("files", last.summary.files, false);
    drawResources("queues", last.summary.queues, true);
  }

  // ---- polling ------------------------------------------------------------------------------
  function setState(state, title, text) {
    document.body.dataset.state = state;
    const running = state === "running";
    $("down").hidden = running;
    $("status").textContent = running ? "server running" : title.toLowerCase();
    if (!running) {
      $("down-title").textContent = title;
      $("down-text").textContent = text;
    }
  }

  function take(summary) {
    if (!summary.up) {
      setState("down", "Server not running",
               "The region's server is not running, or its statistics area cannot be read.");
      return;
    }
    if (run !== summary.started) {  // a new run: its counts start again
      run = summary.started;
      history = [];
    }
    const snapshot = { t: summary.now, trans: new Map() };  // when the area was read
    for (const t of summary.transactions) snapshot.trans.set(t.id, t);
    history.push(snapshot);
    while (history.length > 2 && snapshot.t - history[0].t > WINDOW_S) history.shift();
    last = { summary: summary, trans: snapshot.trans };
    setState("running");
    drawAll();
  }

  async function poll() {
    try {
      const response = await fetch(SUMMARY, { cache: "no-store" });
      if (!response.ok) throw new Error("HTTP " + response.status);
      take(await response.json());
    } catch (e) {
      setState("unreachable", "Server not running",
               "The exporter does not answer (" + e.message + "): orvo metrics is not running.");
    }
    polls += 1;
    document.body.dataset.polls = String(polls);
    $("updated").textContent = "updated " + new Date().toLocaleTimeString("en-GB") +
      " · every " + POLL_MS / 1000 + " s";
    setTimeout(poll, POLL_MS);
  }

  $("show-kelvor").addEventListener("change", drawAll);
  $("latency-tran").addEventListener("change", drawAll);
  for (const th of $("transactions").tHead.rows[0].cells) {
    th.addEventListener("click", () => {
      if (sortKey === th.dataset.k) sortDir = -sortDir;
      else sortKey = th.dataset.k, sortDir = th.dataset.type === "text" ? 1 : -1;
      drawAll();
    });
  }
  poll();
})();

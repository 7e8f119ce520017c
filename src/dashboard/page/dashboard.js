// Quillfen dashboard: reads /api/summary and /api/history from this origin every few seconds
// and draws the totals, charts (uPlot), state and recent requests. Every value from the API
// reaches the page through textContent or attributes set one by one, never as markup.
"use strict";

(() => {
  const REFRESH_MS = 5000;
  const FETCH_TIMEOUT_MS = 10000;
  const HISTORY_LIMIT = 100;
  const ROUTES = ["remote_only", "local_then_remote", "local_only", "cached"];
  const PROTOCOLS = ["chat", "messages", "responses"];
  const FILTERS = ["model", "route", "protocol", "status"];
  const ROUTE_COLORS = {
    remote_only: "#3b82f6",
    local_then_remote: "#8b5cf6",
    local_only: "#10b981",
    cached: "#f59e0b",
  };
  const PALETTE = ["#3b82f6", "#10b981", "#f59e0b", "#8b5cf6", "#ef4444", "#06b6d4", "#ec4899", "#84cc16"];

  const state = {
    window: "1h",
    filters: { model: "", route: "", protocol: "", status: "" },
    summary: null,
    rows: [],
    charts: {},       // chart name -> { plot, key }
    seen: { model: new Set(), status: new Set() },
    timer: null,
    tableSignature: "",
    generation: 0,    // bumped when the window or a filter changes: late answers are dropped
  };

  // ---- small DOM helpers ----------------------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  // Creates an element; string children become text nodes, so data is never parsed as markup.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === "className") node.className = value;
      else if (key === "dataset") Object.assign(node.dataset, value);
      else node.setAttribute(key, value);
    }
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function setText(id, text) {
    $(id).textContent = text;
  }

  const intFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
  const msFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1, minimumFractionDigits: 1 });

  function fmtInt(n) {
    return typeof n === "number" && Number.isFinite(n) ? intFormat.format(n) : "–";
  }

  function fmtMs(n) {
    return typeof n === "number" && Number.isFinite(n) ? `${msFormat.format(n)} ms` : "–";
  }

  function fmtBytes(n) {
    if (typeof n !== "number" || !Number.isFinite(n)) return "–";
    const units = ["B", "KiB", "MiB", "GiB"];
    let value = n;
    let unit = 0;
    while (Math.abs(value) >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return unit === 0 ? `${intFormat.format(value)} B` : `${value.toFixed(1)} ${units[unit]}`;
  }

  function fmtTime(row) {
    const date = new Date(typeof row.time_ms === "number" ? row.time_ms : row.time);
    if (Number.isNaN(date.getTime())) return String(row.time ?? "");
    const sameDay = date.toDateString() === new Date().toDateString();
    const time = date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
    return sameDay ? time : `${date.toLocaleDateString([], { month: "short", day: "numeric" })} ${time}`;
  }

  function sumValues(object) {
    return Object.values(object || {}).reduce((total, n) => total + (Number(n) || 0), 0);
  }

  function entriesByCount(object) {
    return Object.entries(object || {}).sort((a, b) => (Number(b[1]) || 0) - (Number(a[1]) || 0));
  }

  function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  // ---- fetching -------------------------------------------------------------------------------

  async function getJson(path) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), FETCH_TIMEOUT_MS);
    try {
      const response = await fetch(path, {
        signal: controller.signal,
        headers: { accept: "application/json" },
        cache: "no-store",
        credentials: "same-origin",
      });
      let body = null;
      try {
        body = await response.json();
      } catch {
        body = null;
      }
      if (!response.ok) {
        const message = body && body.error && typeof body.error.message === "string"
          ? body.error.message : `HTTP ${response.status}`;
        throw new Error(`${path.split("?")[0]}: ${message}`);
      }
      return body;
    } finally {
      clearTimeout(timer);
    }
  }

  function historyPath() {
    const params = new URLSearchParams({ limit: String(HISTORY_LIMIT) });
    for (const name of FILTERS) {
      if (state.filters[name] !== "") params.set(name, state.filters[name]);
    }
    return `/api/history?${params}`;
  }

  async function refresh() {
    clearTimeout(state.timer);
    const generation = state.generation;
    try {
      const [summary, history] = await Promise.all([
        getJson(`/api/summary?window=${encodeURIComponent(state.window)}`),
        getJson(historyPath()),
      ]);
      if (generation !== state.generation) return;
      state.summary = summary;
      state.rows = Array.isArray(history && history.rows) ? history.rows : [];
      render();
      const status = $("status");
      status.classList.remove("error");
      status.textContent = `Updated ${new Date().toLocaleTimeString()} · every ${REFRESH_MS / 1000} s`;
    } catch (error) {
      if (generation !== state.generation) return;
      const status = $("status");
      status.classList.add("error");
      status.textContent = `Cannot read Quillfen's history: ${error.message || error}`;
    } finally {
      if (generation === state.generation) state.timer = setTimeout(refresh, REFRESH_MS);
    }
  }

  function restart() {
    state.generation += 1;
    clearTimeout(state.timer);
    refresh();
  }

  // ---- rendering ------------------------------------------------------------------------------

  function render() {
    renderTotals(state.summary);
    renderState(state.summary && state.summary.state);
    renderGuardTables(state.summary);
    renderCharts(state.summary);
    renderFilterOptions();
    renderTable(state.rows);
  }

  function renderTotals(summary) {
    const totals = (summary && summary.totals) || {};
    const requests = Number(totals.requests) || 0;
    setText("total-requests", fmtInt(requests));
    setText("total-requests-detail", entriesByCount(totals.by_protocol)
      .map(([protocol, n]) => `${protocol} ${fmtInt(n)}`).join(" · ") || "none in this window");

    let input = 0;
    let output = 0;
    let cached = 0;
    for (const usage of Object.values(totals.tokens_by_model || {})) {
      input += Number(usage && usage.input) || 0;
      output += Number(usage && usage.output) || 0;
      cached += Number(usage && usage.cached_input) || 0;
    }
    setText("total-tokens", fmtInt(input + output));
    setText("total-tokens-detail", `${fmtInt(input)} in (${fmtInt(cached)} cached) · ${fmtInt(output)} out`);

    const local = Number(totals.local_answers) || 0;
    setText("total-local", fmtInt(local));
    setText("total-local-detail", requests > 0
      ? `${Math.round((100 * local) / requests)} % of requests` : "");

    const redactions = sumValues(totals.redactions_by_kind);
    setText("total-redactions", fmtInt(redactions));
    const kinds = Object.keys(totals.redactions_by_kind || {}).length;
    setText("total-redactions-detail", kinds ? `${kinds} kind${kinds === 1 ? "" : "s"}` : "none in this window");

    setText("total-bytes-cut", fmtBytes(Number(totals.bytes_cut) || 0));
    setText("total-bytes-cut-detail", "by context compression");

    setText("total-overhead", fmtMs(totals.overhead_ms_p50));
    setText("total-overhead-detail", `p50 · p95 ${fmtMs(totals.overhead_ms_p95)}`);
  }

  function badge(text, tone) {
    return el("span", { className: `badge ${tone}` }, text);
  }

  function stateItem(title, statusBadge, pairs) {
    const list = el("dl", { className: "pairs" });
    for (const [name, value, mono] of pairs) {
      list.append(el("dt", {}, name), el("dd", mono ? { className: "mono" } : {}, value));
    }
    return el("div", { className: "state-item" }, el("h3", {}, title, statusBadge), list);
  }

  function show(value) {
    return value === null || value === undefined || value === "" ? "–" : String(value);
  }

  function renderState(current) {
    const upstream = (current && current.upstream) || {};
    const llm = (current && current.local_llm) || {};
    const redaction = (current && current.redaction) || {};
    const history = (current && current.history) || {};

    const lastStatus = upstream.last_status;
    const upstreamErrors = Number(upstream.errors_window) || 0;
    let upstreamBadge = badge("no request yet", "off");
    if (typeof lastStatus === "number") {
      upstreamBadge = lastStatus >= 200 && lastStatus < 400 && upstreamErrors === 0
        ? badge(`last ${lastStatus}`, "ok")
        : badge(`last ${lastStatus}`, lastStatus >= 500 || upstreamErrors > 0 ? "bad" : "warn");
    }
    const source = llm.last_source;
    const llmBadge = source === "llm" ? badge("classifying", "ok")
      : source === "keyword" ? badge("keyword fallback", "warn") : badge("no request yet", "off");

    $("state").replaceChildren(
      stateItem("Upstream", upstreamBadge, [
        ["URL", show(upstream.url), true],
        ["Last status", show(lastStatus)],
        ["Errors in window", fmtInt(upstreamErrors)],
      ]),
      stateItem("Local LLM", llmBadge, [
        ["Endpoint", show(llm.endpoint), true],
        ["Model", show(llm.model), true],
        ["Last classifier", show(source)],
      ]),
      stateItem("Redaction", redaction.enabled ? badge("on", "ok") : badge("off", "warn"), [
        ["Secrets", redaction.enabled ? "replaced before leaving" : "sent as written"],
        ["Restore in answers", redaction.restore ? "on" : "off"],
      ]),
      stateItem("History", history.enabled ? badge("recording", "ok") : badge("off", "off"), [
        ["File", show(history.path), true],
        ["Dropped rows", fmtInt(Number(history.dropped) || 0)],
      ]),
    );
  }

  function countRows(object, emptyText) {
    const entries = entriesByCount(object);
    if (entries.length === 0) {
      return [el("tr", {}, el("td", { className: "empty", colspan: "2" }, emptyText))];
    }
    return entries.map(([name, n]) => el("tr", {}, el("td", { className: "mono" }, name),
      el("td", { className: "num" }, fmtInt(Number(n)))));
  }

  function renderGuardTables(summary) {
    const totals = (summary && summary.totals) || {};
    $("redactions-by-kind").tBodies[0].replaceChildren(
      ...countRows(totals.redactions_by_kind, "No secret found in this window"));
    $("errors-by-reason").tBodies[0].replaceChildren(
      ...countRows(totals.errors_by_reason, "No error in this window"));

    const allTime = (summary && summary.all_time) || {};
    const pairs = [
      ["Requests", fmtInt(allTime.requests)],
      ["Input tokens", fmtInt(allTime.input_tokens)],
      ["Output tokens", fmtInt(allTime.output_tokens)],
      ["Secrets redacted", fmtInt(allTime.redactions)],
      ["Bytes cut", fmtBytes(allTime.bytes_cut)],
    ];
    $("all-time").replaceChildren(...pairs.flatMap(([name, value]) => [el("dt", {}, name), el("dd", {}, value)]));
  }

  // ---- charts ---------------------------------------------------------------------------------

  // The bucket starts of the whole window, so a quiet minute shows as zero rather than a gap in
  // the axis. Buckets are aligned to the first one the API returned (or to the window's start).
  function bucketGrid(summary) {
    const step = (Number(summary.bucket_seconds) || 60) * 1000;
    const buckets = Array.isArray(summary.buckets) ? summary.buckets : [];
    const from = Number(summary.from_ms) || (buckets[0] && buckets[0].start_ms) || Date.now() - 3600e3;
    const to = Number(summary.to_ms) || Date.now();
    const anchor = buckets.length ? Number(buckets[0].start_ms) : from;
    const first = anchor - Math.ceil((anchor - from) / step) * step;
    const byStart = new Map(buckets.map((b) => [Number(b.start_ms), b]));
    const starts = [];
    for (let t = first; t < to && starts.length < 2000; t += step) starts.push(t);
    for (const start of byStart.keys()) {
      if (!starts.includes(start)) starts.push(start);
    }
    starts.sort((a, b) => a - b);
    return { starts, buckets: starts.map((t) => byStart.get(t) || null) };
  }

  function seriesKeys(buckets, pick, preferred) {
    const keys = new Set(preferred);
    for (const bucket of buckets) {
      if (bucket) for (const key of Object.keys(pick(bucket) || {})) keys.add(key);
    }
    return [...keys];
  }

  function chartSpecs(summary) {
    const { starts, buckets } = bucketGrid(summary);
    const xs = starts.map((t) => t / 1000);
    const count = (bucket, get) => (bucket ? Number(get(bucket)) || 0 : 0);
    const totals = summary.totals || {};

    const routes = seriesKeys(buckets, (b) => b.by_route, Object.keys(totals.by_route || {}))
      .sort((a, b) => ROUTES.indexOf(a) - ROUTES.indexOf(b));
    const models = seriesKeys(buckets, (b) => b.tokens_by_model, Object.keys(totals.tokens_by_model || {})).sort();
    const tokens = (bucket, model) => {
      const usage = bucket && bucket.tokens_by_model && bucket.tokens_by_model[model];
      return usage ? (Number(usage.input) || 0) + (Number(usage.output) || 0) : 0;
    };
    const latency = (bucket, key) => (bucket && typeof bucket[key] === "number" ? bucket[key] : null);

    return {
      routes: {
        empty: routes.length === 0,
        series: [
          ...routes.map((route, i) => ({ label: route, color: ROUTE_COLORS[route] || PALETTE[i % PALETTE.length] })),
          { label: "errors", color: "#ef4444", dash: [5, 4] },
        ],
        data: [xs, ...routes.map((route) => buckets.map((b) => count(b, (x) => x.by_route && x.by_route[route]))),
          buckets.map((b) => count(b, (x) => x.errors))],
        yLabel: "requests",
      },
      tokens: {
        empty: models.length === 0,
        series: models.map((model, i) => ({ label: model, color: PALETTE[i % PALETTE.length] })),
        data: [xs, ...models.map((model) => buckets.map((b) => tokens(b, model)))],
        yLabel: "tokens",
      },
      guard: {
        empty: false,
        series: [
          { label: "secrets redacted", color: "#ef4444", bars: -1 },
          { label: "answered locally", color: "#10b981", bars: 1 },
          { label: "bytes cut", color: "#8b5cf6", scale: "bytes" },
        ],
        data: [xs, buckets.map((b) => count(b, (x) => x.redactions)),
          buckets.map((b) => count(b, (x) => x.by_answered && x.by_answered.local)),
          buckets.map((b) => count(b, (x) => x.bytes_cut))],
        yLabel: "count",
      },
      overhead: {
        empty: false,
        series: [
          { label: "p50", color: "#3b82f6", gaps: true },
          { label: "p95", color: "#f59e0b", gaps: true },
        ],
        data: [xs, buckets.map((b) => latency(b, "overhead_ms_p50")), buckets.map((b) => latency(b, "overhead_ms_p95"))],
        yLabel: "ms",
      },
    };
  }

  function chartOptions(spec, width) {
    const axisColor = cssVar("--axis");
    const gridColor = cssVar("--grid");
    const axis = (extra) => ({
      stroke: axisColor,
      grid: { stroke: gridColor, width: 1 },
      ticks: { stroke: gridColor, width: 1 },
      ...extra,
    });
    const hasBytes = spec.series.some((s) => s.scale === "bytes");
    const series = [{}].concat(spec.series.map((s) => {
      const entry = {
        label: s.label,
        stroke: s.color,
        width: 2,
        scale: s.scale || "y",
        spanGaps: false,
        points: { show: true, size: 4 },
        value: (u, v) => (v === null || v === undefined ? "–"
          : s.scale === "bytes" ? fmtBytes(v) : spec.yLabel === "ms" ? fmtMs(v) : fmtInt(v)),
      };
      if (s.dash) entry.dash = s.dash;
      if (s.bars) {
        entry.paths = uPlot.paths.bars({ size: [0.35, 24], align: s.bars });
        entry.fill = `${s.color}b0`;
        entry.points = { show: false };
        entry.width = 1;
      }
      return entry;
    }));
    const axes = [axis({}), axis({ scale: "y", size: 56, values: (u, ticks) => ticks.map((v) => (spec.yLabel === "ms" ? msFormat.format(v) : intFormat.format(v))) })];
    if (hasBytes) {
      axes.push(axis({ scale: "bytes", side: 1, size: 64, grid: { show: false }, values: (u, ticks) => ticks.map(fmtBytes) }));
    }
    return {
      width,
      height: 230,
      series,
      axes,
      scales: {
        x: { time: true },
        y: { range: (u, min, max) => [0, Math.max(spec.yLabel === "ms" ? 1 : 4, max * 1.1)] },
        bytes: { range: (u, min, max) => [0, Math.max(1024, max * 1.1)] },
      },
      legend: { live: true },
      cursor: { points: { size: 6 } },
    };
  }

  function renderCharts(summary) {
    if (!summary || typeof uPlot === "undefined") return;
    const specs = chartSpecs(summary);
    for (const [name, spec] of Object.entries(specs)) {
      const container = document.querySelector(`[data-chart="${name}"]`);
      const key = `${spec.series.map((s) => s.label).join("\u0000")}|${document.documentElement.dataset.scheme || ""}`;
      const existing = state.charts[name];
      if (existing && existing.key === key) {
        existing.plot.setData(spec.data);
      } else {
        if (existing) existing.plot.destroy();
        container.replaceChildren();
        const width = Math.max(280, container.clientWidth || 600);
        const plot = new uPlot(chartOptions(spec, width), spec.data, container);
        state.charts[name] = { plot, key };
      }
      let note = container.parentElement.querySelector(".chart-empty");
      if (spec.empty) {
        if (!note) {
          note = el("p", { className: "chart-empty" }, "No requests in this window yet.");
          container.after(note);
        }
      } else if (note) {
        note.remove();
      }
    }
  }

  function resizeCharts() {
    for (const name of Object.keys(state.charts)) {
      const { plot } = state.charts[name];
      const container = document.querySelector(`[data-chart="${name}"]`);
      const width = Math.max(280, container.clientWidth);
      if (Math.abs(plot.width - width) > 1) plot.setSize({ width, height: 230 });
    }
  }

  // Colours come from CSS variables: charts are rebuilt when the system switches scheme.
  function rebuildCharts() {
    for (const { plot } of Object.values(state.charts)) plot.destroy();
    state.charts = {};
    if (state.summary) renderCharts(state.summary);
  }

  // ---- filters and table ----------------------------------------------------------------------

  function fillSelect(select, values, current) {
    const wanted = [...new Set([...values, ...(current ? [current] : [])])];
    const existing = [...select.options].slice(1).map((o) => o.value);
    if (existing.length === wanted.length && existing.every((v, i) => v === wanted[i])) return;
    select.replaceChildren(el("option", { value: "" }, "all"),
      ...wanted.map((v) => el("option", { value: v }, v)));
    select.value = current;
  }

  function renderFilterOptions() {
    const totals = (state.summary && state.summary.totals) || {};
    for (const model of Object.keys(totals.tokens_by_model || {})) state.seen.model.add(model);
    for (const row of state.rows) {
      if (typeof row.model === "string" && row.model !== "") state.seen.model.add(row.model);
      if (typeof row.status === "number") state.seen.status.add(String(row.status));
    }
    fillSelect($("filter-model"), [...state.seen.model].sort(), state.filters.model);
    fillSelect($("filter-route"), ROUTES, state.filters.route);
    fillSelect($("filter-protocol"), PROTOCOLS, state.filters.protocol);
    fillSelect($("filter-status"), [...state.seen.status].sort(), state.filters.status);
  }

  function statusClass(status) {
    if (typeof status !== "number") return "num";
    return status >= 400 ? "num status-bad" : "num status-ok";
  }

  function routeCell(row) {
    const td = el("td", { dataset: { col: "route" } });
    if (row.route) {
      const tag = el("span", { className: "route" }, row.route);
      tag.style.borderColor = ROUTE_COLORS[row.route] || "";
      td.append(tag);
    } else {
      td.textContent = row.path === "bypass" ? "bypass" : "–";
    }
    return td;
  }

  function requestRow(row) {
    const redacted = sumValues(row.redactions);
    const tr = el("tr", { tabindex: "0", dataset: { id: String(row.id) } },
      el("td", { dataset: { col: "time" }, title: show(row.time) }, fmtTime(row)),
      el("td", { className: "mono", dataset: { col: "model" }, title: show(row.model) }, show(row.model)),
      el("td", { dataset: { col: "protocol" } }, `${show(row.protocol)}${row.stream ? " · stream" : ""}`),
      routeCell(row),
      el("td", { dataset: { col: "answered_by" } }, show(row.answered_by)),
      el("td", { className: statusClass(row.status), dataset: { col: "status" } }, show(row.status)),
      el("td", { className: "num", dataset: { col: "tokens" } }, `${fmtInt(row.input_tokens)} / ${fmtInt(row.output_tokens)}`),
      el("td", { className: "num", dataset: { col: "redactions" },
        title: Object.keys(row.redactions || {}).join(", ") }, redacted ? fmtInt(redacted) : "–"),
      el("td", { className: "num", dataset: { col: "duration" } }, fmtMs(row.duration_ms)),
      el("td", { className: "num", dataset: { col: "overhead" } }, fmtMs(row.overhead_ms)),
    );
    return tr;
  }

  function renderTable(rows) {
    // Unchanged rows are left alone, so a refresh does not take the keyboard focus off a row.
    const signature = JSON.stringify([rows, state.filters]);
    if (signature === state.tableSignature) return;
    state.tableSignature = signature;
    const body = $("requests").tBodies[0];
    if (rows.length === 0) {
      const filtered = FILTERS.some((f) => state.filters[f] !== "");
      body.replaceChildren(el("tr", {}, el("td", { className: "empty", colspan: "10" },
        filtered ? "No request matches these filters." : "No request recorded yet.")));
    } else {
      body.replaceChildren(...rows.map(requestRow));
    }
    const active = FILTERS.filter((f) => state.filters[f] !== "").map((f) => `${f} = ${state.filters[f]}`);
    setText("table-caption", `${rows.length} most recent request${rows.length === 1 ? "" : "s"}` +
      (active.length ? `, filtered by ${active.join(", ")}` : ""));
  }

  function detailValue(value) {
    if (value === null || value === undefined) return "null";
    if (typeof value === "object") return JSON.stringify(value, null, 1).replace(/\n\s*/g, " ");
    return String(value);
  }

  function openDetails(id) {
    const row = state.rows.find((r) => String(r.id) === id);
    if (!row) return;
    setText("details-title", `Request #${row.id}`);
    $("details-fields").replaceChildren(...Object.entries(row).flatMap(([name, value]) => [
      el("dt", { className: "mono" }, name),
      el("dd", { className: "mono", dataset: { field: name } }, detailValue(value)),
    ]));
    const dialog = $("details");
    if (!dialog.open) dialog.showModal();
  }

  // ---- wiring ---------------------------------------------------------------------------------

  function start() {
    for (const button of document.querySelectorAll(".window-picker button")) {
      button.addEventListener("click", () => {
        state.window = button.dataset.window;
        for (const other of document.querySelectorAll(".window-picker button")) {
          other.setAttribute("aria-pressed", String(other === button));
        }
        restart();
      });
    }

    for (const name of FILTERS) {
      $(`filter-${name}`).addEventListener("change", (event) => {
        state.filters[name] = event.target.value;
        restart();
      });
    }
    $("filters").addEventListener("reset", () => {
      for (const name of FILTERS) state.filters[name] = "";
      setTimeout(restart, 0);
    });
    $("filters").addEventListener("submit", (event) => event.preventDefault());

    const body = $("requests").tBodies[0];
    body.addEventListener("click", (event) => {
      const tr = event.target.closest("tr[data-id]");
      if (tr) openDetails(tr.dataset.id);
    });
    body.addEventListener("keydown", (event) => {
      const tr = event.target.closest("tr[data-id]");
      if (tr && (event.key === "Enter" || event.key === " ")) {
        event.preventDefault();
        openDetails(tr.dataset.id);
      }
    });
    $("details-close").addEventListener("click", () => $("details").close());
    $("details").addEventListener("click", (event) => {
      if (event.target === $("details")) $("details").close();  // a click on the backdrop
    });

    new ResizeObserver(resizeCharts).observe(document.querySelector(".charts"));
    const scheme = window.matchMedia("(prefers-color-scheme: dark)");
    const setScheme = () => { document.documentElement.dataset.scheme = scheme.matches ? "dark" : "light"; };
    setScheme();
    scheme.addEventListener("change", () => { setScheme(); rebuildCharts(); });
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) restart();
    });

    refresh();
  }

  start();
})();

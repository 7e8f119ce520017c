// The /dashboard page in a real browser: Debian's chromium, headless, driven by puppeteer-core,
// against the real quillfen binary after it has served known traffic (a fake upstream and a
// fake local LLM in this process on loopback ports): a completion routed upstream for a model
// whose name is markup, one whose AWS key is redacted on the way, one answered locally
// (classified SHELL), one the upstream fails with a 500 for another model. The page must draw
// its charts, list those requests with their routes, show the markup as text, narrow the list
// with a filter, open a row's details, log no console error, and make every request to
// Quillfen's own origin. A screenshot is saved for people to look at:
// $QUILLFEN_DASHBOARD_SCREENSHOT, else dashboard-screenshot.png in the system's temp directory.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, writeFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import puppeteer from "puppeteer-core";
import { listen, readBody, freePort, waitForPort } from "./support/loopback.mjs";

const binary = process.env.QUILLFEN_BINARY;
if (!binary) throw new Error("QUILLFEN_BINARY is not set");
const chromium = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
const screenshotPath = process.env.QUILLFEN_DASHBOARD_SCREENSHOT || join(tmpdir(), "dashboard-screenshot.png");

// Built from pieces so that no complete key sits in the source for scanners to flag.
const awsKey = "AKIA" + "Q3EGRDASHBWARD7X";
// A model name that is markup: the page must show it as text, never build an element from it.
const markupModel = '<img src="/dashboard/assets/probe.png" data-probe="1">';

const upstream = createServer(async (req, res) => {
  const body = JSON.parse(await readBody(req));
  if (body.model === "gpt-broken") {
    res.writeHead(500, { "content-type": "application/json" });
    res.end(JSON.stringify({ error: { message: "upstream is having a bad day", type: "server_error" } }));
    return;
  }
  res.writeHead(200, { "content-type": "application/json" });
  res.end(JSON.stringify({
    id: "c1", object: "chat.completion", created: 1, model: body.model,
    choices: [{ index: 0, message: { role: "assistant", content: "done" }, finish_reason: "stop" }],
    usage: { prompt_tokens: 120, completion_tokens: 30, total_tokens: 150 },
  }));
});

// The local LLM classifies: listing files is SHELL (answered locally), anything else ARCHITECTURE.
const llm = createServer(async (req, res) => {
  const raw = await readBody(req);
  const shell = raw.includes("list the files");
  const verdict = JSON.stringify({ intent: shell ? "SHELL" : "ARCHITECTURE", confidence: 0.95, reasoning: "test" });
  res.writeHead(200, { "content-type": "application/json" });
  res.end(JSON.stringify({
    id: "l1", object: "chat.completion", created: 1, model: "local",
    choices: [{ index: 0, message: { role: "assistant", content: verdict }, finish_reason: "stop" }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  }));
});

let quillfen;
let dir;
let origin;
let browser;
let upstreamUrl;
let quillfenLog = "";
let quillfenExit = null;  // set when the process ends before the tests do

async function chat(model, content) {
  const response = await fetch(`${origin}/v1/chat/completions`, {
    method: "POST",
    headers: { "content-type": "application/json", authorization: "Bearer sk-dashboard" },
    body: JSON.stringify({ model, messages: [{ role: "user", content }] }),
  });
  await response.text();
  return response.status;
}

// History rows are written by a background writer: wait until all of them are readable.
async function waitForRows(count) {
  for (let i = 0; i < 200; i++) {
    const body = await (await fetch(`${origin}/api/history?limit=100`)).json();
    if (body.rows.length >= count) return body.rows;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`history never reached ${count} rows`);
}

before(async () => {
  const upstreamPort = await listen(upstream);
  const llmPort = await listen(llm);
  const port = await freePort();
  upstreamUrl = `http://127.0.0.1:${upstreamPort}/v1`;
  dir = mkdtempSync(join(tmpdir(), "quillfen-dashboard-"));
  writeFileSync(join(dir, "quillfen.yaml"), [
    "server:",
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "${upstreamUrl}"`,
    "llm:",
    `  endpoint: "http://127.0.0.1:${llmPort}/v1/chat/completions"`,
    "history:",
    `  path: "${join(dir, "history.sqlite3")}"`,
    "",
  ].join("\n"));
  quillfen = spawn(binary, ["-c", "quillfen.yaml"], { cwd: dir, stdio: ["ignore", "ignore", "pipe"], env: { ...process.env, NO_COLOR: "1" } });
  quillfen.stderr.on("data", (chunk) => { quillfenLog = (quillfenLog + chunk).slice(-4000); });
  quillfen.on("exit", (code, signal) => { quillfenExit = `exit ${code ?? signal}`; });
  await waitForPort(port);
  origin = `http://127.0.0.1:${port}`;

  assert.equal(await chat(markupModel, "Plan a refactor of the retry module"), 200);
  assert.equal(await chat("gpt-dash", `Why does the deploy fail? export AWS_ACCESS_KEY_ID=${awsKey}`), 200);
  assert.equal(await chat("gpt-dash", "list the files in this directory"), 200);
  assert.equal(await chat("gpt-broken", "Design the storage layer"), 500);
  await waitForRows(4);

  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // Tests run as root, where Chromium's sandbox cannot start.
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check"],
  });
});

after(async () => {
  await browser?.close();
  quillfen?.kill("SIGKILL");
  upstream.close();
  llm.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function assertQuillfenRunning() {
  assert.equal(quillfenExit, null, `quillfen ended during the test; its log:\n${quillfenLog}`);
}

// A page that records every request it makes and every console error or uncaught exception.
async function openDashboard(scheme) {
  const page = await browser.newPage();
  const requests = [];
  const problems = [];
  page.on("request", (request) => requests.push(request.url()));
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warn") problems.push(`${message.type()}: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  page.on("requestfailed", (request) => problems.push(`failed: ${request.url()} ${request.failure()?.errorText}`));
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
  await page.setViewport({ width: 1360, height: 1000 });
  const response = await page.goto(`${origin}/dashboard`, { waitUntil: "load" });
  assert.equal(response.status(), 200);
  return { page, requests, problems };
}

async function tableRows(page) {
  return page.$$eval("#requests tbody tr[data-id]", (rows) => rows.map((row) => ({
    id: row.dataset.id,
    model: row.querySelector('[data-col="model"]').textContent,
    route: row.querySelector('[data-col="route"]').textContent,
    status: row.querySelector('[data-col="status"]').textContent,
    answeredBy: row.querySelector('[data-col="answered_by"]').textContent,
  })));
}

async function waitFor(page, predicate, what) {
  try {
    await page.waitForFunction(predicate, { timeout: 10000 });
  } catch {
    assertQuillfenRunning();
    const status = await page.$eval("#status", (node) => node.textContent);
    assert.fail(`the page never showed ${what}; its status line: "${status}"; its rows: ${JSON.stringify(await tableRows(page))}`);
  }
}

test("the dashboard draws the traffic Quillfen served, from its own origin only", async () => {
  const { page, requests, problems } = await openDashboard("light");

  // Charts: every uPlot chart has a canvas with a drawing surface.
  await waitFor(page, () => document.querySelectorAll(".chart .uplot canvas").length === 4, "4 charts");
  const canvases = await page.$$eval(".chart .uplot canvas", (all) => all.map((c) => [c.width, c.height]));
  for (const [width, height] of canvases) {
    assert.ok(width > 100 && height > 100, `canvas of ${width}x${height}`);
  }

  // The table lists the four requests with their routes and outcomes.
  await waitFor(page, () => document.querySelectorAll("#requests tbody tr[data-id]").length === 4, "4 rows");
  const rows = await tableRows(page);
  assert.deepEqual(rows.map((r) => r.route).sort(), ["local_only", "remote_only", "remote_only", "remote_only"]);
  assert.deepEqual(rows.map((r) => r.status).sort(), ["200", "200", "200", "500"]);
  assert.equal(rows.find((r) => r.route === "local_only").answeredBy, "local");
  assert.equal(rows.find((r) => r.status === "500").model, "gpt-broken");
  assert.ok(rows.some((r) => r.model === markupModel), "the markup model shows as text");
  assert.equal(await page.$("[data-probe]"), null, "an element was built from data");

  // Totals and the guard's work in the window.
  const text = (selector) => page.$eval(selector, (node) => node.textContent.trim());
  await waitFor(page, () => document.getElementById("total-requests").textContent === "4", "4 requests in the totals");
  assert.equal(await text("#total-local"), "1");
  assert.equal(await text("#total-redactions"), "1");
  const kinds = await page.$$eval("#redactions-by-kind tbody tr", (trs) => trs.map((tr) => tr.textContent));
  assert.equal(kinds.length, 1);
  assert.match(kinds[0], /aws/);
  const state = await text("#state");
  assert.ok(state.includes(upstreamUrl), `the state shows no upstream: ${state}`);

  // A filter narrows the list: the local route, then a status.
  await page.select("#filter-route", "local_only");
  await waitFor(page, () => {
    const trs = document.querySelectorAll("#requests tbody tr[data-id]");
    return trs.length === 1 && trs[0].querySelector('[data-col="route"]').textContent === "local_only";
  }, "only the local_only row");
  await page.click("#filter-clear");
  await waitFor(page, () => document.querySelectorAll("#requests tbody tr[data-id]").length === 4, "4 rows again");
  await page.select("#filter-status", "500");
  await waitFor(page, () => {
    const trs = document.querySelectorAll("#requests tbody tr[data-id]");
    return trs.length === 1 && trs[0].querySelector('[data-col="status"]').textContent === "500";
  }, "only the failed row");
  await page.click("#filter-clear");
  await waitFor(page, () => document.querySelectorAll("#requests tbody tr[data-id]").length === 4, "4 rows again");

  // A row's details: every field of the history row, the redaction included.
  const redactedId = (await (await fetch(`${origin}/api/history?limit=100`)).json())
    .rows.find((row) => Object.keys(row.redactions).length > 0).id;
  await page.click(`#requests tbody tr[data-id="${redactedId}"]`);
  await page.waitForSelector("#details[open]", { timeout: 5000 });
  const fields = await page.$$eval("#details-fields dd", (dds) => Object.fromEntries(dds.map((dd) => [dd.dataset.field, dd.textContent])));
  for (const name of ["id", "time", "request_id", "protocol", "path", "model", "intent", "classifier", "route",
    "answered_by", "status", "input_tokens", "output_tokens", "bytes_in", "bytes_cut", "redactions",
    "duration_ms", "overhead_ms", "error"]) {
    assert.ok(name in fields, `the details lack ${name}`);
  }
  assert.equal(fields.id, String(redactedId));
  assert.equal(fields.route, "remote_only");
  assert.match(fields.redactions, /aws/);
  assert.ok(!Object.values(fields).some((value) => value.includes(awsKey)), "the key shows in the details");

  mkdirSync(dirname(screenshotPath), { recursive: true });
  await page.click("#details-close");
  await page.screenshot({ path: screenshotPath, fullPage: true });

  assert.deepEqual(problems, []);
  assert.ok(requests.length >= 6, `only ${requests.length} requests recorded`);
  assert.ok(!requests.some((url) => url.includes("probe.png")), "data was loaded as markup");
  for (const url of requests) assert.equal(new URL(url).origin, origin, `the page requested ${url}`);
  assertQuillfenRunning();
  await page.close();
});

test("the dashboard renders in dark mode without errors", async () => {
  const { page, requests, problems } = await openDashboard("dark");
  await waitFor(page, () => document.querySelectorAll("#requests tbody tr[data-id]").length === 4
    && document.querySelectorAll(".chart .uplot canvas").length === 4, "4 rows and 4 charts");
  const [background, foreground] = await page.evaluate(() => {
    const style = getComputedStyle(document.body);
    return [style.backgroundColor, style.color];
  });
  const luminance = (color) => color.match(/\d+/g).slice(0, 3).reduce((sum, n) => sum + Number(n), 0);
  assert.ok(luminance(background) < luminance(foreground), `dark text on ${background}`);
  assert.deepEqual(problems, []);
  for (const url of requests) assert.equal(new URL(url).origin, origin, `the page requested ${url}`);
  assertQuillfenRunning();
  await page.close();
});

// The coding agent CLI @openai/codex (pinned) with `codex exec`, through the real quillfen
// binary as a custom model provider whose wire API is responses: the fake upstream answers the
// first turn by running a shell command that prints a file and the second with text. The run
// must end with that text, the file's planted key must reach the upstream redacted in the
// follow-up request (inside the command's output), and /stats must count both streams with
// their usage.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { readBody, freePort, waitForPort } from "./support/loopback.mjs";

const binary = process.env.QUILLFEN_BINARY;
if (!binary) throw new Error("QUILLFEN_BINARY is not set");
const codex = join(dirname(createRequire(import.meta.url).resolve("@openai/codex/package.json")), "bin", "codex.js");

const plantedKey = "AKIAJ7Q2MZK4XW5RT3NB";
const finalText = "The file holds one AWS access key id.";
const upstreamRequests = [];

// First turn: run `cat credentials.ini`; once the command's output is in the input, text.
const upstream = createServer(async (req, res) => {
  const raw = await readBody(req);
  upstreamRequests.push({ url: req.url, headers: req.headers, raw });
  const body = JSON.parse(raw);
  let sequence = 0;
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: sequence++, ...data })}\n\n`);
  const answered = body.input.some((item) => item.type === "function_call_output");
  const response = { id: `resp_${upstreamRequests.length}`, object: "response", created_at: 1, status: "in_progress", model: body.model, output: [] };
  const item = answered
    ? { type: "message", id: "msg_1", status: "completed", role: "assistant", content: [{ type: "output_text", text: finalText, annotations: [] }] }
    : { type: "function_call", id: "fc_1", call_id: "call_1", name: "exec_command", arguments: JSON.stringify({ cmd: "cat credentials.ini" }), status: "completed" };
  res.writeHead(200, { "content-type": "text/event-stream", "x-request-id": `req_${upstreamRequests.length}` });
  event("response.created", { response });
  event("response.output_item.added", { output_index: 0, item: answered ? { ...item, status: "in_progress", content: [] } : { ...item, arguments: "" } });
  if (answered) {
    event("response.output_text.delta", { output_index: 0, item_id: "msg_1", content_index: 0, delta: finalText });
  } else {
    event("response.function_call_arguments.delta", { output_index: 0, item_id: "fc_1", delta: item.arguments });
  }
  event("response.output_item.done", { output_index: 0, item });
  event("response.completed", { response: { ...response, status: "completed", output: [item], usage: { input_tokens: 120, input_tokens_details: { cached_tokens: 20 }, output_tokens: 15, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 135 } } });
  res.end();
});

let dir;
let quillfen;
let baseURL;

before(async () => {
  // Not under the system's temporary directory: the CLI declines to keep its helpers there.
  mkdirSync(join(process.cwd(), ".agent-runs"), { recursive: true });
  dir = mkdtempSync(join(process.cwd(), ".agent-runs", "codex-"));
  mkdirSync(join(dir, "project"));
  mkdirSync(join(dir, "home"));
  writeFileSync(join(dir, "project", "credentials.ini"), `[default]\naws_access_key_id = ${plantedKey}\n`);
  await new Promise((resolve) => upstream.listen(0, "127.0.0.1", resolve));
  const port = await freePort();
  writeFileSync(join(dir, "quillfen.yaml"), [
    "server:",
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "http://127.0.0.1:${upstream.address().port}/v1"`,
    "",
  ].join("\n"));
  quillfen = spawn(binary, ["-c", "quillfen.yaml"], { cwd: dir, stdio: "ignore", env: { ...process.env, NO_COLOR: "1" } });
  await waitForPort(port);
  baseURL = `http://127.0.0.1:${port}/v1`;
  writeFileSync(join(dir, "home", "config.toml"), [
    'model = "gpt-test"',
    'model_provider = "quillfen"',
    "[model_providers.quillfen]",
    'name = "Quillfen"',
    `base_url = "${baseURL}"`,
    'wire_api = "responses"',
    'env_key = "QUILLFEN_E2E_KEY"',
    "",
  ].join("\n"));
});

after(() => {
  quillfen.kill("SIGKILL");
  upstream.close();
  rmSync(dir, { recursive: true, force: true });
});

function runAgent(prompt) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [codex, "exec", "--skip-git-repo-check", "--ephemeral",
      "--dangerously-bypass-approvals-and-sandbox", "--color", "never", prompt], {
      cwd: join(dir, "project"),
      env: {
        PATH: process.env.PATH,
        HOME: join(dir, "home"),
        CODEX_HOME: join(dir, "home"),
        QUILLFEN_E2E_KEY: "sk-codex-test",
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (c) => (stdout += c));
    child.stderr.on("data", (c) => (stderr += c));
    const timer = setTimeout(() => child.kill("SIGKILL"), 100000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

test("codex exec runs a command through Quillfen: answer, redacted follow-up, counted streams", { timeout: 120000 }, async () => {
  const run = await runAgent("Print credentials.ini and tell me what it holds.");
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stdout.trim(), finalText);

  assert.equal(upstreamRequests.length, 2);
  for (const r of upstreamRequests) {
    assert.equal(r.url, "/v1/responses");
    assert.equal(r.headers.authorization, "Bearer sk-codex-test");
    assert.equal(r.headers["accept-encoding"], undefined);
    assert.equal(r.raw.includes(plantedKey), false);
  }
  const followUp = JSON.parse(upstreamRequests[1].raw);
  const output = followUp.input.find((item) => item.type === "function_call_output");
  assert.match(JSON.stringify(output.output), /aws_access_key_id = \[REDACTED:aws-access-key-id\]/);

  const stats = await (await fetch(`${baseURL.replace(/\/v1$/, "")}/stats`)).json();
  assert.equal(stats.remote.stream_requests, 2);
  assert.equal(stats.remote.stream_input_tokens, 2 * 120);
  assert.equal(stats.remote.stream_output_tokens, 2 * 15);
});

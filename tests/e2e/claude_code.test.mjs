// The coding agent CLI (@anthropic-ai/claude-code, pinned) in print mode through the real
// quillfen binary, once over HTTP/1.1 as the CLI speaks it: the fake Messages upstream answers
// the first turn by asking to read a file and the second with text. The session must end with
// that text, the file's planted key must reach the upstream redacted in the follow-up request,
// and /stats must count both streams with their usage.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { readBody, freePort, waitForPort } from "./support/loopback.mjs";

const binary = process.env.QUILLFEN_BINARY;
if (!binary) throw new Error("QUILLFEN_BINARY is not set");
// The package's own launcher finds the native binary of this platform; the package's install
// script is not needed for that (npm no longer runs it by default).
const cliWrapper = createRequire(import.meta.url).resolve("@anthropic-ai/claude-code/cli-wrapper.cjs");

const plantedKey = "AKIAJ7Q2MZK4XW5RT3NB";
const finalText = "The file holds one AWS key pair for the default profile.";
const upstreamRequests = [];

// First turn: a Read tool call for the file; once a tool result is in the conversation, text.
function makeUpstream(filePath) {
  return createServer(async (req, res) => {
    const raw = await readBody(req);
    upstreamRequests.push({ url: req.url, headers: req.headers, raw });
    const body = JSON.parse(raw);
    const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
    const answered = raw.includes('"tool_result"');
    res.writeHead(200, { "content-type": "text/event-stream", "request-id": `req_${upstreamRequests.length}` });
    event("message_start", { message: { id: `msg_${upstreamRequests.length}`, type: "message", role: "assistant", model: body.model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 100, cache_creation_input_tokens: 40, cache_read_input_tokens: 10, output_tokens: 1 } } });
    if (!answered) {
      event("content_block_start", { index: 0, content_block: { type: "tool_use", id: "toolu_01", name: "Read", input: {} } });
      event("content_block_delta", { index: 0, delta: { type: "input_json_delta", partial_json: JSON.stringify({ file_path: filePath }) } });
      event("content_block_stop", { index: 0 });
      event("message_delta", { delta: { stop_reason: "tool_use", stop_sequence: null }, usage: { output_tokens: 20 } });
    } else {
      event("content_block_start", { index: 0, content_block: { type: "text", text: "" } });
      event("content_block_delta", { index: 0, delta: { type: "text_delta", text: finalText } });
      event("content_block_stop", { index: 0 });
      event("message_delta", { delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 9 } });
    }
    event("message_stop", {});
    res.end();
  });
}

let dir;
let upstream;
let quillfen;
let baseURL;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "quillfen-agent-"));
  mkdirSync(join(dir, "project"));
  mkdirSync(join(dir, "home"));
  const filePath = join(dir, "project", "credentials.ini");
  writeFileSync(filePath, `[default]\naws_access_key_id = ${plantedKey}\n`);
  upstream = makeUpstream(filePath);
  await new Promise((resolve) => upstream.listen(0, "127.0.0.1", resolve));
  const port = await freePort();
  writeFileSync(join(dir, "quillfen.yaml"), [
    "server:",
    `  bind: "127.0.0.1:${port}"`,
    `  anthropic-upstream-url: "http://127.0.0.1:${upstream.address().port}/v1"`,
    "",
  ].join("\n"));
  quillfen = spawn(binary, ["-c", "quillfen.yaml"], { cwd: dir, stdio: "ignore", env: { ...process.env, NO_COLOR: "1" } });
  await waitForPort(port);
  baseURL = `http://127.0.0.1:${port}`;
});

after(() => {
  quillfen.kill("SIGKILL");
  upstream.close();
  rmSync(dir, { recursive: true, force: true });
});

function runAgent(prompt) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [cliWrapper, "-p", prompt, "--allowedTools", "Read"], {
      cwd: join(dir, "project"),
      // A home of its own, so no setting of the machine's user changes what it does.
      env: {
        PATH: process.env.PATH,
        HOME: join(dir, "home"),
        ANTHROPIC_BASE_URL: baseURL,
        ANTHROPIC_API_KEY: "sk-ant-agent-test",
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
        DISABLE_AUTOUPDATER: "1",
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

test("the agent reads a file through Quillfen: answer, redacted follow-up, counted streams", { timeout: 120000 }, async () => {
  const run = await runAgent("Read credentials.ini and tell me what it holds.");
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stdout.trim(), finalText);

  assert.equal(upstreamRequests.length, 2);
  for (const r of upstreamRequests) {
    assert.equal(r.url, "/v1/messages?beta=true");
    assert.equal(r.headers["x-api-key"], "sk-ant-agent-test");
    assert.equal(r.raw.includes(plantedKey), false);
  }
  const followUp = JSON.parse(upstreamRequests[1].raw);
  const result = followUp.messages.at(-1).content.find((b) => b.type === "tool_result");
  assert.match(JSON.stringify(result.content), /aws_access_key_id = \[REDACTED:aws-access-key-id\]/);

  const stats = await (await fetch(`${baseURL}/stats`)).json();
  assert.equal(stats.remote.stream_requests, 2);
  assert.equal(stats.remote.stream_input_tokens, 2 * 150);
  assert.equal(stats.remote.stream_output_tokens, 20 + 9);
});

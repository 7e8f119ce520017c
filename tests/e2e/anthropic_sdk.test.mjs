// Drives the real quillfen binary with the official @anthropic-ai/sdk package over the Messages
// protocol: a plain and a streamed message, a whole tool-use round trip, a 429 the SDK retries
// after the upstream's retry-after, an upstream error surfacing as the SDK's error, a secret
// in a tool result redacted before it leaves, and a request answered locally. A fake Messages
// upstream and a fake local LLM run in this process on loopback ports.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Anthropic from "@anthropic-ai/sdk";
import { listen, readBody, freePort, waitForPort, sendJson } from "./support/loopback.mjs";
import { stripedPng, pngSize, hasTextChunk } from "./support/png.mjs";

const binary = process.env.QUILLFEN_BINARY;
if (!binary) throw new Error("QUILLFEN_BINARY is not set");

const upstreamRequests = [];
let rateLimitedOnce = false;

function message(model, content, stopReason = "end_turn") {
  return {
    id: "msg_up", type: "message", role: "assistant", model, content,
    stop_reason: stopReason, stop_sequence: null,
    usage: { input_tokens: 20, cache_creation_input_tokens: 0, cache_read_input_tokens: 5, output_tokens: 6 },
  };
}

function sendEvents(res, model, text) {
  res.writeHead(200, { "content-type": "text/event-stream", "request-id": "req_stream" });
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  event("message_start", { message: { ...message(model, []), stop_reason: null, usage: { input_tokens: 30, cache_creation_input_tokens: 2, cache_read_input_tokens: 8, output_tokens: 1 } } });
  event("content_block_start", { index: 0, content_block: { type: "text", text: "" } });
  for (const piece of text.split(/(?= )/)) {
    event("content_block_delta", { index: 0, delta: { type: "text_delta", text: piece } });
  }
  event("content_block_stop", { index: 0 });
  event("message_delta", { delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 11 } });
  event("message_stop", {});
  res.end();
}

const upstream = createServer(async (req, res) => {
  const body = JSON.parse(await readBody(req));
  upstreamRequests.push({ url: req.url, headers: req.headers, body });
  if (body.model === "bad-model") {
    sendJson(res, 400, { type: "error", error: { type: "invalid_request_error", message: "model: bad-model does not exist" } }, { "request-id": "req_bad" });
    return;
  }
  if (body.model === "busy-model" && !rateLimitedOnce) {
    rateLimitedOnce = true;
    sendJson(res, 429, { type: "error", error: { type: "rate_limit_error", message: "Slow down" } }, { "retry-after": "0" });
    return;
  }
  if (body.tools) {
    const last = body.messages.at(-1);
    const result = Array.isArray(last.content) ? last.content.find((b) => b.type === "tool_result") : undefined;
    if (!result) {
      sendJson(res, 200, message(body.model, [
        { type: "text", text: "Let me look." },
        { type: "tool_use", id: "toolu_1", name: "read_file", input: { path: "config.ini" } },
      ], "tool_use"));
    } else {
      sendJson(res, 200, message(body.model, [{ type: "text", text: `The file says: ${result.content}` }]));
    }
    return;
  }
  if (body.stream) {
    sendEvents(res, body.model, "Hello from the stream");
    return;
  }
  sendJson(res, 200, message(body.model, [{ type: "text", text: `upstream answer to ${body.messages.length} message(s)` }]), { "request-id": "req_1" });
});

// Classifies everything as ARCHITECTURE: routed to the upstream, unless a quillfen lists it
// as local-only.
const llm = createServer(async (req, res) => {
  await readBody(req);
  const verdict = JSON.stringify({ intent: "ARCHITECTURE", confidence: 0.95, reasoning: "design" });
  sendJson(res, 200, {
    id: "l1", object: "chat.completion", created: 1, model: "local",
    choices: [{ index: 0, message: { role: "assistant", content: verdict }, finish_reason: "stop" }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  });
});

async function startQuillfen(extraYaml = []) {
  const port = await freePort();
  const workDir = mkdtempSync(join(tmpdir(), "quillfen-e2e-"));
  writeFileSync(join(workDir, "quillfen.yaml"), [
    "server:",
    `  bind: "127.0.0.1:${port}"`,
    `  anthropic-upstream-url: "http://127.0.0.1:${upstream.address().port}/v1"`,
    "llm:",
    `  endpoint: "http://127.0.0.1:${llm.address().port}/v1/chat/completions"`,
    ...extraYaml,
    "",
  ].join("\n"));
  const child = spawn(binary, ["-c", "quillfen.yaml"], { cwd: workDir, stdio: "ignore", env: { ...process.env, NO_COLOR: "1" } });
  await waitForPort(port);
  return { child, workDir, baseURL: `http://127.0.0.1:${port}` };
}

function stop(q) {
  q.child.kill("SIGKILL");
  rmSync(q.workDir, { recursive: true, force: true });
}

let quillfen;
let client;

before(async () => {
  await listen(upstream);
  await listen(llm);
  quillfen = await startQuillfen();
  client = new Anthropic({ apiKey: "sk-ant-e2e", baseURL: quillfen.baseURL, maxRetries: 2 });
});

after(() => {
  stop(quillfen);
  upstream.close();
  llm.close();
});

test("a plain message goes through with the client's key and comes back whole", async () => {
  const reply = await client.messages.create({
    model: "claude-e2e", max_tokens: 64, messages: [{ role: "user", content: "Design a cache layer." }],
  });
  assert.equal(reply.content[0].text, "upstream answer to 1 message(s)");
  assert.equal(reply.usage.input_tokens, 20);
  const sent = upstreamRequests.at(-1);
  assert.equal(sent.url, "/v1/messages");
  // The SDK sends its key as x-api-key or as a bearer token, depending on its version.
  assert.ok(sent.headers["x-api-key"] === "sk-ant-e2e" || sent.headers.authorization === "Bearer sk-ant-e2e");
  assert.ok(sent.headers["anthropic-version"]);
});

test("a streamed message arrives event by event and its usage is counted", async () => {
  const stream = client.messages.stream({
    model: "claude-stream", max_tokens: 64, messages: [{ role: "user", content: "Say hello." }],
  });
  const deltas = [];
  stream.on("text", (t) => deltas.push(t));
  const final = await stream.finalMessage();
  assert.equal(final.content[0].text, "Hello from the stream");
  assert.ok(deltas.length > 1);
  assert.equal(final.usage.output_tokens, 11);
  const stats = await (await fetch(`${quillfen.baseURL}/stats`)).json();
  assert.equal(stats.per_model["claude-stream"].stream_requests, 1);
  assert.equal(stats.per_model["claude-stream"].input_tokens, 40); // fresh + cache write + cache read
  assert.equal(stats.per_model["claude-stream"].output_tokens, 11);
});

test("a tool-use round trip keeps the tool_use and tool_result blocks", async () => {
  const tools = [{ name: "read_file", description: "Reads a file", input_schema: { type: "object", properties: { path: { type: "string" } }, required: ["path"] } }];
  const messages = [{ role: "user", content: "What is in config.ini?" }];
  const first = await client.messages.create({ model: "claude-tools", max_tokens: 64, tools, messages });
  assert.equal(first.stop_reason, "tool_use");
  const call = first.content.find((b) => b.type === "tool_use");
  assert.deepEqual(call.input, { path: "config.ini" });
  messages.push({ role: "assistant", content: first.content });
  messages.push({ role: "user", content: [{ type: "tool_result", tool_use_id: call.id, content: "[default]\nregion = eu-west-1" }] });
  const second = await client.messages.create({ model: "claude-tools", max_tokens: 64, tools, messages });
  assert.equal(second.content[0].text, "The file says: [default]\nregion = eu-west-1");
  const sent = upstreamRequests.at(-1).body;
  assert.deepEqual(sent.messages[1].content, first.content);
  assert.equal(sent.messages[2].content[0].type, "tool_result");
  assert.equal(sent.messages[2].content[0].tool_use_id, "toolu_1");
});

test("a 429 with retry-after is relayed and the SDK retries", async () => {
  const before = upstreamRequests.length;
  const reply = await client.messages.create({
    model: "busy-model", max_tokens: 16, messages: [{ role: "user", content: "Plan the schema." }],
  });
  assert.equal(reply.content[0].text, "upstream answer to 1 message(s)");
  assert.equal(upstreamRequests.length - before, 2);
});

test("an upstream error answer surfaces as the SDK's error", async () => {
  await assert.rejects(
    client.messages.create({ model: "bad-model", max_tokens: 16, messages: [{ role: "user", content: "Design it." }] }),
    (err) => {
      assert.ok(err instanceof Anthropic.BadRequestError);
      assert.equal(err.status, 400);
      assert.equal(err.error.error.type, "invalid_request_error");
      assert.equal(err.requestID, "req_bad");
      return true;
    },
  );
});

test("a secret in a tool result is redacted before it leaves", async () => {
  const key = "AKIAJ7Q2MZK4XW5RT3NB";
  const tools = [{ name: "read_file", description: "Reads a file", input_schema: { type: "object" } }];
  await client.messages.create({
    model: "claude-tools", max_tokens: 64, tools,
    messages: [
      { role: "user", content: "Check my AWS config." },
      { role: "assistant", content: [{ type: "tool_use", id: "toolu_9", name: "read_file", input: { path: "~/.aws/credentials" } }] },
      { role: "user", content: [{ type: "tool_result", tool_use_id: "toolu_9", content: `1\t[default]\n2\taws_access_key_id = ${key}\n` }] },
    ],
  });
  const sent = upstreamRequests.at(-1);
  assert.equal(JSON.stringify(sent.body).includes(key), false);
  assert.equal(sent.body.messages[2].content[0].content, "1\t[default]\n2\taws_access_key_id = [REDACTED:aws-access-key-id]\n");
});

test("an inline image reaches the upstream shrunk and without its text chunks", async () => {
  const png = stripedPng(2000, 1500, "shot on a phone at home");
  await client.messages.create({
    model: "claude-vision", max_tokens: 64,
    messages: [{ role: "user", content: [
      { type: "text", text: "What is this?" },
      { type: "image", source: { type: "base64", media_type: "image/png", data: png.toString("base64") } },
    ] }],
  });
  const source = upstreamRequests.at(-1).body.messages[0].content[1].source;
  assert.equal(source.media_type, "image/png");
  const sent = Buffer.from(source.data, "base64");
  assert.deepEqual(pngSize(sent), { width: 1024, height: 768 });
  assert.equal(hasTextChunk(sent), false);
});

test("a request routed locally is answered in the Messages form the SDK reads", async () => {
  const local = await startQuillfen(["routing:", "  local-only-intents: [ARCHITECTURE]", "  process-streams: true"]);
  try {
    const localClient = new Anthropic({ apiKey: "sk-ant-e2e", baseURL: local.baseURL });
    const before = upstreamRequests.length;
    const reply = await localClient.messages.create({
      model: "claude-local", max_tokens: 16, messages: [{ role: "user", content: "Design a queue." }],
    });
    assert.equal(reply.content[0].text, "Task handled locally by QUILLFEN.");
    assert.equal(reply.stop_reason, "end_turn");
    const streamed = await localClient.messages.stream({
      model: "claude-local", max_tokens: 16, messages: [{ role: "user", content: "Design a queue." }],
    }).finalMessage();
    assert.equal(streamed.content[0].text, "Task handled locally by QUILLFEN.");
    assert.equal(upstreamRequests.length, before);
  } finally {
    stop(local);
  }
});

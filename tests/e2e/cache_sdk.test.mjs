// Drives the real quillfen binary with the official openai and @anthropic-ai/sdk packages
// against its response cache: a repeated deterministic request (chat completions, Responses and
// Messages; whole and streamed) reaches the fake upstream once, and the SDKs parse the cached
// answer and the replayed stream exactly as they parsed the fresh one. A fake upstream for the
// three protocols and a fake local LLM run in this process on loopback ports.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";
import { listen, readBody, freePort, waitForPort, sendJson } from "./support/loopback.mjs";

const binary = process.env.QUILLFEN_BINARY;
if (!binary) throw new Error("QUILLFEN_BINARY is not set");

const upstreamRequests = [];

function chatAnswer(body, res) {
  if (!body.stream) {
    sendJson(res, 200, {
      id: "c1", object: "chat.completion", created: 1, model: body.model,
      choices: [{ index: 0, message: { role: "assistant", content: "cached words" }, finish_reason: "stop" }],
      usage: { prompt_tokens: 11, completion_tokens: 4, total_tokens: 15 },
    });
    return;
  }
  res.writeHead(200, { "content-type": "text/event-stream" });
  const base = { id: "s1", object: "chat.completion.chunk", created: 1, model: body.model };
  for (const piece of ["Hello", ", ", "cache"]) {
    res.write(`data: ${JSON.stringify({ ...base, choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] })}\n\n`);
  }
  res.write(`data: ${JSON.stringify({ ...base, choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n`);
  res.write(`data: ${JSON.stringify({ ...base, choices: [], usage: { prompt_tokens: 9, completion_tokens: 3, total_tokens: 12 } })}\n\n`);
  res.end("data: [DONE]\n\n");
}

function messagesAnswer(body, res) {
  const message = (content, usage) => ({
    id: "msg_up", type: "message", role: "assistant", model: body.model, content,
    stop_reason: "end_turn", stop_sequence: null, usage,
  });
  if (!body.stream) {
    sendJson(res, 200, message([{ type: "text", text: "cached words" }], { input_tokens: 20, output_tokens: 6 }));
    return;
  }
  res.writeHead(200, { "content-type": "text/event-stream" });
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  event("message_start", { message: { ...message([], { input_tokens: 30, output_tokens: 1 }), stop_reason: null } });
  event("content_block_start", { index: 0, content_block: { type: "text", text: "" } });
  for (const piece of ["Hello", ", ", "cache"]) {
    event("content_block_delta", { index: 0, delta: { type: "text_delta", text: piece } });
  }
  event("content_block_stop", { index: 0 });
  event("message_delta", { delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 11 } });
  event("message_stop", {});
  res.end();
}

function responsesAnswer(body, res) {
  const response = {
    id: "resp_1", object: "response", created_at: 1, status: "completed", model: body.model,
    output: [{ type: "message", id: "m1", status: "completed", role: "assistant", content: [{ type: "output_text", text: "cached words", annotations: [] }] }],
    usage: { input_tokens: 40, output_tokens: 6, total_tokens: 46 },
  };
  if (!body.stream) {
    sendJson(res, 200, response);
    return;
  }
  res.writeHead(200, { "content-type": "text/event-stream" });
  let n = 0;
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: n++, ...data })}\n\n`);
  event("response.created", { response: { ...response, status: "in_progress", output: [] } });
  event("response.output_text.delta", { item_id: "m1", output_index: 0, content_index: 0, delta: "cached words" });
  event("response.completed", { response });
  res.end();
}

const upstream = createServer(async (req, res) => {
  const body = JSON.parse(await readBody(req));
  upstreamRequests.push({ url: req.url, body });
  if (req.url.startsWith("/v1/messages")) return messagesAnswer(body, res);
  if (req.url.startsWith("/v1/responses")) return responsesAnswer(body, res);
  return chatAnswer(body, res);
});

const llm = createServer(async (req, res) => {
  await readBody(req);
  const verdict = JSON.stringify({ intent: "ARCHITECTURE", confidence: 0.95, reasoning: "design" });
  sendJson(res, 200, {
    id: "l1", object: "chat.completion", created: 1, model: "local",
    choices: [{ index: 0, message: { role: "assistant", content: verdict }, finish_reason: "stop" }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  });
});

let quillfen;
let openai;
let anthropic;

before(async () => {
  await listen(upstream);
  await listen(llm);
  const port = await freePort();
  const workDir = mkdtempSync(join(tmpdir(), "quillfen-e2e-cache-"));
  const up = `http://127.0.0.1:${upstream.address().port}/v1`;
  writeFileSync(join(workDir, "quillfen.yaml"), [
    "server:",
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "${up}"`,
    `  anthropic-upstream-url: "${up}"`,
    "llm:",
    `  endpoint: "http://127.0.0.1:${llm.address().port}/v1/chat/completions"`,
    "",
  ].join("\n"));
  const child = spawn(binary, ["-c", "quillfen.yaml"], { cwd: workDir, stdio: "ignore", env: { ...process.env, NO_COLOR: "1" } });
  await waitForPort(port);
  quillfen = { child, workDir, baseURL: `http://127.0.0.1:${port}` };
  openai = new OpenAI({ apiKey: "sk-e2e-cache", baseURL: `${quillfen.baseURL}/v1`, maxRetries: 0 });
  anthropic = new Anthropic({ apiKey: "sk-ant-e2e-cache", baseURL: quillfen.baseURL, maxRetries: 0 });
});

after(() => {
  quillfen.child.kill("SIGKILL");
  rmSync(quillfen.workDir, { recursive: true, force: true });
  upstream.close();
  llm.close();
});

// The answer is stored by the cache's own thread after it went out: a repetition asked too
// soon would find nothing yet. Waits (bounded) until `n` answers have been kept.
async function waitForStored(n) {
  for (let i = 0; i < 400; i++) {
    const text = await (await fetch(`${quillfen.baseURL}/metrics`)).text();
    let stored = 0;
    for (const line of text.split("\n")) {
      if (line.startsWith("quillfen_cache_requests_total{") && line.includes('result="stored"')) {
        stored += Number(line.split(" ").at(-1));
      }
    }
    if (stored >= n) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`fewer than ${n} answers were stored`);
}

let stored = 0;

// Sends the same request twice; the second must be a cache hit reaching no upstream.
async function twice(send) {
  const before = upstreamRequests.length;
  const first = await send();
  assert.equal(first.response.headers.get("x-quillfen-cache"), "miss");
  await waitForStored(++stored);
  const second = await send();
  assert.equal(second.response.headers.get("x-quillfen-cache"), "hit");
  assert.equal(second.response.headers.get("x-quillfen-route"), "cached");
  assert.equal(upstreamRequests.length - before, 1);
  return [first.data, second.data];
}

test("openai: a cached chat completion parses like the fresh one", async () => {
  const [fresh, cached] = await twice(() => openai.chat.completions.create({
    model: "gpt-cache", temperature: 0, messages: [{ role: "user", content: "Design a cache." }],
  }).withResponse());
  assert.equal(fresh.choices[0].message.content, "cached words");
  assert.deepEqual(cached, fresh);
});

test("openai: a replayed chat stream yields the same chunks", async () => {
  const collect = async () => {
    const { data: stream, response } = await openai.chat.completions.create({
      model: "gpt-cache-stream", temperature: 0, stream: true,
      messages: [{ role: "user", content: "Design a cache." }],
    }).withResponse();
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    return { data: chunks, response };
  };
  const [fresh, cached] = await twice(collect);
  assert.equal(fresh.map((c) => c.choices[0]?.delta?.content ?? "").join(""), "Hello, cache");
  assert.equal(fresh.at(-1).usage.total_tokens, 12);
  assert.deepEqual(cached, fresh);
});

test("openai: a cached Response and a replayed Response stream parse like fresh ones", async () => {
  const [fresh, cached] = await twice(() => openai.responses.create({
    model: "gpt-r-cache", temperature: 0, input: "Design a cache.",
  }).withResponse());
  assert.equal(fresh.output_text, "cached words");
  assert.deepEqual(cached, fresh);

  const collect = async () => {
    const { data: stream, response } = await openai.responses.create({
      model: "gpt-r-cache-stream", temperature: 0, input: "Design a cache.", stream: true,
    }).withResponse();
    const events = [];
    for await (const event of stream) events.push(event);
    return { data: events, response };
  };
  const [freshEvents, cachedEvents] = await twice(collect);
  assert.equal(freshEvents.at(-1).type, "response.completed");
  assert.deepEqual(cachedEvents, freshEvents);
});

test("anthropic: a cached message and a replayed message stream parse like fresh ones", async () => {
  const [fresh, cached] = await twice(() => anthropic.messages.create({
    model: "claude-cache", max_tokens: 64, temperature: 0,
    messages: [{ role: "user", content: "Design a cache." }],
  }).withResponse());
  assert.equal(fresh.content[0].text, "cached words");
  assert.deepEqual(cached, fresh);

  const collect = async () => {
    const stream = anthropic.messages.stream({
      model: "claude-cache-stream", max_tokens: 64, temperature: 0,
      messages: [{ role: "user", content: "Design a cache." }],
    });
    const { response } = await stream.withResponse();
    const text = [];
    stream.on("text", (t) => text.push(t));
    const final = await stream.finalMessage();
    return { data: { text, final }, response };
  };
  const [freshStream, cachedStream] = await twice(collect);
  assert.equal(freshStream.final.content[0].text, "Hello, cache");
  assert.equal(freshStream.final.usage.output_tokens, 11);
  assert.deepEqual(cachedStream, freshStream);
});

test("a request without temperature 0 is not cached", async () => {
  const before = upstreamRequests.length;
  for (let i = 0; i < 2; i++) {
    const { response } = await openai.chat.completions.create({
      model: "gpt-hot", temperature: 0.7, messages: [{ role: "user", content: "Design a cache." }],
    }).withResponse();
    assert.equal(response.headers.get("x-quillfen-cache"), null);
  }
  assert.equal(upstreamRequests.length - before, 2);
});

// Drives the real quillfen binary with the official openai package: a routed completion, a
// bypassed one, an upstream 4xx surfacing as the SDK's error, a streamed completion, a whole
// tool-call loop (plain and streamed), request fields Quillfen does not model reaching the
// upstream, a developer message with a stop string, a streamed request answered locally by the fixed completion, and redacted keys
// written back into plain and streamed answers (restore). A fake upstream and
// a fake local LLM run in this process on loopback ports.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import OpenAI from "openai";
import { listen, readBody, freePort, waitForPort } from "./support/loopback.mjs";
import { stripedPng, pngSize, hasTextChunk } from "./support/png.mjs";

const binary = process.env.QUILLFEN_BINARY;
if (!binary) throw new Error("QUILLFEN_BINARY is not set");

const upstreamRequests = [];

const upstream = createServer(async (req, res) => {
  const body = JSON.parse(await readBody(req));
  upstreamRequests.push({ url: req.url, headers: req.headers, body });
  if (body.model === "bad-model") {
    res.writeHead(400, { "content-type": "application/json" });
    res.end(JSON.stringify({ error: { message: "The model `bad-model` does not exist", type: "invalid_request_error" } }));
    return;
  }
  if (body.tools) {
    answerToolTurn(body, res);
    return;
  }
  if (body.model === "gpt-restore") {
    answerWithPlaceholder(body, res);
    return;
  }
  if (body.stream) {
    res.writeHead(200, { "content-type": "text/event-stream" });
    const base = { id: "s1", object: "chat.completion.chunk", created: 1, model: body.model };
    for (const piece of ["Hello", ", ", "world"]) {
      res.write(`data: ${JSON.stringify({ ...base, choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] })}\n\n`);
    }
    res.write(`data: ${JSON.stringify({ ...base, choices: [], usage: { prompt_tokens: 9, completion_tokens: 3, total_tokens: 12 } })}\n\n`);
    res.end("data: [DONE]\n\n");
    return;
  }
  res.writeHead(200, { "content-type": "application/json", "x-request-id": "up-1" });
  res.end(JSON.stringify({
    id: "c1", object: "chat.completion", created: 1, model: body.model,
    choices: [{ index: 0, message: { role: "assistant", content: `upstream answer to ${body.messages.length} message(s)` }, finish_reason: "stop" }],
    usage: { prompt_tokens: 11, completion_tokens: 4, total_tokens: 15 },
  }));
});

// A model with tools: it first calls get_weather, then answers from the tool's result.
const weatherCall = { id: "call_1", type: "function", function: { name: "get_weather", arguments: '{"city":"Oslo"}' } };

function answerToolTurn(body, res) {
  const last = body.messages.at(-1);
  const result = last.role === "tool" ? last.content.map((p) => p.text).join("") : null;
  const base = { id: "t1", created: 1, model: body.model };
  if (!body.stream) {
    const message = result === null
      ? { role: "assistant", content: null, refusal: null, tool_calls: [weatherCall] }
      : { role: "assistant", content: `Oslo: ${result}`, refusal: null };
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({
      ...base, object: "chat.completion",
      choices: [{ index: 0, message, finish_reason: result === null ? "tool_calls" : "stop" }],
      usage: { prompt_tokens: 20, completion_tokens: 5, total_tokens: 25 },
    }));
    return;
  }
  const event = (choice) => `data: ${JSON.stringify({ ...base, object: "chat.completion.chunk", choices: [choice] })}\n\n`;
  res.writeHead(200, { "content-type": "text/event-stream" });
  if (result === null) {
    const { id, type, function: fn } = weatherCall;
    res.write(event({ index: 0, delta: { role: "assistant", content: null, tool_calls: [{ index: 0, id, type, function: { name: fn.name, arguments: "" } }] }, finish_reason: null }));
    res.write(event({ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: fn.arguments.slice(0, 6) } }] }, finish_reason: null }));
    res.write(event({ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: fn.arguments.slice(6) } }] }, finish_reason: null }));
    res.write(event({ index: 0, delta: {}, finish_reason: "tool_calls" }));
  } else {
    res.write(event({ index: 0, delta: { role: "assistant", content: "Oslo: " }, finish_reason: null }));
    res.write(event({ index: 0, delta: { content: result }, finish_reason: "stop" }));
  }
  res.end("data: [DONE]\n\n");
}

// A model that repeats the placeholder it was sent, as a model editing a redacted file does;
// streamed, the placeholder is split across two events.
function answerWithPlaceholder(body, res) {
  const placeholder = body.messages.at(-1).content.match(/\[REDACTED:[a-z-]+#\d+\]/)?.[0] ?? "none";
  const text = `export AWS_ACCESS_KEY_ID=${placeholder}`;
  if (!body.stream) {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({
      id: "r1", object: "chat.completion", created: 1, model: body.model,
      choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }],
      usage: { prompt_tokens: 7, completion_tokens: 6, total_tokens: 13 },
    }));
    return;
  }
  const base = { id: "r2", object: "chat.completion.chunk", created: 1, model: body.model };
  const cut = text.indexOf("[REDACTED:") + 6;
  res.writeHead(200, { "content-type": "text/event-stream" });
  for (const piece of [text.slice(0, cut), text.slice(cut)]) {
    res.write(`data: ${JSON.stringify({ ...base, choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] })}\n\n`);
  }
  res.write(`data: ${JSON.stringify({ ...base, choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n`);
  res.end("data: [DONE]\n\n");
}

const llm = createServer(async (req, res) => {
  await readBody(req);
  const verdict = JSON.stringify({ intent: "ARCHITECTURE", confidence: 0.95, reasoning: "design" });
  res.writeHead(200, { "content-type": "application/json" });
  res.end(JSON.stringify({
    id: "l1", object: "chat.completion", created: 1, model: "local",
    choices: [{ index: 0, message: { role: "assistant", content: verdict }, finish_reason: "stop" }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  }));
});

let quillfen;
let dir;
let baseURL;

before(async () => {
  const upstreamPort = await listen(upstream);
  const llmPort = await listen(llm);
  const port = await freePort();
  dir = mkdtempSync(join(tmpdir(), "quillfen-e2e-"));
  writeFileSync(join(dir, "quillfen.yaml"), [
    "server:",
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "http://127.0.0.1:${upstreamPort}/v1"`,
    "llm:",
    `  endpoint: "http://127.0.0.1:${llmPort}/v1/chat/completions"`,
    "",
  ].join("\n"));
  quillfen = spawn(binary, ["-c", "quillfen.yaml"], { cwd: dir, stdio: "ignore", env: { ...process.env, NO_COLOR: "1" } });
  await waitForPort(port);
  baseURL = `http://127.0.0.1:${port}/v1`;
});

after(() => {
  quillfen?.kill("SIGKILL");
  upstream.close();
  llm.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function client() {
  return new OpenAI({ baseURL, apiKey: "sk-e2e", maxRetries: 0 });
}

test("a routed completion comes back from the upstream", async () => {
  const answer = await client().chat.completions.create({
    model: "gpt-e2e",
    messages: [{ role: "system", content: "be brief" }, { role: "user", content: "Plan a refactor" }],
  });
  assert.equal(answer.choices[0].message.content, "upstream answer to 2 message(s)");
  assert.equal(answer.usage.total_tokens, 15);
  const sent = upstreamRequests.at(-1);
  assert.equal(sent.url, "/v1/chat/completions");
  assert.equal(sent.headers.authorization, "Bearer sk-e2e");
});

test("a bypassed completion is forwarded untouched", async () => {
  const answer = await client().chat.completions.create(
    { model: "gpt-bypass", messages: [{ role: "user", content: "hi" }] },
    { headers: { "x-quillfen-bypass": "true" } },
  );
  assert.equal(answer.choices[0].message.content, "upstream answer to 1 message(s)");
  const stats = await (await fetch(baseURL.replace("/v1", "/stats"))).json();
  assert.equal(stats.remote.bypass_requests, 1);
  assert.equal(stats.per_model["gpt-bypass"].total_tokens, 15);
});

test("an upstream 4xx surfaces as the SDK's error with the upstream's message", async () => {
  await assert.rejects(
    client().chat.completions.create({ model: "bad-model", messages: [{ role: "user", content: "x" }] }),
    (err) => {
      assert.ok(err instanceof OpenAI.APIError);
      assert.equal(err.status, 400);
      assert.match(err.message, /The model `bad-model` does not exist/);
      return true;
    },
  );
});

test("a streamed completion arrives in pieces with its usage", async () => {
  const stream = await client().chat.completions.create({
    model: "gpt-stream", stream: true, messages: [{ role: "user", content: "greet" }],
  });
  let text = "";
  let usage;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? "";
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, "Hello, world");
  assert.equal(usage.total_tokens, 12);
  assert.deepEqual(upstreamRequests.at(-1).body.stream_options, { include_usage: true });
  const stats = await (await fetch(baseURL.replace("/v1", "/stats"))).json();
  assert.equal(stats.remote.stream_requests, 1);
  assert.equal(stats.remote.stream_input_tokens, 9);
  assert.equal(stats.remote.stream_output_tokens, 3);
});

const weatherTools = [
  {
    type: "function",
    function: {
      name: "get_weather",
      description: "Current weather of a city",
      parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"], additionalProperties: false },
      strict: true,
    },
  },
  // A tool without arguments has no parameters, and this one no description either.
  { type: "function", function: { name: "list_files" } },
];

// Gathers a streamed answer into the assistant message a client sends back.
async function collect(stream) {
  const message = { role: "assistant", content: null };
  for await (const chunk of stream) {
    const delta = chunk.choices[0]?.delta ?? {};
    if (delta.content) message.content = (message.content ?? "") + delta.content;
    for (const call of delta.tool_calls ?? []) {
      message.tool_calls ??= [];
      const slot = (message.tool_calls[call.index] ??= { id: "", type: "function", function: { name: "", arguments: "" } });
      if (call.id) slot.id = call.id;
      if (call.function?.name) slot.function.name += call.function.name;
      if (call.function?.arguments) slot.function.arguments += call.function.arguments;
    }
  }
  return message;
}

for (const stream of [false, true]) {
  test(`a tool-call loop goes through whole (${stream ? "streamed" : "plain"})`, async () => {
    const c = client();
    const messages = [{ role: "user", content: "What is the weather in Oslo?" }];
    const ask = async () => {
      if (!stream) return (await c.chat.completions.create({ model: "gpt-tools", messages, tools: weatherTools, tool_choice: "auto", parallel_tool_calls: false })).choices[0].message;
      return collect(await c.chat.completions.create({ model: "gpt-tools", messages, tools: weatherTools, stream: true }));
    };

    const call = await ask();
    assert.equal(call.content, null);
    assert.deepEqual(call.tool_calls.map((t) => [t.id, t.function.name, t.function.arguments]), [["call_1", "get_weather", '{"city":"Oslo"}']]);
    // Sent back as the SDK gave it: content null (and, unstreamed, refusal null).
    messages.push(call);
    messages.push({ role: "tool", tool_call_id: call.tool_calls[0].id, content: [{ type: "text", text: "-3 C" }] });

    const answer = await ask();
    assert.equal(answer.content, "Oslo: -3 C");
    const sent = upstreamRequests.at(-1).body;
    assert.deepEqual(sent.messages, messages);
    assert.deepEqual(sent.tools, weatherTools);
    if (!stream) {
      assert.equal(sent.tool_choice, "auto");
      assert.equal(sent.parallel_tool_calls, false);
    }
  });
}

test("response_format and max_completion_tokens reach the upstream", async () => {
  const request = {
    model: "o3-mini",
    messages: [{ role: "user", content: "Describe the plan as JSON" }],
    response_format: { type: "json_object" },
    max_completion_tokens: 100,
    reasoning_effort: "low",
    seed: 7,
    user: "u1",
  };
  for (const headers of [{}, { "x-quillfen-bypass": "true" }]) {
    const answer = await client().chat.completions.create(request, { headers });
    assert.equal(answer.choices[0].message.content, "upstream answer to 1 message(s)");
    assert.deepEqual(upstreamRequests.at(-1).body, request);
  }
});

// What the SDK sends to current reasoning models: a developer message in place of a system
// message, and a stop sequence given as one string (once answered with 422).
test("a developer message and a stop string reach the upstream as the SDK wrote them", async () => {
  const request = {
    model: "o3-mini",
    messages: [{ role: "developer", content: "Answer in one line." }, { role: "user", content: "Plan a refactor" }],
    stop: "END",
  };
  for (const headers of [{}, { "x-quillfen-bypass": "true" }]) {
    const answer = await client().chat.completions.create(request, { headers });
    assert.equal(answer.choices[0].message.content, "upstream answer to 2 message(s)");
    assert.deepEqual(upstreamRequests.at(-1).body, request);
  }
});

// Secret redaction: a key pasted into a prompt reaches the upstream as [REDACTED:<kind>].
// The key is made here, in the public format, never a real credential.
function madeUpAwsKey() {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let key = "AKIA";
  for (let i = 0; i < 16; i++) key += alphabet[Math.floor(Math.random() * alphabet.length)];
  return key;
}

test("an inline image reaches the upstream shrunk and without its text chunks", async () => {
  const png = stripedPng(1600, 1200, "shot on a phone at home");
  await client().chat.completions.create({
    model: "gpt-vision",
    messages: [{ role: "user", content: [
      { type: "text", text: "What is this?" },
      { type: "image_url", image_url: { url: `data:image/png;base64,${png.toString("base64")}` } },
    ] }],
  });
  const url = upstreamRequests.at(-1).body.messages[0].content[1].image_url.url;
  assert.ok(url.startsWith("data:image/png;base64,"));
  const sent = Buffer.from(url.slice(url.indexOf(",") + 1), "base64");
  assert.deepEqual(pngSize(sent), { width: 1024, height: 768 });
  assert.equal(hasTextChunk(sent), false);
});

test("a key in a prompt reaches the upstream redacted", async () => {
  const key = madeUpAwsKey();
  const answer = await client().chat.completions.create({
    model: "gpt-redact",
    messages: [{ role: "user", content: `Plan a refactor of the deploy script that sets AWS_ACCESS_KEY_ID=${key}` }],
  });
  assert.equal(answer.choices[0].message.content, "upstream answer to 1 message(s)");
  const sent = upstreamRequests.at(-1);
  assert.equal(sent.body.model, "gpt-redact");
  assert.equal(sent.body.messages[0].content,
    "Plan a refactor of the deploy script that sets AWS_ACCESS_KEY_ID=[REDACTED:aws-access-key-id]");
});

// A second quillfen against the same fakes, for a setting the shared one does not have.
async function startQuillfenWith(extraYaml) {
  const port = await freePort();
  const workDir = mkdtempSync(join(tmpdir(), "quillfen-e2e-"));
  writeFileSync(join(workDir, "quillfen.yaml"), [
    "server:",
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "http://127.0.0.1:${upstream.address().port}/v1"`,
    "llm:",
    `  endpoint: "http://127.0.0.1:${llm.address().port}/v1/chat/completions"`,
    ...extraYaml,
    "",
  ].join("\n"));
  const child = spawn(binary, ["-c", "quillfen.yaml"], { cwd: workDir, stdio: "ignore", env: { ...process.env, NO_COLOR: "1" } });
  await waitForPort(port);
  return { child, workDir, baseURL: `http://127.0.0.1:${port}/v1` };
}

test("with process-streams, a stream routed locally gets the fixed answer as events", async () => {
  // The fake LLM classifies everything as ARCHITECTURE, listed local-only here.
  const local = await startQuillfenWith([
    "routing:",
    "  local-only-intents: [ARCHITECTURE]",
    "  process-streams: true",
  ]);
  try {
    const sentBefore = upstreamRequests.length;
    const sdk = new OpenAI({ baseURL: local.baseURL, apiKey: "sk-e2e", maxRetries: 0 });
    const stream = await sdk.chat.completions.create({
      model: "gpt-local", stream: true, stream_options: { include_usage: true },
      messages: [{ role: "user", content: "Plan a refactor" }],
    });
    let text = "";
    let usage;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? "";
      if (chunk.usage) usage = chunk.usage;
    }
    assert.equal(text, "Task handled locally by QUILLFEN.");
    assert.deepEqual(usage, { completion_tokens: 8, prompt_tokens: 3, total_tokens: 11 });
    assert.equal(upstreamRequests.length, sentBefore);
    const stats = await (await fetch(local.baseURL.replace("/v1", "/stats"))).json();
    assert.equal(stats.local.requests, 1);
    assert.equal(stats.remote.stream_requests, 0);
  } finally {
    local.child.kill("SIGKILL");
    rmSync(local.workDir, { recursive: true, force: true });
  }
});

test("with restore, the SDK reads the original key where the upstream wrote its placeholder", async () => {
  const restoring = await startQuillfenWith(["redaction:", "  restore: true"]);
  try {
    const sdk = new OpenAI({ baseURL: restoring.baseURL, apiKey: "sk-e2e", maxRetries: 0 });
    const key = madeUpAwsKey();
    const messages = [{ role: "user", content: `Fix the deploy script: AWS_ACCESS_KEY_ID=${key}` }];
    const expected = `export AWS_ACCESS_KEY_ID=${key}`;

    const plain = await sdk.chat.completions.create({ model: "gpt-restore", messages });
    assert.equal(plain.choices[0].message.content, expected);

    const stream = await sdk.chat.completions.create({ model: "gpt-restore", messages, stream: true });
    let text = "";
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
    assert.equal(text, expected);

    for (const sent of upstreamRequests.filter((r) => r.body.model === "gpt-restore")) {
      assert.equal(sent.body.messages[0].content,
        "Fix the deploy script: AWS_ACCESS_KEY_ID=[REDACTED:aws-access-key-id#1]");
      assert.ok(!JSON.stringify(sent.body).includes(key));
    }
  } finally {
    restoring.child.kill("SIGKILL");
    rmSync(restoring.workDir, { recursive: true, force: true });
  }
});

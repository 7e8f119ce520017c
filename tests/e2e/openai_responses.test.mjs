// Drives the real quillfen binary with the official openai package over the Responses
// protocol: a plain and a streamed response, a function-call round trip continued with
// previous_response_id and with the whole input resent, a 429 the SDK retries after the
// upstream's retry-after, an upstream error surfacing as the SDK's error, a secret in a
// function_call_output redacted before it leaves, and a request answered locally (whole and
// through the SDK's stream helpers). A fake upstream and a fake local LLM run in this process.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import OpenAI from "openai";
import { readBody, freePort, waitForPort, sendJson } from "./support/loopback.mjs";

const binary = process.env.QUILLFEN_BINARY;
if (!binary) throw new Error("QUILLFEN_BINARY is not set");

const upstreamRequests = [];
let rateLimitedOnce = false;
let responseCounter = 0;

const usage = { input_tokens: 30, input_tokens_details: { cached_tokens: 10 }, output_tokens: 7, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 37 };

function response(model, output) {
  return { id: `resp_${++responseCounter}`, object: "response", created_at: 1, status: "completed", model, output, usage };
}

function textItem(text) {
  return { type: "message", id: `msg_${responseCounter}`, status: "completed", role: "assistant", content: [{ type: "output_text", text, annotations: [] }] };
}

function sendEvents(res, model, text) {
  res.writeHead(200, { "content-type": "text/event-stream", "x-request-id": "req_stream" });
  let sequence = 0;
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: sequence++, ...data })}\n\n`);
  const done = response(model, [textItem(text)]);
  const started = { ...done, status: "in_progress", output: [], usage: null };
  const item = done.output[0];
  event("response.created", { response: started });
  event("response.in_progress", { response: started });
  event("response.output_item.added", { output_index: 0, item: { ...item, status: "in_progress", content: [] } });
  event("response.content_part.added", { output_index: 0, item_id: item.id, content_index: 0, part: { type: "output_text", text: "", annotations: [] } });
  for (const piece of text.split(/(?= )/)) {
    event("response.output_text.delta", { output_index: 0, item_id: item.id, content_index: 0, delta: piece });
  }
  event("response.output_text.done", { output_index: 0, item_id: item.id, content_index: 0, text });
  event("response.content_part.done", { output_index: 0, item_id: item.id, content_index: 0, part: item.content[0] });
  event("response.output_item.done", { output_index: 0, item });
  event("response.completed", { response: done });
  res.end();
}

const upstream = createServer(async (req, res) => {
  const body = JSON.parse(await readBody(req));
  upstreamRequests.push({ url: req.url, headers: req.headers, body });
  if (body.model === "bad-model") {
    sendJson(res, 400, { error: { message: "The model `bad-model` does not exist", type: "invalid_request_error", param: "model", code: "model_not_found" } }, { "x-request-id": "req_bad" });
    return;
  }
  if (body.model === "busy-model" && !rateLimitedOnce) {
    rateLimitedOnce = true;
    sendJson(res, 429, { error: { message: "Slow down", type: "rate_limit_error", param: null, code: null } }, { "retry-after": "0" });
    return;
  }
  if (body.tools) {
    const input = Array.isArray(body.input) ? body.input : [];
    const result = input.find((item) => item.type === "function_call_output");
    if (!result) {
      sendJson(res, 200, response(body.model, [{ type: "function_call", id: "fc_1", call_id: "call_1", name: "get_weather", arguments: '{"city":"Oslo"}', status: "completed" }]));
    } else {
      sendJson(res, 200, response(body.model, [textItem(`Oslo: ${result.output}`)]));
    }
    return;
  }
  if (body.stream) {
    sendEvents(res, body.model, "Hello from the stream");
    return;
  }
  sendJson(res, 200, response(body.model, [textItem(`upstream answer to ${typeof body.input === "string" ? "a string" : `${body.input.length} item(s)`}`)]), { "x-request-id": "req_1" });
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

async function startQuillfen(extraYaml = []) {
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

function stop(q) {
  q.child.kill("SIGKILL");
  rmSync(q.workDir, { recursive: true, force: true });
}

let quillfen;
let client;

before(async () => {
  await new Promise((resolve) => upstream.listen(0, "127.0.0.1", resolve));
  await new Promise((resolve) => llm.listen(0, "127.0.0.1", resolve));
  quillfen = await startQuillfen();
  client = new OpenAI({ apiKey: "sk-resp-e2e", baseURL: quillfen.baseURL, maxRetries: 2 });
});

after(() => {
  stop(quillfen);
  upstream.close();
  llm.close();
});

test("a plain response goes through with the client's key and comes back whole", async () => {
  const reply = await client.responses.create({ model: "gpt-r", input: "Design a cache layer." });
  assert.equal(reply.output_text, "upstream answer to a string");
  assert.equal(reply.usage.input_tokens, 30);
  const sent = upstreamRequests.at(-1);
  assert.equal(sent.url, "/v1/responses");
  assert.equal(sent.headers.authorization, "Bearer sk-resp-e2e");
});

test("a streamed response arrives event by event and its usage is counted", async () => {
  const deltas = [];
  const stream = client.responses.stream({ model: "gpt-stream", input: [{ role: "user", content: "Say hello." }] });
  stream.on("response.output_text.delta", (e) => deltas.push(e.delta));
  const final = await stream.finalResponse();
  assert.equal(final.output_text, "Hello from the stream");
  assert.ok(deltas.length > 1);
  const stats = await (await fetch(`${quillfen.baseURL.replace(/\/v1$/, "")}/stats`)).json();
  assert.equal(stats.per_model["gpt-stream"].stream_requests, 1);
  assert.equal(stats.per_model["gpt-stream"].input_tokens, 30);
  assert.equal(stats.per_model["gpt-stream"].output_tokens, 7);
});

test("a function-call round trip, continued by id and with the whole input resent", async () => {
  const tools = [{ type: "function", name: "get_weather", description: "Weather of a city", parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] } }];
  const input = [{ role: "user", content: "Weather in Oslo?" }];
  const first = await client.responses.create({ model: "gpt-tools", tools, input });
  const call = first.output.find((item) => item.type === "function_call");
  assert.equal(call.name, "get_weather");
  const output = { type: "function_call_output", call_id: call.call_id, output: "sunny, 21 C" };

  const byId = await client.responses.create({ model: "gpt-tools", tools, previous_response_id: first.id, input: [output] });
  assert.equal(byId.output_text, "Oslo: sunny, 21 C");
  assert.equal(upstreamRequests.at(-1).body.previous_response_id, first.id);

  const resent = await client.responses.create({ model: "gpt-tools", tools, input: [...input, call, output] });
  assert.equal(resent.output_text, "Oslo: sunny, 21 C");
  const sent = upstreamRequests.at(-1).body.input;
  assert.equal(sent[1].type, "function_call");
  assert.equal(sent[1].arguments, '{"city":"Oslo"}');
  assert.equal(sent[2].output, "sunny, 21 C");
});

test("a 429 with retry-after is relayed and the SDK retries", async () => {
  const before = upstreamRequests.length;
  const reply = await client.responses.create({ model: "busy-model", input: "Plan the schema." });
  assert.equal(reply.output_text, "upstream answer to a string");
  assert.equal(upstreamRequests.length - before, 2);
});

test("an upstream error answer surfaces as the SDK's error", async () => {
  await assert.rejects(client.responses.create({ model: "bad-model", input: "Design it." }), (err) => {
    assert.ok(err instanceof OpenAI.BadRequestError);
    assert.equal(err.status, 400);
    assert.equal(err.code, "model_not_found");
    assert.equal(err.requestID, "req_bad");
    return true;
  });
});

test("a secret in a function_call_output is redacted before it leaves", async () => {
  const key = "AKIAJ7Q2MZK4XW5RT3NB";
  const tools = [{ type: "function", name: "get_weather", parameters: { type: "object" } }];
  await client.responses.create({
    model: "gpt-tools", tools,
    input: [
      { role: "user", content: "Check my AWS config." },
      { type: "function_call", call_id: "call_9", name: "get_weather", arguments: "{}" },
      { type: "function_call_output", call_id: "call_9", output: `Exit code: 0\nOutput:\naws_access_key_id = ${key}\n` },
    ],
  });
  const sent = upstreamRequests.at(-1);
  assert.equal(JSON.stringify(sent.body).includes(key), false);
  assert.equal(sent.body.input[2].output, "Exit code: 0\nOutput:\naws_access_key_id = [REDACTED:aws-access-key-id]\n");
});

test("a request routed locally is answered in the Responses form the SDK reads", async () => {
  const local = await startQuillfen(["routing:", "  local-only-intents: [ARCHITECTURE]", "  process-streams: true"]);
  try {
    const localClient = new OpenAI({ apiKey: "sk-resp-e2e", baseURL: local.baseURL });
    const before = upstreamRequests.length;
    const reply = await localClient.responses.create({ model: "gpt-local", input: "Design a queue." });
    assert.equal(reply.output_text, "Task handled locally by QUILLFEN.");
    assert.equal(reply.status, "completed");
    const streamed = await localClient.responses.stream({ model: "gpt-local", input: "Design a queue." }).finalResponse();
    assert.equal(streamed.output_text, "Task handled locally by QUILLFEN.");
    assert.equal(upstreamRequests.length, before);
  } finally {
    stop(local);
  }
});

#!/usr/bin/env python3
"""Side-by-side load comparison: Quillfen against nginx as a plain reverse proxy.

Starts, on loopback ports chosen at run time:
  - a fake upstream: nginx with the echo module (mock_upstream.conf), which also plays the
    local LLM and answers its classification at once;
  - the reference: nginx as a plain reverse proxy in front of it (reference_proxy.conf);
  - Quillfen, once per upstream base path it needs (plain answers, the 24-event stream, the
    slow stream) and once with a local LLM that routes everything to the local answer.
Drives each target with wrk (HTTP/1.1), h2load (HTTP/2) and sse_probe (stream timings and
open streams) in the same run, and prints one table of medians over the repetitions.

Usage: compare.py <build-dir> [--seconds N] [--reps N] [--streams N]
Stops exactly the processes it started, also when interrupted.
"""

import argparse
import json
import os
import random
import resource
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


# ----------------------------------------------------------------------------- processes

class Processes:
    """The processes this run started; stop() ends exactly those, newest first."""

    def __init__(self):
        self.started = []

    def start(self, name, argv, log_path, **kwargs):
        log = open(log_path, "wb")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=False, **kwargs)
        log.close()
        self.started.append((name, proc))
        return proc

    def stop(self):
        for name, proc in reversed(self.started):
            if proc.poll() is None:
                proc.terminate()
        deadline = time.monotonic() + 10
        for name, proc in reversed(self.started):
            try:
                proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.started.clear()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, name, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{name} exited early with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{name} does not listen on port {port}")


def tree_rss_kib(pid):
    """Resident memory of a process and all its descendants (nginx: master and workers)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ----------------------------------------------------------------------------- bodies

def realistic_request(target_bytes, seed, stream=False):
    """A coding assistant's request: system prompt, tool definitions, a long conversation
    with code, tool calls and tool results, and one large final user message."""
    rng = random.Random(seed)
    idents = ["buffer", "reader", "config", "session", "handler", "upstream", "chunk", "parser",
              "deadline", "request", "response", "stats", "pool", "socket", "offset", "länge"]

    def code_block(lines):
        out = []
        for i in range(lines):
            a, b = rng.choice(idents), rng.choice(idents)
            kind = rng.randrange(5)
            if kind == 0:
                out.append(f"    if ({a}.size() > {b}_limit) return fail(\"{a} too large: \\\"{b}\\\"\");")
            elif kind == 1:
                out.append(f"    auto {a}_{i} = co_await {b}.async_read_some(buf, use_tuple);")
            elif kind == 2:
                out.append(f"    // {a} → {b}: keep the tab\there and the path C:\\\\src\\\\{a}.cpp")
            elif kind == 3:
                out.append(f"    for (std::size_t i = 0; i < {a}.size(); ++i) {b}[i] = {a}[i] * 2;")
            else:
                out.append(f"    log.info(\"{a}={{}} {b}={{}}\", {a}, {b});  // ✓ checked")
        return "\n".join(out)

    tools = []
    for name, desc in [("read_file", "Read a file of the workspace"),
                       ("write_file", "Write a file of the workspace"),
                       ("run_command", "Run a shell command in the workspace"),
                       ("search", "Search the workspace for a pattern"),
                       ("list_directory", "List a directory of the workspace")]:
        tools.append({"type": "function", "function": {
            "name": name, "description": desc,
            "parameters": {"type": "object", "properties": {
                "path": {"type": "string", "description": "Path relative to the workspace root"},
                "pattern": {"type": "string"}, "max_results": {"type": "integer", "minimum": 1}},
                "required": ["path"], "additionalProperties": False}}})

    system = ("You are a coding assistant working in the user's repository. Follow the "
              "project's conventions. Use the tools to read files before you change them.\n"
              + "\n".join(f"- Rule {i}: keep functions small, name things after what they do, "
                          f"test behaviour, not implementation." for i in range(40)))
    messages = [{"role": "system", "content": system}]
    final_bytes = target_bytes * 3 // 10
    target_bytes = target_bytes * 9 // 10
    turn = 0
    while len(json.dumps(messages, ensure_ascii=False)) < target_bytes - final_bytes:
        turn += 1
        path = f"src/{rng.choice(idents)}/{rng.choice(idents)}_{turn}.cpp"
        messages.append({"role": "user", "content":
                         f"Why does {rng.choice(idents)} stall here?\n```cpp\n{code_block(12)}\n```"})
        call_id = f"call_{turn:04d}"
        messages.append({"role": "assistant", "content": "Let me read the file first.",
                         "tool_calls": [{"id": call_id, "type": "function", "function": {
                             "name": "read_file",
                             "arguments": json.dumps({"path": path, "max_results": 200})}}]})
        messages.append({"role": "tool", "tool_call_id": call_id,
                         "content": f"// {path}\n{code_block(40)}\n"})
        messages.append({"role": "assistant", "content":
                         f"The loop re-arms the timer on every read. Change it like this:\n"
                         f"```cpp\n{code_block(8)}\n```\nThat keeps one deadline per request."})
    messages.append({"role": "user", "content":
                     "Here is the whole module and the failing log; refactor it:\n```cpp\n"
                     + code_block(final_bytes // 70) + "\n```"})
    body = {"model": "bench-model", "messages": messages, "temperature": 0.2,
            "max_tokens": 4096, "tools": tools, "tool_choice": "auto"}
    if stream:
        body["stream"] = True
    return json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()


def small_request(stream=False):
    """About 2 KB: a system prompt and one user question with a little code."""
    body = {"model": "bench-model", "messages": [
        {"role": "system", "content": "You are a coding assistant. " + "Answer briefly. " * 30},
        {"role": "user", "content": "Refactor this so that it reads the file once:\n```python\n"
         + "\n".join(f"data_{i} = open('file_{i}.txt').read()  # line {i}" for i in range(24))
         + "\n```"}]}
    if stream:
        body["stream"] = True
    return json.dumps(body, separators=(",", ":")).encode()


# ----------------------------------------------------------------------------- load tools

UNITS_US = {"us": 1.0, "ms": 1000.0, "s": 1e6}


def parse_duration_us(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    return float(m.group(1)) * UNITS_US[m.group(2)]


class Driver:
    def __init__(self, work, seconds, probe):
        self.work = work
        self.seconds = seconds
        self.probe = probe
        self.script = work / "post.lua"
        self.script.write_text(
            'local f = assert(io.open(os.getenv("BENCH_BODY"), "rb"))\n'
            'wrk.body = f:read("*a")\nf:close()\n'
            'wrk.method = "POST"\n'
            'wrk.headers["Content-Type"] = "application/json"\n')
        self.failures = []

    def wrk(self, label, url, body, connections, headers=(), seconds=None):
        """Runs wrk; returns requests per second, p50 and p99 in microseconds."""
        argv = ["wrk", "-t", str(min(2, connections)), "-c", str(connections),
                "-d", f"{seconds or self.seconds}s", "--latency", "-s", str(self.script)]
        for h in headers:
            argv += ["-H", h]
        argv.append(url)
        env = dict(os.environ, BENCH_BODY=str(body))
        out = subprocess.run(argv, env=env, capture_output=True, text=True,
                             timeout=(seconds or self.seconds) + 30).stdout
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        p50 = parse_duration_us(re.search(r"\s50%\s+(\S+)", out).group(1))
        p99 = parse_duration_us(re.search(r"\s99%\s+(\S+)", out).group(1))
        bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                           r"timeout (\d+)", out)
        if bad or (errors and any(int(n) for n in errors.groups())):
            self.failures.append(f"{label}: {bad.group(0) if bad else ''} "
                                 f"{errors.group(0) if errors else ''}".strip())
        return rps, p50, p99

    def h2load(self, label, url, body, connections, streams, headers=()):
        argv = ["h2load", "-c", str(connections), "-m", str(streams), "-t", "1",
                "-D", str(self.seconds), "--warm-up-time=1", "-d", str(body),
                "-H", "content-type: application/json"]
        for h in headers:
            argv += ["-H", h]
        argv.append(url)
        out = subprocess.run(argv, capture_output=True, text=True,
                             timeout=self.seconds + 40).stdout
        rps = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
        m = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded", out)
        codes = re.search(r"status codes: (\d+) 2xx", out)
        if not m or not codes or int(codes.group(1)) != int(m.group(2)) or m.group(2) != m.group(3):
            self.failures.append(f"{label}: not every HTTP/2 request succeeded")
        return rps

    def stream_timing(self, port, path, body, count, headers=()):
        out = subprocess.run([str(self.probe), "latency", str(port), path, str(body), str(count),
                              *headers], capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            sys.exit(f"sse_probe failed: {out.stderr.strip()}")
        values = dict(kv.split("=") for kv in out.stdout.split())
        return float(values["ttfb_us"]), float(values["ttlb_us"])


# ----------------------------------------------------------------------------- the run

def fill(template, **values):
    text = (HERE / template).read_text()
    for key, value in values.items():
        text = text.replace(f"@{key}@", str(value))
    return text


def quillfen_config(path, port, upstream, llm, extra=""):
    path.write_text(f"""server:
  bind: "127.0.0.1:{port}"
  upstream-url: "{upstream}"
llm:
  endpoint: "{llm}"
logging:
  level: "warn"
""" + extra)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=int, default=int(os.environ.get("BENCH_SECONDS", 3)))
    parser.add_argument("--reps", type=int, default=int(os.environ.get("BENCH_REPS", 3)))
    parser.add_argument("--streams", type=int, default=int(os.environ.get("BENCH_STREAMS", 1000)))
    args = parser.parse_args()

    build = Path(args.build_dir).resolve()
    quillfen = build / "quillfen"
    probe = build / "bench" / "sse_probe"
    for tool in ("nginx", "wrk", "h2load"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (scripts/install-deps.sh installs it)")
    for binary in (quillfen, probe):
        if not binary.exists():
            sys.exit(f"no {binary}; build it first")
    if not Path("/usr/lib/nginx/modules/ngx_http_echo_module.so").exists():
        sys.exit("the nginx echo module is missing (libnginx-mod-http-echo)")

    # Every open stream holds two sockets in each proxy (client and upstream side).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4 * args.streams + 1024
    if soft != resource.RLIM_INFINITY and soft < wanted:
        limit = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))

    work = Path(tempfile.mkdtemp(prefix="quillfen-bench-"))
    procs = Processes()

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    try:
        run(args, work, procs, quillfen, probe)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        procs.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


def run(args, work, procs, quillfen, probe):
    mock_port, proxy_port, proxy_h2_port = free_port(), free_port(), free_port()
    (work / "mock.conf").write_text(fill("mock_upstream.conf", PORT=mock_port, DIR=work))
    (work / "proxy.conf").write_text(fill("reference_proxy.conf", PORT=proxy_port,
                                          H2_PORT=proxy_h2_port, UPSTREAM_PORT=mock_port,
                                          DIR=work))
    mock = procs.start("fake upstream", ["nginx", "-p", str(work), "-c", str(work / "mock.conf")],
                       work / "mock.out")
    proxy = procs.start("nginx proxy", ["nginx", "-p", str(work), "-c", str(work / "proxy.conf")],
                        work / "proxy.out")
    wait_for_port(mock_port, mock, "fake upstream")
    wait_for_port(proxy_port, proxy, "nginx proxy")

    base = f"http://127.0.0.1:{mock_port}"
    instances = {
        "plain": (f"{base}/v1", f"{base}/llm/v1/chat/completions"),
        "sse": (f"{base}/sse/v1", f"{base}/llm/v1/chat/completions"),
        "slow": (f"{base}/slow/v1", f"{base}/llm/v1/chat/completions"),
        "local": (f"{base}/v1", f"{base}/llm-shell/v1/chat/completions"),
        "nohistory": (f"{base}/v1", f"{base}/llm/v1/chat/completions"),
    }
    q = {}
    for name, (upstream, llm) in instances.items():
        port = free_port()
        extra = "history:\n  enabled: false\n" if name == "nohistory" else ""
        quillfen_config(work / f"quillfen-{name}.yaml", port, upstream, llm, extra)
        proc = procs.start(f"quillfen ({name})", [str(quillfen), "--config",
                                                   str(work / f"quillfen-{name}.yaml")],
                           work / f"quillfen-{name}.log", cwd=work)
        q[name] = (port, proc)
    for name, (port, proc) in q.items():
        wait_for_port(port, proc, f"quillfen ({name})")
    time.sleep(0.5)
    idle_rss = {"nginx": tree_rss_kib(proxy.pid), "quillfen": tree_rss_kib(q["plain"][1].pid)}

    small, large = work / "small.json", work / "large.json"
    small_stream = work / "small-stream.json"
    small.write_bytes(small_request())
    large.write_bytes(realistic_request(200 * 1024, seed=7))
    small_stream.write_bytes(small_request(stream=True))

    drv = Driver(work, args.seconds, probe)
    bypass = ["x-quillfen-bypass: true"]
    chat = "/v1/chat/completions"
    url = lambda port, path=chat: f"http://127.0.0.1:{port}{path}"
    P = q["plain"][0]

    # Every path must answer 200 before it is measured, and warm the keep-alive pools.
    for label, u, body, hdrs in [
            ("direct", url(mock_port), small, []), ("nginx", url(proxy_port), small, []),
            ("quillfen", url(P), small, bypass), ("routed", url(P), small, []),
            ("history off", url(q["nohistory"][0]), small, bypass),
            ("local", url(q["local"][0]), small, []),
            ("sse nginx", url(proxy_port, "/sse" + chat), small_stream, []),
            ("sse quillfen", url(q["sse"][0]), small_stream, [])]:
        drv.wrk("warm-up " + label, u, body, 4, hdrs, seconds=1)
    if drv.failures:
        sys.exit("warm-up failed: " + "; ".join(drv.failures))

    samples = {}

    def add(key, value):
        samples.setdefault(key, []).append(value)

    quillfen_pid = q["plain"][1].pid
    for rep in range(args.reps):
        print(f"repetition {rep + 1} of {args.reps} ...", file=sys.stderr, flush=True)
        # Throughput, nginx and Quillfen back to back so both see the same machine.
        for key, body, conns in [("small", small, 32), ("large", large, 8)]:
            add(f"{key}.nginx", drv.wrk(key, url(proxy_port), body, conns)[0])
            before = cpu_seconds(quillfen_pid)
            add(f"{key}.quillfen", drv.wrk(key, url(P), body, conns, bypass)[0])
            add(f"{key}.quillfen_cpu", 100 * (cpu_seconds(quillfen_pid) - before) / args.seconds)
        # The request history's cost: the same passthrough with history off.
        add("small.nohistory", drv.wrk("small, history off", url(q["nohistory"][0]), small, 32,
                                       bypass)[0])
        # Added latency at one connection: each proxy minus the fake upstream alone.
        direct = drv.wrk("direct", url(mock_port), small, 1)
        ngx = drv.wrk("nginx p50", url(proxy_port), small, 1)
        qf = drv.wrk("quillfen p50", url(P), small, 1, bypass)
        routed = drv.wrk("routed p50", url(P), small, 1)
        local = drv.wrk("local p50", url(q["local"][0]), small, 1)
        for name, r in [("nginx", ngx), ("quillfen", qf), ("routed", routed)]:
            add(f"p50.{name}", r[1] - direct[1])
            add(f"p99.{name}", r[2] - direct[2])
        add("p50.local", local[1])
        add("routed.rps", drv.wrk("routed", url(P), small, 32)[0])
        add("local.rps", drv.wrk("local", url(q["local"][0]), small, 32)[0])
        # Streams.
        add("sse.nginx", drv.wrk("sse nginx", url(proxy_port, "/sse" + chat), small_stream, 32)[0])
        add("sse.quillfen", drv.wrk("sse quillfen", url(q["sse"][0]), small_stream, 32)[0])
        d_first, d_last = drv.stream_timing(mock_port, "/sse" + chat, small_stream, 300)
        for name, port, path in [("nginx", proxy_port, "/sse" + chat),
                                 ("quillfen", q["sse"][0], chat)]:
            first, last = drv.stream_timing(port, path, small_stream, 300)
            add(f"ttfb.{name}", first - d_first)
            add(f"ttlb.{name}", last - d_last)
        # HTTP/2: the same 32 concurrent requests as 4 connections of 8 streams each.
        add("h2.quillfen", drv.h2load("h2 quillfen", url(P), small, 4, 8, bypass))
        add("h2.nginx", drv.h2load("h2 nginx", url(proxy_h2_port), small, 4, 8))

    open_rss = {}
    for name, port, path, pid in [("nginx", proxy_port, "/slow" + chat, proxy.pid),
                                  ("quillfen", q["slow"][0], chat, q["slow"][1].pid)]:
        open_rss[name] = hold_streams(probe, port, path, small_stream, args.streams, pid)

    print_table(args, samples, idle_rss, open_rss, drv.failures)


def hold_streams(probe, port, path, body, streams, pid):
    """RSS (KiB) of pid's process tree while `streams` streams are open through it."""
    proc = subprocess.Popen([str(probe), "hold", str(port), path, str(body), str(streams), "60"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        if not line.startswith("ready"):
            proc.wait(timeout=10)
            sys.exit(f"could not hold {streams} streams open on port {port}")
        time.sleep(1.0)  # let every stream pass a few events
        return tree_rss_kib(pid)
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def print_table(args, samples, idle_rss, open_rss, failures):
    med = lambda key: statistics.median(samples[key])
    rows = []

    def row(case, nginx, quillfen, ratio, target, met):
        verdict = "" if met is None else ("met" if met else "MISSED")
        rows.append((case, nginx, quillfen, ratio, target, verdict))

    def num(v, unit=""):
        return f"{v:,.0f}{unit}"

    def us(v):
        return f"{v:+,.0f} µs"

    def throughput(case, key, target=1.0):
        n, qf = med(f"{key}.nginx"), med(f"{key}.quillfen")
        extra = ""
        if f"{key}.quillfen_cpu" in samples:
            extra = f" (CPU {med(key + '.quillfen_cpu'):.0f} %)"
        row(case, num(n), num(qf) + extra, f"{qf / n:.2f}×", f"≥ {target:.1f}×", qf >= target * n)

    throughput("2 KB body, 32 connections, req/s", "small")
    throughput("200 KB body, 8 connections, req/s", "large")
    on, off = med("small.quillfen"), med("small.nohistory")
    row("2 KB passthrough, history on / off, req/s", "–", f"{num(on)} / {num(off)}",
        f"{on / off:.2f}×", "≥ 0.95×", on >= 0.95 * off)
    n, qf = med("p50.nginx"), med("p50.quillfen")
    row("added p50 latency, 2 KB, 1 connection", us(n), us(qf), f"{qf / n:.2f}×", "≤ 1.0×",
        qf <= n)
    n, qf = med("p99.nginx"), med("p99.quillfen")
    row("added p99 latency, 2 KB, 1 connection", us(n), us(qf), f"{qf / n:.2f}×", "", None)
    throughput("SSE, 24 events as separate writes, 32 connections, req/s", "sse")
    n, qf = med("ttfb.nginx"), med("ttfb.quillfen")
    row("added time to first byte, SSE, 1 connection", us(n), us(qf),
        f"{qf / n:.2f}×" if n > 0 else "", "≤ nginx", qf <= max(n, 0) + 0.5)
    n, qf = med("ttlb.nginx"), med("ttlb.quillfen")
    floor = max(n, 50.0)
    row("added time to last byte, SSE, 1 connection", us(n), us(qf),
        f"{qf / n:.2f}×" if n > 0 else "", "≤ 2× (50 µs floor)", qf <= 2 * floor)
    passthrough = med("p50.quillfen")
    r = med("p50.routed")
    row("routed path (instant fake LLM), added p50, 1 connection", "–", us(r),
        f"{r / passthrough:.2f}× passthrough", "≤ 2× passthrough", r <= 2 * passthrough)
    row("routed path, 2 KB, 32 connections, req/s", "–", num(med("routed.rps")), "", "", None)
    row("LOCAL_ONLY answer, p50, 1 connection", "–", f"{med('p50.local'):,.0f} µs", "", "", None)
    row("LOCAL_ONLY answer, 32 connections, req/s", "–", num(med("local.rps")), "", "", None)
    h2, h1 = med("h2.quillfen"), med("small.quillfen")
    row("HTTP/2 passthrough, 2 KB, 4 connections × 8 streams, req/s", num(med("h2.nginx")),
        num(h2), f"{h2 / h1:.2f}× HTTP/1.1", "≥ HTTP/1.1", h2 >= h1)
    row("RSS idle", num(idle_rss["nginx"] / 1024, " MB"), num(idle_rss["quillfen"] / 1024, " MB"),
        "", "≤ 15 MB", idle_rss["quillfen"] <= 15 * 1024)
    row(f"RSS with {args.streams:,} open streams", num(open_rss["nginx"] / 1024, " MB"),
        num(open_rss["quillfen"] / 1024, " MB"), "", "≤ 50 MB",
        open_rss["quillfen"] <= 50 * 1024)

    load = os.getloadavg()
    print(f"\nQuillfen beside nginx as a plain reverse proxy: medians of {args.reps} repetitions, "
          f"{args.seconds} s per run, {os.cpu_count()} cores shared by the proxies, the fake "
          f"upstream and the load tools (load average {load[0]:.2f} {load[1]:.2f} "
          f"{load[2]:.2f}). Added latency = through the proxy minus the fake upstream alone.\n")
    headers = ("case", "nginx proxy", "Quillfen", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(6)]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |")
    print("|" + "|".join("-" * (w + 1) + (":" if 0 < i < 4 else "-")
                         for i, w in enumerate(widths)) + "|")
    for r in rows:
        cells = [str(c).ljust(w) if i in (0, 4, 5) else str(c).rjust(w)
                 for i, (c, w) in enumerate(zip(r, widths))]
        print("| " + " | ".join(cells) + " |")
    if failures:
        print("\nRuns with failed requests (their figures do not count):")
        for f in failures:
            print("  " + f)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""What the response cache costs and saves under load, on the fake upstream of compare.py.

Starts, on loopback ports chosen at run time, the nginx fake upstream (mock_upstream.conf, also
the local LLM that classifies everything as a remote route) and Quillfen twice: with the cache
off and with it on. Drives routed chat requests with temperature 0 through wrk:

  - misses: every request a new body (a Lua counter per wrk thread), so each is looked up,
    relayed, and its answer stored by the cache's writer;
  - hits: one body, answered from the cache after its first request;
  - the same bodies through the Quillfen without a cache, as the reference.

Prints the median requests per second at 32 connections and p50 at one connection over the
repetitions, and the ratios. Usage: cache_cost.py <build-dir> [--seconds N] [--reps N]
Stops exactly the processes it started.
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import compare  # noqa: E402  (the load comparison's process and port helpers)

UNIQUE_LUA = r"""
local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end
function init(args)
  counter = 0
  run = os.time()
end
function request()
  counter = counter + 1
  local body = string.format('{"model":"bench-model","temperature":0,"messages":[{"role":'
    .. '"user","content":"Explain the retry logic of run %d, thread %d, request %d"}]}',
    run, id, counter)
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, body)
end
"""

FIXED_LUA = r"""
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"bench-model","temperature":0,"messages":[{"role":"user","content":'
  .. '"Explain the retry logic"}]}'
"""


def wrk(script, url, connections, seconds):
    argv = ["wrk", "-t", str(min(2, connections)), "-c", str(connections), "-d", f"{seconds}s",
            "--latency", "-s", str(script), url]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 30).stdout
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        sys.exit("wrk saw failed requests:\n" + out)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = compare.parse_duration_us(re.search(r"\s50%\s+(\S+)", out).group(1))
    return rps, p50


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    quillfen = Path(args.build_dir).resolve() / "quillfen"
    procs = compare.Processes()

    def on_signal(signum, frame):
        procs.stop()
        sys.exit(128 + signum)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        with tempfile.TemporaryDirectory(prefix="quillfen-cache-bench-") as tmp:
            run(Path(tmp), procs, quillfen, args)
    finally:
        procs.stop()


def run(work, procs, quillfen, args):
    mock_port = compare.free_port()
    (work / "mock.conf").write_text(compare.fill("mock_upstream.conf", PORT=mock_port, DIR=work))
    mock = procs.start("fake upstream", ["nginx", "-p", str(work), "-c", str(work / "mock.conf")],
                       work / "mock.out")
    compare.wait_for_port(mock_port, mock, "fake upstream")
    base = f"http://127.0.0.1:{mock_port}"
    ports = {}
    for name, extra in [("off", "cache:\n  enabled: false\n"),
                        ("on", f"cache:\n  cache-dir: \"{work / 'cache'}\"\n")]:
        port = compare.free_port()
        config = work / f"quillfen-{name}.yaml"
        compare.quillfen_config(config, port, f"{base}/v1", f"{base}/llm/v1/chat/completions",
                                "history:\n  enabled: false\n" + extra)
        proc = procs.start(f"quillfen ({name})", [str(quillfen), "--config", str(config)],
                           work / f"quillfen-{name}.log", cwd=work)
        compare.wait_for_port(port, proc, f"quillfen ({name})")
        ports[name] = port

    unique, fixed = work / "unique.lua", work / "fixed.lua"
    unique.write_text(UNIQUE_LUA)
    fixed.write_text(FIXED_LUA)
    url = lambda name: f"http://127.0.0.1:{ports[name]}/v1/chat/completions"
    for name in ports:
        wrk(fixed, url(name), 4, 1)  # warm-up; the cache now holds the fixed body's answer

    samples = {}
    for _ in range(args.reps):
        for key, script, name in [("off", unique, "off"), ("miss", unique, "on"),
                                  ("hit", fixed, "on")]:
            rps, _ = wrk(script, url(name), 32, args.seconds)
            samples.setdefault(f"{key}.rps", []).append(rps)
            _, p50 = wrk(script, url(name), 1, args.seconds)
            samples.setdefault(f"{key}.p50", []).append(p50)
    med = {k: statistics.median(v) for k, v in samples.items()}
    print(f"{'case':<34}{'req/s (32 conn)':>18}{'p50 us (1 conn)':>18}")
    for key, label in [("off", "cache off (relayed)"), ("miss", "cache on, every request a miss"),
                       ("hit", "cache on, every request a hit")]:
        print(f"{label:<34}{med[key + '.rps']:>18.0f}{med[key + '.p50']:>18.0f}")
    print(f"misses vs cache off: {med['miss.rps'] / med['off.rps']:.3f}x throughput, "
          f"{med['miss.p50'] - med['off.p50']:+.0f} us p50")
    print(f"hits vs cache off:   {med['hit.rps'] / med['off.rps']:.3f}x throughput, "
          f"{med['hit.p50'] - med['off.p50']:+.0f} us p50")


if __name__ == "__main__":
    main()

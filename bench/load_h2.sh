#!/usr/bin/env bash
# Load on the one port over both protocols, in the same run: HTTP/2 with h2load (100
# concurrent streams over 4 connections) and HTTP/1.1 with wrk (100 connections), against
# /health and against the passthrough (x-quillfen-bypass: true) to a local fake upstream.
#
# Usage: bench/load_h2.sh [build-dir] [seconds-per-run]
# Needs the quillfen binary in the build dir, h2load, wrk and python3.
#
# The fake upstream is a single-threaded asyncio server answering every request with a fixed
# chat completion; it shares the machine with quillfen and the load tools, so the passthrough
# figures are a comparison of the two protocols, not a ceiling.
set -euo pipefail
build_dir=${1:-build}
seconds=${2:-10}
cd "$(dirname "$0")/.."
binary="$build_dir/quillfen"
[[ -x "$binary" ]] || { echo "no $binary; build the quillfen target first" >&2; exit 2; }
for tool in h2load wrk python3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

upstream_port=$(free_port)
cat >"$work/upstream.py" <<'EOF'
import asyncio, sys

BODY = (b'{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,'
        b'"model":"bench","choices":[{"index":0,"message":{"role":"assistant",'
        b'"content":"ok"},"finish_reason":"stop"}],'
        b'"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}}')
RESPONSE = (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
            + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)

class Upstream(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        self.buffer = b""

    def data_received(self, data):
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            length = 0
            for line in self.buffer[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(self.buffer) < end + 4 + length:
                return
            self.buffer = self.buffer[end + 4 + length:]
            self.transport.write(RESPONSE)

async def main(port):
    server = await asyncio.get_running_loop().create_server(Upstream, "127.0.0.1", port,
                                                            backlog=1024)
    async with server:
        await server.serve_forever()

asyncio.run(main(int(sys.argv[1])))
EOF
python3 "$work/upstream.py" "$upstream_port" &
pids+=($!)

port=$(free_port)
cat >"$work/quillfen.yaml" <<EOF
server:
  bind: "127.0.0.1:$port"
  upstream-url: "http://127.0.0.1:$upstream_port/v1"
logging:
  level: "warn"
EOF
"$binary" --config "$work/quillfen.yaml" >"$work/quillfen.log" 2>&1 &
pids+=($!)
wait_for_port "$upstream_port"
wait_for_port "$port"

body='{"model":"bench","messages":[{"role":"user","content":"Say ok."}]}'
printf '%s' "$body" >"$work/body.json"
cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-quillfen-bypass"] = "true"
EOF

base="http://127.0.0.1:$port"
# The passthrough must answer 200 over both protocols before it is measured.
for flag in --http1.1 --http2-prior-knowledge; do
  status=$(curl -s -o /dev/null -w '%{http_code}' "$flag" -H 'content-type: application/json' \
    -H 'x-quillfen-bypass: true' --data-binary @"$work/body.json" "$base/v1/chat/completions")
  [[ "$status" == 200 ]] || { echo "passthrough answered $status over $flag" >&2; exit 1; }
done

# Each run prints: requests per second, mean latency, and what did not succeed.
h2() {  # label, path, extra h2load arguments
  local label=$1 path=$2
  shift 2
  local out
  out=$(h2load -c 4 -m 25 -t 2 -D "$seconds" --warm-up-time=1 "$@" "$base$path")
  local rps mean status
  rps=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")
  mean=$(awk '/^time for request:/ {print $6}' <<<"$out")
  status=$(awk '/^requests:/ {print $10 " failed, " $12 " errored"} /^status codes:/ {print $3 " 2xx"}' \
    <<<"$out" | paste -sd ' ')
  printf '%-36s %10s req/s   mean %-9s %s\n' "$label" "$rps" "$mean" "$status"
}

h1() {  # label, path, extra wrk arguments
  local label=$1 path=$2
  shift 2
  local out
  out=$(wrk -t 2 -c 100 -d "${seconds}s" --latency "$@" "$base$path")
  local rps mean errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  mean=$(awk '/^ *Latency / {print $2; exit}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out" | paste -sd ' ')
  printf '%-36s %10s req/s   mean %-9s %s\n' "$label" "$rps" "$mean" "${errors:-all 2xx}"
}

echo "quillfen load, ${seconds}s per run, $(nproc) cores shared by server, upstream and client"
h1 "GET /health       HTTP/1.1 wrk" /health
h2 "GET /health       HTTP/2   h2load" /health
h1 "passthrough POST  HTTP/1.1 wrk" /v1/chat/completions -s "$work/post.lua"
h2 "passthrough POST  HTTP/2   h2load" /v1/chat/completions -d "$work/body.json" \
  -H 'content-type: application/json' -H 'x-quillfen-bypass: true'

#!/usr/bin/env bash
# Installs the Debian 12 packages Quillfen needs to build, run and test.
# Only what is missing is installed, so repeated runs cost a dpkg query and nothing more.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config curl git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libfyaml-dev libspdlog-dev libfmt-dev libicu-dev libnghttp2-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev
  nghttp2-client wrk openssl nodejs npm
  libvectorscan-dev libre2-dev
  # the request history
  libsqlite3-dev
  # the fast validating pass of request bodies
  libsimdjson-dev
  # inline images: decoding, shrinking and re-encoding, and OCR for secrets in screenshots
  libvips-dev libtesseract-dev tesseract-ocr-eng
  clang libclang-rt-14-dev
  # tests: a real forward proxy for the outbound-proxy tests, the Prometheus text parser for /metrics,
  # a real browser for the dashboard test (headless, driven by puppeteer-core)
  tinyproxy python3-prometheus-client chromium
  # make bench: nginx is the fake upstream and the reference proxy of the load comparison
  nginx-light libnginx-mod-http-echo python3
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

# node and npm may come from outside Debian (the machine's own Node.js); accept any working copy.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for pkg in "${missing[@]}"; do
    [[ "$pkg" == nodejs || "$pkg" == npm ]] || filtered+=("$pkg")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# What the test suite needs beyond the build: Debian's Chromium and the
# pinned playwright-core (no browser download) for the browser tests, and a
# virtual X display with a tray, xdotool and ImageMagick for the tray test;
# clang 19 with its sanitizer runtimes for the fuzz targets, and clang-tidy 19;
# iproute2 for the network namespaces of the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
missing=()
for p in chromium nodejs xvfb trayer xdotool imagemagick clang-19 libclang-rt-19-dev clang-tidy-19 \
  iproute2; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi

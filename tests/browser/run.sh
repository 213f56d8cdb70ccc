#!/usr/bin/env bash
# Runs the browser tests when Chromium and playwright-core are present
# (scripts/install-test-deps.sh brings both); exit 77 tells CTest it skipped.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ ! -x /usr/bin/chromium ] || [ ! -d "$here/node_modules/playwright-core" ] || ! command -v node >/dev/null; then
  echo "skipped: needs /usr/bin/chromium, node and tests/browser/node_modules (scripts/install-test-deps.sh)"
  exit 77
fi
exec node "$here/run.mjs" "$@"

#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test the gateway.
# Does nothing when every package is already present.
set -euo pipefail

packages=(
  g++ cmake make ninja-build pkg-config ccache
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libsqlite3-dev libpng-dev libjpeg62-turbo-dev zlib1g-dev libfmt-dev
  libgmock-dev libgtest-dev libbenchmark-dev libayatana-appindicator3-dev
  clang-format g++-mingw-w64-x86-64-posix
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

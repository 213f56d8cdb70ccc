#!/usr/bin/env bash
# Compiles every Windows platform file with the MinGW-w64 cross compiler
# (syntax and types only: the product is not linked for Windows here).
# Exit 77 tells CTest the check was skipped.
set -euo pipefail
src="$1"
generated="$2"
cxx=""
for c in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
  if command -v "$c" >/dev/null 2>&1; then cxx="$c"; break; fi
done
if [ -z "$cxx" ]; then
  echo "skipped: no MinGW-w64 cross compiler (Debian package g++-mingw-w64-x86-64-posix)"
  exit 77
fi
# Header-only libraries from the host, without the rest of /usr/include.
inc="$(mktemp -d)"
trap 'rm -rf "$inc"' EXIT
ln -s /usr/include/fmt "$inc/fmt"
ln -s /usr/include/nlohmann "$inc/nlohmann"
status=0
while IFS= read -r f; do
  echo "checking $f"
  "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Werror -DFMT_HEADER_ONLY -DUNICODE -D_UNICODE \
    -I "$src" -I "$generated" -isystem "$inc" "$f" || status=1
done < <(find "$src" -name '*_win.cpp' | sort)
exit $status

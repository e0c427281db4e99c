#!/usr/bin/env bash
# Fails when clang-tidy (the checks of .clang-tidy: names and a few bug
# patterns) finds anything in src/. Takes the build folder whose
# compile_commands.json lists the sources (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
jobs=$(nproc)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Headers are reached through each library's include folder in the build.
run-clang-tidy -quiet -p "$build" -j "$jobs" -header-filter="^($PWD/src|$build/include)/" \
  "^$PWD/src/.*\\.cc$" >"$out" 2>&1 || true
if grep -E '(warning|error):' "$out" | grep -v '^[0-9]* warnings generated' >/dev/null; then
  grep -E -A3 '(warning|error):' "$out" | sed 's/\x1b\[[0-9;]*m//g'
  echo "check-tidy: clang-tidy found the problems above" >&2
  exit 1
fi
echo "check-tidy: src/ is clean"

#!/usr/bin/env bash
# Fails when a C++ file of the tree is not clang-format-clean.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -co --exclude-standard -- '*.h' '*.cc' | grep -v '\.inc$' |
  xargs -r clang-format --dry-run -Werror

#!/usr/bin/env bash
# What the package checks share, sourced by each: `fail` counts a failed
# check, `check <description> <command...>` runs one, and `end_checks` exits 1
# with their number when any failed.
# shellcheck disable=SC2034  # failures is read by the sourcing script's end_checks

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # check <description> <command...>
  local what=$1
  shift
  if ! "$@"; then fail "$what"; fi
}
end_checks() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
}

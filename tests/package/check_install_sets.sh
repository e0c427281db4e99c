#!/usr/bin/env bash
# Checks that building, running, installing and packaging corvane need only the build
# set of scripts/install-deps.sh: what `make -n` would run for run, corvane, install and
# package (with BUILD in a scratch folder, so that nothing is configured for real)
# installs no other set, configures without the tests and benchmarks, and builds only
# the corvane target. Then checks the sets themselves: the build set holds no test
# tool, and the test set holds the whole build set.
#
# usage: check_install_sets.sh <source dir>
set -euo pipefail

src=$(cd "$1" && pwd)
deps=$src/scripts/install-deps.sh

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

command -v make >/dev/null || { echo "FAIL: make is missing" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for target in run corvane install package; do
  # A make that runs this test (make test-unit) must not pass its flags or variables on.
  if ! env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u CMAKE_FLAGS \
      make --no-print-directory -n -C "$src" BUILD="$scratch/build" "$target" \
      >"$scratch/$target.txt" 2>&1; then
    cat "$scratch/$target.txt" >&2
    fail "make -n $target"
    continue
  fi
  commands=$scratch/$target.txt
  grep -q 'install-deps\.sh' "$commands" || fail "make $target does not install its packages"
  while IFS= read -r line; do
    [[ $line =~ install-deps\.sh\ build$ ]] || fail "make $target installs more than the build set: $line"
  done < <(grep 'install-deps\.sh' "$commands")
  grep -q 'cmake --build' "$commands" || fail "make $target does not build corvane"
  while IFS= read -r line; do
    [[ $line =~ cmake\ --build\ [^\ ]+\ --target\ corvane$ ]] ||
      fail "make $target builds more than corvane: $line"
  done < <(grep 'cmake --build' "$commands")
  while IFS= read -r line; do
    for option in -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF; do
      [[ " $line " == *" $option "* ]] || fail "make $target configures without $option: $line"
    done
  done < <(grep -E 'cmake -S ' "$commands")
  if grep -nE '(^|[ /])(ctest|clang\+\+|clang-tidy|clang-format|promtool|check-format|check-tidy)( |$)' \
      "$commands" >"$scratch/tools"; then
    fail "make $target runs a test tool: $(cat "$scratch/tools")"
  fi
done

build_set=$("$deps" --list build)
test_set=$("$deps" --list test)
[ -n "$build_set" ] || fail "the build set is empty"
# A package of the build set that is (or brings) a test tool.
test_tools=$(grep -E 'gtest|gmock|googletest|benchmark|clang|prometheus|chromium|shellcheck|pyflakes|^curl$|iproute2' \
  <<<"$build_set" || true)
[ -z "$test_tools" ] || fail "test tools in the build set: $(tr '\n' ' ' <<<"$test_tools")"
for p in $build_set; do
  grep -qxF -e "$p" <<<"$test_set" || fail "the test set lacks $p of the build set"
done
for p in libgtest-dev libgmock-dev libbenchmark-dev clang clang-tidy prometheus chromium shellcheck \
    pyflakes3; do
  grep -qxF -e "$p" <<<"$test_set" || fail "the test set lacks $p"
done
"$deps" --list bogus >/dev/null 2>&1 && fail "install-deps.sh accepts an unknown set"

end_checks
echo "run, corvane, install and package need only the build set ($(wc -l <<<"$build_set") packages)"

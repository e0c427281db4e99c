#!/usr/bin/env bash
# Fails when shellcheck finds anything in a shell script, or pyflakes3 in a Python
# file, under bench/, scripts/ and tests/. The files are found, not listed: those
# named *.sh or *.py, and any other whose first line runs sh, bash or python. A
# sourced file (bench/namespace.sh) is also read through each script that sources
# it, so that what it sets for them counts as set.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in shellcheck pyflakes3; do
  command -v "$tool" >/dev/null || { echo "check-scripts: $tool is missing (make deps)" >&2; exit 1; }
done

shell=()
python=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue  # deleted, not yet committed
  case $file in
    *.sh) shell+=("$file") ;;
    *.py) python+=("$file") ;;
    *)
      first=''
      IFS= read -r first <"$file" || true
      if [[ $first =~ ^#!.*[/\ ]python[0-9.]*(\ |$) ]]; then
        python+=("$file")
      elif [[ $first =~ ^#!.*[/\ ](ba|da)?sh(\ |$) ]]; then
        shell+=("$file")
      fi
      ;;
  esac
done < <(git ls-files -z -co --exclude-standard -- bench scripts tests)

status=0
if ((${#shell[@]} > 0)); then
  # SCRIPTDIR: a script's `. "$here/namespace.sh"` is looked up beside it.
  shellcheck --external-sources --source-path=SCRIPTDIR "${shell[@]}" || status=1
fi
if ((${#python[@]} > 0)); then
  pyflakes3 "${python[@]}" || status=1
fi
if ((status != 0)); then
  echo "check-scripts: shellcheck or pyflakes3 found the problems above" >&2
  exit 1
fi
echo "check-scripts: ${#shell[@]} shell scripts and ${#python[@]} Python files are clean"

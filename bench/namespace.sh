# Sourced by the benchmark scripts that load corvane in a network namespace of
# their own: the checks before starting, the namespace and scratch folder, and
# the cleanup that stops every pid in `pids`, removes the namespace and the
# folder on every way out.
#
#   bench_start NAME CORVANE TOOL...   sets ns, tmp and pids; exits when a tool,
#                                      root or the binary is missing
#   in_ns COMMAND...                   runs COMMAND in the namespace
#   median VALUE...                    the median (the lower of two middles)
#   ratio A B [DIGITS]                 A / B with DIGITS decimals (2), n/a when B is 0

bench_start() {
  local name=$1 binary=$2 tool
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing" >&2; exit 1; }
  done
  [ "$(id -u)" -eq 0 ] || { echo "$name: needs root to create a network namespace" >&2; exit 1; }
  [ -x "$binary" ] || { echo "$name: build corvane first" >&2; exit 1; }
  ns=corvane-$name-$$
  tmp=$(mktemp -d "/tmp/corvane-$name.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

bench_cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$tmp"
}

in_ns() { ip netns exec "$ns" "$@"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() {
  awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { if (b > 0) printf "%." d "f", a / b; else print "n/a" }'
}

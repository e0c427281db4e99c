# shellcheck shell=bash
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
#   bench_serve NAME PORT BINARY [OPTION...]
#                                      starts BINARY in the namespace (behind the
#                                      command in the array server_prefix, if any)
#                                      with a configuration of its own, waits for
#                                      /healthz; sets served_pid
#   bench_rounds PORT_A PID_A PORT_B PID_B
#                                      ROUNDS rounds of SCRAPES scrapes of each over
#                                      one kept-alive connection (curl, behind
#                                      client_prefix), A first in odd rounds; sets
#                                      the arrays a_wall, b_wall (median seconds of
#                                      a scrape), a_cpu, b_cpu (ns of the service's
#                                      threads per scrape), wall_ratios, cpu_ratios
#                                      (each round's B / A)

bench_start() {
  local name=$1 binary=$2 tool
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing (make bench-deps)" >&2; exit 1; }
  done
  [ "$(id -u)" -eq 0 ] || { echo "$name: needs root to create a network namespace" >&2; exit 1; }
  [ -x "$binary" ] || { echo "$name: build corvane first" >&2; exit 1; }
  bench_name=$name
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

server_prefix=() client_prefix=() curl_args=()
bench_serve() {
  local name=$1 port=$2 binary=$3 pid i
  shift 3
  printf 'port: %d\nlog:\n  log_path: %s/%s.log\n' "$port" "$tmp" "$name" >"$tmp/$name.yaml"
  ip netns exec "$ns" "${server_prefix[@]}" "$binary" --config="$tmp/$name.yaml" "$@" \
    >"$tmp/$name.out" 2>&1 &
  pid=$!  # ip (and taskset) exec corvane: the service's own pid
  pids+=("$pid")
  # shellcheck disable=SC2034  # served_pid is this function's answer, read by the sourcing script
  served_pid=$pid
  for ((i = 0; i < 200; i++)); do
    in_ns curl -sf "http://127.0.0.1:$port/healthz" -o /dev/null && return
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$bench_name: $name did not answer /healthz; its output:" >&2
  tail -n 20 "$tmp/$name.out" >&2
  exit 1
}

# CPU time of all threads of a process, in nanoseconds. A thread that ends
# meanwhile is simply left out (corvane's pools are fixed).
bench_cpu_ns() {
  { cat /proc/"$1"/task/*/schedstat 2>/dev/null || true; } | awk '{ s += $1 } END { printf "%.0f", s }'
}

# SCRAPES and ROUNDS come from the sourcing script, as scrapes and rounds.
bench_block() {  # port pid: block_wall (median seconds of a scrape), block_cpu (ns per scrape)
  local urls=() before after i times
  for ((i = 0; i < ${scrapes:?}; i++)); do urls+=("http://127.0.0.1:$1/metrics" -o /dev/null); done
  before=$(bench_cpu_ns "$2")
  in_ns "${client_prefix[@]}" curl -sf ${curl_args[@]+"${curl_args[@]}"} -w '%{time_total}\n' \
    "${urls[@]}" >"$tmp/times"
  after=$(bench_cpu_ns "$2")
  mapfile -t times <"$tmp/times"
  block_wall=$(median "${times[@]}")
  block_cpu=$(((after - before) / scrapes))
}

bench_rounds() {
  local round which
  bench_block "$1" "$2"  # warm up
  bench_block "$3" "$4"
  a_wall=() a_cpu=() b_wall=() b_cpu=() wall_ratios=() cpu_ratios=()
  for ((round = 1; round <= ${rounds:?}; round++)); do
    for which in $( ((round % 2)) && echo "a b" || echo "b a"); do
      if [ "$which" = a ]; then
        bench_block "$1" "$2"
        a_wall+=("$block_wall") a_cpu+=("$block_cpu")
      else
        bench_block "$3" "$4"
        b_wall+=("$block_wall") b_cpu+=("$block_cpu")
      fi
    done
    wall_ratios+=("$(ratio "${b_wall[-1]}" "${a_wall[-1]}" 3)")
    cpu_ratios+=("$(ratio "${b_cpu[-1]}" "${a_cpu[-1]}" 3)")
  done
}

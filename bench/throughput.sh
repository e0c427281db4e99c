#!/usr/bin/env bash
# Requests per second of corvane's /healthz and /metrics (5 veth pairs) under
# wrk with 64 connections, beside nginx serving the very same bytes as static
# files from a temporary configuration on a free loopback port; all of it in a
# network namespace of its own. Prints a markdown table and writes it to OUT.
#
#   sudo bench/throughput.sh [BUILD_DIR]
#   environment: DURATION (3s), ROUNDS (5), CONNECTIONS (64), THREADS (2),
#                PAIRS (5), OUT (bench/throughput.md),
#                CPUS (empty: unconfined; e.g. 2,3: corvane, nginx and wrk all
#                run under taskset -c CPUS, and nginx gets one worker per CPU),
#                BASELINE (empty; the path of another corvane binary: it serves
#                beside the first, each round measures it too, and the table
#                adds corvane / baseline)
# Each path gets ROUNDS rounds of one run against corvane then one against
# nginx (and the baseline between them, its turn before corvane's every other
# round), so that all see the same machine; the table shows the medians.
# Needs root, wrk, nginx (nginx-light) and curl. Everything it starts is
# stopped by its pid, and the namespace removed, on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
duration=${DURATION:-3s}
rounds=${ROUNDS:-5}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
pairs=${PAIRS:-5}
out=${OUT:-$here/throughput.md}
cpus=${CPUS:-}
baseline=${BASELINE:-}
corvane=$build/corvane
probe=$build/bench/scrape_probe
port=9122

. "$here/namespace.sh"
bench_start throughput "$corvane" wrk nginx curl ip
[ -x "$probe" ] || { echo "throughput: build bench/ first" >&2; exit 1; }
if [ -n "$baseline" ] && [ ! -x "$baseline" ]; then
  echo "throughput: BASELINE $baseline is not an executable" >&2
  exit 1
fi

# With CPUS set, every process measured runs on those CPUs only (ip execs the
# program, so taskset's mask is the server's own), and nginx starts as many
# workers as there are CPUs in the list.
pin=()
nginx_workers=auto
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || { echo "throughput: CPUS needs taskset (util-linux)" >&2; exit 1; }
  pin=(taskset -c "$cpus")
  nginx_workers=$("${pin[@]}" nproc)
fi

ip netns add "$ns"
{
  echo "link set lo up"
  for ((i = 0; i < pairs; i++)); do echo "link add vb${i}a type veth peer name vb${i}b"; done
  for ((i = 0; i < pairs; i += 2)); do echo "link set vb${i}a up"; echo "link set vb${i}b up"; done
  echo "addr add 10.0.0.1/24 dev vb0a"
  echo "neigh add 10.0.0.2 lladdr 02:00:00:00:00:02 dev vb0a nud permanent"
} >"$tmp/links.batch"
ip -n "$ns" -batch "$tmp/links.batch"

# Starts BINARY serving on PORT inside the namespace and waits for its first
# /healthz answer; its pid into $started (ip execs the server, so $! is its
# own pid). Unlike bench_serve it asks the binary first whether it takes a
# configuration file: BASELINE may be a build from before there was one.
started=
start_corvane() {
  local binary=$1 port=$2 name=$3 args=() ready='' i
  # Inside the namespace and with a time limit: a build without option parsing starts serving.
  local help
  help=$(timeout -k 1 3 ip netns exec "$ns" "$binary" --help 2>&1 || true)
  if [[ $help == *config* ]]; then
    printf 'port: %d\nlog:\n  log_path: %s/log/%s.log\n' "$port" "$tmp" "$name" >"$tmp/$name.yaml"
    args=(--config="$tmp/$name.yaml")
  fi
  ip netns exec "$ns" "${pin[@]}" "$binary" "${args[@]}" >"$tmp/$name.out" 2>&1 &
  started=$!
  pids+=("$started")
  for ((i = 0; i < 300; i++)); do
    in_ns "$probe" get --port "$port" --path /healthz --count 1 >/dev/null 2>&1 && { ready=1; break; }
    kill -0 "$started" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$ready" ]; then
    echo "throughput: $binary did not answer /healthz; its output:" >&2
    tail -n 20 "$tmp/$name.out" >&2
    exit 1
  fi
}
start_corvane "$corvane" "$port" corvane
baseline_port=$((port + 1))
if [ -n "$baseline" ]; then
  start_corvane "$baseline" "$baseline_port" baseline
fi

mkdir -p "$tmp/www" "$tmp/nginx"
in_ns curl -sf "http://127.0.0.1:$port/healthz" -o "$tmp/www/healthz"
in_ns curl -sf "http://127.0.0.1:$port/metrics" -o "$tmp/www/metrics"
# nginx's workers run as nobody: mktemp's folder is private to root, so without
# this they would answer 403 to every request.
chmod 711 "$tmp"
chmod -R a+rX "$tmp/www"

nginx_port=$(in_ns python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/nginx.conf" <<EOF
daemon off;
worker_processes $nginx_workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  default_type text/plain;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
EOF
ip netns exec "$ns" "${pin[@]}" nginx -c "$tmp/nginx.conf" -p "$tmp/nginx" >"$tmp/nginx.out" 2>&1 &
pids+=("$!")
for ((i = 0; i < 100; i++)); do
  in_ns curl -sf "http://127.0.0.1:$nginx_port/healthz" -o /dev/null && break
  sleep 0.05
done
# Only the same bytes make a comparison.
for path in /healthz /metrics; do
  if ! in_ns curl -sf "http://127.0.0.1:$nginx_port$path" | cmp -s - "$tmp/www$path"; then
    echo "throughput: nginx does not serve corvane's $path; its error log:" >&2
    tail -n 5 "$tmp/nginx/error.log" >&2
    exit 1
  fi
done

# Requests per second of one wrk run against a URL of the namespace, into
# $requests. wrk runs in the background, and rps in this shell rather than in a
# command substitution, so that a signal ends the wait at once and the
# clean-up stops wrk by its pid; its pid leaves the list once it has ended,
# before the number could be another process's.
requests=
rps() {
  ip netns exec "$ns" "${pin[@]}" wrk -t"$threads" -c"$connections" -d"$duration" "$1" >"$tmp/wrk.out" 2>&1 &
  pids+=("$!")
  wait "${pids[-1]}"
  unset 'pids[-1]'
  if grep -q 'Non-2xx' "$tmp/wrk.out"; then
    echo "throughput: $1 answered errors under load:" >&2
    cat "$tmp/wrk.out" >&2
    exit 1
  fi
  requests=$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.out")
}

rows=()
for path in /healthz /metrics; do
  ours=()
  theirs=()
  ratios=()
  base=()
  base_ratios=()
  for ((r = 0; r < rounds; r++)); do
    if [ -n "$baseline" ] && ((r % 2 == 1)); then
      rps "http://127.0.0.1:$baseline_port$path"
      base+=("$requests")
    fi
    rps "http://127.0.0.1:$port$path"
    ours+=("$requests")
    if [ -n "$baseline" ] && ((r % 2 == 0)); then
      rps "http://127.0.0.1:$baseline_port$path"
      base+=("$requests")
    fi
    rps "http://127.0.0.1:$nginx_port$path"
    theirs+=("$requests")
    ratios+=("$(ratio "${ours[-1]}" "$requests")")
    [ -z "$baseline" ] || base_ratios+=("$(ratio "${ours[-1]}" "${base[-1]}")")
  done
  row="| \`$path\` | $(stat -c %s "$tmp/www${path}") | $(median "${ours[@]}") | $(median "${theirs[@]}")"
  row+=" | $(ratio "$(median "${ours[@]}")" "$(median "${theirs[@]}")") | ${ratios[*]} |"
  if [ -n "$baseline" ]; then
    row+=" $(median "${base[@]}") | $(median "${base_ratios[@]}") | ${base_ratios[*]} |"
  fi
  rows+=("$row")
done

if [ -n "$cpus" ]; then
  where="corvane, nginx ($nginx_workers workers) and wrk all confined to CPUs $cpus"
else
  where="$(nproc) CPUs shared by client and server"
fi
{
  echo "# Throughput beside nginx"
  echo
  echo "wrk, $threads threads, $connections connections, $duration per run, $rounds rounds" \
    "(${baseline:+corvane and the baseline, taking turns first, }${baseline:-corvane}, then nginx) per path, medians shown; $pairs veth pairs;" \
    "nginx $(nginx -v 2>&1 | sed 's/.*\///') serving the same bytes as static files;" \
    "$where. Reproduce: \`sudo ${cpus:+CPUS=$cpus }${baseline:+BASELINE=$baseline }bench/throughput.sh\`."
  echo
  if [ -n "$baseline" ]; then
    echo "Baseline: \`$baseline\`; corvane / baseline is the median of the rounds' ratios."
    echo
    echo "| path | body bytes | corvane requests/s | nginx requests/s | corvane / nginx | ratio per round" \
      "| baseline requests/s | corvane / baseline | ratio per round |"
    echo "|---|---:|---:|---:|---:|---|---:|---:|---|"
  else
    echo "| path | body bytes | corvane requests/s | nginx requests/s | corvane / nginx | ratio per round |"
    echo "|---|---:|---:|---:|---:|---|"
  fi
  printf '%s\n' "${rows[@]}"
} | tee "$out"

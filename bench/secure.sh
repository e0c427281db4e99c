#!/usr/bin/env bash
# What secure serving costs: corvane with a web configuration (TLS, basic
# auth) beside the same binary serving plain HTTP, in one network namespace
# with PAIRS veth pairs, both running at once and loaded in turn.
#
#   sudo bench/secure.sh [BUILD_DIR]
#   environment: PAIRS (1000: 2000 devices), DURATION (3s), ROUNDS (5),
#                SCRAPES (20 per block), CONNECTIONS (64), OUT (bench/secure.md)
#
# 1. /healthz requests per second, wrk with CONNECTIONS keep-alive
#    connections, plain against TLS, ROUNDS alternated rounds, medians.
# 2. A scrape of the metrics path at PAIRS*2 devices over one kept-alive
#    connection (curl), plain against TLS, ROUNDS alternated blocks of
#    SCRAPES, median times.
# 3. Basic auth on a kept-alive connection: the CPU corvane spends per
#    request with the right password, after the first (cached), beside one
#    bcrypt check (cost 10) on this machine.
# 4. A flood of wrong passwords from CONNECTIONS connections (wrk) while a
#    client with the right password asks /healthz every 100 ms: how many of
#    its requests succeed and how long they take.
# Needs root, wrk, curl, openssl, htpasswd, python3. Everything it starts is
# stopped by its pid, and the namespace removed, on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
pairs=${PAIRS:-1000}
duration=${DURATION:-3s}
rounds=${ROUNDS:-5}
scrapes=${SCRAPES:-20}
connections=${CONNECTIONS:-64}
out=${OUT:-$here/secure.md}
corvane=$build/corvane

. "$here/namespace.sh"
bench_start secure "$corvane" wrk curl openssl htpasswd python3 ip

ip netns add "$ns"
{
  echo "link set lo up"
  for ((i = 0; i < pairs; i++)); do echo "link add vs${i}a type veth peer name vs${i}b"; done
} >"$tmp/links.batch"
ip -n "$ns" -batch "$tmp/links.batch"

# A throw-away CA and server certificate; a bcrypt hash of cost 10.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -out "$tmp/ca.crt" -days 30 \
  -subj /CN=bench-ca >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout "$tmp/server.key" -out "$tmp/server.csr" \
  -subj /CN=localhost >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$tmp/server.ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.crt" -CAkey "$tmp/ca.key" -CAcreateserial \
  -out "$tmp/server.crt" -days 30 -extfile "$tmp/server.ext" >/dev/null 2>&1
hash=$(htpasswd -nbBC 10 bench right | head -1 | cut -d: -f2-)
printf 'tls_server_config:\n  cert_file: %s\n  key_file: %s\n' "$tmp/server.crt" "$tmp/server.key" \
  >"$tmp/tls.yml"
{ cat "$tmp/tls.yml"; printf 'basic_auth_users:\n  bench: %s\n' "$hash"; } >"$tmp/auth.yml"

declare -A pid_of  # name -> pid of that corvane
start() {  # name port [web config]
  printf 'port: %d\nlog:\n  log_path: %s/%s.log\n' "$2" "$tmp" "$1" >"$tmp/$1.yaml"
  local args=(--config="$tmp/$1.yaml")
  [ $# -lt 3 ] || args+=(--web.config.file="$3")
  ip netns exec "$ns" "$corvane" "${args[@]}" >"$tmp/$1.out" 2>&1 &
  pids+=("$!")
  pid_of[$1]=$!
  for ((i = 0; i < 100; i++)); do
    in_ns python3 -c "import socket; socket.create_connection(('127.0.0.1', $2)).close()" \
      2>/dev/null && return
    sleep 0.05
  done
  echo "secure: $1 did not listen" >&2
  exit 1
}
start plain 9122
start tls 9123 "$tmp/tls.yml"
start auth 9124 "$tmp/auth.yml"
plain="http://127.0.0.1:9122"
tls="https://localhost:9123"
auth="https://localhost:9124"
curl_tls=(curl -sf --cacert "$tmp/ca.crt")

requests=
rps() {  # url [wrk args...]
  local url=$1
  shift
  in_ns wrk -t2 -c"$connections" -d"$duration" "$@" "$url" >"$tmp/wrk.out" 2>&1
  requests=$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.out")
}

# 1. /healthz.
plain_rps=() tls_rps=() healthz_ratios=()
for _ in $(seq "$rounds"); do
  rps "$plain/healthz"
  plain_rps+=("$requests")
  rps "$tls/healthz"
  tls_rps+=("$requests")
  healthz_ratios+=("$(ratio "${tls_rps[-1]}" "${plain_rps[-1]}")")
done

# 2. Scrapes at the namespace's size, one kept-alive connection each block.
block() {  # base-url [curl args...] -> median seconds of one scrape
  local base=$1
  shift
  local urls=()
  for ((i = 0; i < scrapes; i++)); do urls+=("$base/metrics" -o /dev/null); done
  in_ns curl -sf "$@" -w '%{time_total}\n' "${urls[@]}" | sort -g |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
in_ns curl -sf "$plain/metrics" -o "$tmp/body"  # warm up
in_ns "${curl_tls[@]}" "$tls/metrics" -o /dev/null
plain_scrape=() tls_scrape=() scrape_ratios=()
for _ in $(seq "$rounds"); do
  plain_scrape+=("$(block "$plain")")
  tls_scrape+=("$(block "$tls" --cacert "$tmp/ca.crt")")
  scrape_ratios+=("$(ratio "${tls_scrape[-1]}" "${plain_scrape[-1]}")")
done

# 3. Basic auth with keep-alive: the CPU per request once the password is known.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
n=2000
urls=()
for ((i = 0; i < n; i++)); do urls+=("$auth/healthz" -o /dev/null); done
in_ns "${curl_tls[@]}" -u bench:right "$auth/healthz" -o /dev/null  # the one bcrypt check
before=$(ticks "${pid_of[auth]}")
in_ns "${curl_tls[@]}" -u bench:right "${urls[@]}"
after=$(ticks "${pid_of[auth]}")
cached_us=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$n" 'BEGIN { printf "%.0f", t / hz / n * 1e6 }')
before=$(ticks "${pid_of[auth]}")
in_ns "${curl_tls[@]}" -u bench:wrong "$auth/healthz" -o /dev/null || true
for ((i = 0; i < 9; i++)); do in_ns "${curl_tls[@]}" -u bench:wrong "$auth/healthz" -o /dev/null || true; done
after=$(ticks "${pid_of[auth]}")
bcrypt_ms=$(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.0f", t / hz / 10 * 1e3 }')

# 4. A flood of wrong passwords, and a client with the right one meanwhile.
wrong=$(printf 'bench:wrong' | base64)
in_ns wrk -t2 -c"$connections" -d10s -H "Authorization: Basic $wrong" "$auth/healthz" \
  >"$tmp/flood.out" 2>&1 &
flood_pid=$!
pids+=("$flood_pid")
sleep 1
ok=0 total=0 times=()
for ((i = 0; i < 50; i++)); do
  t=$(in_ns "${curl_tls[@]}" --max-time 5 -u bench:right -w '%{http_code} %{time_total}' \
    -o /dev/null "$auth/healthz" || true)
  total=$((total + 1))
  if [ "${t%% *}" = 200 ]; then
    ok=$((ok + 1))
    times+=("${t#* }")
  fi
  sleep 0.1
done
wait "$flood_pid" || true
flood_rps=$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/flood.out")
flood_non2xx=$(awk '/Non-2xx/ { print $5 }' "$tmp/flood.out")

{
  echo "# Secure serving: what TLS and basic auth cost"
  echo
  echo "$((pairs * 2 + 1)) devices; $(nproc) CPUs shared by client and server;" \
    "$rounds alternated rounds, medians. Reproduce: \`sudo bench/secure.sh\`."
  echo
  echo "| figure | plain | TLS | TLS / plain | per round |"
  echo "|---|---:|---:|---:|---|"
  echo "| \`/healthz\` requests/s, wrk, $connections connections, keep-alive |" \
    "$(median "${plain_rps[@]}") | $(median "${tls_rps[@]}") |" \
    "$(ratio "$(median "${tls_rps[@]}")" "$(median "${plain_rps[@]}")") | ${healthz_ratios[*]} |"
  echo "| scrape of $((pairs * 2 + 1)) devices, seconds, one kept-alive connection |" \
    "$(median "${plain_scrape[@]}") | $(median "${tls_scrape[@]}") |" \
    "$(ratio "$(median "${tls_scrape[@]}")" "$(median "${plain_scrape[@]}")") | ${scrape_ratios[*]} |"
  echo
  echo "Basic auth over TLS with keep-alive: $cached_us µs of corvane's CPU per request with" \
    "the right password after the first ($n requests), against $bcrypt_ms ms for one" \
    "bcrypt check (cost 10, a wrong password): the checked password is remembered."
  echo
  echo "A flood of wrong passwords ($connections connections, 10 s, $flood_rps requests/s," \
    "${flood_non2xx:-0} answers other than 2xx) while a client with the right password asked" \
    "\`/healthz\` every 100 ms: $ok of $total answered 200, median" \
    "$(median "${times[@]:-0}") s."
} | tee "$out"

#!/usr/bin/env bash
# HTTPS figures: wrk with keep-alive against velmora serving TLS (the 401 path and an
# authenticated PMS request) beside the minimal Beast server of run.sh, plain and with TLS,
# in the same run; then the cost of a handshake, full and resumed (openssl s_time), on
# velmora and on the raw TLS server. velmora's CPU per request and per handshake. Prints a
# markdown section. Needs the private services' env (bench/run).
#   bench/http/tls.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
repo=$(cd "$(dirname "$0")/../.." && pwd)
dur=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-64}
tmp=$(mktemp -d /tmp/velmora-bench-tls.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$tmp"' EXIT
source "$repo/bench/http/common.sh"

# A certificate as the package makes one: RSA 2048, self-signed.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$tmp/tls.key" -out "$tmp/tls.pem" \
  >/dev/null 2>&1
chmod 600 "$tmp/tls.key"

quiet_hotel
port=$(free_port)
velmora_config "$port" <<YAML
webTLSCert: $tmp/tls.pem
webTLSKey: $tmp/tls.key
YAML
VELMORA_ROOT=$tmp/root "$build/velmora" -release -disableConsoleLog web -config "$tmp/config.yaml" >"$tmp/velmora.out" 2>&1 &
vpid=$!
pids+=($vpid)
for _ in $(seq 1 100); do curl -sk -o /dev/null "https://127.0.0.1:$port/" && break; sleep 0.1; done
raw_port=$(free_port)
"$build/bench/http/raw_beast_server" "$raw_port" 1 >/dev/null 2>&1 &
raw_pid=$!
pids+=($raw_pid)
rawtls_port=$(free_port)
"$build/bench/http/raw_beast_server" "$rawtls_port" 1 "$tmp/tls.pem" "$tmp/tls.key" >/dev/null 2>&1 &
rawtls_pid=$!
pids+=($rawtls_pid)
sleep 1

auth="Basic $(printf 'bench:bench-pw' | base64)"
body="{\"action\":\"GET_SMDR\",\"hotel_id\":\"$hotel\"}"
path=/pbx/char-pmslink/getsmdr
run_wrk() {  # name url auth body
  WRK_AUTH=$3 WRK_BODY=$4 wrk -t2 -c"$conns" -d"${dur}s" --latency -s "$repo/bench/http/post.lua" "$2" > "$tmp/$1.txt" 2>&1
}
a0=$(cpu_ticks $raw_pid); run_wrk raw "http://127.0.0.1:$raw_port$path" "" "$body"; a1=$(cpu_ticks $raw_pid)
b0=$(cpu_ticks $rawtls_pid); run_wrk rawtls "https://127.0.0.1:$rawtls_port$path" "" "$body"; b1=$(cpu_ticks $rawtls_pid)
t0=$(cpu_ticks $vpid); run_wrk unauth "https://127.0.0.1:$port$path" "" "$body"; t1=$(cpu_ticks $vpid)
run_wrk smdr "https://127.0.0.1:$port$path" "$auth" "$body"; t2=$(cpu_ticks $vpid)
grep -q '"code":0' <(curl -sk -u bench:bench-pw -d "$body" "https://127.0.0.1:$port$path") ||
  echo "warning: velmora's getsmdr over TLS did not answer code 0" >&2

# Handshakes: s_time opens connection after connection for the time given and counts them.
hs=${BENCH_HANDSHAKE_SECONDS:-5}
handshakes() {  # pid port mode(-new|-reuse) version(-tls1_2|-tls1_3) -> "count cpu_us_per_handshake"
  local c0 c1 n
  c0=$(cpu_ticks "$1")
  n=$(openssl s_time -connect "127.0.0.1:$2" "$3" "$4" -time "$hs" 2>/dev/null | awk '/connections in/ {print $1; exit}')
  c1=$(cpu_ticks "$1")
  awk -v n="${n:-0}" -v a="$c0" -v b="$c1" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%d %.0f\n", n, (b - a) * 1e6 / hz / n; else print "0 n/a" }'
}
# The same raw server with an ECDSA P-256 certificate: what the choice of key costs.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$tmp/ec.key" -out "$tmp/ec.pem" >/dev/null 2>&1
ec_port=$(free_port)
"$build/bench/http/raw_beast_server" "$ec_port" 1 "$tmp/ec.pem" "$tmp/ec.key" >/dev/null 2>&1 &
ec_pid=$!
pids+=($ec_pid)
sleep 0.5
row() {  # name pid port
  local n13 c13 n12 c12 r12 rc12
  read -r n13 c13 < <(handshakes "$2" "$3" -new -tls1_3)
  read -r n12 c12 < <(handshakes "$2" "$3" -new -tls1_2)
  read -r r12 rc12 < <(handshakes "$2" "$3" -reuse -tls1_2)
  echo "| $1 | $n13 | $c13 us | $n12 | $c12 us | $r12 | $rc12 us |"
}
hsrows=$(row "velmora (RSA 2048)" $vpid "$port"; row "raw Beast server, TLS (RSA 2048)" $rawtls_pid "$rawtls_port";
  row "raw Beast server, TLS (ECDSA P-256)" $ec_pid "$ec_port")

raw=$(rate "$tmp/raw.txt"); rawtls=$(rate "$tmp/rawtls.txt"); un=$(rate "$tmp/unauth.txt"); smdr=$(rate "$tmp/smdr.txt")
cat <<MD
### HTTPS

Command: \`bench/http/tls.sh BUILD\` (wrk -t2 -c$conns -d${dur}s with keep-alive, POST with a JSON body, loopback; RSA 2048 certificate; the raw servers on one thread, as velmora's I/O).

| Target | Requests/s | Latency | Ratio to its peer | Server CPU per request |
|---|---|---|---|---|
| raw Beast server, plain | $raw | $(lat "$tmp/raw.txt") | | $(cpu_per_request "$a0" "$a1" "$tmp/raw.txt") us |
| raw Beast server, TLS | $rawtls | $(lat "$tmp/rawtls.txt") | | $(cpu_per_request "$b0" "$b1" "$tmp/rawtls.txt") us |
| velmora over TLS, 401 (no credentials) | $un | $(lat "$tmp/unauth.txt") | $(ratio "$un" "$rawtls") of the raw TLS server | $(cpu_per_request "$t0" "$t1" "$tmp/unauth.txt") us |
| velmora over TLS, authenticated \`getsmdr\` (20 rooms, no news) | $smdr | $(lat "$tmp/smdr.txt") | | $(cpu_per_request "$t1" "$t2" "$tmp/smdr.txt") us |

Handshakes ($(openssl version | cut -d' ' -f1-2), \`openssl s_time\` ${hs}s each, one connection at a time; CPU is the server's; resumed: TLS 1.2 by session id):

| Server | TLS 1.3 full: handshakes | CPU each | TLS 1.2 full: handshakes | CPU each | TLS 1.2 resumed: handshakes | CPU each |
|---|---|---|---|---|---|---|
$hsrows
MD

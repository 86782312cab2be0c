#!/usr/bin/env bash
# HTTP figures: wrk against velmora (an authenticated PMS request and a 401) beside two
# minimal Beast servers on the same machine: one with a fixed answer (the raw limit of the
# 401), one that runs the same reads as a collection without news on the same kind of pool
# (the limit of the authenticated request). velmora's CPU per request, its resident memory
# idle and under load. Prints a markdown section. Needs the private services' env (bench/run).
#   bench/http/run.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
repo=$(cd "$(dirname "$0")/../.." && pwd)
dur=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-64}
tmp=$(mktemp -d /tmp/velmora-bench-http.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$tmp"' EXIT
source "$repo/bench/http/common.sh"

quiet_hotel
port=$(free_port)
velmora_config "$port" </dev/null
VELMORA_ROOT=$tmp/root "$build/velmora" -release -disableConsoleLog web -config "$tmp/config.yaml" >"$tmp/velmora.out" 2>&1 &
vpid=$!
pids+=($vpid)
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
sleep 1
idle=$(rss_kb $vpid)

raw_port=$(free_port)
"$build/bench/http/raw_beast_server" "$raw_port" >/dev/null 2>&1 &
raw_pid=$!
pids+=($raw_pid)
db_port=$(free_port)
"$build/bench/http/db_beast_server" "$db_port" "$hotel" >/dev/null 2>&1 &
db_pid=$!
pids+=($db_pid)
sleep 0.5

auth="Basic $(printf 'bench:bench-pw' | base64)"
body="{\"action\":\"GET_SMDR\",\"hotel_id\":\"$hotel\"}"
run_wrk() {  # name url auth body
  WRK_AUTH=$3 WRK_BODY=$4 wrk -t2 -c"$conns" -d"${dur}s" --latency -s "$repo/bench/http/post.lua" "$2" > "$tmp/$1.txt" 2>&1
}
r0=$(cpu_ticks $raw_pid)
run_wrk raw "http://127.0.0.1:$raw_port/pbx/char-pmslink/getsmdr" "" "$body"
r1=$(cpu_ticks $raw_pid)
d0=$(cpu_ticks $db_pid)
run_wrk db "http://127.0.0.1:$db_port/pbx/char-pmslink/getsmdr" "" "$body"
d1=$(cpu_ticks $db_pid)
t0=$(cpu_ticks $vpid)
run_wrk smdr "http://127.0.0.1:$port/pbx/char-pmslink/getsmdr" "$auth" "$body"
t1=$(cpu_ticks $vpid)
load_rss=$(rss_kb $vpid)
run_wrk unauth "http://127.0.0.1:$port/pbx/char-pmslink/getsmdr" "" "$body"
t2=$(cpu_ticks $vpid)
after=$(rss_kb $vpid)
grep -q '"code":0' <(curl -s -u bench:bench-pw -d "$body" "http://127.0.0.1:$port/pbx/char-pmslink/getsmdr") ||
  echo "warning: velmora's getsmdr did not answer code 0" >&2

raw=$(rate "$tmp/raw.txt"); db=$(rate "$tmp/db.txt"); smdr=$(rate "$tmp/smdr.txt"); un=$(rate "$tmp/unauth.txt")
cat <<MD
### HTTP

Command: \`bench/http/run.sh BUILD\` (wrk -t2 -c$conns -d${dur}s, POST with a JSON body, loopback, 2 cores shared by server, database and load generator).

| Target | Requests/s | Latency | p99 | Ratio to its peer | Server CPU per request |
|---|---|---|---|---|---|
| raw Beast server (fixed body, no routing/auth/DB) | $raw | $(lat "$tmp/raw.txt") | $(p99 "$tmp/raw.txt") | | $(cpu_per_request "$r0" "$r1" "$tmp/raw.txt") us |
| Beast server with the collection's reads (3 statements and a Redis read on a 16-thread pool, fixed answer) | $db | $(lat "$tmp/db.txt") | $(p99 "$tmp/db.txt") | | $(cpu_per_request "$d0" "$d1" "$tmp/db.txt") us |
| velmora, authenticated \`getsmdr\` for a hotel of 20 rooms without news | $smdr | $(lat "$tmp/smdr.txt") | $(p99 "$tmp/smdr.txt") | $(ratio "$smdr" "$db") of the Beast server with reads | $(cpu_per_request "$t0" "$t1" "$tmp/smdr.txt") us |
| velmora, 401 (no credentials) | $un | $(lat "$tmp/unauth.txt") | $(p99 "$tmp/unauth.txt") | $(ratio "$un" "$raw") of the raw Beast server | $(cpu_per_request "$t1" "$t2" "$tmp/unauth.txt") us |

velmora resident memory: idle $((idle / 1024)) MiB, after the authenticated load $((load_rss / 1024)) MiB, after the 401 load $((after / 1024)) MiB.
MD

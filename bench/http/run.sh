#!/usr/bin/env bash
# HTTP figures: wrk against velmora (an authenticated PMS request and a 401) beside a
# minimal Beast server on the same machine as the raw limit; velmora's resident memory idle
# and under load. Prints a markdown section. Needs the private services' env (bench/run).
#   bench/http/run.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
repo=$(cd "$(dirname "$0")/../.." && pwd)
dur=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-64}
tmp=$(mktemp -d /tmp/velmora-bench-http.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$tmp"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
lat() { awk '/Latency/ {print $2" avg, "$4" max"; exit}' "$1"; }

mkdir -p "$tmp/root/etc/asterisk" "$tmp/log"
printf '[general]\nusername = bench\npassword = bench-pw\n' > "$tmp/root/etc/asterisk/corvana.conf"
port=$(free_port)
cat > "$tmp/config.yaml" <<YAML
identityKey: bench
mysqlDBHost: $VELMORA_TEST_MYSQL_HOST
mysqlDBUser: $VELMORA_TEST_MYSQL_USER
mysqlDBSecret: $VELMORA_TEST_MYSQL_PASSWORD
mysqlDBName: $VELMORA_TEST_MYSQL_DB
redisDBHost: $VELMORA_TEST_REDIS_HOST
redisDBPort: "$VELMORA_TEST_REDIS_PORT"
logInfoPath: $tmp/log/info.log
logErrorPath: $tmp/log/error.log
webhost: 127.0.0.1
webport: $port
YAML
VELMORA_ROOT=$tmp/root "$build/velmora" -release -disableConsoleLog web -config "$tmp/config.yaml" >"$tmp/velmora.out" 2>&1 &
vpid=$!
pids+=($vpid)
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
sleep 1
idle=$(rss_kb $vpid)

raw_port=$(free_port)
"$build/bench/http/raw_beast_server" "$raw_port" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

auth="Basic $(printf 'bench:bench-pw' | base64)"
body='{"action":"GET_SMDR","hotel_id":"bench-hotel-without-news"}'
run_wrk() {  # name url auth body
  WRK_AUTH=$3 WRK_BODY=$4 wrk -t2 -c"$conns" -d"${dur}s" -s "$repo/bench/http/post.lua" "$2" > "$tmp/$1.txt" 2>&1
}
run_wrk raw "http://127.0.0.1:$raw_port/pbx/char-pmslink/getsmdr" "" "$body"
run_wrk smdr "http://127.0.0.1:$port/pbx/char-pmslink/getsmdr" "$auth" "$body"
load_rss=$(rss_kb $vpid)
run_wrk unauth "http://127.0.0.1:$port/pbx/char-pmslink/getsmdr" "" "$body"
after=$(rss_kb $vpid)

raw=$(rate "$tmp/raw.txt"); smdr=$(rate "$tmp/smdr.txt"); un=$(rate "$tmp/unauth.txt")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
cat <<MD
### HTTP

Command: \`bench/http/run.sh BUILD\` (wrk -t2 -c$conns -d${dur}s, POST with a JSON body, loopback, 2 cores shared by server and load generator).

| Target | Requests/s | Latency | Ratio to raw Beast |
|---|---|---|---|
| raw Beast server (fixed body, no routing/auth/DB) | $raw | $(lat "$tmp/raw.txt") | 1.00 |
| velmora, authenticated \`getsmdr\` for a hotel without news (auth, JSON body, database reads, worker hand-off) | $smdr | $(lat "$tmp/smdr.txt") | $(ratio "$smdr" "$raw") |
| velmora, 401 (no credentials) | $un | $(lat "$tmp/unauth.txt") | $(ratio "$un" "$raw") |

velmora resident memory: idle $((idle / 1024)) MiB, after the authenticated load $((load_rss / 1024)) MiB, after the 401 load $((after / 1024)) MiB.
MD

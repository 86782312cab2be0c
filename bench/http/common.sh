# Shared by run.sh and tls.sh (sourced): the figures' helpers, and the quiet hotel with the
# server configuration both runs give velmora. Expects $tmp, $pids and the services' env.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
lat() { awk '/Latency/ {print $2" avg, "$4" max"; exit}' "$1"; }
p99() { awk '$1 == "99%" {print $2; exit}' "$1"; }
requests() { awk '/requests in/ {print $1; exit}' "$1"; }
# velmora's CPU microseconds per request over a run: ticks before, ticks after, wrk output.
cpu_per_request() { awk -v a="$1" -v b="$2" -v n="$(requests "$3")" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { if (n > 0) printf "%.0f", (b - a) * 1e6 / hz / n; else print "n/a" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# A hotel with rooms and nothing new: the collection reads, finds nothing, marks nothing.
hotel=bench-quiet-hotel
quiet_hotel() {
  mariadb --no-defaults -h "$VELMORA_TEST_MYSQL_HOST" -u "$VELMORA_TEST_MYSQL_USER" -p"$VELMORA_TEST_MYSQL_PASSWORD" \
    "$VELMORA_TEST_MYSQL_DB" -e "delete from t_pms_hmobile_room where hotel_id='$hotel';
    insert into t_pms_hmobile_room (hotel_id, extension_id, smdr_status) select '$hotel', concat('9', seq), '1'
    from seq_100_to_119;"
}

# The server configuration of velmora on port $1 (more YAML lines on standard input),
# with its PBX root and logs under $tmp.
velmora_config() {
  mkdir -p "$tmp/root/etc/asterisk" "$tmp/log"
  printf '[general]\nusername = bench\npassword = bench-pw\n' > "$tmp/root/etc/asterisk/corvana.conf"
  {
    cat <<YAML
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
webport: $1
YAML
    cat
  } > "$tmp/config.yaml"
}

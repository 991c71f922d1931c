# Shared by the reliability runs (sourced by run.sh): starting and stopping
# the processes, waiting for output, calls, /proc samples, verdicts.

DEVREG="$BUILD/tools/devregistry/devregistry"
# RELIABILITY_SERVICE: another build of the service (a before/after run).
SERVICE="${RELIABILITY_SERVICE:-$BUILD/src/servers/micros/notification/notification}"
SUB="$BUILD/tools/subscriber/subscriber"
STUB="$BUILD/tools/userservice_stub/userservice_stub"
CALL="$BUILD/tools/rpccall/rpccall"
HOSTILE="$BUILD/tools/hostile/hostile"
REGISTRY=127.0.0.1:8500

declare -A PIDS=() # process name -> pid
FAILED=0

log() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*"; }
verdict() { # PASS|FAIL text...
  local v="$1"; shift
  [ "$v" = PASS ] || FAILED=$((FAILED + 1))
  printf '%s %s\n' "$v" "$*" | tee -a "$OUT/summary.txt"
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# start NAME COMMAND...: runs COMMAND in the background, output in $OUT/NAME.out.
start() {
  local name="$1"; shift
  "$@" >"$OUT/$name.out" 2>&1 &
  PIDS[$name]=$!
  disown "$!" # its end, killed or not, is nobody's business but ours
}
# await NAME [SECONDS]: until the process has ended (killed after SECONDS).
await() {
  local pid="${PIDS[$1]:-}"
  [ -n "$pid" ] || return 0
  timeout "${2:-900}" tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  unset "PIDS[$1]"
}
# stop NAME [SIGNAL]: signals the process and reaps it.
stop() {
  local name="$1" sig="${2:-TERM}" pid="${PIDS[$1]:-}"
  [ -n "$pid" ] || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  await "$name" 10
}
stop_all() {
  local name
  for name in "${!PIDS[@]}"; do kill -KILL "${PIDS[$name]}" 2>/dev/null || true; done
  for name in "${!PIDS[@]}"; do await "$name" 5; done
  PIDS=()
}

# wait_for FILE PATTERN [COUNT] [SECONDS]: true once FILE holds COUNT lines
# containing PATTERN (fixed text), false after SECONDS.
wait_for() {
  local file="$1" pattern="$2" count="${3:-1}" limit="${4:-20}" i
  for ((i = 0; i < limit * 10; i++)); do
    [ "$(count_of "$file" "$pattern")" -ge "$count" ] && return 0
    sleep 0.1
  done
  return 1
}
# count_of FILE PATTERN: lines of FILE holding PATTERN (0 when FILE is not
# there yet).
count_of() { local n; n="$(grep -cF -- "$2" "$1" 2>/dev/null || true)"; echo "${n:-0}"; }

start_registry() {
  start registry "$DEVREG" --addr 127.0.0.1 --port 8500
  local i
  for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8500) 2>/dev/null && return 0; sleep 0.1; done
  log "the registry did not come up"; return 1
}

# The service in its own working directory; sets SVC_PID, PORT, INSTANCE_KEY.
start_service() {
  mkdir -p "$OUT/svc/serviceconf"
  echo '{"PushTimeoutMs": 2000, "FileLevel": "release"}' >"$OUT/svc/serviceconf/notification.json"
  (cd "$OUT/svc" && NF_RPC_LOG_LEVEL=3 exec "$SERVICE") >"$OUT/service.out" 2>&1 &
  PIDS[service]=$!
  SVC_PID=$!
  disown "$SVC_PID"
  local i keys
  for i in $(seq 100); do
    keys="$(curl -sf "http://$REGISTRY/v1/kv/korvalen/notification/?keys" || true)"
    INSTANCE_KEY="$(printf '%s' "$keys" | grep -o 'korvalen/notification/tcp@[0-9.]*:[0-9]*' | head -n1)"
    if [ -n "$INSTANCE_KEY" ]; then
      PORT="${INSTANCE_KEY##*:}"
      ADDR="127.0.0.1:$PORT"
      for i in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && return 0; sleep 0.1; done
    fi
    sleep 0.1
  done
  log "the service did not come up"; tail -n 20 "$OUT/service.out"; return 1
}

start_stub() {
  start stub "$STUB"
  wait_for "$OUT/stub.out" "serving userservices" 1 20
}
# start_sub NAME [subscriber options...]: started and subscribed.
start_sub() {
  local name="$1"; shift
  start "$name" "$SUB" --name "$name" "$@"
  wait_for "$OUT/$name.out" "subscribed $name" 1 30
}

call() { "$CALL" --addr "$ADDR" --timeout-ms "${CALL_TIMEOUT_MS:-10000}" notification "$@"; }
notify() { # USER KIND DATA
  call AddNotification "{\"UserId\":$1,\"NotificationId\":$2,\"Data\":\"$3\"}"
}
# Pushes once to everybody, so that subscribers stopped earlier are dropped
# before a case counts failed pushes.
flush_subscribers() { notify -1 3 flush >/dev/null 2>&1; sleep 0.5; }
hello_ok() { [ "$(call SayHello '{"Name":"check"}' 2>/dev/null)" = '{"Data":"Hello from notification:check","RetCode":0}' ]; }

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
fds_of() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
# CPU time (user + system) the process has used, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
alive() { kill -0 "$1" 2>/dev/null; }

# notifications_in FILE PREFIX: the data texts received with PREFIX, in
# arrival order, one a line.
notifications_in() {
  grep -o "\"Data\":\"$2[^\"]*\"" "$1" 2>/dev/null | sed 's/^"Data":"//; s/"$//'
}

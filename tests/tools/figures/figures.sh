#!/usr/bin/env bash
# The figures of the job as operators read them, with the real tools: the
# service, the development registry and subscribers run in a private network
# namespace; every other program talks to 127.0.0.1 only.
#
#   figures.sh CHECK BUILD_DIR
#
# CHECK is one of
#   counts      figures move as they should; promtool check metrics passes
#   prometheus  a prometheus server scraping the monitor sees call and push rates
#   status      headless chromium draws the status page with data
#               (SCREENSHOT=FILE also saves a picture of it)
#   pprof       google-pprof reads a CPU profile taken under load and names
#               the service's own functions
#
# Run it through netns-run: it listens on 127.0.0.1:8500 and the service
# registers the namespace's own address.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: figures.sh counts|prometheus|status|pprof BUILD_DIR" >&2; exit 2; }
CHECK="$1"
BUILD="$(cd "$2" && pwd)"
DEVREG="$BUILD/tools/devregistry/devregistry"
SERVICE="$BUILD/src/servers/micros/notification/notification"
SUB="$BUILD/tools/subscriber/subscriber"
CALL="$BUILD/tools/rpccall/rpccall"
LOADGEN="$BUILD/tools/loadgen/loadgen"
KILL_SIGNAL=KILL FAIL_TAIL=20
# WORK, pids, cleanup, fail, expect_line, need_tool, start_registry
. "$(dirname "${BASH_SOURCE[0]}")/../../../tools/bench/work.sh"
need_programs "$DEVREG" "$SERVICE" "$SUB" "$CALL" "$LOADGEN"
need_tool curl curl

# Peers get fixed ports outside 6000-7999, where the service draws its own.
SUB_PORT=9100
start_registry

mkdir -p "$WORK/svc/serviceconf"
conf='{"PushTimeoutMs": 1500, "LogLevel": "release"}'
# The status page reads a monitor that wants a token: the page takes it from
# the address's fragment and sends it with every reading.
MONITOR_TOKEN=figures-token
if [ "$CHECK" = status ]; then
  conf='{"PushTimeoutMs": 1500, "LogLevel": "release", "MonitorToken": "'$MONITOR_TOKEN'"}'
fi
echo "$conf" >"$WORK/svc/serviceconf/notification.json"
(cd "$WORK/svc" && exec "$SERVICE") >"$WORK/service.out" 2>&1 &
pids+=($!)
service_pid=$!
# The instance entry names the port.
PORT=""
for _ in $(seq 100); do
  PORT="$(curl -s 'http://127.0.0.1:8500/v1/kv/korvalen/notification/?recurse' |
    grep -o 'tcp@[0-9.]*:[0-9]*' | head -n1 | sed 's/.*://')" || true
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || fail "the service wrote no instance entry"
MON=$((PORT + 1000))
ADDR="127.0.0.1:$PORT"
call() { "$CALL" --addr "$ADDR" --timeout-ms 10000 notification "$@"; }
reply=""
for _ in $(seq 40); do
  reply="$(call SayHello '{"Name":"figures"}' 2>&1 || true)"
  [[ "$reply" == *Hello* ]] && break
  sleep 0.25
done
[[ "$reply" == *Hello* ]] || fail "SayHello gave $reply"
for _ in $(seq 40); do
  curl -sf "http://127.0.0.1:$MON/metrics" >/dev/null && break
  sleep 0.25
done
metrics() { curl -sf "http://127.0.0.1:$MON/metrics"; }
# value SERIES: the value of one series (name with its labels as written), or
# "none".
value() {
  metrics | awk -v s="$1" 'substr($0, 1, length(s) + 1) == s " " { print $2; found = 1 } END { if (!found) print "none" }'
}
calls() { # DOOR METHOD OUTCOME [SERVICE]
  value "notification_calls_total{door=\"$1\",service=\"${4:-notification}\",method=\"$2\",outcome=\"$3\"}"
}
# expect_value SERIES WANT: waits (generously) for the series to reach WANT.
expect_value() {
  local got i
  for ((i = 0; i < 200; i++)); do
    got="$(value "$1")"
    [ "$got" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$1 is $got, wanted $2"
}

start_subscriber() { # NAME [flags...]
  local name="$1"
  shift
  SUB_PORT=$((SUB_PORT + 1))
  "$SUB" --name "$name" --port "$SUB_PORT" --subscribe-wait-ms 10000 "$@" >"$WORK/$name.out" 2>&1 &
  pids+=($!)
  last_sub=$!
  expect_line "$WORK/$name.out" "subscribed $name" 15
}

gateway() { # METHOD JSON
  curl -s -o /dev/null -X POST "http://$ADDR/notification" -H "X-NFRPC-ServiceMethod: $1" \
    -H 'X-NFRPC-SerializeType: 1' -H 'X-NFRPC-MessageID: 1' -d "$2"
}
jsonrpc() { # METHOD JSON
  curl -s -o /dev/null -X POST "http://$ADDR/" -H 'X-JSONRPC-2.0: true' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\",\"params\":$2}"
}

# A steady load for a bounded time: binary calls, and a notification for
# everybody every tenth of a second (pushed to whoever subscribed).
background_load() { # SECONDS
  "$LOADGEN" --addr "$ADDR" --connections 4 --inflight 2 --duration "$1" >"$WORK/loadgen.out" 2>&1 &
  pids+=($!)
  (
    end=$((SECONDS + $1))
    while [ $SECONDS -lt $end ]; do
      call AddNotification '{"UserId":-1,"NotificationId":5,"Data":"load"}' >/dev/null 2>&1 || true
      sleep 0.1
    done
  ) &
  pids+=($!)
}

check_counts() {
  need_tool promtool prometheus
  local before
  before="$(metrics | grep -v '^#' | awk '{print $1}' | sort)"
  local b0 g0 j0 ub0 ug0 uj0
  b0="$(calls binary SayHello ok)" g0="$(calls gateway SayHello ok)" j0="$(calls jsonrpc SayHello ok)"
  ub0="$(calls binary unregistered error unregistered)"
  ug0="$(calls gateway unregistered error unregistered)"
  uj0="$(calls jsonrpc unregistered error unregistered)"
  for _ in 1 2 3; do call SayHello '{"Name":"b"}' >/dev/null; done
  for _ in 1 2; do gateway SayHello '{"Name":"g"}'; done
  jsonrpc notification.SayHello '{"Name":"j"}'
  # Unknown names through every door: counted, under one fixed value.
  call Nope '{}' >/dev/null 2>&1 || true
  "$CALL" --addr "$ADDR" --timeout-ms 10000 nosuchservice Ping '{}' >/dev/null 2>&1 || true
  gateway Bogus$RANDOM '{}'
  jsonrpc notification.Zap$RANDOM '{}'
  expect_value 'notification_calls_total{door="binary",service="notification",method="SayHello",outcome="ok"}' $((b0 + 3))
  expect_value 'notification_calls_total{door="gateway",service="notification",method="SayHello",outcome="ok"}' $((g0 + 2))
  expect_value 'notification_calls_total{door="jsonrpc",service="notification",method="SayHello",outcome="ok"}' $((j0 + 1))
  expect_value 'notification_calls_total{door="binary",service="unregistered",method="unregistered",outcome="error"}' $((ub0 + 2))
  expect_value 'notification_calls_total{door="gateway",service="unregistered",method="unregistered",outcome="error"}' $((ug0 + 1))
  expect_value 'notification_calls_total{door="jsonrpc",service="unregistered",method="unregistered",outcome="error"}' $((uj0 + 1))
  [ "$(metrics | grep -v '^#' | awk '{print $1}' | grep -v '^notification_connections' | sort)" = \
    "$(echo "$before" | grep -v '^notification_connections')" ] || fail "unknown names added series"
  metrics | grep -q 'Nope\|Bogus\|Zap\|nosuchservice' && fail "an unknown name shows in the figures"
  # Connections by door: each HTTP request above came on a connection of its own.
  [ "$(value 'notification_connections_accepted_total{door="gateway"}')" -ge 3 ] || fail "gateway connections not counted"
  [ "$(value 'notification_connections_accepted_total{door="jsonrpc"}')" -ge 2 ] || fail "jsonrpc connections not counted"
  [ "$(value 'notification_connections_accepted_total{door="binary"}')" -ge 5 ] || fail "binary connections not counted"
  expect_value 'notification_connections{door="gateway"}' 0

  # Subscribers and online users follow the calls, and subscriber removal.
  expect_value notification_subscribers 0
  expect_value notification_online_users 0
  start_subscriber good
  start_subscriber silent --no-answer
  start_subscriber doomed
  doomed=$last_sub
  expect_value notification_subscribers 3
  call AddUser '{"UserId":42}' >/dev/null
  call AddUser '{"UserId":43}' >/dev/null
  expect_value notification_online_users 2
  call RemoveUser '{"UserId":43}' >/dev/null
  expect_value notification_online_users 1
  # The silent subscriber runs out of time; one failed pass keeps it.
  call AddNotification '{"UserId":42,"NotificationId":3,"Data":"x"}' >/dev/null
  expect_value 'notification_pushes_total{outcome="ok"}' 2
  expect_value 'notification_pushes_total{outcome="deadline"}' 1
  expect_value 'notification_pushes_total{outcome="failed"}' 0
  expect_value notification_subscribers 3
  # A subscriber that is gone fails. The silent one fails a second time, a
  # push deadline after the first (the pass before waited it out), and goes.
  kill -9 "$doomed"
  wait "$doomed" 2>/dev/null || true
  call AddNotification '{"UserId":-1,"NotificationId":4,"Data":"y"}' >/dev/null
  expect_value 'notification_pushes_total{outcome="failed"}' 1
  expect_value 'notification_pushes_total{outcome="deadline"}' 2
  expect_value 'notification_pushes_total{outcome="ok"}' 3
  expect_value notification_subscribers 2
  # The gone one fails again once a push deadline (1.5 s) has passed, and goes.
  sleep 1.6
  call AddNotification '{"UserId":-1,"NotificationId":5,"Data":"z"}' >/dev/null
  expect_value 'notification_pushes_total{outcome="failed"}' 2
  expect_value 'notification_pushes_total{outcome="ok"}' 4
  expect_value notification_subscribers 1
  expect_value notification_push_duration_seconds_count 8
  # Offline users' notifications are counted apart.
  call AddNotification '{"UserId":77,"NotificationId":4,"Data":"z"}' >/dev/null
  expect_value 'notification_notifications_total{outcome="accepted"}' 3
  expect_value 'notification_notifications_total{outcome="offline"}' 1
  call RemoveUser '{"UserId":42}' >/dev/null
  expect_value notification_online_users 0
  [ "$(value notification_worker_threads)" -ge 1 ] || fail "no worker threads shown"
  [ "$(value notification_worker_queued_calls)" != none ] || fail "no queued calls shown"

  # /debug/vars has the same counts.
  curl -sf "http://127.0.0.1:$MON/debug/vars" >"$WORK/vars.json"
  python3 - "$WORK/vars.json" <<'PY' || fail "/debug/vars disagrees"
import json, sys
f = json.load(open(sys.argv[1]))["figures"]
assert f["pushes"]["deadline"] == 2 and f["pushes"]["failed"] == 2, f["pushes"]
assert f["subscribers"] == 1 and f["online_users"] == 0
assert f["notifications"] == {"accepted": 3, "offline": 1}
hello = [c for c in f["calls"] if c["method"] == "SayHello" and c["door"] == "gateway"]
assert hello and hello[0]["ok"] >= 2, hello
PY

  # Once the upkeep has ticked, the registry's mean rates are there too.
  expect_value notification_registry_upkeep_ticks_total 1
  [ "$(value notification_registry_upkeep_failures_total)" = 0 ] || fail "upkeep failed"
  [ "$(value notification_registry_calls_per_second)" != none ] || fail "no call rate"
  metrics >"$WORK/metrics.txt"
  promtool check metrics <"$WORK/metrics.txt" >"$WORK/promtool.out" 2>&1 || fail "promtool: $(cat "$WORK/promtool.out")"
}

check_prometheus() {
  need_tool prometheus prometheus
  start_subscriber watcher
  local pport=9190
  mkdir -p "$WORK/prom"
  cat >"$WORK/prom/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: notification
    static_configs:
      - targets: ['127.0.0.1:$MON']
YML
  prometheus --config.file="$WORK/prom/prometheus.yml" --storage.tsdb.path="$WORK/prom/data" \
    --web.listen-address="127.0.0.1:$pport" >"$WORK/prometheus.out" 2>&1 &
  pids+=($!)
  expect_line "$WORK/prometheus.out" "Server is ready to receive web requests" 60
  background_load 40
  local query got i calls_seen="" pushes_seen=""
  for ((i = 0; i < 450; i++)); do
    for what in calls pushes; do
      query="sum(rate(notification_${what}_total{outcome=\"ok\"}[5s]))"
      got="$(curl -s "http://127.0.0.1:$pport/api/v1/query" --data-urlencode "query=$query" |
        python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else 0)' 2>/dev/null)" || got=0
      if python3 -c "import sys; sys.exit(0 if float('$got') > 0 else 1)" 2>/dev/null; then
        [ $what = calls ] && calls_seen="$got" || pushes_seen="$got"
      fi
    done
    [ -n "$calls_seen" ] && [ -n "$pushes_seen" ] && break
    sleep 0.2
  done
  [ -n "$calls_seen" ] || fail "prometheus saw no call rate"
  [ -n "$pushes_seen" ] || fail "prometheus saw no push rate"
  echo "prometheus: calls/s $calls_seen, pushes/s $pushes_seen"
}

chromium_run() { # extra flags...
  local profile
  profile="$(mktemp -d "$WORK/chromium.XXXXXX")"
  timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --window-size=1400,1050 "$@" 2>>"$WORK/chromium.out"
}

check_status() {
  need_tool chromium chromium
  start_subscriber watcher
  call AddUser '{"UserId":42}' >/dev/null
  background_load 45
  sleep 2
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$MON/debug/vars")" = 401 ] ||
    fail "the monitor answered /debug/vars without its token"
  chromium_run --virtual-time-budget=6000 --dump-dom \
    "http://127.0.0.1:$MON/status#token=$MONITOR_TOKEN" >"$WORK/dom.html" || fail "chromium failed"
  python3 - "$WORK/dom.html" <<'PY' || fail "the status page has no data: $(head -c 3000 "$WORK/dom.html")"
import html, json, re, sys
dom = open(sys.argv[1]).read()
# Each chart's last values, and the highest ones it holds.
def chart(id, what="last"):
    m = re.search(r'<div class="chart" id="%s"([^>]*)>' % id, dom)
    assert m, "no chart " + id
    attrs = dict(re.findall(r'data-([a-z]+)="([^"]*)"', m.group(1)))
    assert int(attrs.get("points", 0)) >= 2, (id, attrs)
    return json.loads(html.unescape(attrs[what]))
calls = chart("calls", "peak")
assert calls.get("notification.SayHello", 0) > 0, calls
assert calls.get("notification.AddNotification", 0) > 0, calls
latency = chart("latency", "peak")
assert latency["p99"] >= latency["p50"] > 0, latency
assert chart("pushes", "peak")["ok"] > 0
assert chart("subscribers") == {"subscribers": 1}
assert chart("online") == {"online": 1}
assert chart("connections")["binary"] >= 1
assert chart("memory")["resident"] > 1
PY
  if [ -n "${SCREENSHOT:-}" ]; then
    # Real time (not virtual), so that the rates drawn are the real ones.
    local devtools=9222
    chromium_run --remote-debugging-port=$devtools --remote-debugging-address=127.0.0.1 \
      --hide-scrollbars about:blank >/dev/null &
    pids+=($!)
    timeout 90 python3 "$(dirname "${BASH_SOURCE[0]}")/cdp_screenshot.py" $devtools \
      "http://127.0.0.1:$MON/status#token=$MONITOR_TOKEN" 25 "$WORK/status.png" ||
      fail "no screenshot"
    cp "$WORK/status.png" "$SCREENSHOT"
  fi
}

check_pprof() {
  need_tool google-pprof google-perftools
  background_load 20
  export PPROF_TMPDIR="$WORK/pprof"
  mkdir -p "$PPROF_TMPDIR"
  HOME="$WORK" timeout 120 google-pprof --seconds=5 --text "http://127.0.0.1:$MON/debug/pprof/profile" \
    >"$WORK/pprof.txt" 2>"$WORK/pprof.out" || fail "google-pprof failed: $(cat "$WORK/pprof.out")"
  head -n 25 "$WORK/pprof.txt"
  grep -q 'Total: [1-9][0-9]* samples' "$WORK/pprof.txt" || fail "no samples: $(head "$WORK/pprof.txt")"
  # The service's own code, by name (demangled C++ of its namespaces).
  grep -Eq 'rpc::|notification::|metrics::' "$WORK/pprof.txt" || fail "no function of the service named"
}

case "$CHECK" in
  counts) check_counts ;;
  prometheus) check_prometheus ;;
  status) check_status ;;
  pprof) check_pprof ;;
  *) echo "figures: unknown check $CHECK" >&2; exit 2 ;;
esac
kill -0 "$service_pid" 2>/dev/null || fail "the service is gone"
echo "figures $CHECK: all checks passed"

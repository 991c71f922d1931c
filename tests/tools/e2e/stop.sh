#!/usr/bin/env bash
# The service's stop on SIGTERM, inside a private network namespace: calls
# in flight (pushes to a subscriber that answers slowly, through the binary
# protocol and the HTTP gateway, and fast calls) are
# all answered, the instance leaves the registry (key-value entry and agent
# service) within a second, new connections are refused, the exit status is
# 0; a second SIGTERM during the stop ends the process at once.
#
#   stop.sh DEVREGISTRY SERVICE SUBSCRIBER RPCCALL BURST_CLIENT
#
# Run it through netns-run: it listens on 127.0.0.1:8500 and the service
# registers the namespace's own address.
set -euo pipefail
[ $# -eq 5 ] || {
  echo "usage: stop.sh DEVREGISTRY SERVICE SUBSCRIBER RPCCALL BURST_CLIENT" >&2
  exit 2
}
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
DEVREG="$(abs "$1")" SERVICE="$(abs "$2")" SUB="$(abs "$3")" CALL="$(abs "$4")" BURST="$(abs "$5")"
for p in "$DEVREG" "$SERVICE" "$SUB" "$CALL" "$BURST"; do
  [ -x "$p" ] || { echo "stop: missing program $p" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "stop: curl is missing" >&2; exit 2; }

REGISTRY=http://127.0.0.1:8500
# How long the subscriber holds each push: the stop's drain lasts at least
# that long, which leaves time to look at the registry and the port.
PUSH_DELAY_MS=3000

WORK="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$WORK"/*.out; do
    echo "== $f"
    tail -n 30 "$f"
  done
  exit 1
}
lines() {
  local n
  n="$(grep -cF -- "$2" "$1" 2>/dev/null)" || true
  echo "${n:-0}"
}
# wait_for FILE TEXT [COUNT] [SECONDS]: until FILE holds COUNT lines with TEXT.
wait_for() {
  local file="$1" pattern="$2" count="${3:-1}" limit="${4:-20}" i
  for ((i = 0; i < limit * 10; i++)); do
    [ "$(lines "$file" "$pattern")" -ge "$count" ] && return 0
    sleep 0.1
  done
  fail "$file: no $count x '$pattern' within ${limit}s"
}
now_ms() { date +%s%3N; }
# True while the port accepts connections.
accepts() { bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }
instance_listed() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$REGISTRY/v1/kv/korvalen/notification/?keys")" = 200 ]
}
agent_listed() { curl -fsS "$REGISTRY/v1/agent/services" | grep -q '"notification_'; }

"$DEVREG" --addr 127.0.0.1 --port 8500 >"$WORK/registry.out" 2>&1 &
pids+=($!)
wait_for "$WORK/registry.out" "listening" 1 10

# start_service NAME: starts the service (working directory $WORK/NAME) and
# sets service_pid and addr (host:port) once it answers SayHello.
start_service() {
  mkdir -p "$WORK/$1/serviceconf"
  echo '{"PushTimeoutMs": 60000, "StopTimeoutMs": 60000}' >"$WORK/$1/serviceconf/notification.json"
  (cd "$WORK/$1" && exec "$SERVICE") >"$WORK/$1.out" 2>&1 &
  service_pid=$!
  pids+=($service_pid)
  local hello='{"Data":"Hello from notification:stop","RetCode":0}' reply="" i
  for ((i = 0; i < 80; i++)); do
    reply="$("$CALL" --timeout-ms 1000 notification SayHello '{"Name":"stop"}' 2>&1 || true)"
    [ "$reply" = "$hello" ] && break
    sleep 0.25
  done
  [ "$reply" = "$hello" ] || fail "SayHello gave $reply"
  addr="$("$CALL" --list notification | head -n 1)"
  addr="${addr#tcp@}"
  [ -n "$addr" ] || fail "no instance listed"
}

# start_slow_subscriber NAME PORT
start_slow_subscriber() {
  "$SUB" --name "$1" --port "$2" --delay-ms "$PUSH_DELAY_MS" --subscribe-wait-ms 10000 \
    >"$WORK/$1.out" 2>&1 &
  pids+=($!)
  wait_for "$WORK/$1.out" "subscribed $1" 1 15
}

# ---- graceful stop ----
start_service svc1
host="${addr%:*}" port="${addr##*:}"
monitor_port=$((port + 1000))
accepts "$host" "$monitor_port" || fail "the monitor does not answer on $monitor_port"
instance_listed || fail "the instance entry is missing before the stop"
agent_listed || fail "the agent service is missing before the stop"
start_slow_subscriber slow1 9101

SLOW='{"UserId":-1,"NotificationId":3,"Data":"slow"}'
# A slow call through the HTTP gateway first: its push is the first the
# subscriber holds.
curl -sS -m 60 -X POST -H 'X-NFRPC-ServiceMethod: AddNotification' \
  -H 'X-NFRPC-SerializeType: 1' --data "$SLOW" "http://$addr/notification" \
  >"$WORK/gateway.out" 2>&1 &
gateway_pid=$!
pids+=($gateway_pid)
wait_for "$WORK/slow1.out" "notification user=-1" 1 10
"$BURST" "$addr" "3:AddNotification:$SLOW" '20:SayHello:{"Name":"burst"}' \
  '5:AddUser:{"UserId":7}' >"$WORK/burst.out" 2>&1 &
burst_pid=$!
pids+=($burst_pid)
wait_for "$WORK/burst.out" "sent 28" 1 10
# Fast calls sent just before the signal.
"$BURST" "$addr" '50:SayHello:{"Name":"late"}' >"$WORK/late.out" 2>&1 &
late_pid=$!
pids+=($late_pid)
wait_for "$WORK/late.out" "sent 50" 1 10

signalled=$(now_ms)
kill -TERM "$service_pid"
while instance_listed || agent_listed; do
  [ $(($(now_ms) - signalled)) -le 3000 ] || fail "the instance is still in the registry 3 s after SIGTERM"
  sleep 0.05
done
left=$(($(now_ms) - signalled))
[ "$left" -le 1000 ] || fail "the instance left the registry ${left} ms after SIGTERM (limit 1000)"
! accepts "$host" "$port" || fail "the service port still accepts connections after SIGTERM"
! accepts "$host" "$monitor_port" || fail "the monitor still accepts connections after SIGTERM"
kill -0 "$service_pid" 2>/dev/null || fail "the service ended before its calls in flight were answered"

status=0
wait "$service_pid" || status=$?
[ "$status" -eq 0 ] || fail "the service exited with status $status"
wait "$burst_pid" || fail "the burst was not answered in full"
wait "$late_pid" || fail "the late calls were not answered in full"
wait "$gateway_pid" || fail "the gateway call failed: $(cat "$WORK/gateway.out")"
[ "$(cat "$WORK/gateway.out")" = '{"Data":"","RetCode":1}' ] ||
  fail "the gateway call answered $(cat "$WORK/gateway.out")"
grep -qx "answered 28 of 28" "$WORK/burst.out" || fail "burst: $(tail -n 1 "$WORK/burst.out")"
grep -qx "answered 50 of 50" "$WORK/late.out" || fail "late: $(tail -n 1 "$WORK/late.out")"
[ "$(lines "$WORK/burst.out" 'reply AddNotification {"Data":"","RetCode":1}')" -eq 3 ] ||
  fail "the slow calls did not succeed"
for step in "stop: SIGTERM received" "stop: agent service deregistered" "stop: every call answered" \
  "stop: connections closed"; do
  grep -qF "$step" "$WORK/svc1.out" || fail "the service log lacks '$step'"
done
echo "stop: graceful stop after ${left} ms out of the registry"

# ---- a second signal ends the process at once ----
start_service svc2
start_slow_subscriber slow2 9102
"$BURST" "$addr" "1:AddNotification:$SLOW" >"$WORK/burst2.out" 2>&1 &
pids+=($!)
wait_for "$WORK/slow2.out" "notification user=-1" 1 10
kill -TERM "$service_pid"
wait_for "$WORK/svc2.out" "stop: waiting up to" 1 10
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
# Killed by SIGTERM (128 + 15), long before the held push is answered.
[ "$status" -eq 143 ] || fail "after a second SIGTERM the service exited with status $status"
grep -qF "answered 1 of 1" "$WORK/burst2.out" && fail "the held call was answered after all"
echo "stop: all checks passed"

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
KILL_SIGNAL=KILL
# WORK, pids, cleanup, fail, lines, expect_line, start_registry, run_service,
# await_hello
. "$(dirname "${BASH_SOURCE[0]}")/../../../tools/bench/work.sh"
DEVREG="$(abs_path "$1")" SERVICE="$(abs_path "$2")" SUB="$(abs_path "$3")" CALL="$(abs_path "$4")"
BURST="$(abs_path "$5")"
need_programs "$DEVREG" "$SERVICE" "$SUB" "$CALL" "$BURST"
need_tool curl

REGISTRY=http://127.0.0.1:8500
# How long the subscriber holds each push: the stop's drain lasts at least
# that long, which leaves time to look at the registry and the port.
PUSH_DELAY_MS=3000

now_ms() { date +%s%3N; }
# True while the port accepts connections.
accepts() { bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }
instance_listed() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$REGISTRY/v1/kv/korvalen/notification/?keys")" = 200 ]
}
agent_listed() { curl -fsS "$REGISTRY/v1/agent/services" | grep -q '"notification_'; }

start_registry

# start_service NAME: starts the service (working directory $WORK/NAME) and
# sets service_pid and addr (host:port) once it answers SayHello.
start_service() {
  run_service "$1" '{"PushTimeoutMs": 60000, "StopTimeoutMs": 60000}'
  await_hello stop 80 0.25
  addr="$("$CALL" --list notification | head -n 1)"
  addr="${addr#tcp@}"
  [ -n "$addr" ] || fail "no instance listed"
}

# start_slow_subscriber NAME PORT
start_slow_subscriber() {
  "$SUB" --name "$1" --port "$2" --delay-ms "$PUSH_DELAY_MS" --subscribe-wait-ms 10000 \
    >"$WORK/$1.out" 2>&1 &
  pids+=($!)
  expect_line "$WORK/$1.out" "subscribed $1" 15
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
expect_line "$WORK/slow1.out" "notification user=-1" 10
"$BURST" "$addr" "3:AddNotification:$SLOW" '20:SayHello:{"Name":"burst"}' \
  '5:AddUser:{"UserId":7}' >"$WORK/burst.out" 2>&1 &
burst_pid=$!
pids+=($burst_pid)
expect_line "$WORK/burst.out" "sent 28" 10
# Fast calls sent just before the signal.
"$BURST" "$addr" '50:SayHello:{"Name":"late"}' >"$WORK/late.out" 2>&1 &
late_pid=$!
pids+=($late_pid)
expect_line "$WORK/late.out" "sent 50" 10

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
expect_line "$WORK/slow2.out" "notification user=-1" 10
kill -TERM "$service_pid"
expect_line "$WORK/svc2.out" "stop: waiting up to" 10
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
# Killed by SIGTERM (128 + 15), long before the held push is answered.
[ "$status" -eq 143 ] || fail "after a second SIGTERM the service exited with status $status"
grep -qF "answered 1 of 1" "$WORK/burst2.out" && fail "the held call was answered after all"
echo "stop: all checks passed"

#!/usr/bin/env bash
# The Windows service under Wine beside Linux peers, in one private network
# namespace: the development registry (Linux), notification.exe (Wine), a
# sample subscriber and rpccall (Linux). Checks that the instance registers,
# SayHello answers on the binary door (found through the registry), on the
# HTTP gateway and on JSON-RPC, the monitor lists the log files, a
# notification reaches the subscriber, and Ctrl-C (SIGINT, which Wine turns
# into a console Ctrl-C event) stops the service gracefully.
#
#   smoke.sh WINEPREFIX NOTIFICATION.exe LINUX_BUILD_DIR
#
# Run it through netns-run.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: smoke.sh WINEPREFIX NOTIFICATION.exe LINUX_BUILD_DIR" >&2; exit 2; }
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# WORK, pids, cleanup, fail, wait_for, start_registry, run_service, await_hello
. "$HERE/../../tools/bench/work.sh"
WINEPREFIX="$1"
SERVICE="$(abs_path "$2")"
LINUX="$(cd "$3" && pwd)"
DEVREG="$LINUX/tools/devregistry/devregistry"
SUB="$LINUX/tools/subscriber/subscriber"
CALL="$LINUX/tools/rpccall/rpccall"
# Wine runs the .exe, whatever its mode bits.
[ -e "$SERVICE" ] || { complain "missing program $SERVICE"; exit 2; }
need_programs --hint "build the Linux release build first" "$DEVREG" "$SUB" "$CALL"
need_tool curl
. "$HERE/wine-env.sh"
trap 'cleanup; "$SERVER" -k 2>/dev/null || true' EXIT
IP="${TEST_HOST_IP:-198.51.100.7}"

ensure_prefix
start_registry
echo "smoke: registry up"

run_service service '{"PushTimeoutMs": 5000}' "$WINE" "$SERVICE"

# Registration, then the binary door through discovery. Wine's start-up
# takes a few seconds; ask until the answer comes.
await_hello smoke 120 0.5 2000
echo "smoke: registered; binary door answers"

port="$(curl -fsS http://127.0.0.1:8500/v1/agent/services | grep -o '"Port": *[0-9]*' | head -n 1 | grep -o '[0-9]*$')"
[ -n "$port" ] || fail "no port in the registry's service list"
grep -qF "notification_${IP}_${port}" <(curl -fsS http://127.0.0.1:8500/v1/agent/services) ||
  fail "the instance is not registered under its own address"

got="$(curl -sS -m 20 -X POST -H 'X-NFRPC-ServiceMethod: SayHello' -H 'X-NFRPC-SerializeType: 1' \
  --data '{"Name":"gate"}' "http://$IP:$port/notification")"
[ "$got" = '{"Data":"Hello from notification:gate","RetCode":0}' ] || fail "gateway answered '$got'"
got="$(curl -sS -m 20 -X POST -H 'X-JSONRPC-2.0: true' \
  --data '{"jsonrpc":"2.0","method":"notification.SayHello","params":{"Name":"rpc"},"id":7}' \
  "http://$IP:$port/")"
[ "$got" = '{"jsonrpc":"2.0","result":{"Data":"Hello from notification:rpc","RetCode":0},"id":7}' ] ||
  fail "JSON-RPC answered '$got'"
echo "smoke: gateway and JSON-RPC answer"

listing="$(curl -sS -m 20 "http://$IP:$((port + 1000))/logs/")"
grep -qE 'href="[0-9]{10}\.log"' <<<"$listing" || fail "the monitor lists no log file: $listing"
log="$(grep -oE '[0-9]{10}\.log' <<<"$listing" | head -n 1)"
curl -sS -m 20 "http://$IP:$((port + 1000))/logs/$log" | grep -qF "notification.manager running" ||
  fail "the log file $log lacks the start line"
echo "smoke: the monitor lists and serves the log files"

"$SUB" --name sub1 --port 9101 --subscribe-wait-ms 20000 >"$WORK/sub1.out" 2>&1 &
pids+=($!)
wait_for "$WORK/sub1.out" "subscribed sub1" 30 || fail "the subscriber did not subscribe"
got="$("$CALL" --timeout-ms 20000 notification AddUser '{"UserId":42}' 2>&1 || true)"
[ "$got" = '{"Data":"","RetCode":0}' ] || fail "AddUser answered '$got'"
got="$("$CALL" --timeout-ms 20000 notification AddNotification \
  '{"UserId":42,"NotificationId":1,"Data":"from windows"}' 2>&1 || true)"
[ "$got" = '{"Data":"","RetCode":1}' ] || fail "AddNotification answered '$got'"
wait_for "$WORK/sub1.out" 'notification user=42 data={"Id":1,"Data":"from windows"}' 20 ||
  fail "the notification did not reach the subscriber"
echo "smoke: a notification reached the Linux subscriber"

# Ctrl-C: a graceful stop that leaves the registry.
kill -INT "$service_pid"
for _ in $(seq 300); do
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$service_pid" 2>/dev/null && fail "the service did not end within 30 s of Ctrl-C"
status=0
wait "$service_pid" || status=$?
[ "$status" -eq 0 ] || fail "the service ended with status $status after Ctrl-C"
curl -fsS http://127.0.0.1:8500/v1/agent/services | grep -qF '"notification_' &&
  fail "the instance is still registered after Ctrl-C"
echo "smoke: all checks passed"

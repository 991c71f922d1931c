#!/usr/bin/env bash
# Whole-job check inside a private network namespace: registry, the
# notification service, three subscribers and the user-service stub.
#
#   e2e.sh DEVREGISTRY SERVICE SUBSCRIBER USERSERVICE_STUB RPCCALL
#   e2e.sh BUILD_DIR                 (the programs at their places in BUILD_DIR)
#
# Run it through netns-run: it listens on 127.0.0.1:8500 and the service
# registers the namespace's own address.
set -euo pipefail
if [ $# -eq 1 ]; then
  BUILD="$(cd "$1" && pwd)"
  set -- "$BUILD/tools/devregistry/devregistry" \
    "$BUILD/src/servers/micros/notification/notification" \
    "$BUILD/tools/subscriber/subscriber" \
    "$BUILD/tools/userservice_stub/userservice_stub" \
    "$BUILD/tools/rpccall/rpccall"
fi
[ $# -eq 5 ] || {
  echo "usage: e2e.sh DEVREGISTRY SERVICE SUBSCRIBER USERSERVICE_STUB RPCCALL | e2e.sh BUILD_DIR" >&2
  exit 2
}
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
DEVREG="$(abs "$1")" SERVICE="$(abs "$2")" SUB="$(abs "$3")" STUB="$(abs "$4")" CALL="$(abs "$5")"
for p in "$DEVREG" "$SERVICE" "$SUB" "$STUB" "$CALL"; do
  [ -x "$p" ] || { echo "e2e: missing program $p" >&2; exit 2; }
done

# Peers get fixed ports outside 6000-7999, where the service draws its port
# and its monitor port: two processes drawing at the same moment can pick the
# same free port, and the later one then fails to listen.
STUB_PORT=9110
SUB_PORT_BASE=9100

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
    tail -n 20 "$f"
  done
  exit 1
}
# lines FILE TEXT: how many lines of FILE hold TEXT (0 while FILE is missing).
lines() {
  local n
  n="$(grep -cF -- "$2" "$1" 2>/dev/null)" || true
  echo "${n:-0}"
}
# wait_for FILE PATTERN [COUNT] [SECONDS]: until FILE holds COUNT lines matching PATTERN.
wait_for() {
  local file="$1" pattern="$2" count="${3:-1}" limit="${4:-20}" i
  for ((i = 0; i < limit * 10; i++)); do
    [ "$(lines "$file" "$pattern")" -ge "$count" ] && return 0
    sleep 0.1
  done
  fail "$file: no $count x '$pattern' within ${limit}s"
}
# expect REPLY METHOD JSON: the service answers METHOD with exactly REPLY.
expect() {
  local want="$1" got
  shift
  got="$("$CALL" --timeout-ms 10000 notification "$@" 2>&1 || true)"
  [ "$got" = "$want" ] || fail "$* answered '$got', wanted '$want'"
}
ZERO='{"Data":"","RetCode":0}'
ACCEPTED='{"Data":"","RetCode":1}'

# Processes that register are started one after the other, each once the one
# before has registered: every instance's start writes the shared base entry
# with a lifetime, and an instance that loses the race to take it waits until
# the winner's session lapses (20 s with the development registry).
start_subscriber() { # name [flags...]
  local name="$1"
  shift
  sub_port=$((sub_port + 1))
  "$SUB" --name "$name" --port "$sub_port" --subscribe-wait-ms 10000 "$@" >"$WORK/$name.out" 2>&1 &
  pids+=($!)
  sub_pid[$name]=$!
  wait_for "$WORK/$name.out" "subscribed $name" 1 15
}
declare -A sub_pid
sub_port=$SUB_PORT_BASE

"$DEVREG" --addr 127.0.0.1 --port 8500 >"$WORK/registry.out" 2>&1 &
pids+=($!)
wait_for "$WORK/registry.out" "listening" 1 10

mkdir -p "$WORK/svc/serviceconf"
echo '{"PushTimeoutMs": 2000}' >"$WORK/svc/serviceconf/notification.json"
(cd "$WORK/svc" && exec "$SERVICE") >"$WORK/service.out" 2>&1 &
pids+=($!)
service_pid=$!
# The instance entry is written before the port listens: ask until it answers.
hello='{"Data":"Hello from notification:e2e","RetCode":0}'
reply=""
for _ in $(seq 20); do
  reply="$("$CALL" --timeout-ms 1000 notification SayHello '{"Name":"e2e"}' 2>&1 || true)"
  [ "$reply" = "$hello" ] && break
  sleep 0.25
done
[ "$reply" = "$hello" ] || fail "SayHello gave $reply"

"$STUB" --port "$STUB_PORT" >"$WORK/stub.out" 2>&1 &
pids+=($!)
wait_for "$WORK/stub.out" "serving userservices" 1 15
for s in sub1 sub2 sub3; do start_subscriber "$s"; done

# Offline users get nothing.
expect "$ZERO" AddNotification '{"UserId":42,"NotificationId":3,"Data":"early"}'
expect "$ZERO" AddUser '{"UserId":42}'
expect "$ZERO" GetNotifications '{"UserId":42}'
# Subscribing again under the same name changes nothing: sub1 still gets
# each notification once (checked below).
expect "$ZERO" Subscribe '{"Name":"sub1"}'

# Every subscriber gets every text, in order, by the time the call returns
# (subscribers print before they answer). Escaping is the service's: quotes,
# and < > & as \u escapes.
for n in 1 2 3; do
  expect "$ACCEPTED" AddNotification "{\"UserId\":42,\"NotificationId\":$n,\"Data\":\"n$n \\\"q\\\" <&>\"}"
done
want="$(for n in 1 2 3; do
  printf 'notification user=42 data={"Id":%d,"Data":"n%d \\"q\\" \\u003c\\u0026\\u003e"}\n' "$n" "$n"
done)"
for s in sub1 sub2 sub3; do
  got="$(grep '^notification ' "$WORK/$s.out" || true)"
  [ "$got" = "$want" ] || fail "$s received:\n$got\nwanted:\n$want"
done

# Kinds 1 and 2 refresh the user first; 3 does not. Kind 0 for everybody
# (user -1) refreshes too, and its refresh is sent after any of kind 3's on
# the same connection: once it is in, a refresh for kind 3 would be too.
wait_for "$WORK/stub.out" "UpdateUserInfo user=42" 2
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":0,"Data":"all"}'
wait_for "$WORK/stub.out" "UpdateUserInfo user=-1"
[ "$(lines "$WORK/stub.out" "UpdateUserInfo user=42")" -eq 2 ] || fail "kind 3 refreshed the user"
for s in sub1 sub2 sub3; do
  grep -qF 'notification user=-1 data={"Id":0,"Data":"all"}' "$WORK/$s.out" ||
    fail "$s missed the notification for everybody"
done

# A user who left gets nothing again.
expect "$ZERO" RemoveUser '{"UserId":42}'
expect "$ZERO" AddNotification '{"UserId":42,"NotificationId":9,"Data":"gone"}'

# A stopped subscriber is dropped; the others still receive.
kill -9 "${sub_pid[sub3]}"
wait "${sub_pid[sub3]}" 2>/dev/null || true
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":4,"Data":"after stop"}'
for s in sub1 sub2; do wait_for "$WORK/$s.out" '"Id":4,' 1 5; done
wait_for "$WORK/service.out" "OnNotification failed to call" 1 5
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":5,"Data":"dropped"}'
for s in sub1 sub2; do wait_for "$WORK/$s.out" '"Id":5,' 1 5; done
[ "$(lines "$WORK/service.out" "OnNotification failed to call")" -eq 1 ] ||
  fail "the stopped subscriber was pushed to again"

# A subscriber that never answers is dropped after the push deadline, and
# later notifications reach the others again.
start_subscriber sub4 --no-answer
started=$SECONDS
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":6,"Data":"stuck"}'
[ $((SECONDS - started)) -le 5 ] || fail "the push to the silent subscriber outlived its deadline"
grep -qF '"Id":6,' "$WORK/sub4.out" || fail "the silent subscriber was not pushed to"
wait_for "$WORK/service.out" "OnNotification failed to call" 2 5
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":7,"Data":"again"}'
for s in sub1 sub2; do wait_for "$WORK/$s.out" '"Id":7,' 1 5; done
grep -qF '"Id":7,' "$WORK/sub4.out" && fail "the silent subscriber was pushed to again"
kill -0 "$service_pid" 2>/dev/null || fail "the service is gone"
echo "e2e: all checks passed"

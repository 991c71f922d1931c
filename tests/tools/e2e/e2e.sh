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
KILL_SIGNAL=KILL FAIL_TAIL=20
# WORK, pids, cleanup, fail, lines, expect_line, start_registry, run_service,
# await_hello
. "$(dirname "${BASH_SOURCE[0]}")/../../../tools/bench/work.sh"
DEVREG="$(abs_path "$1")" SERVICE="$(abs_path "$2")" SUB="$(abs_path "$3")" STUB="$(abs_path "$4")"
CALL="$(abs_path "$5")"
need_programs "$DEVREG" "$SERVICE" "$SUB" "$STUB" "$CALL"

# Peers get fixed ports outside 6000-7999, where the service draws its port
# and its monitor port: two processes drawing at the same moment can pick the
# same free port, and the later one then fails to listen.
STUB_PORT=9110
SUB_PORT_BASE=9100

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
  expect_line "$WORK/$name.out" "subscribed $name" 15
}
declare -A sub_pid
sub_port=$SUB_PORT_BASE

start_registry

run_service service '{"PushTimeoutMs": 2000}'
await_hello e2e 20 0.25

"$STUB" --port "$STUB_PORT" >"$WORK/stub.out" 2>&1 &
pids+=($!)
expect_line "$WORK/stub.out" "serving userservices" 15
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
expect_line "$WORK/stub.out" "UpdateUserInfo user=42" 20 2
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":0,"Data":"all"}'
expect_line "$WORK/stub.out" "UpdateUserInfo user=-1"
[ "$(lines "$WORK/stub.out" "UpdateUserInfo user=42")" -eq 2 ] || fail "kind 3 refreshed the user"
for s in sub1 sub2 sub3; do
  grep -qF 'notification user=-1 data={"Id":0,"Data":"all"}' "$WORK/$s.out" ||
    fail "$s missed the notification for everybody"
done

# A user who left gets nothing again.
expect "$ZERO" RemoveUser '{"UserId":42}'
expect "$ZERO" AddNotification '{"UserId":42,"NotificationId":9,"Data":"gone"}'

# A stopped subscriber (still listed in the registry: killed, its entry
# lapses later) is dropped once its pushes failed in two passes at least
# PushTimeoutMs (2 s) apart; the others still receive meanwhile.
kill -9 "${sub_pid[sub3]}"
wait "${sub_pid[sub3]}" 2>/dev/null || true
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":4,"Data":"after stop"}'
for s in sub1 sub2; do expect_line "$WORK/$s.out" '"Id":4,' 5; done
expect_line "$WORK/service.out" "OnNotification failed to call" 5
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":5,"Data":"too soon"}'
for s in sub1 sub2; do expect_line "$WORK/$s.out" '"Id":5,' 5; done
[ "$(lines "$WORK/service.out" "OnNotification failed to call")" -eq 2 ] ||
  fail "the stopped subscriber was not tried again within PushTimeoutMs"
sleep 2.1
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":10,"Data":"dropped"}'
expect_line "$WORK/service.out" "subscriber [sub3] dropped (unreachable)" 5
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":11,"Data":"gone"}'
for s in sub1 sub2; do expect_line "$WORK/$s.out" '"Id":11,' 5; done
[ "$(lines "$WORK/service.out" "OnNotification failed to call")" -eq 3 ] ||
  fail "the dropped subscriber was pushed to again"

# A subscriber that never answers costs each pass one push deadline; its
# pushes fail in two passes a deadline apart, so the second drops it, and
# later notifications reach only the others.
start_subscriber sub4 --no-answer
started=$SECONDS
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":6,"Data":"stuck"}'
[ $((SECONDS - started)) -le 5 ] || fail "the push to the silent subscriber outlived its deadline"
grep -qF '"Id":6,' "$WORK/sub4.out" || fail "the silent subscriber was not pushed to"
expect_line "$WORK/service.out" "OnNotification failed to call" 5 4
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":7,"Data":"again"}'
for s in sub1 sub2; do expect_line "$WORK/$s.out" '"Id":7,' 5; done
expect_line "$WORK/service.out" "subscriber [sub4] dropped (unreachable)" 5
expect "$ACCEPTED" AddNotification '{"UserId":-1,"NotificationId":8,"Data":"after drop"}'
for s in sub1 sub2; do expect_line "$WORK/$s.out" '"Id":8,' 5; done
grep -qF '"Id":8,' "$WORK/sub4.out" && fail "the silent subscriber was pushed to after it was dropped"
kill -0 "$service_pid" 2>/dev/null || fail "the service is gone"
echo "e2e: all checks passed"

#!/usr/bin/env bash
# What one more subscriber costs an AddNotification: the call's latency with
# 1, 10 and 50 sample subscribers online, beside the round trip of a binary
# SayHello to the same service. Everything (development registry, the
# service, one subscriber process per subscriber, the timing client) runs in
# a private network namespace; calls go one at a time over one connection.
#
#   tools/bench/fanout.sh [BUILD_DIR]     (default: build/release; needs the
#                                          targets devregistry, notification,
#                                          subscriber, rpccall, fanoutbench)
#   CALLS=5000 COUNTS="1 5 20" tools/bench/fanout.sh build/e2e
#   SERVICE=/path/to/other/notification tools/bench/fanout.sh
#                                         (another build of the service, same tools)
#   PERF=1 tools/bench/fanout.sh build/e2e   (also the service's CPU time and
#                                          context switches per AddNotification,
#                                          from perf stat)
#
# The anchor, measured in the same run: the same passes with nothing but
# the protocol in them. echo_fanout (echo_fanout.c, built here) sends one
# frame to each of as many frame_echo processes (../shared/tools/frame_echo.c,
# a responder that does no work) and waits for every reply. Its ratio
# between the most and the fewest responders is what the machine itself
# charges for waking that many processes; FRAME_ECHO_SRC overrides where
# frame_echo.c is.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

CALLS="${CALLS:-2000}"
WARMUP="${WARMUP:-200}"
COUNTS="${COUNTS:-1 10 50}"
# Subscribers listen on fixed ports away from 6000-7999, where the service
# draws its own port and its monitor's.
SUB_PORT_BASE=9100
ECHO_PORT_BASE=9400
DEVREG="$BUILD/tools/devregistry/devregistry"
SERVICE="${SERVICE:-$BUILD/src/servers/micros/notification/notification}"
SUB="$BUILD/tools/subscriber/subscriber"
CALL="$BUILD/tools/rpccall/rpccall"
BENCH="$BUILD/tools/fanoutbench/fanoutbench"
for f in "$DEVREG" "$SERVICE" "$SUB" "$CALL" "$BENCH"; do
  [ -x "$f" ] || { echo "missing $f (build the devregistry, notification, subscriber, rpccall and fanoutbench targets)" >&2; exit 1; }
done
for n in $COUNTS; do
  [ "$n" -ge 1 ] && [ "$n" -le 200 ] || { echo "COUNTS are 1 to 200" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/work.sh"
build_frame_echo
cc -O2 -o "$WORK/echo_fanout" "$(dirname "${BASH_SOURCE[0]}")/echo_fanout.c" || die "cannot build echo_fanout"
start_registry

mkdir -p "$WORK/svc/serviceconf"
echo '{"LogLevel": "release", "FileLevel": "release"}' >"$WORK/svc/serviceconf/notification.json"
(cd "$WORK/svc" && exec "$SERVICE") >"$WORK/service.out" 2>&1 &
SERVICE_PID=$!
pids+=($!)
for _ in $(seq 80); do
  "$CALL" --timeout-ms 1000 notification SayHello '{"Name":"fanout"}' >/dev/null 2>&1 && break
  sleep 0.25
done
ADDR="$("$CALL" --list notification | head -n 1)"
[ -n "$ADDR" ] || die "the service did not register"
"$CALL" --addr "$ADDR" --timeout-ms 1000 notification SayHello '{"Name":"fanout"}' >/dev/null ||
  die "the service does not answer at $ADDR"

# Subscribers start one after another: instances that register at the same
# moment contend for the registry's shared base entry.
online=0
add_subscribers() { # up to this many online
  while [ "$online" -lt "$1" ]; do
    online=$((online + 1))
    "$SUB" --name "fan$online" --port "$((SUB_PORT_BASE + online))" >"$WORK/sub$online.out" 2>&1 &
    pids+=($!)
    wait_for "$WORK/sub$online.out" "subscribed fan$online" 30 || die "subscriber $online did not subscribe"
  done
}
# frame_echo processes, started one after another up to this many; idle
# while the service is timed.
echoes=0
add_echoes() {
  while [ "$echoes" -lt "$1" ]; do
    echoes=$((echoes + 1))
    "$WORK/frame_echo" "$((ECHO_PORT_BASE + echoes))" >"$WORK/echo$echoes.out" 2>&1 &
    pids+=($!)
  done
  for i in $(seq "$1"); do
    wait_accepting "$((ECHO_PORT_BASE + i))" || die "frame_echo on port $((ECHO_PORT_BASE + i)) did not start"
  done
}
# p50 and p99 in microseconds of a pass over that many frame_echo processes.
measure_echoes() { # responders
  local ports=()
  for i in $(seq "$1"); do ports+=("$((ECHO_PORT_BASE + i))"); done
  timeout 300 "$WORK/echo_fanout" --calls "$CALLS" --warmup "$WARMUP" "${ports[@]}" |
    tee -a "$WORK/bench.out" | sed -E 's/.* p50_us=([0-9.]+) p99_us=([0-9.]+).*/\1 \2/'
}
# p50 and p99 in microseconds of one method. With PERF set, the service's
# CPU time and context switches are counted over the whole run (warm-up
# included) and set against the calls.
measure() { # method subscribers
  local perf=() stat="$WORK/perf.$1.$2"
  [ -n "${PERF:-}" ] && perf=(perf stat -x, -e task-clock,context-switches -p "$SERVICE_PID" -o "$stat" --)
  timeout 300 "${perf[@]}" "$BENCH" --addr "$ADDR" --method "$1" --calls "$CALLS" \
    --warmup "$WARMUP" --timeout-ms 5000 | tee -a "$WORK/bench.out" |
    sed -E 's/.* p50_us=([0-9.]+) p99_us=([0-9.]+).*/\1 \2/'
  [ -z "${PERF:-}" ] && return 0
  awk -F, -v calls="$((CALLS + WARMUP))" -v n="$2" -v m="$1" '
    $3 == "task-clock" { cpu = $1 }
    $3 == "context-switches" { cs = $1 }
    END {
      printf "perf %s with %d subscribers: %.1f us service CPU and %.1f context switches per call\n",
        m, n, cpu * 1000 / calls, cs / calls
      if (m == "AddNotification") printf "%d %.3f\n", n, cpu * 1000 / calls >>cpufile
    }' cpufile="$WORK/cpu.add" "$stat" >>"$WORK/perf.out"
}

echo "$CALLS calls per figure after $WARMUP warm-up calls; AddNotification to user -1, kind 3"
printf '%12s %14s %14s %14s %14s %14s %14s\n' "subscribers" "AddNotif p50" "AddNotif p99" \
  "SayHello p50" "SayHello p99" "echo pass p50" "echo pass p99"
first_p50="" first_n="" first_rtt="" last_p50="" last_n="" last_rtt="" first_echo="" last_echo=""
for n in $COUNTS; do
  add_subscribers "$n"
  read -r hello50 hello99 < <(measure SayHello "$n")
  read -r add50 add99 < <(measure AddNotification "$n")
  add_echoes "$n"
  read -r echo50 echo99 < <(measure_echoes "$n")
  [ -n "$add50" ] && [ -n "$hello50" ] && [ -n "$echo50" ] || die "a timing run failed"
  printf '%12d %11.1f us %11.1f us %11.1f us %11.1f us %11.1f us %11.1f us\n' \
    "$n" "$add50" "$add99" "$hello50" "$hello99" "$echo50" "$echo99"
  [ -z "$first_p50" ] && first_p50="$add50" first_n="$n" first_rtt="$hello50" first_echo="$echo50"
  last_p50="$add50" last_n="$n" last_rtt="$hello50" last_echo="$echo50"
done
# Each subscriber adds one push, made and awaited in turn: the slope of the
# median between the fewest and the most subscribers is what one costs. The
# round trip it is set against is measured at both ends, since it moves with
# the machine's load.
if [ "$last_n" -gt "$first_n" ]; then
  awk -v a="$first_p50" -v b="$last_p50" -v na="$first_n" -v nb="$last_n" \
    -v ra="$first_rtt" -v rb="$last_rtt" -v ea="$first_echo" -v eb="$last_echo" 'BEGIN {
    per = (b - a) / (nb - na)
    printf "cost per subscriber: (p50 at %d - p50 at %d) / %d = %.1f us\n", nb, na, nb - na, per
    printf "  = %.2f x the SayHello p50 with %d subscribers, %.2f x with %d\n",
      per / rb, nb, per / ra, na
    printf "AddNotification p50 with %d subscribers / with %d: %.1f (goal <= 10)\n", nb, na, b / a
    printf "echo pass p50 with %d frame_echo / with %d: %.1f (the machine alone)\n", nb, na, eb / ea
    printf "cost per responder of the echo pass: %.1f us; the service per subscriber / it: %.2f\n",
      (eb - ea) / (nb - na), per / ((eb - ea) / (nb - na))
  }'
fi
if [ -n "${PERF:-}" ]; then
  # The last timing's perf summary is written by a process substitution
  # that may still be running: wait (bounded) for all of them.
  counts=$(wc -w <<<"$COUNTS")
  for _ in $(seq 100); do
    [ "$(cat "$WORK/perf.out" 2>/dev/null | wc -l)" -ge $((counts * 2)) ] &&
      [ "$(cat "$WORK/cpu.add" 2>/dev/null | wc -l)" -ge "$counts" ] && break
    sleep 0.1
  done
  cat "$WORK/perf.out"
  # One push: the AddNotification CPU added per extra subscriber.
  awk 'NR == 1 { n1 = $1; c1 = $2 } { n2 = $1; c2 = $2 }
    END { if (n2 > n1) printf "service CPU per push: (CPU at %d - CPU at %d) / %d = %.1f us\n",
      n2, n1, n2 - n1, (c2 - c1) / (n2 - n1) }' "$WORK/cpu.add"
fi

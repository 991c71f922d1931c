#!/usr/bin/env bash
# Every speed figure of the notification service in one run, each set
# against an anchor measured in the same run:
#   - serving: CPU per SayHello at 50 connections x 16 in flight over
#     frame_echo's CPU per frame (../shared/tools/frame_echo.c, a responder
#     that decodes and dispatches nothing), and rpcload's
#     (../shared/tools/rpcload.c, a light single-threaded client) throughput
#     at 50 x 16 and 50 x 1 and p50 at 1 x 1 over frame_echo's; serving.sh
#     gives them when it is there, else the service itself is measured here;
#   - the service's own client, one call at a time (fanoutbench) against
#     rpcload's 1 x 1 p50 on the same service;
#   - AddNotification under load beside SayHello (push_load.sh);
#   - what one more subscriber costs an AddNotification against what one
#     more responder costs a bare pass (fanout.sh).
# Each part runs in a private network namespace of its own; every load run
# is bounded in time (SECONDS_EACH) or in calls (CALLS).
#
#   tools/bench/all.sh [BUILD_DIR]   (default: build/release; needs the
#                                     targets devregistry, notification,
#                                     subscriber, rpccall, loadgen, fanoutbench)
#   SECONDS_EACH=5 CALLS=2000 FANOUT_COUNTS="1 10 50" tools/bench/all.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

SECONDS_EACH="${SECONDS_EACH:-5}"
CALLS="${CALLS:-2000}"
FANOUT_COUNTS="${FANOUT_COUNTS:-1 10 50}"
ECHO_PORT=9390
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/work.sh"
DEVREG="$BUILD/tools/devregistry/devregistry" SERVICE="$BUILD/src/servers/micros/notification/notification"
CALL="$BUILD/tools/rpccall/rpccall" BENCH="$BUILD/tools/fanoutbench/fanoutbench"
need_programs --hint "build the devregistry, notification, subscriber, rpccall, loadgen and fanoutbench targets" \
  "$DEVREG" "$SERVICE" "$CALL" "$BENCH" "$BUILD/tools/subscriber/subscriber" "$BUILD/tools/loadgen/loadgen"
[ "$SECONDS_EACH" -ge 1 ] && [ "$SECONDS_EACH" -le 60 ] || die "SECONDS_EACH is 1 to 60"
[ "$CALLS" -ge 100 ] && [ "$CALLS" -le 100000 ] || die "CALLS is 100 to 100000"
RPCLOAD_SRC="${RPCLOAD_SRC:-$ROOT/../shared/tools/rpcload.c}"
[ -f "$RPCLOAD_SRC" ] || die "missing $RPCLOAD_SRC (set RPCLOAD_SRC)"
cc -O2 -o "$WORK/rpcload" "$RPCLOAD_SRC" -lm || die "cannot build rpcload"
build_frame_echo

# A part in a namespace of its own (its fixed ports and registry), keeping
# only its summary lines.
part() { # TITLE SCRIPT PATTERN
  echo "== $1"
  env -u NF_BENCH_IN_NETNS "$2" "$BUILD" >"$WORK/part.out" 2>&1 || {
    tail -n 20 "$WORK/part.out"
    die "$(basename "$2") failed"
  }
  grep -E "$3" "$WORK/part.out" || true
}

TICK="$(getconf CLK_TCK)"
# CPU time of PID so far in microseconds, every thread, user and system.
cpu_us() { sed -E 's/^.*\) //' "/proc/$1/stat" | awk -v t="$TICK" '{ print ($12 + $13) * 1e6 / t }'; }
# "RPS P50_US CPU_US_PER_REPLY" of one rpcload run: PID HOST PORT CONNS INFLIGHT
rpcload() {
  local before after out
  before="$(cpu_us "$1")"
  out="$(timeout $((SECONDS_EACH + 60)) "$WORK/rpcload" "$2" "$3" "$4" "$5" "$SECONDS_EACH")" ||
    die "rpcload failed: $out"
  after="$(cpu_us "$1")"
  echo "$1 $2:$3 $out" >>"$WORK/rpcload.out"
  awk -v b="$before" -v a="$after" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%s %s %.3f\n", v["rps"], v["p50_us"], (v["replies"] > 0 ? (a - b) / v["replies"] : 0)
  }' <<<"$out"
}

# The service, found through the development registry: sets svc, host, port.
start_service() {
  start_registry
  run_service svc '{"LogLevel": "release", "FileLevel": "release"}'
  svc=$service_pid
  for _ in $(seq 80); do
    "$CALL" --timeout-ms 1000 notification SayHello '{"Name":"all"}' >/dev/null 2>&1 && break
    sleep 0.25
  done
  local addr
  addr="$("$CALL" --list notification | head -n 1)"
  [ -n "$addr" ] || die "the service did not register"
  addr="${addr#tcp@}" host="${addr%:*}" port="${addr##*:}"
}

# The serving figures of SayHello against the service.
serving_here() {
  "$WORK/frame_echo" "$ECHO_PORT" >"$WORK/frame_echo.out" 2>&1 &
  local echo=$!
  pids+=($echo)
  wait_accepting "$ECHO_PORT" || die "frame_echo does not accept"

  # Warm both (threads, allocator) first; then each shape against both,
  # back to back, so that both see the same machine.
  rpcload "$svc" "$host" "$port" 50 16 >/dev/null
  rpcload "$echo" 127.0.0.1 "$ECHO_PORT" 50 16 >/dev/null
  local e16 r16 ecpu rcpu e1 r1 ep rp _
  read -r e16 _ ecpu < <(rpcload "$echo" 127.0.0.1 "$ECHO_PORT" 50 16)
  read -r r16 _ rcpu < <(rpcload "$svc" "$host" "$port" 50 16)
  read -r e1 _ _ < <(rpcload "$echo" 127.0.0.1 "$ECHO_PORT" 50 1)
  read -r r1 _ _ < <(rpcload "$svc" "$host" "$port" 50 1)
  read -r _ ep _ < <(rpcload "$echo" 127.0.0.1 "$ECHO_PORT" 1 1)
  read -r _ rp _ < <(rpcload "$svc" "$host" "$port" 1 1)
  awk -v e16="$e16" -v r16="$r16" -v ec="$ecpu" -v rc="$rcpu" -v e1="$e1" -v r1="$r1" \
    -v ep="$ep" -v rp="$rp" 'BEGIN {
    printf "SayHello CPU per call at 50 x 16: %.2f us, frame_echo %.2f us per frame: ratio %.2f (goal <= 3)\n", rc, ec, rc / ec
    printf "SayHello 50 x 16: %.0f / %.0f req/s = %.2f (goal >= 0.5)\n", r16, e16, r16 / e16
    printf "SayHello 50 x 1:  %.0f / %.0f req/s = %.2f (goal >= 0.8)\n", r1, e1, r1 / e1
    printf "SayHello 1 x 1 p50: %d / %d us = %.2f (goal <= 1.3)\n", rp, ep, rp / ep
  }'
}

# The service's own client one call at a time over one connection, against
# rpcload's p50 at 1 x 1 on the same service, taken right after it.
own_client() {
  local own rp _
  own="$(timeout 300 "$BENCH" --addr "$host:$port" --method SayHello --calls "$CALLS" \
    --warmup 200 --timeout-ms 5000 | sed -E 's/.* p50_us=([0-9.]+) .*/\1/')" || die "fanoutbench failed"
  read -r _ rp _ < <(rpcload "$svc" "$host" "$port" 1 1)
  awk -v o="$own" -v r="$rp" 'BEGIN {
    printf "own client 1 x 1 p50: %.1f us, rpcload %d us: ratio %.2f (goal <= 1.5)\n", o, r, o / r
  }'
}

export SECONDS_EACH CALLS
if [ -x "$HERE/serving.sh" ]; then
  part "serving (serving.sh)" "$HERE/serving.sh" "ratio|req/s =|p50:|RSS"
  echo "== own client"
  start_service
else
  echo "== serving (rpcload against the service and frame_echo)"
  start_service
  serving_here
fi
own_client
# The parts below start services of their own: this one ends first.
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

part "AddNotification under load (push_load.sh)" "$HERE/push_load.sh" \
  "subscribers,|SayHello:|AddNotification:|goal|CPU per"
COUNTS="$FANOUT_COUNTS" part "fan-out (fanout.sh)" "$HERE/fanout.sh" \
  "cost per|p50 with|per responder|^ +[0-9]+ "

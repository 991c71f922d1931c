#!/usr/bin/env bash
# Serving figures of the binary door, each against frame_echo
# (../shared/tools/frame_echo.c: a single-threaded responder of the same
# frames that decodes and dispatches nothing, the limit of the protocol on
# this machine) measured in the same run, with rpcload
# (../shared/tools/rpcload.c, a light single-threaded client) as the load
# generator, for SayHello and for AddUser (memory engine):
#   - CPU time the server spends per call (process CPU / replies) at
#     50 connections x 16 in flight and at 50 x 1 (where every call is a
#     wake-up of its own), over frame_echo's CPU per frame;
#   - throughput at 50 x 16 and 50 x 1 over frame_echo's;
#   - p50 with one connection and one call in flight over frame_echo's;
# then the memory 10,000 idle connections add to the server. Everything runs
# in a private network namespace and connects to 127.0.0.1 only.
#
#   tools/bench/serving.sh [BUILD_DIR]           (default: build/release)
#   SECONDS_EACH=5 IDLE=10000 METHODS="SayHello AddUser" tools/bench/serving.sh
#   BENCHHOST=path/benchhost                     (default: BUILD_DIR/tools/benchhost/benchhost)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

SECONDS_EACH="${SECONDS_EACH:-5}"
IDLE="${IDLE:-10000}"
METHODS="${METHODS:-SayHello AddUser}"
RPC_PORT=7490
ECHO_PORT=7491
BENCHHOST="${BENCHHOST:-$BUILD/tools/benchhost/benchhost}"
LOADGEN="$BUILD/tools/loadgen/loadgen"

source "$(dirname "${BASH_SOURCE[0]}")/work.sh"
need_programs --hint "build the benchhost and loadgen targets" "$BENCHHOST" "$LOADGEN"
RPCLOAD_SRC="${RPCLOAD_SRC:-$ROOT/../shared/tools/rpcload.c}"
[ -f "$RPCLOAD_SRC" ] || die "missing $RPCLOAD_SRC (set RPCLOAD_SRC)"
cc -O2 -o "$WORK/rpcload" "$RPCLOAD_SRC" -lm || die "cannot build rpcload"
build_frame_echo

# Both ends of every idle connection live in this namespace.
ulimit -n "$((IDLE * 2 + 1024))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

"$WORK/frame_echo" "$ECHO_PORT" >"$WORK/frame_echo.out" 2>&1 &
ECHO_PID=$!
pids+=($ECHO_PID)
"$BENCHHOST" --host 127.0.0.1 --port "$RPC_PORT" >"$WORK/benchhost.out" 2>&1 &
HOST_PID=$!
pids+=($HOST_PID)
wait_accepting "$ECHO_PORT" || fail "frame_echo does not accept"
wait_accepting "$RPC_PORT" || fail "benchhost does not accept"

TICK="$(getconf CLK_TCK)"
# CPU time of PID so far, in microseconds (user + system).
cpu_us() { awk -v t="$TICK" '{print ($14 + $15) * 1000000 / t}' "/proc/$1/stat"; }
# "RPS P50_US CPU_US_PER_REPLY" of one rpcload run: PID PORT CONNS INFLIGHT METHOD
run() {
  local before after out
  before="$(cpu_us "$1")"
  out="$(timeout $((SECONDS_EACH + 60)) "$WORK/rpcload" 127.0.0.1 "$2" "$3" "$4" "$SECONDS_EACH" \
    notification "$5")"
  after="$(cpu_us "$1")"
  echo "$5 $1 $out" >>"$WORK/rpcload.out"
  echo "$out" | awk -v b="$before" -v a="$after" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%s %s %.3f\n", v["rps"], v["p50_us"], ((v["replies"] > 0) ? (a - b) / v["replies"] : 0) }'
}

for m in $METHODS; do
  # Warm both servers (threads, codecs, allocator) first.
  run "$HOST_PID" "$RPC_PORT" 50 16 "$m" >/dev/null
  run "$ECHO_PID" "$ECHO_PORT" 50 16 "$m" >/dev/null
  # Each shape runs against frame_echo and the service back to back, so
  # both see the same machine.
  read -r e16 _ ecpu < <(run "$ECHO_PID" "$ECHO_PORT" 50 16 "$m")
  read -r r16 _ rcpu < <(run "$HOST_PID" "$RPC_PORT" 50 16 "$m")
  read -r e1 _ ecpu1 < <(run "$ECHO_PID" "$ECHO_PORT" 50 1 "$m")
  read -r r1 _ rcpu1 < <(run "$HOST_PID" "$RPC_PORT" 50 1 "$m")
  read -r _ ep _ < <(run "$ECHO_PID" "$ECHO_PORT" 1 1 "$m")
  read -r _ rp _ < <(run "$HOST_PID" "$RPC_PORT" 1 1 "$m")
  awk -v m="$m" -v e16="$e16" -v r16="$r16" -v ec="$ecpu" -v rc="$rcpu" -v e1="$e1" -v r1="$r1" \
    -v ec1="$ecpu1" -v rc1="$rcpu1" -v ep="$ep" -v rp="$rp" 'BEGIN {
    printf "%-8s CPU per call at 50 x 16: %.2f us, frame_echo %.2f us per frame: ratio %.2f (goal <= 3)\n", m, rc, ec, rc / ec
    printf "%-8s CPU per call at 50 x 1:  %.2f us, frame_echo %.2f us per frame: ratio %.2f\n", m, rc1, ec1, rc1 / ec1
    printf "%-8s 50 x 16: %.0f / %.0f req/s = %.2f (goal >= %s)\n", m, r16, e16, r16 / e16, m == "SayHello" ? "0.5" : "0.4"
    printf "%-8s 50 x 1:  %.0f / %.0f req/s = %.2f (goal >= %s)\n", m, r1, e1, r1 / e1, m == "SayHello" ? "0.8" : "0.7"
    printf "%-8s 1 x 1 p50: %d / %d us = %.2f (goal <= 1.3)\n", m, rp, ep, rp / ep
  }'
done

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
rss_before="$(rss_kb "$HOST_PID")"
timeout 300 "$LOADGEN" --addr "127.0.0.1:$RPC_PORT" --idle "$IDLE" --hold 5 --timeout 120 \
  >"$WORK/idle.out" &
idle_pid=$!
wait_for "$WORK/idle.out" "idle:" 120 || fail "the idle connections did not open"
sleep 1
rss_during="$(rss_kb "$HOST_PID")"
wait "$idle_pid" || true
awk -v b="$rss_before" -v d="$rss_during" -v n="$IDLE" 'BEGIN {
  printf "server RSS: %.1f MB, %.1f MB with %d idle connections: %.1f MB extra (goal <= 40)\n",
    b / 1024, d / 1024, n, (d - b) / 1024 }'

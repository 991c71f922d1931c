#!/usr/bin/env bash
# Throughput and latency of the RPC server against two anchors measured in
# the same run on this machine: frame_echo (../shared/tools/frame_echo.c, a
# single-threaded responder of the same frames that decodes and dispatches
# nothing: the limit of the protocol here), built by this script, driven by
# the same load generator; and a local Redis PING. Then the memory that idle
# binary connections cost the server. Everything runs in a private network
# namespace and connects only to 127.0.0.1.
#
#   tools/bench/rpc_vs_redis.sh [BUILD_DIR]     (default: build/release)
#   REQUESTS=300000 IDLE=10000 tools/bench/rpc_vs_redis.sh
#   FRAME_ECHO_SRC=path/frame_echo.c            (default: ../shared/tools/frame_echo.c)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

REQUESTS="${REQUESTS:-300000}"
IDLE="${IDLE:-10000}"
REDIS_PORT=6390
RPC_PORT=7390
ECHO_PORT=7391
LOADGEN="$BUILD/tools/loadgen/loadgen"
BENCHHOST="$BUILD/tools/benchhost/benchhost"
for f in "$LOADGEN" "$BENCHHOST"; do
  [ -x "$f" ] || { echo "missing $f (build the loadgen and benchhost targets)" >&2; exit 1; }
done

# Both ends of every idle connection live in this namespace.
ulimit -n "$(( IDLE * 2 + 1024 ))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

source "$(dirname "${BASH_SOURCE[0]}")/work.sh"

build_frame_echo
"$WORK/frame_echo" "$ECHO_PORT" >"$WORK/frame_echo.log" 2>&1 &
pids+=($!)

redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no \
  --dir "$WORK" --logfile "$WORK/redis.log" &
pids+=($!)
"$BENCHHOST" --host 127.0.0.1 --port "$RPC_PORT" >"$WORK/benchhost.log" 2>&1 &
HOST_PID=$!
pids+=($HOST_PID)

for _ in $(seq 100); do
  if redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping >/dev/null 2>&1 &&
    grep -q "serving" "$WORK/benchhost.log" &&
    accepting "$ECHO_PORT"; then break; fi
  sleep 0.1
done

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
redis_rate() { # extra redis-benchmark args...
  timeout 120 redis-benchmark -h 127.0.0.1 -p "$REDIS_PORT" -t ping_mbulk -c 50 -n "$REQUESTS" \
    -q "$@" | tr '\r' '\n' | grep -o '[0-9.]* requests per second' | tail -1 | cut -d' ' -f1
}
# "RATE P50" of one loadgen run: port connections inflight requests
load() {
  timeout 120 "$LOADGEN" --addr "127.0.0.1:$1" --connections "$2" --inflight "$3" \
    --requests "$4" --timeout 100 | tee -a "$WORK/loadgen.out" |
    sed -nE 's/.* ([0-9.]+) req\/s.*p50 ([0-9.]+) us.*/\1 \2/p'
}

# Warm both servers (the service's threads, the codecs) first.
for port in "$RPC_PORT" "$ECHO_PORT"; do
  "$LOADGEN" --addr "127.0.0.1:$port" --connections 50 --inflight 16 --requests 50000 \
    --timeout 60 >/dev/null
done

# Each shape runs against frame_echo and the service back to back, so both
# see the same machine.
ONE_REQUESTS="$((REQUESTS / 10))"
read -r echo16 _ < <(load "$ECHO_PORT" 50 16 "$REQUESTS")
read -r rpc16 _ < <(load "$RPC_PORT" 50 16 "$REQUESTS")
read -r echo1 _ < <(load "$ECHO_PORT" 50 1 "$REQUESTS")
read -r rpc1 _ < <(load "$RPC_PORT" 50 1 "$REQUESTS")
read -r _ echoP50 < <(load "$ECHO_PORT" 1 1 "$ONE_REQUESTS")
read -r _ rpcP50 < <(load "$RPC_PORT" 1 1 "$ONE_REQUESTS")
redis1="$(redis_rate)"
redis16="$(redis_rate -P 16)"
cat "$WORK/loadgen.out"

rss_before="$(rss_kb "$HOST_PID")"
timeout 300 "$LOADGEN" --addr "127.0.0.1:$RPC_PORT" --idle "$IDLE" --hold 5 --timeout 120 \
  >"$WORK/idle.out" &
idle_pid=$!
for _ in $(seq 1200); do
  grep -q "idle:" "$WORK/idle.out" && break
  sleep 0.1
done
sleep 1
rss_during="$(rss_kb "$HOST_PID")"
cat "$WORK/idle.out"
wait "$idle_pid" || true

awk -v r1="$redis1" -v p1="$rpc1" -v r16="$redis16" -v p16="$rpc16" \
  -v e1="$echo1" -v e16="$echo16" -v ep="$echoP50" -v pp="$rpcP50" \
  -v before="$rss_before" -v during="$rss_during" -v idle="$IDLE" 'BEGIN {
  printf "frame_echo 50 x 16:          %10.0f req/s\n", e16
  printf "rpc SayHello 50 x 16:        %10.0f req/s  ratio %.2f (goal >= 0.5)\n", p16, p16 / e16
  printf "frame_echo 50 x 1:           %10.0f req/s\n", e1
  printf "rpc SayHello 50 x 1:         %10.0f req/s  ratio %.2f (goal >= 0.8)\n", p1, p1 / e1
  printf "frame_echo 1 x 1 p50:        %10.1f us\n", ep
  printf "rpc SayHello 1 x 1 p50:      %10.1f us     ratio %.2f (goal <= 1.3)\n", pp, pp / ep
  printf "redis PING -c 50:            %10.0f req/s  rpc 50 x 1 / redis %.2f\n", r1, p1 / r1
  printf "redis PING -c 50 -P 16:      %10.0f req/s  rpc 50 x 16 / redis %.2f\n", r16, p16 / r16
  printf "server RSS: %.1f MB idle, %.1f MB with %d idle connections: %.1f MB extra (goal <= 40)\n",
    before / 1024, during / 1024, idle, (during - before) / 1024
}'

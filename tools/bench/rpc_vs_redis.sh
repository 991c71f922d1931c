#!/usr/bin/env bash
# Throughput of the RPC server against a local Redis PING on this machine,
# and the memory that idle binary connections cost the server. Everything
# runs in a private network namespace and connects only to 127.0.0.1.
#
#   tools/bench/rpc_vs_redis.sh [BUILD_DIR]     (default: build/release)
#   REQUESTS=300000 IDLE=10000 tools/bench/rpc_vs_redis.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

REQUESTS="${REQUESTS:-300000}"
IDLE="${IDLE:-10000}"
REDIS_PORT=6390
RPC_PORT=7390
LOADGEN="$BUILD/tools/loadgen/loadgen"
BENCHHOST="$BUILD/tools/benchhost/benchhost"
for f in "$LOADGEN" "$BENCHHOST"; do
  [ -x "$f" ] || { echo "missing $f (build the loadgen and benchhost targets)" >&2; exit 1; }
done

# Both ends of every idle connection live in this namespace.
ulimit -n "$(( IDLE * 2 + 1024 ))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

WORK="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' --appendonly no \
  --dir "$WORK" --logfile "$WORK/redis.log" &
pids+=($!)
"$BENCHHOST" --host 127.0.0.1 --port "$RPC_PORT" >"$WORK/benchhost.log" 2>&1 &
HOST_PID=$!
pids+=($HOST_PID)

for _ in $(seq 100); do
  if redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping >/dev/null 2>&1 &&
    grep -q "serving" "$WORK/benchhost.log"; then break; fi
  sleep 0.1
done

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
redis_rate() { # extra redis-benchmark args...
  timeout 120 redis-benchmark -h 127.0.0.1 -p "$REDIS_PORT" -t ping_mbulk -c 50 -n "$REQUESTS" \
    -q "$@" | tr '\r' '\n' | grep -o '[0-9.]* requests per second' | tail -1 | cut -d' ' -f1
}
rpc_rate() { # inflight
  timeout 120 "$LOADGEN" --addr "127.0.0.1:$RPC_PORT" --connections 50 --inflight "$1" \
    --requests "$REQUESTS" --timeout 100 | tee -a "$WORK/loadgen.out" |
    grep -o '[0-9.]* req/s' | cut -d' ' -f1
}

# Warm the server's workers and the codecs first.
"$LOADGEN" --addr "127.0.0.1:$RPC_PORT" --connections 50 --inflight 16 --requests 50000 \
  --timeout 60 >/dev/null

redis1="$(redis_rate)"
rpc1="$(rpc_rate 1)"
redis16="$(redis_rate -P 16)"
rpc16="$(rpc_rate 16)"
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
  -v before="$rss_before" -v during="$rss_during" -v idle="$IDLE" 'BEGIN {
  printf "redis PING -c 50:            %10.0f req/s\n", r1
  printf "rpc SayHello 50 x 1:         %10.0f req/s  ratio %.2f (goal >= 1.0)\n", p1, p1 / r1
  printf "redis PING -c 50 -P 16:      %10.0f req/s\n", r16
  printf "rpc SayHello 50 x 16:        %10.0f req/s  ratio %.2f (goal >= 0.5)\n", p16, p16 / r16
  printf "server RSS: %.1f MB idle, %.1f MB with %d idle connections: %.1f MB extra (goal <= 40)\n",
    before / 1024, during / 1024, idle, (during - before) / 1024
}'

#!/usr/bin/env bash
# The memory engine against the Redis engine, in one run: AddNotification
# p50/p99 for an online user with SUBSCRIBERS subscribers (default 10),
# AddUser p50/p99 one call at a time, and AddUser throughput of one
# instance, for each engine; then what the same redis-server does on its
# own (redis-benchmark) with the commands the engine sends, as the ceiling
# of one Redis primary. Everything (development registry, redis-server, the
# service, one subscriber, the clients) runs in a private network namespace.
#
#   tools/bench/engine.sh [BUILD_DIR]     (default: build/release; needs the
#                                          targets devregistry, notification,
#                                          subscriber, rpccall, fanoutbench,
#                                          loadgen)
#   CALLS=5000 ADDUSER_SECONDS=10 tools/bench/engine.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

CALLS="${CALLS:-2000}"
WARMUP="${WARMUP:-200}"
ADDUSER_SECONDS="${ADDUSER_SECONDS:-5}"
ADDUSER_CONNECTIONS="${ADDUSER_CONNECTIONS:-8}"
SUBSCRIBERS="${SUBSCRIBERS:-10}"
PAUSED_CALLS="${PAUSED_CALLS:-200}"
REDIS_PORT=6390
SUB_PORT=9100
DEVREG="$BUILD/tools/devregistry/devregistry"
SERVICE="$BUILD/src/servers/micros/notification/notification"
SUB="$BUILD/tools/subscriber/subscriber"
CALL="$BUILD/tools/rpccall/rpccall"
BENCH="$BUILD/tools/fanoutbench/fanoutbench"
LOADGEN="$BUILD/tools/loadgen/loadgen"
for f in "$DEVREG" "$SERVICE" "$SUB" "$CALL" "$BENCH" "$LOADGEN"; do
  [ -x "$f" ] || { echo "missing $f (build the devregistry, notification, subscriber, rpccall, fanoutbench and loadgen targets)" >&2; exit 1; }
done
for f in redis-server redis-cli redis-benchmark; do
  command -v "$f" >/dev/null || { echo "missing $f (Debian package redis-server)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/work.sh"
start_registry
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$WORK" \
  >"$WORK/redis.out" 2>&1 &
REDIS_PID=$!
pids+=($!)
for _ in $(seq 50); do redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && break; sleep 0.1; done
redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 || die "redis-server did not start"

# Starts the service with ENGINE; sets SERVICE_PID and ADDR.
start_service() { # engine
  mkdir -p "$WORK/$1/serviceconf"
  printf '{"LogLevel":"release","FileLevel":"release","Engine":"%s","ChannelUrl":"127.0.0.1:%d"}\n' \
    "$1" "$REDIS_PORT" >"$WORK/$1/serviceconf/notification.json"
  (cd "$WORK/$1" && exec "$SERVICE") >"$WORK/$1/service.out" 2>&1 &
  SERVICE_PID=$!
  pids+=($!)
  local addr=""
  for _ in $(seq 80); do
    addr="$("$CALL" --list notification 2>/dev/null | head -n 1 || true)"
    [ -n "$addr" ] && "$CALL" --addr "$addr" --timeout-ms 1000 notification SayHello '{"Name":"engine"}' \
      >/dev/null 2>&1 && break
    sleep 0.25
  done
  [ -n "$addr" ] || die "the $1 service did not register"
  ADDR="$addr"
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

p50() { sed -E 's/.* p50_us=([0-9.]+) p99_us=([0-9.]+).*/\1 \2/'; }

declare -A P50 P99 RATE U50 U99
for engine in memory redis; do
  redis-cli -p "$REDIS_PORT" flushall >/dev/null
  start_service "$engine"
  addr="$ADDR"
  sub_pids=()
  for i in $(seq "$SUBSCRIBERS"); do
    "$SUB" --name "engine$i" --port "$((SUB_PORT + i))" --notify-addr "$addr" \
      >"$WORK/$engine/sub$i.out" 2>&1 &
    sub_pids+=($!)
    pids+=($!)
  done
  for i in $(seq "$SUBSCRIBERS"); do
    wait_for "$WORK/$engine/sub$i.out" "subscribed engine$i" 30 ||
      die "subscriber $i did not subscribe ($engine)"
  done
  "$CALL" --addr "$addr" notification AddUser '{"UserId":42}' >/dev/null || die "AddUser failed ($engine)"
  read -r P50[$engine] P99[$engine] < <(timeout 300 "$BENCH" --addr "$addr" --method AddNotification \
    --user-id 42 --kind 3 --calls "$CALLS" --warmup "$WARMUP" --timeout-ms 5000 |
    tee -a "$WORK/bench.out" | p50)
  read -r U50[$engine] U99[$engine] < <(timeout 300 "$BENCH" --addr "$addr" --method AddUser \
    --user-id 7 --calls "$CALLS" --warmup "$WARMUP" --timeout-ms 5000 |
    tee -a "$WORK/bench.out" | p50)
  line="$(timeout 120 "$LOADGEN" --addr "${addr#tcp@}" --connections "$ADDUSER_CONNECTIONS" \
    --duration "$ADDUSER_SECONDS" --method AddUser --arg '{"UserId":7}' | tee -a "$WORK/bench.out")" ||
    die "AddUser load had errors ($engine): $line"
  RATE[$engine]="$(sed -E 's/.* ([0-9]+) req\/s.*/\1/' <<<"$line")"
  if [ "$engine" = redis ]; then
    # Redis frozen: every AddUser must fail within its 200 ms deadline, and
    # at once once the circuit breaker is open.
    kill -STOP "$REDIS_PID"
    read -r PAUSED_P50 PAUSED_P99 PAUSED_MAX PAUSED_ERRORS < <(timeout 120 "$BENCH" --addr "$addr" \
      --method AddUser --user-id 8 --calls "$PAUSED_CALLS" --warmup 0 --timeout-ms 200 --allow-errors |
      tee -a "$WORK/bench.out" |
      sed -E 's/.* p50_us=([0-9.]+) p99_us=([0-9.]+) .* max_us=([0-9.]+) errors=([0-9]+).*/\1 \2 \3 \4/')
    kill -CONT "$REDIS_PID"
  fi
  for pid in "${sub_pids[@]}"; do stop_pid "$pid"; done
  stop_pid "$SERVICE_PID"
  # The subscriber's registry entry outlives it for a moment; the next one
  # registers under the same name and port.
  sleep 1
done

echo "one instance, $SUBSCRIBERS subscribers online; AddNotification to an online user, kind 3, and AddUser, $CALLS calls each after $WARMUP warm-up, one at a time"
printf '%8s %16s %16s %16s %16s %18s\n' engine "AddNotif p50" "AddNotif p99" "AddUser p50" "AddUser p99" "AddUser calls/s"
for engine in memory redis; do
  printf '%8s %13.1f us %13.1f us %13.1f us %13.1f us %18s\n' "$engine" "${P50[$engine]}" \
    "${P99[$engine]}" "${U50[$engine]}" "${U99[$engine]}" "${RATE[$engine]}"
done
awk -v r="${P50[redis]}" -v m="${P50[memory]}" -v ur="${U50[redis]}" -v um="${U50[memory]}" 'BEGIN {
  printf "AddNotification redis p50 / memory p50 = %.2f (goal <= 1.2)\n", r / m
  printf "AddUser redis p50 / memory p50 = %.2f (goal <= 1.5)\n", ur / um }'
echo "redis paused (SIGSTOP): $PAUSED_CALLS AddUser calls with a 200 ms deadline, one at a time: $PAUSED_ERRORS errors; p50 $PAUSED_P50 us, p99 $PAUSED_P99 us, slowest $PAUSED_MAX us (goal: slowest <= 250000 us; p50, with the breaker open, <= 5000 us)"

# The ceiling: the engine's own commands straight at the same redis-server,
# 50 clients, no pipelining. AddUser is one SADD; AddNotification is one
# pipelined SISMEMBER + ZRANGE (counted here as its two commands).
redis-cli -p "$REDIS_PORT" flushall >/dev/null
redis-cli -p "$REDIS_PORT" zadd notification:subscribers 1 engine1 >/dev/null
redis-cli -p "$REDIS_PORT" sadd notification:online 42 >/dev/null
echo "redis-benchmark on the same machine (50 clients, 100000 requests each):"
for cmd in "SADD notification:online 7" "SISMEMBER notification:online 42" \
  "ZRANGE notification:subscribers 0 -1 WITHSCORES"; do
  # shellcheck disable=SC2086
  rps="$(timeout 120 redis-benchmark -p "$REDIS_PORT" -c 50 -n 100000 -q $cmd | tr '\r' '\n' |
    grep -Eo '[0-9.]+ requests per second' | tail -n 1 | cut -d' ' -f1)"
  printf '  %-48s %10s commands/s\n' "$cmd" "$rps"
done
# What the same server does when clients pipeline 16 commands per round
# trip: the headroom an engine that batched concurrent calls would have.
rps="$(timeout 120 redis-benchmark -p "$REDIS_PORT" -c 50 -n 200000 -P 16 -q SISMEMBER notification:online 42 |
  tr '\r' '\n' | grep -Eo '[0-9.]+ requests per second' | tail -n 1 | cut -d' ' -f1)"
printf '  %-48s %10s commands/s\n' "SISMEMBER, 16 per round trip" "$rps"

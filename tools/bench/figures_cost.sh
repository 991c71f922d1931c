#!/usr/bin/env bash
# What counting the figures of the job costs: binary SayHello throughput, 50
# connections x 16 in flight (tools/loadgen), against one instance with the
# figures on and one with them off (NF_FIGURES=off), both running at once in
# a private network namespace. Runs alternate between the two (the order
# flips each round, so drift of the machine's load falls on both alike); the
# medians are set against each other. Goal: the figures cost at most 5%.
#
#   tools/bench/figures_cost.sh [BUILD_DIR]   (default: build/release; needs the
#                                              targets devregistry, notification,
#                                              rpccall, loadgen)
#   ROUNDS=9 SECONDS_PER_RUN=5 tools/bench/figures_cost.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

ROUNDS="${ROUNDS:-7}"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-4}"
DEVREG="$BUILD/tools/devregistry/devregistry"
SERVICE="$BUILD/src/servers/micros/notification/notification"
CALL="$BUILD/tools/rpccall/rpccall"
LOADGEN="$BUILD/tools/loadgen/loadgen"
for f in "$DEVREG" "$SERVICE" "$CALL" "$LOADGEN"; do
  [ -x "$f" ] || { echo "missing $f (build the devregistry, notification, rpccall and loadgen targets)" >&2; exit 1; }
done
[ "$ROUNDS" -ge 1 ] && [ "$ROUNDS" -le 50 ] || { echo "ROUNDS is 1 to 50" >&2; exit 1; }
[ "$SECONDS_PER_RUN" -ge 1 ] && [ "$SECONDS_PER_RUN" -le 60 ] || { echo "SECONDS_PER_RUN is 1 to 60" >&2; exit 1; }

WORK="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
die() {
  echo "figures_cost: $*" >&2
  exit 1
}
wait_for() { # file text seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

"$DEVREG" --addr 127.0.0.1 --port 8500 >"$WORK/registry.out" 2>&1 &
pids+=($!)
wait_for "$WORK/registry.out" listening 10 || die "the registry did not start"

# Starts an instance with NF_FIGURES=$1 and prints its address once it
# answers. Instances start one after the other: two registering at the same
# moment contend for the registry's shared base entry.
start_service() { # on|off
  local dir="$WORK/svc-$1" before addr
  mkdir -p "$dir/serviceconf"
  echo '{"LogLevel": "release", "FileLevel": "release"}' >"$dir/serviceconf/notification.json"
  before="$("$CALL" --list notification 2>/dev/null || true)"
  (cd "$dir" && NF_FIGURES="$1" exec "$SERVICE") >"$WORK/service-$1.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 120); do
    addr="$("$CALL" --list notification 2>/dev/null | grep -vxF -- "$before" | head -n 1 || true)"
    if [ -n "$addr" ] && "$CALL" --addr "$addr" --timeout-ms 1000 notification SayHello '{"Name":"x"}' >/dev/null 2>&1; then
      echo "$addr"
      return 0
    fi
    sleep 0.25
  done
  return 1
}
ADDR_ON="$(start_service on)" || die "the instance with figures did not start"
ADDR_OFF="$(start_service off)" || die "the instance without figures did not start"
curl -sf "http://127.0.0.1:$((${ADDR_ON##*:} + 1000))/metrics" | grep -q '^notification_calls_total' ||
  die "the instance at $ADDR_ON shows no figures"
curl -sf "http://127.0.0.1:$((${ADDR_OFF##*:} + 1000))/metrics" | grep -q '^notification_calls_total' &&
  die "the instance at $ADDR_OFF counts figures although switched off"

run() { # address
  timeout $((SECONDS_PER_RUN + 60)) "$LOADGEN" --addr "${1#tcp@}" --connections 50 --inflight 16 \
    --duration "$SECONDS_PER_RUN" | sed -E 's/.* ([0-9.]+) req\/s.*/\1/'
}
# Warm both up (threads, connections, caches).
run "$ADDR_ON" >/dev/null
run "$ADDR_OFF" >/dev/null

echo "binary SayHello, 50 connections x 16 in flight, ${SECONDS_PER_RUN} s per run, $ROUNDS rounds"
printf '%6s %14s %14s\n' round "figures on" "figures off"
on=() off=()
for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then
    a="$(run "$ADDR_ON")" b="$(run "$ADDR_OFF")"
  else
    b="$(run "$ADDR_OFF")" a="$(run "$ADDR_ON")"
  fi
  [ -n "$a" ] && [ -n "$b" ] || die "a run failed"
  on+=("$a") off+=("$b")
  printf '%6d %10.0f r/s %10.0f r/s\n' "$r" "$a" "$b"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_on="$(median "${on[@]}")" m_off="$(median "${off[@]}")"
awk -v on="$m_on" -v off="$m_off" 'BEGIN {
  printf "median: figures on %.0f r/s, off %.0f r/s; on/off = %.3f, cost %.1f%% (goal <= 5%%)\n",
    on, off, on / off, (1 - on / off) * 100
}'

#!/usr/bin/env bash
# What counting the figures of the job costs: binary SayHello throughput, 50
# connections x 16 in flight (tools/loadgen), against one instance with the
# figures on and one with them off (NF_FIGURES=off), both running at once in
# a private network namespace. Runs alternate between the two (the order
# flips each round, so drift of the machine's load falls on both alike); the
# medians are set against each other, and so is the median of the ratios of
# each round's pair. Beside the throughput, the service's own CPU time per
# reply (from /proc), which a busy machine disturbs less. Goal: the figures
# cost at most 5%.
#
#   tools/bench/figures_cost.sh [BUILD_DIR]   (default: build/release; needs the
#                                              targets devregistry, notification,
#                                              rpccall, loadgen)
#   ROUNDS=9 SECONDS_PER_RUN=5 tools/bench/figures_cost.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

ROUNDS="${ROUNDS:-9}"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-3}"
DEVREG="$BUILD/tools/devregistry/devregistry"
SERVICE="$BUILD/src/servers/micros/notification/notification"
CALL="$BUILD/tools/rpccall/rpccall"
LOADGEN="$BUILD/tools/loadgen/loadgen"
for f in "$DEVREG" "$SERVICE" "$CALL" "$LOADGEN"; do
  [ -x "$f" ] || { echo "missing $f (build the devregistry, notification, rpccall and loadgen targets)" >&2; exit 1; }
done
[ "$ROUNDS" -ge 1 ] && [ "$ROUNDS" -le 50 ] || { echo "ROUNDS is 1 to 50" >&2; exit 1; }
[ "$SECONDS_PER_RUN" -ge 1 ] && [ "$SECONDS_PER_RUN" -le 60 ] || { echo "SECONDS_PER_RUN is 1 to 60" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/work.sh"
start_registry

# Starts an instance with NF_FIGURES=$1 and sets ADDR and PID once it
# answers. Instances start one after the other: two registering at the same
# moment contend for the registry's shared base entry.
start_service() { # on|off
  local dir="$WORK/svc-$1" before addr
  mkdir -p "$dir/serviceconf"
  echo '{"LogLevel": "release", "FileLevel": "release"}' >"$dir/serviceconf/notification.json"
  before="$("$CALL" --list notification 2>/dev/null || true)"
  (cd "$dir" && NF_FIGURES="$1" exec "$SERVICE") >"$WORK/service-$1.out" 2>&1 &
  PID=$!
  pids+=($!)
  for _ in $(seq 120); do
    addr="$("$CALL" --list notification 2>/dev/null | grep -vxF -- "$before" | head -n 1 || true)"
    if [ -n "$addr" ] && "$CALL" --addr "$addr" --timeout-ms 1000 notification SayHello '{"Name":"x"}' >/dev/null 2>&1; then
      ADDR="$addr"
      return 0
    fi
    sleep 0.25
  done
  return 1
}
start_service on || die "the instance with figures did not start"
ADDR_ON="$ADDR" PID_ON="$PID"
start_service off || die "the instance without figures did not start"
ADDR_OFF="$ADDR" PID_OFF="$PID"
figures_of() { curl -sf "http://127.0.0.1:$((${1##*:} + 1000))/metrics" || true; }
grep -q '^notification_calls_total' <<<"$(figures_of "$ADDR_ON")" ||
  die "the instance at $ADDR_ON shows no figures"
grep -q '^notification_calls_total' <<<"$(figures_of "$ADDR_OFF")" &&
  die "the instance at $ADDR_OFF counts figures although switched off"

# CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))
# Prints "requests/s CPU-us-per-reply" of one run.
run() { # address pid
  local before after out
  before="$(cpu_ticks "$2")"
  out="$(timeout $((SECONDS_PER_RUN + 60)) "$LOADGEN" --addr "${1#tcp@}" --connections 50 --inflight 16 \
    --duration "$SECONDS_PER_RUN")"
  after="$(cpu_ticks "$2")"
  echo "$out" | sed -E 's/.*: ([0-9]+) replies in .* ([0-9.]+) req\/s.*/\1 \2/' |
    awk -v t="$((after - before))" -v us="$TICK_US" '{ printf "%s %.2f\n", $2, t * us / $1 }'
}
# Warm both up (threads, connections, caches).
run "$ADDR_ON" "$PID_ON" >/dev/null
run "$ADDR_OFF" "$PID_OFF" >/dev/null

echo "binary SayHello, 50 connections x 16 in flight, ${SECONDS_PER_RUN} s per run, $ROUNDS rounds; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%6s %26s %26s %8s\n' round "figures on" "figures off" "on/off"
on=() off=() ratio=() cpu_on=() cpu_off=()
for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then
    a="$(run "$ADDR_ON" "$PID_ON")" b="$(run "$ADDR_OFF" "$PID_OFF")"
  else
    b="$(run "$ADDR_OFF" "$PID_OFF")" a="$(run "$ADDR_ON" "$PID_ON")"
  fi
  read -r a_rps a_cpu <<<"$a"
  read -r b_rps b_cpu <<<"$b"
  [ -n "$a_rps" ] && [ -n "$b_rps" ] || die "a run failed"
  on+=("$a_rps") off+=("$b_rps") cpu_on+=("$a_cpu") cpu_off+=("$b_cpu")
  ratio+=("$(awk -v a="$a_rps" -v b="$b_rps" 'BEGIN { printf "%.4f", a / b }')")
  printf '%6d %10.0f r/s %6.2f us CPU %10.0f r/s %6.2f us CPU %8s\n' "$r" "$a_rps" "$a_cpu" "$b_rps" "$b_cpu" "${ratio[-1]}"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_on="$(median "${on[@]}")" m_off="$(median "${off[@]}")" m_ratio="$(median "${ratio[@]}")"
c_on="$(median "${cpu_on[@]}")" c_off="$(median "${cpu_off[@]}")"
awk -v on="$m_on" -v off="$m_off" -v r="$m_ratio" -v con="$c_on" -v coff="$c_off" 'BEGIN {
  printf "median throughput: figures on %.0f r/s, off %.0f r/s; on/off = %.3f (cost %.1f%%)\n",
    on, off, on / off, (1 - on / off) * 100
  printf "median of the rounds\x27 on/off ratios: %.3f (cost %.1f%%; goal <= 5%%)\n", r, (1 - r) * 100
  printf "median service CPU per reply: on %.2f us, off %.2f us (%+.1f%%)\n", con, coff, (con / coff - 1) * 100
}'

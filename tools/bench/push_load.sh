#!/usr/bin/env bash
# AddNotification under load beside SayHello, in one run: the service with
# sample subscribers online, driven by loadgen at CONNECTIONS x 1 in flight,
# first with SayHello (the anchor), then AddNotification to every user
# (kind 3, no refresh), then SayHello again, each for SECONDS. Prints
# notifications/s, pushes/s (notifications x subscribers) and p50s, and the
# ratios against SayHello's mean of both runs, and the CPU time of the
# service per SayHello and per push (and of the subscribers per push). Runs
# in a private network namespace (the service registers itself).
#
#   tools/bench/push_load.sh [BUILD_DIR]  (default: build/release; needs the
#                                          targets devregistry, notification,
#                                          subscriber, rpccall, loadgen)
#   SERVICE=/path/to/other/notification tools/bench/push_load.sh
#                                         (another build of the service, e.g.
#                                          an earlier version, same tools)
#   SUBSCRIBERS=10 CONNECTIONS=50 SECONDS_EACH=5 tools/bench/push_load.sh
#   PERF_RECORD=/tmp/add.data tools/bench/push_load.sh
#                                        (a call-graph profile of the service
#                                         while AddNotification runs)
#   PERF_SUBSCRIBER=/tmp/sub.data tools/bench/push_load.sh
#                                        (the same of the first subscriber)
#   SYSCALLS=1 tools/bench/push_load.sh  (the system calls of the service and
#                                         of the first subscriber per push)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

SUBSCRIBERS="${SUBSCRIBERS:-10}"
CONNECTIONS="${CONNECTIONS:-50}"
SECONDS_EACH="${SECONDS_EACH:-5}"
SUB_PORT_BASE=9100
source "$(dirname "${BASH_SOURCE[0]}")/work.sh"
SERVICE="${SERVICE:-$BUILD/src/servers/micros/notification/notification}"
SUB="$BUILD/tools/subscriber/subscriber" CALL="$BUILD/tools/rpccall/rpccall"
LOADGEN="$BUILD/tools/loadgen/loadgen" DEVREG="$BUILD/tools/devregistry/devregistry"
need_programs --hint "build the devregistry, notification, subscriber, rpccall and loadgen targets" \
  "$DEVREG" "$SERVICE" "$SUB" "$CALL" "$LOADGEN"
[ "$SUBSCRIBERS" -ge 1 ] && [ "$SUBSCRIBERS" -le 100 ] || { echo "SUBSCRIBERS is 1 to 100" >&2; exit 1; }
[ "$CONNECTIONS" -ge 1 ] && [ "$CONNECTIONS" -le 1000 ] || { echo "CONNECTIONS is 1 to 1000" >&2; exit 1; }
[ "$SECONDS_EACH" -ge 1 ] && [ "$SECONDS_EACH" -le 60 ] || { echo "SECONDS_EACH is 1 to 60" >&2; exit 1; }

start_registry
SUB_PIDS=()

mkdir -p "$WORK/svc/serviceconf"
echo '{"LogLevel": "release", "FileLevel": "release"}' >"$WORK/svc/serviceconf/notification.json"
(cd "$WORK/svc" && exec "$SERVICE") >"$WORK/service.out" 2>&1 &
SERVICE_PID=$!
pids+=($!)
for _ in $(seq 80); do
  "$CALL" --timeout-ms 1000 notification SayHello '{"Name":"load"}' >/dev/null 2>&1 && break
  sleep 0.25
done
ADDR="$("$CALL" --list notification | head -n 1)"
[ -n "$ADDR" ] || die "the service did not register"

# One after another: instances that register at the same moment contend for
# the registry's shared base entry.
for i in $(seq "$SUBSCRIBERS"); do
  "$SUB" --name "load$i" --port "$((SUB_PORT_BASE + i))" >"$WORK/sub$i.out" 2>&1 &
  pids+=($!)
  SUB_PIDS+=($!)
  wait_for "$WORK/sub$i.out" "subscribed load$i" 30 || die "subscriber $i did not subscribe"
done

# CPU seconds (user and system, every thread) used so far by the processes
# given.
cpu_seconds() {
  local p total=0 ticks
  for p in "$@"; do
    # Fields 14 and 15 after the command name, which may hold spaces.
    ticks="$(sed -E 's/^.*\) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')"
    total=$((total + ticks))
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f\n", t / hz }'
}
# run METHOD ARG: prints "req/s p50_us" of one loadgen run. With PERF set,
# the CPU time of the service and of the subscribers during the run goes to
# WORK/cpu.svc.METHOD and WORK/cpu.sub.METHOD (seconds).
run() {
  local out watch=() svc0 sub0
  # A second into the run: perf follows only the threads there when it
  # starts, and the client's event loops and the workers start with the
  # first pushes.
  if [ -n "${PERF_RECORD:-}" ] && [ "$1" = AddNotification ]; then
    (sleep 1 && exec perf record -q -g -p "$SERVICE_PID" -o "$PERF_RECORD" -- sleep "$((SECONDS_EACH - 1))") >/dev/null 2>&1 &
    watch+=($!)
  fi
  if [ -n "${PERF_SUBSCRIBER:-}" ] && [ "$1" = AddNotification ]; then
    (sleep 1 && exec perf record -q -g -p "${SUB_PIDS[0]}" -o "$PERF_SUBSCRIBER" -- sleep "$((SECONDS_EACH - 1))") >/dev/null 2>&1 &
    watch+=($!)
  fi
  if [ -n "${SYSCALLS:-}" ] && [ "$1" = AddNotification ]; then
    local calls=syscalls:sys_enter_sendmsg,syscalls:sys_enter_recvfrom,syscalls:sys_enter_epoll_wait
    calls+=,syscalls:sys_enter_futex,syscalls:sys_enter_write,syscalls:sys_enter_epoll_ctl
    calls+=,syscalls:sys_enter_writev,syscalls:sys_enter_sendto,syscalls:sys_enter_read
    perf stat -x, -e "$calls" -p "$SERVICE_PID" -o "$WORK/syscalls.svc" -- sleep "$SECONDS_EACH" &
    watch+=($!)
    perf stat -x, -e "$calls" -p "${SUB_PIDS[0]}" -o "$WORK/syscalls.sub" -- sleep "$SECONDS_EACH" &
    watch+=($!)
  fi
  svc0="$(cpu_seconds "$SERVICE_PID")" sub0="$(cpu_seconds "${SUB_PIDS[@]}")"
  out="$(timeout $((SECONDS_EACH + 60)) "$LOADGEN" --addr "${ADDR#tcp@}" --connections "$CONNECTIONS" \
    --inflight 1 --duration "$SECONDS_EACH" --method "$1" --arg "$2")" || die "loadgen $1 failed: $out"
  awk -v a="$(cpu_seconds "$SERVICE_PID")" -v b="$svc0" 'BEGIN { print a - b }' >"$WORK/cpu.svc.$1"
  awk -v a="$(cpu_seconds "${SUB_PIDS[@]}")" -v b="$sub0" 'BEGIN { print a - b }' >"$WORK/cpu.sub.$1"
  local w
  for w in "${watch[@]}"; do wait "$w" || true; done
  echo "$out" >>"$WORK/load.out"
  awk '{
    for (i = 1; i <= NF; i++) {
      if ($(i + 1) == "req/s,") rate = $i
      if ($i == "p50") p50 = $(i + 1)
    }
  } END {
    # p50 is printed with its unit
    v = p50 + 0
    if (p50 ~ /ms/) v *= 1000; else if (p50 ~ /us|µs/) v *= 1; else if (p50 ~ /s$/) v *= 1e6
    print rate + 0, v
  }' <<<"$out"
}

read -r hello1 hello1p50 < <(run SayHello '{"Name":"load"}')
read -r add addp50 < <(run AddNotification '{"UserId":-1,"NotificationId":3,"Data":"load"}')
read -r hello2 hello2p50 < <(run SayHello '{"Name":"load"}')
cat "$WORK/load.out"
awk -v h1="$hello1" -v h2="$hello2" -v hp1="$hello1p50" -v hp2="$hello2p50" -v a="$add" \
  -v ap="$addp50" -v n="$SUBSCRIBERS" -v c="$CONNECTIONS" 'BEGIN {
  h = (h1 + h2) / 2; hp = (hp1 + hp2) / 2
  printf "%d subscribers, %d connections x 1\n", n, c
  printf "SayHello: %.0f and %.0f calls/s, p50 %.0f and %.0f us\n", h1, h2, hp1, hp2
  printf "AddNotification: %.0f notifications/s, %.0f pushes/s, p50 %.0f us\n", a, a * n, ap
  printf "pushes/s / SayHello calls/s: %.2f (goal >= 0.6); AddNotification p50 / SayHello p50: %.1f (goal <= 5)\n",
    a * n / h, ap / hp
}'
# The CPU time of the second SayHello run (the files hold the last run of
# each method) per call, and of the AddNotification run per push, over the
# replies loadgen counted.
awk -v h="$hello2" -v a="$add" -v n="$SUBSCRIBERS" -v s="$SECONDS_EACH" \
  -v svch="$(cat "$WORK/cpu.svc.SayHello")" -v svca="$(cat "$WORK/cpu.svc.AddNotification")" \
  -v suba="$(cat "$WORK/cpu.sub.AddNotification")" 'BEGIN {
  printf "service CPU per SayHello: %.1f us; per push: %.1f us (per notification %.1f us)\n",
    svch * 1e6 / (h * s), svca * 1e6 / (a * n * s), svca * 1e6 / (a * s)
  printf "subscribers CPU per push: %.1f us\n", suba * 1e6 / (a * n * s)
}'
if [ -n "${SYSCALLS:-}" ]; then
  # Counted over the whole run, a little longer than loadgen's: per push
  # over the pushes loadgen counted.
  for who in svc sub; do
    awk -F, -v a="$add" -v n="$SUBSCRIBERS" -v s="$SECONDS_EACH" -v who="$who" '
      $3 ~ /sys_enter_/ { sub(/.*sys_enter_/, "", $3); line = line sprintf(" %s %.2f", $3, $1 / (who == "svc" ? a * n * s : a * s)) }
      END { printf "system calls per push, %s:%s\n", who == "svc" ? "service" : "first subscriber", line }' \
      "$WORK/syscalls.$who"
  done
fi

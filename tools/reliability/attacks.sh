#!/usr/bin/env bash
# Attack bench: for each hostile load, an honest client (binary SayHello, one
# call at a time, 200 a second) runs before and during it; prints its p99
# during / p99 quiet, the service's peak resident memory and descriptors
# while under attack, and whether the service lived. Online users and
# subscribers are read before and after all attacks. Runs inside a private
# network namespace with the development registry, a user-service stand-in
# and two subscribers.
#
#   tools/reliability/attacks.sh [--seconds N] [--only NAME] [--build DIR] [--out DIR]
#
# --seconds: length of each attack (default 20); the quiet probe before it
# takes 5 s. --only: run just the attack of that name. Every attack is
# bounded in connections, bytes and time; exit status 1 when the service
# died or the users and subscribers changed.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
NETNS_RUN="${NETNS_RUN:-$ROOT/../shared/tools/netns-run}"

ATTACK_SECONDS=20 QUIET_SECONDS=5 ONLY="" BUILD="$ROOT/build/release" OUT=""
ARGS=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) ATTACK_SECONDS="$2"; shift ;;
    --only) ONLY="$2"; shift ;;
    --build) BUILD="$(cd "$2" && pwd)"; shift ;;
    --out) OUT="$2"; shift ;;
    *) echo "usage: attacks.sh [--seconds N] [--only NAME] [--build DIR] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "${NF_RELIABILITY_IN_NETNS:-}" ]; then
  NF_RELIABILITY_IN_NETNS=1 exec "$NETNS_RUN" "$0" "${ARGS[@]}"
fi

# 5,000 held connections on each side, plus the rest.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -ge 12000 ] || { echo "need at least 12000 open files, have $(ulimit -n)" >&2; exit 2; }

OUT="${OUT:-$(mktemp -d /tmp/attacks.XXXXXX)}"
mkdir -p "$OUT"
: >"$OUT/summary.txt"
# shellcheck source=lib.sh
source "$HERE/lib.sh"
for p in "$DEVREG" "$SERVICE" "$SUB" "$STUB" "$CALL" "$HOSTILE"; do
  [ -x "$p" ] || { echo "missing $p (build it first)" >&2; exit 2; }
done
trap stop_all EXIT

# The gauges that must come through unchanged, from the monitor's /metrics.
state_of() {
  curl -sf --max-time 5 "http://127.0.0.1:$((PORT + 1000))/metrics" |
    awk '/^notification_online_users / { u = $2 } /^notification_subscribers / { s = $2 }
         END { printf "online_users=%s subscribers=%s", u, s }'
}

# p99 in ms of the honest client over SECONDS, LABEL in its output file.
honest_p99() { # LABEL SECONDS
  "$HOSTILE" probe --addr "$ADDR" --connections 1 --rate 200 --seconds "$2" --timeout-ms 2000 \
    --label "$1" >"$OUT/$1.out" 2>&1
  grep -o 'p99_ms=[0-9.]*' "$OUT/$1.out" | cut -d= -f2
}

# Largest VmRSS (KiB) and descriptor count of the service, every 100 ms,
# into FILE until killed.
sample_peaks() { # FILE
  local rss fds max_rss=0 max_fds=0
  while alive "$SVC_PID"; do
    rss="$(rss_kib "$SVC_PID")"; fds="$(fds_of "$SVC_PID")"
    [ "${rss:-0}" -gt "$max_rss" ] && max_rss="$rss"
    [ "${fds:-0}" -gt "$max_fds" ] && max_fds="$fds"
    echo "$max_rss $max_fds" >"$1"
    sleep 0.1
  done
}

ROW_FORMAT='| %-40s | %9s | %9s | %6s | %9s | %7s | %-5s |\n'
row() { printf "$ROW_FORMAT" "$@" | tee -a "$OUT/summary.txt"; }

# attack NAME COMMAND...: COMMAND is the hostile client, run in the background.
attack() {
  local name="$1"; shift
  [ -z "$ONLY" ] || [ "$ONLY" = "$name" ] || return 0
  if ! alive "$SVC_PID"; then row "$name" - - - - - "no"; return; fi
  local quiet during peaks lived=yes
  quiet="$(honest_p99 "quiet-$name" "$QUIET_SECONDS")"
  sample_peaks "$OUT/peaks-$name" &
  local sampler=$!
  start "attack-$name" "$@"
  sleep 1
  during="$(honest_p99 "during-$name" $((ATTACK_SECONDS - 2)))"
  await "attack-$name" $((ATTACK_SECONDS + 60))
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null
  peaks="$(cat "$OUT/peaks-$name" 2>/dev/null || echo "0 0")"
  alive "$SVC_PID" && hello_ok || lived=no
  [ "$lived" = yes ] || FAILED=$((FAILED + 1))
  local ratio="-"
  [ -n "$quiet" ] && [ -n "$during" ] &&
    ratio="$(awk -v d="$during" -v q="$quiet" 'BEGIN { if (q > 0) printf "%.2f", d / q }')"
  row "$name" "${quiet:--}" "${during:--}" "$ratio" "$(( ${peaks% *} / 1024 ))" "${peaks#* }" "$lived"
  log "$name: $(tail -n 2 "$OUT/attack-$name.out" | tr '\n' ' ')"
}

start_registry && start_service && start_stub || exit 1
start_sub attack_a && start_sub attack_b || { log "subscribers did not start"; exit 1; }
for u in $(seq 1 20); do call AddUser "{\"UserId\":$u}" >/dev/null; done
BEFORE="$(state_of)"
log "service pid $SVC_PID on $ADDR; before: $BEFORE; out: $OUT"

S="$ATTACK_SECONDS"
printf "$ROW_FORMAT" attack "p99 quiet" "p99 under" ratio "peak MiB" "fds" lived | tee -a "$OUT/summary.txt"
printf '|%s|%s|%s|%s|%s|%s|%s|\n' ------------------------------------------ ----------- ----------- \
  -------- ----------- --------- ------- | tee -a "$OUT/summary.txt"
attack "5,000 idle connections" "$HOSTILE" hold --addr "$ADDR" --idle 5000 --seconds "$S"
attack "5,000 half HTTP heads" "$HOSTILE" hold --addr "$ADDR" --half-head 5000 --seconds "$S"
attack "8 x 4 GiB frame, 64 MiB sent" "$HOSTILE" attack --addr "$ADDR" --kind big-frame \
  --connections 8 --megabytes 64 --seconds "$S"
attack "8 x gzip bombs (256 MiB each)" "$HOSTILE" attack --addr "$ADDR" --kind gzip-bomb \
  --connections 8 --seconds "$S"
attack "8 x 1 MiB calls+heartbeats, never read" "$HOSTILE" attack --addr "$ADDR" --kind pipeline \
  --connections 8 --seconds "$S"
attack "1 x 100,000 JSON-RPC notifications" "$HOSTILE" attack --addr "$ADDR" \
  --kind notifications --connections 1 --count 100000 --seconds "$S"
attack "8 x random bytes" "$HOSTILE" attack --addr "$ADDR" --kind random --connections 8 \
  --seconds "$S"

AFTER="$(state_of)"
log "before: $BEFORE; after: $AFTER"
[ "$BEFORE" = "$AFTER" ] || { log "users or subscribers changed"; FAILED=$((FAILED + 1)); }
echo "limit figures:"; curl -sf --max-time 5 "http://127.0.0.1:$((PORT + 1000))/metrics" |
  grep -E '^notification_(limit_hits|handler_failures)_total' | grep -v ' 0$' || true
exit $((FAILED > 0))

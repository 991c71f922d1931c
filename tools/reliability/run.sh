#!/usr/bin/env bash
# Reliability suite: fault cases and a soak run against a real service, the
# development registry, sample subscribers and the user-service stand-in,
# all inside a private network namespace.
#
#   tools/reliability/run.sh [faults|soak|engine|cutoff|chaos|attacks|all] [--seconds N]
#                            [--cases "1 2 ..."] [--build DIR] [--out DIR]
#
# engine: the Redis engine cases 7 and 8 (two instances over one
# redis-server); cutoff: case 15 (three instances, one of them cut off from a
# subscriber); chaos: the Redis chaos cases (three instances, Redis
# restarted without persistence, paused, restarted with AOF, an evicting
# policy, a Sentinel failover); attacks: the attack bench (attacks.sh); none
# of these is part of all.
#
# --seconds: soak length (default 600), or each attack's (default 20);
# --cases: which fault cases (default 1 to 6; case 9, a subscriber
# restarting under 1,000 new names (RESTARTS=N for another count), only when
# asked for); --build: build folder holding the
# programs (default build/release); --out: where logs and the summary go
# (default a new folder under /tmp). Exit status 1 when any check failed.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
NETNS_RUN="${NETNS_RUN:-$ROOT/../shared/tools/netns-run}"

WHAT=all SECONDS_SOAK="" CASES="1 2 3 4 5 6" BUILD="$ROOT/build/release" OUT=""
ARGS=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    faults | soak | engine | cutoff | chaos | attacks | all) WHAT="$1" ;;
    --seconds) SECONDS_SOAK="$2"; shift ;;
    --cases) CASES="$2"; shift ;;
    --build) BUILD="$(cd "$2" && pwd)"; shift ;;
    --out) OUT="$2"; shift ;;
    *) echo "usage: run.sh [faults|soak|engine|cutoff|chaos|attacks|all] [--seconds N] [--cases LIST] [--build DIR] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done

# Everything that registers or is found through the registry stays inside
# a namespace of its own.
if [ -z "${NF_RELIABILITY_IN_NETNS:-}" ]; then
  NF_RELIABILITY_IN_NETNS=1 exec "$NETNS_RUN" "$0" "${ARGS[@]}"
fi

# 3000 held connections on each side, plus the rest.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -ge 8000 ] || { echo "need at least 8000 open files, have $(ulimit -n)" >&2; exit 2; }

OUT="${OUT:-$(mktemp -d /tmp/reliability.XXXXXX)}"
mkdir -p "$OUT"
: >"$OUT/summary.txt"
# shellcheck source=lib.sh
source "$HERE/lib.sh"
source "$HERE/faults.sh"
source "$HERE/malformed.sh"
source "$HERE/soak.sh"
source "$HERE/engine.sh"
source "$HERE/subscribers.sh"
source "$HERE/attacks.sh"
source "$HERE/chaos.sh"
for p in "$DEVREG" "$SERVICE" "$SUB" "$STUB" "$CALL" "$HOSTILE"; do
  [ -x "$p" ] || { echo "missing $p (build it first)" >&2; exit 2; }
done
trap stop_all EXIT

environment_up() {
  start_registry && start_service && start_stub ||
    { log "the environment did not start"; exit 1; }
  log "service pid $SVC_PID at $ADDR ($INSTANCE_KEY); load average $(loadavg)"
}

log "output in $OUT; $(nproc) cores; load average $(loadavg)"
if [ "$WHAT" = faults ] || [ "$WHAT" = all ]; then
  environment_up
  fds_start="$(fds_of "$SVC_PID")" threads_start="$(threads_of "$SVC_PID")"
  for c in $CASES; do
    case "$c" in
      1) case_registry_outage ;;
      2) case_subscriber_crash ;;
      3) case_silent_subscriber ;;
      4) case_userservice_absent ;;
      5) case_idle_connections ;;
      6) case_malformed 5 ;;
      9) case_new_names ;;
      *) log "no case $c" ;;
    esac
  done
  if alive "$SVC_PID"; then
    sleep 2
    log "after the fault cases: open files $fds_start -> $(fds_of "$SVC_PID"), threads $threads_start -> $(threads_of "$SVC_PID"), VmRSS $(( $(rss_kib "$SVC_PID") / 1024 )) MiB"
  else
    verdict FAIL "the service died during the fault cases"
  fi
  stop_all
fi
if [ "$WHAT" = engine ]; then
  engine_environment_up
  case_instance_killed
  case_redis_restarted
  stop_all
fi
if [ "$WHAT" = cutoff ]; then
  cutoff_environment_up
  case_cut_off_instance
  stop_all
fi
if [ "$WHAT" = attacks ]; then
  environment_up
  run_attacks "${SECONDS_SOAK:-20}"
  stop_all
fi
if [ "$WHAT" = chaos ]; then
  chaos_environment_up none
  case_restart_without_persistence
  case_redis_paused
  stop_all
  chaos_environment_up aof
  case_restart_with_aof
  case_evicting_policy_warned
  stop_all
  failover_environment_up
  case_sentinel_failover
  stop_all
fi
if [ "$WHAT" = soak ] || [ "$WHAT" = all ]; then
  environment_up
  run_soak "${SECONDS_SOAK:-600}"
  alive "$SVC_PID" || verdict FAIL "the service died during the soak"
  stop_all
fi
log "summary ($OUT/summary.txt), load average $(loadavg):"
cat "$OUT/summary.txt"
[ "$FAILED" -eq 0 ]

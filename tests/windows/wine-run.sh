#!/usr/bin/env bash
# Runs a Windows program under Debian's wine64 with the build folder's own
# Wine prefix, optionally beside a Linux development registry and a
# redis-server. Meant to run inside netns-run: the wineserver opens the
# program's sockets, so it is started here, in the namespace, and ended
# before this script ends.
#
#   wine-run.sh PREFIX [--registry DEVREGISTRY] [--redis] PROGRAM.exe [ARG...]
#
# --registry starts DEVREGISTRY on 127.0.0.1:8500 (NF_TEST_REGISTRY);
# --redis starts redis-server on 127.0.0.1:6390 with password "s3cret"
# (NF_TEST_REDIS). The prefix is created on first use (slow: once per build
# folder); a lock keeps two runs from creating it at once.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: wine-run.sh PREFIX [--registry DEVREGISTRY] [--redis] PROGRAM.exe [ARG...]" >&2; exit 2; }
WINEPREFIX="$1"
shift
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$SERVER" -k 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# until FILE holds TEXT, for at most SECONDS
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "wine-run: no '$2' in $1 within $3 s" >&2
  cat "$1" >&2
  exit 1
}

LOGS="$(mktemp -d)"
while [ $# -gt 0 ]; do
  case "$1" in
    --registry)
      "$2" --addr 127.0.0.1 --port 8500 >"$LOGS/registry.out" 2>&1 &
      pids+=($!)
      wait_for "$LOGS/registry.out" listening 10
      export NF_TEST_REGISTRY=127.0.0.1:8500
      shift 2 ;;
    --redis)
      command -v redis-server >/dev/null || { echo "wine-run: redis-server is missing" >&2; exit 2; }
      redis-server --port 6390 --bind 127.0.0.1 --requirepass s3cret --save '' --appendonly no \
        >"$LOGS/redis.out" 2>&1 &
      pids+=($!)
      wait_for "$LOGS/redis.out" "Ready to accept connections" 10
      export NF_TEST_REDIS=127.0.0.1:6390
      shift ;;
    *) break ;;
  esac
done

ensure_prefix
"$WINE" "$@"
rc=$?
rm -rf "$LOGS"
exit $rc

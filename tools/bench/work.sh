# Sourced by the bench scripts inside their namespace, after their argument
# checks: a work folder, the processes they start (killed on exit), die and
# wait_for, and start_registry for the development registry on 127.0.0.1:8500.
WORK="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
die() {
  echo "$(basename "$0" .sh): $*" >&2
  exit 1
}
# until FILE holds TEXT, for at most SECONDS
wait_for() { # file text seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
start_registry() {
  "$DEVREG" --addr 127.0.0.1 --port 8500 >"$WORK/registry.out" 2>&1 &
  pids+=($!)
  wait_for "$WORK/registry.out" listening 10 || die "the registry did not start"
}

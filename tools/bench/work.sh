# Sourced by the bench scripts and the script tests: a work folder, the
# processes they start (killed on exit), the ways to give up (die, fail),
# waiting for a line in an output file, start_registry for the development
# registry on 127.0.0.1:8500, and starting the service and waiting until it
# answers.
#
# What differs between callers is set before sourcing or before the call:
#   KILL_SIGNAL  what cleanup sends to the processes started (default TERM).
#                The tests send KILL: after a failed check nothing they
#                started has anything left to finish, and a process that
#                handles TERM slowly must not hold up the test's exit.
#   FAIL_TAIL    how many last lines of each output fail shows (default 30).
#   FAIL_ALSO    a pattern under WORK for more files that fail shows beside
#                WORK/*.out (a service's own log files, say).
WORK="$(mktemp -d)"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -s "${KILL_SIGNAL:-TERM}" "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Messages name the script, as "e2e: ..." for e2e.sh.
complain() { echo "$(basename "$0" .sh): $*" >&2; }
# For errors of the run itself (a bench that cannot go on).
die() {
  complain "$@"
  exit 1
}
# For a check that failed: what was wanted, then the end of every output.
fail() {
  local f
  echo "FAIL: $*"
  for f in "$WORK"/*.out ${FAIL_ALSO:+"$WORK"/$FAIL_ALSO}; do
    [ -f "$f" ] || continue
    echo "== $f"
    tail -n "${FAIL_TAIL:-30}" "$f"
  done
  exit 1
}
# What the script cannot run without: exit status 2, as for wrong arguments.
need_programs() { # [--hint TEXT] PROGRAM...
  local hint="" p
  if [ "${1:-}" = --hint ]; then
    hint=" ($2)"
    shift 2
  fi
  for p in "$@"; do
    [ -x "$p" ] || { complain "missing program $p$hint"; exit 2; }
  done
}
need_tool() { # TOOL [DEBIAN_PACKAGE]
  command -v "$1" >/dev/null && return 0
  if [ $# -ge 2 ]; then complain "$1 is not installed (Debian package $2)"; else complain "$1 is missing"; fi
  exit 2
}
# abs_path PATH: PATH from the root (as given when its folder is missing, so
# that the missing-program message names it).
abs_path() {
  local dir
  dir="$(cd "$(dirname "$1")" 2>/dev/null && pwd)" || { echo "$1"; return; }
  echo "$dir/$(basename "$1")"
}

# lines FILE TEXT: how many lines of FILE hold TEXT (0 while FILE is missing).
lines() {
  local n
  n="$(grep -cF -- "$2" "$1" 2>/dev/null)" || true
  echo "${n:-0}"
}
# wait_for FILE TEXT [SECONDS] [COUNT]: until FILE holds COUNT lines (default
# 1) with TEXT, for at most SECONDS (default 20); false if that time passes.
wait_for() {
  local i
  for ((i = 0; i < ${3:-20} * 10; i++)); do
    [ "$(lines "$1" "$2")" -ge "${4:-1}" ] && return 0
    sleep 0.1
  done
  return 1
}
# accepting PORT: something accepts connections on 127.0.0.1:PORT now.
accepting() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# wait_accepting PORT [SECONDS]: until something accepts on PORT, for at most
# SECONDS (default 10); false if that time passes.
wait_accepting() {
  local i
  for ((i = 0; i < ${2:-10} * 10; i++)); do
    accepting "$1" && return 0
    sleep 0.1
  done
  return 1
}
# build_frame_echo: compiles frame_echo, the responder of our frames that
# does no work, into WORK/frame_echo. FRAME_ECHO_SRC says where its source
# is (default ../shared/tools/frame_echo.c beside the checkout).
build_frame_echo() {
  local src="${FRAME_ECHO_SRC:-$(dirname "${BASH_SOURCE[0]}")/../../../shared/tools/frame_echo.c}"
  [ -f "$src" ] || die "missing $src (set FRAME_ECHO_SRC)"
  cc -O2 -o "$WORK/frame_echo" "$src" || die "cannot build frame_echo from $src"
}
# expect_line: wait_for, and fail if the lines do not come.
expect_line() { # FILE TEXT [SECONDS] [COUNT]
  wait_for "$@" && return 0
  if [ "${4:-1}" -gt 1 ]; then
    fail "$1: no $4 x '$2' within ${3:-20}s"
  fi
  fail "$1: no '$2' within ${3:-20}s"
}
start_registry() {
  "$DEVREG" --addr 127.0.0.1 --port 8500 >"$WORK/registry.out" 2>&1 &
  pids+=($!)
  wait_for "$WORK/registry.out" listening 10 || fail "the registry did not start"
}

# run_service NAME CONFIG [COMMAND...]: the service (COMMAND, default
# "$SERVICE") in the working directory WORK/NAME, whose
# serviceconf/notification.json holds CONFIG; output to WORK/NAME.out. Sets
# service_pid.
run_service() {
  local name="$1" config="$2"
  shift 2
  [ $# -gt 0 ] || set -- "$SERVICE"
  mkdir -p "$WORK/$name/serviceconf"
  echo "$config" >"$WORK/$name/serviceconf/notification.json"
  (cd "$WORK/$name" && exec "$@") >"$WORK/$name.out" 2>&1 &
  service_pid=$!
  pids+=($service_pid)
}
# await_hello NAME TRIES PAUSE [TIMEOUT_MS]: asks SayHello through discovery
# ($CALL, with --token $CALL_TOKEN when set) until the service answers; the
# instance entry is written before its port listens. Fails once the service (service_pid) ends or TRIES run out.
await_hello() {
  local want="{\"Data\":\"Hello from notification:$1\",\"RetCode\":0}" reply="" i
  for ((i = 0; i < $2; i++)); do
    reply="$("$CALL" ${CALL_TOKEN:+--token "$CALL_TOKEN"} --timeout-ms "${4:-1000}" notification \
      SayHello "{\"Name\":\"$1\"}" 2>&1 || true)"
    [ "$reply" = "$want" ] && return 0
    kill -0 "$service_pid" 2>/dev/null || fail "the service ended"
    sleep "$3"
  done
  fail "SayHello gave $reply"
}

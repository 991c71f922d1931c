# Sourced by the bench scripts: resolves the build folder (the script's first
# argument, default build/release) and re-runs the calling script inside a
# private network namespace, where everything it starts stays on loopback.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build/release}" && pwd)"
NETNS_RUN="${NETNS_RUN:-$ROOT/../shared/tools/netns-run}"

if [ -z "${NF_BENCH_IN_NETNS:-}" ]; then
  exec env NF_BENCH_IN_NETNS=1 "$NETNS_RUN" "$0" "$BUILD"
fi

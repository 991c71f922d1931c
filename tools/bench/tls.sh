#!/usr/bin/env bash
# TLS on the service port against plain TCP, in one run, on one benchhost
# (the service's doors, TLS beside plain on one port) and with one client,
# tlsload (tools/bench/tlsload.c: one thread per connection, one SayHello
# in flight each, over OpenSSL or plain sockets), so that the two figures
# differ by the encryption alone:
#   - throughput at 50 connections x 1 in flight, TLS over plain;
#   - p50 with one connection, TLS over plain;
#   - the server's CPU time per call at 50 x 1, TLS over plain (the client
#     shares the machine: this part is the server's alone).
# The certificate is made for the run (openssl req) and removed after.
# Everything runs in a private network namespace on 127.0.0.1.
#
#   tools/bench/tls.sh [BUILD_DIR]             (default: build/release)
#   SECONDS_EACH=5 ROUNDS=2 tools/bench/tls.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

SECONDS_EACH="${SECONDS_EACH:-5}"
ROUNDS="${ROUNDS:-2}"
PORT=7492
BENCHHOST="${BENCHHOST:-$BUILD/tools/benchhost/benchhost}"

source "$(dirname "${BASH_SOURCE[0]}")/work.sh"
need_programs --hint "build the benchhost target" "$BENCHHOST"
need_tool openssl openssl
cc -O2 -pthread -o "$WORK/tlsload" "$ROOT/tools/bench/tlsload.c" -lssl -lcrypto ||
  die "cannot build tlsload (libssl-dev)"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null || die "cannot make a certificate"

"$BENCHHOST" --host 127.0.0.1 --port "$PORT" --http-doors \
  --tls-cert "$WORK/cert.pem" --tls-key "$WORK/key.pem" >"$WORK/benchhost.out" 2>&1 &
HOST_PID=$!
pids+=($HOST_PID)
TICK="$(getconf CLK_TCK)"
# CPU time of the server so far, in microseconds (user + system).
cpu_us() { awk -v t="$TICK" '{print ($14 + $15) * 1000000 / t}' "/proc/$HOST_PID/stat"; }
wait_accepting "$PORT" || fail "benchhost does not accept"

# "RPS P50_US SERVER_CPU_US_PER_CALL" of one run: CONNS [CA_FILE]
run() {
  local out before after
  before="$(cpu_us)"
  out="$(timeout $((SECONDS_EACH + 60)) "$WORK/tlsload" 127.0.0.1 "$PORT" "$1" "$SECONDS_EACH" \
    ${2:+"$2"})" || fail "tlsload failed: $out"
  after="$(cpu_us)"
  echo "$1 ${2:+tls} $out" >>"$WORK/tlsload.out"
  echo "$out" | awk -v b="$before" -v a="$after" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%s %s %.2f\n", v["rps"], v["p50_us"], (v["replies"] > 0 ? (a - b) / v["replies"] : 0) }'
}

# Warm the server (threads, sessions, allocator) first.
run 50 >/dev/null
run 50 "$WORK/cert.pem" >/dev/null
for round in $(seq "$ROUNDS"); do
  # Plain and TLS back to back, so both see the same machine.
  read -r p50x1 _ pcpu < <(run 50)
  read -r t50x1 _ tcpu < <(run 50 "$WORK/cert.pem")
  read -r _ pp50 < <(run 1)
  read -r _ tp50 < <(run 1 "$WORK/cert.pem")
  awk -v r="$round" -v p="$p50x1" -v t="$t50x1" -v pp="$pp50" -v tp="$tp50" -v pc="$pcpu" \
    -v tc="$tcpu" 'BEGIN {
    printf "round %d  SayHello 50 x 1: TLS %.0f / plain %.0f req/s = %.2f (goal >= 0.7)\n", r, t, p, t / p
    printf "round %d  SayHello 1 x 1 p50: TLS %d / plain %d us = %.2f (goal <= 1.3)\n", r, tp, pp, tp / pp
    printf "round %d  server CPU per call at 50 x 1: TLS %.2f / plain %.2f us = %.2f\n", r, tc, pc, tc / pc
  }'
done

# Attack bench (sourced by run.sh, "run.sh attacks"): for each hostile load
# an honest client (binary SayHello, one call at a time, 200 a second) runs
# before and during it; prints its p99 during / p99 quiet, the service's
# resident memory before and at its peak, its peak descriptors, and whether
# it lived, the CPU seconds the service used while the attack ran, and
# with ANCHOR=1 the same ratio for frame_echo probed
# alongside (how much the machine alone slows a trivial server). Online
# users and subscribers are read before and after all attacks and must not
# change. Every attack is bounded in connections, bytes and time.

# The gauges that must come through unchanged, from the monitor's /metrics.
state_of() {
  curl -sf --max-time 5 "http://127.0.0.1:$((PORT + 1000))/metrics" |
    awk '/^notification_online_users / { u = $2 } /^notification_subscribers / { s = $2 }
         END { printf "online_users=%s subscribers=%s", u, s }'
}

# p99 in ms of the honest client over SECONDS, LABEL in its output file;
# with ECHO_ADDR set, the same client probes the anchor (frame_echo, a
# trivial server that shares the machine but not the attack) over the same
# seconds, its p99 into $OUT/LABEL.anchor.
honest_p99() { # LABEL SECONDS
  local anchor=""
  if [ -n "${ECHO_ADDR:-}" ]; then
    "$HOSTILE" probe --addr "$ECHO_ADDR" --connections 1 --rate 200 --seconds "$2" \
      --timeout-ms 2000 --label "$1-anchor" --name gate >"$OUT/$1.anchor.out" 2>&1 &
    anchor=$!
  fi
  "$HOSTILE" probe --addr "$ADDR" --connections 1 --rate 200 --seconds "$2" --timeout-ms 2000 \
    --label "$1" >"$OUT/$1.out" 2>&1
  if [ -n "$anchor" ]; then
    wait "$anchor"
    grep -o 'p99_ms=[0-9.]*' "$OUT/$1.anchor.out" | cut -d= -f2 >"$OUT/$1.anchor"
  fi
  grep -o 'p99_ms=[0-9.]*' "$OUT/$1.out" | cut -d= -f2
}

# The anchor's p99 during / quiet for LABEL NAME, or "-".
anchor_ratio() { # NAME
  local q d
  q="$(cat "$OUT/quiet-$1.anchor" 2>/dev/null)"; d="$(cat "$OUT/during-$1.anchor" 2>/dev/null)"
  [ -n "$q" ] && [ -n "$d" ] || { echo -; return; }
  awk -v d="$d" -v q="$q" 'BEGIN { if (q > 0) printf "%.2f", d / q }'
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

ROW_FORMAT='| %-40s | %9s | %9s | %6s | %10s | %8s | %6s | %-5s | %6s | %5s |\n'
row() { printf "$ROW_FORMAT" "$@" | tee -a "$OUT/summary.txt"; }
QUIET_SECONDS=5

# attack NAME SECONDS COMMAND...: COMMAND is the hostile client, run in the
# background for about SECONDS, at niceness ATTACK_NICE (default 0: a higher
# one shows how much of a slowdown is the attacker's own CPU). With ATTACKS
# set, only attacks whose name matches that regular expression run.
attack() {
  local name="$1" seconds="$2"; shift 2
  [[ -z "${ATTACKS:-}" || "$name" =~ $ATTACKS ]] || return 0
  if ! alive "$SVC_PID"; then row "$name" - - - - - - "no" - -; return; fi
  local quiet during peaks lived=yes rss_before cpu_before cpu_s
  quiet="$(honest_p99 "quiet-$name" "$QUIET_SECONDS")"
  rss_before="$(( $(rss_kib "$SVC_PID") / 1024 ))"
  sample_peaks "$OUT/peaks-$name" &
  local sampler=$!
  cpu_before="$(cpu_ticks "$SVC_PID")"
  start "attack-$name" nice -n "${ATTACK_NICE:-0}" "$@"
  sleep 1
  during="$(honest_p99 "during-$name" $((seconds - 2)))"
  await "attack-$name" $((seconds + 60))
  cpu_s="$(awk -v a="$cpu_before" -v b="$(cpu_ticks "$SVC_PID")" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", (b - a) / hz }')"
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null
  peaks="$(cat "$OUT/peaks-$name" 2>/dev/null || echo "0 0")"
  alive "$SVC_PID" && hello_ok || lived=no
  [ "$lived" = yes ] || verdict FAIL "attack $name: the service died or stopped answering"
  local ratio="-"
  [ -n "$quiet" ] && [ -n "$during" ] &&
    ratio="$(awk -v d="$during" -v q="$quiet" 'BEGIN { if (q > 0) printf "%.2f", d / q }')"
  row "$name" "${quiet:--}" "${during:--}" "$ratio" "$rss_before" "$(( ${peaks% *} / 1024 ))" \
    "${peaks#* }" "$lived" "$(anchor_ratio "$name")" "$cpu_s"
  log "$name: $(tail -n 2 "$OUT/attack-$name.out" | tr '\n' ' ')"
}

run_attacks() { # SECONDS per attack
  local s="$1" before after
  [ "$(ulimit -n)" -ge 12000 ] || { verdict FAIL "attacks: need 12000 open files, have $(ulimit -n)"; return; }
  start_sub attack_a && start_sub attack_b || { verdict FAIL "attacks: subscribers did not start"; return; }
  for u in $(seq 1 20); do call AddUser "{\"UserId\":$u}" >/dev/null; done
  before="$(state_of)"
  log "attacks of $s s each; before: $before"
  if [ -n "${ANCHOR:-}" ]; then
    cc -O2 -o "$OUT/frame_echo" "$ROOT/../shared/tools/frame_echo.c" &&
      start frame_echo "$OUT/frame_echo" $((PORT + 7)) &&
      ECHO_ADDR="127.0.0.1:$((PORT + 7))" || log "anchor: frame_echo did not build"
    for _ in $(seq 50); do
      (exec 3<>"/dev/tcp/127.0.0.1/$((PORT + 7))") 2>/dev/null && break
      sleep 0.1
    done
  fi
  printf "$ROW_FORMAT" attack "p99 quiet" "p99 under" ratio "MiB before" "peak MiB" fds lived \
    anchor "cpu s" | tee -a "$OUT/summary.txt"
  printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' ------------------------------------------ ----------- \
    ----------- -------- ------------ ---------- -------- ------- -------- ------- |
    tee -a "$OUT/summary.txt"
  attack "5,000 idle connections" "$s" "$HOSTILE" hold --addr "$ADDR" --idle 5000 --seconds "$s"
  attack "5,000 half HTTP heads" "$s" "$HOSTILE" hold --addr "$ADDR" --half-head 5000 --seconds "$s"
  attack "8 x 4 GiB frame, 64 MiB sent" "$s" "$HOSTILE" attack --addr "$ADDR" --kind big-frame \
    --connections 8 --megabytes 64 --seconds "$s"
  attack "8 x gzip bombs (256 MiB each)" "$s" "$HOSTILE" attack --addr "$ADDR" --kind gzip-bomb \
    --connections 8 --seconds "$s"
  attack "8 x gzip bombs, trailer lying" "$s" "$HOSTILE" attack --addr "$ADDR" \
    --kind gzip-bomb-lying --connections 8 --seconds "$s"
  attack "8 x 1 MiB calls+heartbeats, never read" "$s" "$HOSTILE" attack --addr "$ADDR" \
    --kind pipeline --connections 8 --seconds "$s"
  attack "1 x 100,000 JSON-RPC notifications" "$s" "$HOSTILE" attack --addr "$ADDR" \
    --kind notifications --connections 1 --count 100000 --seconds "$s"
  attack "8 x random bytes" "$s" "$HOSTILE" attack --addr "$ADDR" --kind random --connections 8 \
    --seconds "$s"
  after="$(state_of)"
  log "limit figures: $(curl -sf --max-time 5 "http://127.0.0.1:$((PORT + 1000))/metrics" |
    grep -E '^notification_(limit_hits|handler_failures)_total' | grep -v ' 0$' | tr '\n' ' ')"
  if [ "$before" = "$after" ]; then
    verdict PASS "attacks: users and subscribers unchanged ($after)"
  else
    verdict FAIL "attacks: users and subscribers changed: before $before, after $after"
  fi
}

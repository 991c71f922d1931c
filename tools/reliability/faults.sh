# The fault cases (sourced by run.sh after lib.sh). One environment: the
# registry, the service, the user-service stand-in; each case adds its own
# subscribers.

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Distinct console texts of the service from line FROM on, numbers masked.
log_kinds_since() {
  tail -n +"$1" "$OUT/service.out" | grep -E 'ERROR|WARN|\[R\]' |
    sed -E 's/^[0-9\/]+ [0-9:.]+ //; s/[0-9]+/N/g' | sort | uniq -c | sort -rn | head -n "${2:-8}"
}

case_registry_outage() {
  log "case 1: registry stops for 30 s and comes back empty"
  start_sub r1 && start_sub r2 || { verdict FAIL "case 1: subscribers did not start"; return; }
  local from=$(($(wc -l <"$OUT/service.out") + 1)) t0 cpu0 back=none subs_back=none i
  start probe_outage "$HOSTILE" probe --addr "$ADDR" --rate 20 --seconds 30 --label outage
  cpu0="$(cpu_ticks "$SVC_PID")"
  stop registry KILL
  sleep 30
  local cpu=$(( $(cpu_ticks "$SVC_PID") - cpu0 ))
  await probe_outage
  start_registry || { verdict FAIL "case 1: registry did not restart"; return; }
  t0="$(now)"
  for ((i = 0; i < 300; i++)); do
    if [ "$back" = none ] && curl -sf "http://$REGISTRY/v1/kv/$INSTANCE_KEY" >/dev/null; then back="$(elapsed "$t0")"; fi
    if [ "$subs_back" = none ] && curl -sf "http://$REGISTRY/v1/kv/korvalen/r1/?keys" >/dev/null &&
      curl -sf "http://$REGISTRY/v1/kv/korvalen/r2/?keys" >/dev/null; then subs_back="$(elapsed "$t0")"; fi
    [ "$back" != none ] && [ "$subs_back" != none ] && break
    sleep 0.1
  done
  local probe_line; probe_line="$(grep '^outage:' "$OUT/probe_outage.out" | head -n1)"
  local failed; failed="$(sed -n 's/.* failed=\([0-9]*\).*/\1/p' <<<"$probe_line")"
  local upkeep_lines; upkeep_lines="$(tail -n +"$from" "$OUT/service.out" | grep -ciE 'consul|session|re-create' || true)"
  log "SayHello during the outage: $probe_line"
  log "service CPU during the 30 s outage: $((cpu * 10)) ms; registry-related console lines: $upkeep_lines"
  log_kinds_since "$from" | sed 's/^/    /'
  log "instance entry back after ${back} s, subscriber entries after ${subs_back} s"
  # Discovery of the subscribers must have recovered as well.
  local delivered=yes reply
  reply="$(notify -1 5 after-outage)" || delivered=no
  for s in r1 r2; do wait_for "$OUT/$s.out" '"Data":"after-outage"' 1 15 || delivered=no; done
  log "notification after recovery: reply $reply, reached r1 and r2: $delivered"
  local ok=PASS
  [ "${failed:-1}" -eq 0 ] || ok=FAIL
  [ "$upkeep_lines" -gt 0 ] || ok=FAIL
  [ "$back" != none ] && awk -v b="$back" 'BEGIN { exit !(b <= 21) }' || ok=FAIL
  [ "$delivered" = yes ] || ok=FAIL
  verdict "$ok" "case 1 registry outage: SayHello failed during outage ${failed:-?}; upkeep/registry lines ${upkeep_lines}; instance entry back in ${back} s (limit 21); subscribers' entries back in ${subs_back} s; delivery after recovery ${delivered}; service CPU in outage $((cpu * 10)) ms"
  stop r1; stop r2
}

case_subscriber_crash() {
  log "case 2: a subscriber is killed in the middle of a burst of 500 notifications"
  local s names=(b1 b2 b3 b4)
  for s in "${names[@]}" bx; do start_sub "$s" || { verdict FAIL "case 2: $s did not start"; return; }; done
  flush_subscribers
  local failed_before; failed_before="$(count_of "$OUT/service.out" "OnNotification failed to call")"
  local t0; t0="$(now)"
  (
    for i in $(seq 1 500); do
      reply="$(notify -1 3 "burst-$i")" || echo "call $i failed"
      [ "$reply" = '{"Data":"","RetCode":1}' ] || echo "call $i answered $reply"
    done
  ) >"$OUT/burst.out" 2>&1 &
  local burst=$!
  wait_for "$OUT/bx.out" '"Data":"burst-' 150 60
  stop bx KILL
  wait "$burst"
  local took; took="$(elapsed "$t0")"
  local ok=PASS detail="" want got
  want="$(seq -f 'burst-%g' 1 500)"
  for s in "${names[@]}"; do
    got="$(notifications_in "$OUT/$s.out" burst-)"
    if [ "$got" != "$want" ]; then
      ok=FAIL; detail+=" $s got $(wc -l <<<"$got") out of order or missing;"
    fi
  done
  local bad_calls; bad_calls="$(wc -l <"$OUT/burst.out")"
  [ "$bad_calls" -eq 0 ] || { ok=FAIL; detail+=" $bad_calls calls failed;"; }
  local crashed_got; crashed_got="$(notifications_in "$OUT/bx.out" burst- | wc -l)"
  local drops=$(( $(count_of "$OUT/service.out" "OnNotification failed to call") - failed_before ))
  # Dropped once its pushes failed in two passes the push deadline (2 s)
  # apart, which the rest of the burst spans; the next notification is not
  # tried on it.
  grep -qF "subscriber [bx] dropped (unreachable)" "$OUT/service.out" || { ok=FAIL; detail+=" bx not dropped;"; }
  notify -1 3 after-crash >/dev/null
  for s in "${names[@]}"; do wait_for "$OUT/$s.out" '"Data":"after-crash"' 1 10 || { ok=FAIL; detail+=" $s missed after-crash;"; }; done
  local drops_after=$(( $(count_of "$OUT/service.out" "OnNotification failed to call") - failed_before ))
  [ "$drops" -ge 1 ] && [ "$drops_after" -eq "$drops" ] || { ok=FAIL; detail+=" failed pushes $drops then $drops_after (want the same);"; }
  verdict "$ok" "case 2 subscriber killed mid-burst: 500 notifications in ${took} s; b1..b4 got all 500 in order; crashed one got $crashed_got before dying; failed pushes to it until dropped: $drops (then no more after the next notification);$detail"
  for s in "${names[@]}"; do stop "$s"; done
}

case_silent_subscriber() {
  log "case 3: a subscriber that never answers"
  start_sub q1 || { verdict FAIL "case 3: subscriber did not start"; return; }
  flush_subscribers
  start_sub qs --no-answer || { verdict FAIL "case 3: silent subscriber did not start"; return; }
  local failed_before; failed_before="$(count_of "$OUT/service.out" "OnNotification failed to call")"
  local t0 took1 took2 ok=PASS detail=""
  t0="$(now)"; notify -1 3 silent-1 >/dev/null || { ok=FAIL; detail+=" first call failed;"; }; took1="$(elapsed "$t0")"
  wait_for "$OUT/qs.out" '"Data":"silent-1"' 1 5 || { ok=FAIL; detail+=" qs never got silent-1;"; }
  wait_for "$OUT/service.out" "OnNotification failed to call" $((failed_before + 1)) 10 || { ok=FAIL; detail+=" no failed push logged;"; }
  # The second pass waits out the deadline again, and its failure, a
  # deadline after the first, drops the silent one.
  t0="$(now)"; notify -1 3 silent-2 >/dev/null || { ok=FAIL; detail+=" second call failed;"; }; took2="$(elapsed "$t0")"
  wait_for "$OUT/q1.out" '"Data":"silent-2"' 1 5 || { ok=FAIL; detail+=" q1 missed silent-2;"; }
  wait_for "$OUT/service.out" "subscriber [qs] dropped (unreachable)" 1 5 || { ok=FAIL; detail+=" qs not dropped;"; }
  local took3
  t0="$(now)"; notify -1 3 silent-3 >/dev/null || { ok=FAIL; detail+=" third call failed;"; }; took3="$(elapsed "$t0")"
  wait_for "$OUT/q1.out" '"Data":"silent-3"' 1 5 || { ok=FAIL; detail+=" q1 missed silent-3;"; }
  grep -qF '"Data":"silent-3"' "$OUT/qs.out" && { ok=FAIL; detail+=" silent one pushed to after its drop;"; }
  awk -v a="$took1" 'BEGIN { exit !(a >= 1.9 && a < 6) }' || { ok=FAIL; detail+=" first push took ${took1} s;"; }
  awk -v a="$took3" 'BEGIN { exit !(a < 1.5) }' || { ok=FAIL; detail+=" third push took ${took3} s;"; }
  verdict "$ok" "case 3 silent subscriber: the notifications it held took ${took1} s and ${took2} s (push deadline 2 s), then it was dropped and the next one took ${took3} s and reached the others;$detail"
  stop q1; stop qs
}

case_userservice_absent() {
  log "case 4: the user service is absent"
  start_sub u1 || { verdict FAIL "case 4: subscriber did not start"; return; }
  stop stub KILL
  call AddUser '{"UserId":77}' >/dev/null
  local ok=PASS detail="" k t0 times=""
  for k in 0 1 2; do
    t0="$(now)"
    [ "$(notify 77 "$k" "nouser-$k")" = '{"Data":"","RetCode":1}' ] || { ok=FAIL; detail+=" kind $k not accepted;"; }
    times+=" kind $k: $(elapsed "$t0") s;"
    wait_for "$OUT/u1.out" "\"Data\":\"nouser-$k\"" 1 10 || { ok=FAIL; detail+=" kind $k not delivered;"; }
  done
  verdict "$ok" "case 4 user service absent: kinds 0-2 delivered;$times$detail"
  stop u1
  start_stub || log "the stub did not restart"
}

case_idle_connections() {
  log "case 5: 3000 connections that send nothing, half an HTTP head, a 4 GiB frame header"
  local rss0 before during peak rss thr0 fds0 ok=PASS detail=""
  rss0="$(rss_kib "$SVC_PID")"; thr0="$(threads_of "$SVC_PID")"; fds0="$(fds_of "$SVC_PID")"
  before="$("$HOSTILE" probe --addr "$ADDR" --rate 50 --seconds 10 --label before)"
  start hold "$HOSTILE" hold --addr "$ADDR" --idle 1000 --half-head 1000 --big-frame 1000 --seconds 30
  wait_for "$OUT/hold.out" "hold: open" 1 60 || { verdict FAIL "case 5: connections not opened"; stop hold; return; }
  local open_line; open_line="$(grep 'hold: open' "$OUT/hold.out")"
  start probe_during "$HOSTILE" probe --addr "$ADDR" --rate 50 --seconds 10 --label during
  peak="$rss0"
  local fds_held; fds_held="$(fds_of "$SVC_PID")"
  local thr_held; thr_held="$(threads_of "$SVC_PID")"
  for i in $(seq 11); do
    rss="$(rss_kib "$SVC_PID")"; [ "$rss" -gt "$peak" ] && peak="$rss"
    sleep 1
  done
  await probe_during
  # The HTTP doors too, while the held heads sit in front of them (after the
  # probe, so that starting curl does not weigh on its figures).
  local http_ok=0 http_max=0 i t
  for i in $(seq 10); do
    rss="$(rss_kib "$SVC_PID")"; [ "$rss" -gt "$peak" ] && peak="$rss"
    t="$(curl -s -m 5 -o "$OUT/h5.body" -w '%{time_total}' -X POST -H 'X-NFRPC-ServiceMethod: SayHello' \
      -H 'X-NFRPC-SerializeType: 1' --data '{"Name":"held"}' "http://$ADDR/notification")"
    grep -q 'Hello from notification:held' "$OUT/h5.body" && http_ok=$((http_ok + 1))
    http_max="$(awk -v a="$http_max" -v b="$t" 'BEGIN { print (b > a ? b : a) }')"
    t="$(curl -s -m 5 -o "$OUT/h5.body" -w '%{time_total}' -H 'X-JSONRPC-2.0: true' \
      --data '{"jsonrpc":"2.0","method":"notification.SayHello","params":{"Name":"held"},"id":1}' "http://$ADDR/")"
    grep -q 'Hello from notification:held' "$OUT/h5.body" && http_ok=$((http_ok + 1))
    http_max="$(awk -v a="$http_max" -v b="$t" 'BEGIN { print (b > a ? b : a) }')"
    sleep 0.5
  done
  during="$(grep '^during:' "$OUT/probe_during.out")"
  await hold
  # Every held connection was closed by its peer: the sockets must go.
  local fds_after
  for i in $(seq 50); do fds_after="$(fds_of "$SVC_PID")"; [ "$fds_after" -le $((fds0 + 5)) ] && break; sleep 0.2; done
  local rss_after; rss_after="$(rss_kib "$SVC_PID")"
  log "  $before"; log "  $during"; log "  $open_line"; log "  $(grep 'closed by' "$OUT/hold.out")"
  local p99b p99d fb fd
  p99b="$(sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p' <<<"$before")"; p99d="$(sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p' <<<"$during")"
  fb="$(sed -n 's/.* failed=\([0-9]*\).*/\1/p' <<<"$before")"; fd="$(sed -n 's/.* failed=\([0-9]*\).*/\1/p' <<<"$during")"
  grep -q 'idle=1000 (failed 0) half-head=1000 (failed 0) big-frame=1000 (failed 0)' <<<"$open_line" || { ok=FAIL; detail+=" not all 3000 opened;"; }
  [ "${fb:-1}" -eq 0 ] && [ "${fd:-1}" -eq 0 ] || { ok=FAIL; detail+=" probe calls failed;"; }
  # The machine is shared: allow for noise, not for a stall.
  awk -v b="$p99b" -v d="$p99d" 'BEGIN { exit !(d <= 3 * b || d <= b + 20) }' || { ok=FAIL; detail+=" p99 rose from $p99b to $p99d ms;"; }
  [ "$fds_after" -le $((fds0 + 5)) ] || { ok=FAIL; detail+=" $((fds_after - fds0)) sockets still open 10 s after their peers closed;"; }
  [ "$http_ok" -eq 20 ] || { ok=FAIL; detail+=" $((20 - http_ok)) of 20 HTTP calls unanswered;"; }
  local grow=$(( (peak - rss0) / 1024 ))
  [ "$grow" -le 128 ] || { ok=FAIL; detail+=" memory grew ${grow} MiB;"; }
  verdict "$ok" "case 5 3000 silent connections: SayHello p99 ${p99b} ms before, ${p99d} ms during (p50 $(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<<"$before") / $(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<<"$during") ms); VmRSS $((rss0 / 1024)) MiB before, peak $((peak / 1024)) MiB held, $((rss_after / 1024)) MiB after; threads $thr0 -> $thr_held; open files $fds0 -> $fds_held -> $fds_after after the peers closed; gateway and JSON-RPC SayHello meanwhile $http_ok/20 answered, slowest $(awk -v t="$http_max" 'BEGIN { printf "%.0f", t * 1000 }') ms;$detail"
}

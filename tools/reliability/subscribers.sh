# Subscriber cases (sourced by run.sh after lib.sh).

# Case 9: one subscriber restarts under a new name (as a name with a process
# number does) RESTARTS times (default 1,000); each incarnation subscribes,
# must receive one notification, and stops. The service's threads, open files
# and resident memory must stay flat: nothing of a name outlives it.
case_new_names() {
  local n="${RESTARTS:-1000}" i name missed=0 started=0 t0
  local thr_base=0 fds_base=0 rss_base=0 at_base=0
  log "case 9: a subscriber restarts under a new name $n times"
  flush_subscribers
  t0="$(now)"
  for ((i = 1; i <= n; i++)); do
    name="rn$$-$i"
    if ! start_sub "$name" --renew-ms 0; then
      log "incarnation $i did not start"; stop "$name"; break
    fi
    started=$((started + 1))
    notify -1 3 "rn$i" >/dev/null 2>&1
    wait_for "$OUT/$name.out" "\"Data\":\"rn$i\"" 1 10 || missed=$((missed + 1))
    stop "$name"
    rm -f "$OUT/$name.out"
    # The baseline once the pools and the registry watch have settled.
    if [ "$i" -eq $((n < 100 ? 1 : 100)) ]; then
      thr_base="$(threads_of "$SVC_PID")" fds_base="$(fds_of "$SVC_PID")"
      rss_base="$(rss_kib "$SVC_PID")" at_base="$i"
    fi
    if [ $((i % 100)) -eq 0 ]; then
      log "  after $i: threads $(threads_of "$SVC_PID"), open files $(fds_of "$SVC_PID"), VmRSS $(( $(rss_kib "$SVC_PID") / 1024 )) MiB, $(elapsed "$t0") s"
    fi
  done
  # The last incarnations are gone from the registry: one more pass drops them.
  sleep 2.5
  flush_subscribers
  local thr fds rss
  thr="$(threads_of "$SVC_PID")" fds="$(fds_of "$SVC_PID")" rss="$(rss_kib "$SVC_PID")"
  local ok=PASS
  [ "$started" -eq "$n" ] && [ "$missed" -eq 0 ] || ok=FAIL
  [ "$thr" -le $((thr_base + 4)) ] && [ "$fds" -le $((fds_base + 8)) ] || ok=FAIL
  [ "$rss" -le $((rss_base + 16384)) ] || ok=FAIL
  alive "$SVC_PID" && hello_ok || ok=FAIL
  verdict "$ok" "case 9 restarts under new names: $started of $n incarnations, $missed missed their notification; after $at_base -> after $n: threads $thr_base -> $thr, open files $fds_base -> $fds, VmRSS $((rss_base / 1024)) -> $((rss / 1024)) MiB; $(elapsed "$t0") s"
}

# The soak run (sourced by run.sh): mixed, paced load for a fixed time with
# subscribers joining and leaving, /proc samples every 10 s, and at the end
# growth, error replies by kind and delivery to every subscriber.

SOAK_SUBS=(soak1 soak2 soak3 soak4 soak5)
CHURN_NAMES=(churn1 churn2 churn3) # reused, so that the service's per-name state stays bounded

# Gateway and JSON-RPC calls, a few of them asking for an error on purpose;
# one classified reply a line.
soak_http_loop() { # DEADLINE
  local i=0 r
  while [ "$(date +%s)" -lt "$1" ]; do
    i=$((i + 1))
    r="$(curl -s -m 5 -o - -w ' %{http_code}' -X POST -H 'X-NFRPC-ServiceMethod: SayHello' -H 'X-NFRPC-SerializeType: 1' \
      --data '{"Name":"soak"}' "http://$ADDR/notification")"
    [ "$r" = '{"Data":"Hello from notification:soak","RetCode":0} 200' ] && echo "gateway ok" || echo "unexpected gateway: $r"
    r="$(curl -s -m 5 -H 'X-JSONRPC-2.0: true' --data "{\"jsonrpc\":\"2.0\",\"method\":\"notification.SayHello\",\"params\":{\"Name\":\"soak\"},\"id\":$i}" "http://$ADDR/")"
    [ "$r" = "{\"jsonrpc\":\"2.0\",\"result\":{\"Data\":\"Hello from notification:soak\",\"RetCode\":0},\"id\":$i}" ] && echo "json-rpc ok" || echo "unexpected json-rpc: $r"
    if [ $((i % 10)) -eq 0 ]; then
      r="$(curl -s -m 5 -H 'X-JSONRPC-2.0: true' --data "{\"jsonrpc\":\"2.0\",\"method\":\"notification.NoSuch\",\"params\":{},\"id\":$i}" "http://$ADDR/")"
      grep -q '"code":-32603,"message":"[^"]*can.t find method NoSuch"' <<<"$r" && echo "json-rpc asked-for error -32603" || echo "unexpected json-rpc: $r"
      r="$(curl -s -m 5 -o /dev/null -w '%{http_code}' -X POST -H 'X-NFRPC-ServiceMethod: NoSuch' -H 'X-NFRPC-SerializeType: 1' --data '{}' "http://$ADDR/notification")"
      [ "$r" = 500 ] && echo "gateway asked-for error 500" || echo "unexpected gateway: $r"
    fi
    sleep 0.2
  done
}

# Numbered notifications to everybody, one after another; "N OK|reply" a line.
soak_notify_loop() { # DEADLINE
  local i=0 kind r
  while [ "$(date +%s)" -lt "$1" ]; do
    i=$((i + 1))
    kind=3; [ $((i % 5)) -eq 0 ] && kind=1 # kind 1 also refreshes the user
    r="$(notify -1 "$kind" "soak-$i" 2>&1)"
    [ "$r" = '{"Data":"","RetCode":1}' ] && echo "$i OK" || echo "$i $r"
    sleep 0.3
  done
}
completed() { grep -c ' OK$' "$OUT/soak_notify.log" 2>/dev/null || echo 0; }

# received SUB: the numbers of the soak notifications SUB got, in order.
received() { notifications_in "$OUT/$1.out" soak- | sed 's/^soak-//'; }

# From SAMPLES (t rss threads fds) after WARM seconds: least-squares slope
# per minute and first/last values of column COL.
trend() { # FILE COL WARM
  awk -v c="$2" -v w="$3" '$1 >= w { n++; x = $1 / 60; y = $c; sx += x; sy += y; sxx += x * x; sxy += x * y;
      if (n == 1) first = y; last = y }
    END { if (n < 2) { print "n/a"; exit } d = n * sxx - sx * sx; s = d ? (n * sxy - sx * sy) / d : 0;
      printf "first %d, last %d, slope %+.1f per minute over %d samples", first, last, s, n }' "$1"
}

run_soak() {
  local seconds="$1" s
  log "soak: $seconds s; load average $(loadavg)"
  for s in "${SOAK_SUBS[@]}"; do start_sub "$s" || { verdict FAIL "soak: $s did not start"; return; }; done
  local t0 deadline; t0="$(date +%s)"; deadline=$((t0 + seconds))
  start soak_binary "$HOSTILE" probe --addr "$ADDR" --rate 40 --connections 2 --seconds "$seconds" --label soak-binary
  soak_http_loop "$deadline" >"$OUT/soak_http.log" 2>&1 &
  PIDS[soak_http]=$!
  soak_notify_loop "$deadline" >"$OUT/soak_notify.log" 2>&1 &
  PIDS[soak_notify]=$!
  : >"$OUT/soak_samples.txt"; : >"$OUT/soak_churn.txt"
  local now t next_sample=0 churn=0 churn_name="" joined_at=0 first_seen=0 load
  while now="$(date +%s)"; [ "$now" -lt "$deadline" ]; do
    t=$((now - t0))
    if [ "$t" -ge "$next_sample" ]; then
      load="$(loadavg)"
      printf '%d %d %d %d %s\n' "$t" "$(rss_kib "$SVC_PID")" "$(threads_of "$SVC_PID")" "$(fds_of "$SVC_PID")" "${load// /_}" >>"$OUT/soak_samples.txt"
      next_sample=$((next_sample + 10))
    fi
    # A subscriber joins every 30 s and leaves 25 s later.
    if [ -z "$churn_name" ] && [ $((t % 30)) -lt 3 ] && [ $((now + 28)) -lt "$deadline" ] && [ "$t" -ge "$first_seen" ]; then
      churn_name="${CHURN_NAMES[$((churn % ${#CHURN_NAMES[@]}))]}"; churn=$((churn + 1))
      mv -f "$OUT/$churn_name.out" "$OUT/$churn_name.$churn.prev" 2>/dev/null
      if start_sub "$churn_name"; then
        joined_at="$now"; echo "$churn_name $churn join $(completed)" >>"$OUT/soak_churn.txt"
      else
        log "soak: $churn_name did not subscribe"; stop "$churn_name"; churn_name=""
      fi
      first_seen=$((t + 5))
    elif [ -n "$churn_name" ] && [ $((now - joined_at)) -ge 25 ]; then
      echo "$churn_name $churn leave $(completed)" >>"$OUT/soak_churn.txt"
      stop "$churn_name"
      cp "$OUT/$churn_name.out" "$OUT/$churn_name.$churn.run"
      churn_name=""
    fi
    sleep 1
  done
  [ -n "$churn_name" ] && { echo "$churn_name $churn leave $(completed)" >>"$OUT/soak_churn.txt"; stop "$churn_name"; cp "$OUT/$churn_name.out" "$OUT/$churn_name.$churn.run"; }
  await soak_binary 60
  wait "${PIDS[soak_http]}" "${PIDS[soak_notify]}" 2>/dev/null
  unset "PIDS[soak_http]" "PIDS[soak_notify]"
  sleep 3 # last pushes land
  soak_report "$seconds"
}

soak_report() {
  local seconds="$1" warm=120 ok=PASS detail=""
  [ "$seconds" -lt 360 ] && warm=$((seconds / 3))
  log "samples (t s, VmRSS KiB, threads, open files, load average):"
  sed 's/^/    /; s/_/ /g' "$OUT/soak_samples.txt"
  local rss_trend thr_trend fd_trend
  rss_trend="$(trend "$OUT/soak_samples.txt" 2 "$warm")"; thr_trend="$(trend "$OUT/soak_samples.txt" 3 "$warm")"; fd_trend="$(trend "$OUT/soak_samples.txt" 4 "$warm")"
  log "after the first $warm s: VmRSS KiB $rss_trend; threads $thr_trend; open files $fd_trend"
  # Replies by kind.
  local binary; binary="$(grep '^soak-binary' "$OUT/soak_binary.out")"
  log "binary SayHello: $binary"
  grep -q ' failed=0 ' <<<"$binary" || { ok=FAIL; detail+=" binary calls failed;"; }
  log "gateway and JSON-RPC replies by kind:"
  sort "$OUT/soak_http.log" | sed -E 's/(unexpected [a-z-]+):.*/\1/' | uniq -c | sed 's/^/    /'
  local unexpected; unexpected="$(grep -c '^unexpected' "$OUT/soak_http.log")"
  [ "$unexpected" -eq 0 ] || { ok=FAIL; detail+=" $unexpected unexpected HTTP replies;"; grep '^unexpected' "$OUT/soak_http.log" | head -n 5 | sed 's/^/    /'; }
  local sent acked; sent="$(wc -l <"$OUT/soak_notify.log")"; acked="$(completed)"
  log "notifications: $sent sent, $acked accepted"
  [ "$sent" -eq "$acked" ] || { ok=FAIL; detail+=" $((sent - acked)) notifications not accepted;"; grep -v ' OK$' "$OUT/soak_notify.log" | head -n 5 | sed 's/^/    /'; }
  # Every notification reached every subscriber that was subscribed then.
  local s want got missing=0
  want="$(seq 1 "$sent")"
  for s in "${SOAK_SUBS[@]}"; do
    got="$(received "$s")"
    [ "$got" = "$want" ] || { ok=FAIL; missing=$((missing + 1)); detail+=" $s got $(wc -l <<<"$got") of $sent or out of order;"; }
  done
  local name n what count joins=0 churn_ok=0 a=0 b
  while read -r name n what count; do
    if [ "$what" = join ]; then a="$count"; continue; fi
    b="$count"; joins=$((joins + 1))
    # Notification a+1 may have been under way while it subscribed, b+1 while it left.
    got="$(notifications_in "$OUT/$name.$n.run" soak- | sed 's/^soak-//' | awk -v a="$a" -v b="$b" '$1 > a + 1 && $1 <= b')"
    want="$( [ $((a + 2)) -le "$b" ] && seq $((a + 2)) "$b")"
    if [ "$got" = "$want" ]; then churn_ok=$((churn_ok + 1)); else
      ok=FAIL; detail+=" $name (join $n) missed some of $((a + 2))..$b;"; fi
  done <"$OUT/soak_churn.txt"
  log "joining and leaving subscribers: $churn_ok of $joins got every notification sent while they were subscribed"
  local errors; errors="$(grep -cE 'ERROR|FATAL' "$OUT/service.out")"
  log "service console lines by kind (numbers masked):"
  grep -E 'ERROR|WARN|FATAL|\[R\]' "$OUT/service.out" | sed -E 's/^[0-9\/]+ [0-9:.]+ //; s/[0-9]+/N/g' | sort | uniq -c | sort -rn | head -n 10 | sed 's/^/    /'
  verdict "$ok" "soak ${seconds} s: $acked notifications to 5 steady subscribers all delivered in order ($((5 - missing))/5), $churn_ok/$joins joining subscribers complete; $binary; HTTP unexpected replies $unexpected; VmRSS after warm-up: $rss_trend; threads: $thr_trend; open files: $fd_trend; service error lines $errors;$detail"
}

# The Redis engine cases (sourced by run.sh after lib.sh). Their own
# environment: the registry, a redis-server that writes every change to its
# append-only file before answering (so a restart keeps the state), two
# service instances A and B with the Redis engine, the user-service stand-in.

REDIS_PORT=6391

start_redis() {
  mkdir -p "$OUT/redis"
  start redis redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly yes \
    --appendfsync always --dir "$OUT/redis"
  local i
  for i in $(seq 100); do redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && return 0; sleep 0.1; done
  log "redis-server did not come up"; return 1
}

# start_engine_instance NAME [EXTRA]: sets ADDR_<NAME> and PIDS[NAME]; its
# Redis is CHANNEL_URL when set; EXTRA, more configuration keys (JSON members
# after a comma), e.g. '"PushToken": "p"'.
start_engine_instance() {
  local name="$1" extra="${2:+, $2}" before after i
  mkdir -p "$OUT/$name/serviceconf"
  printf '{"PushTimeoutMs": 2000, "FileLevel": "release", "Engine": "redis", "ChannelUrl": "%s"%s}\n' \
    "${CHANNEL_URL:-127.0.0.1:$REDIS_PORT}" "$extra" >"$OUT/$name/serviceconf/notification.json"
  before="$(curl -sf "http://$REGISTRY/v1/kv/korvalen/notification/?keys" | grep -o 'tcp@[0-9.]*:[0-9]*' | sort || true)"
  (cd "$OUT/$name" && NF_RPC_LOG_LEVEL=3 exec "$SERVICE") >"$OUT/$name.out" 2>&1 &
  PIDS[$name]=$!
  disown "$!"
  for i in $(seq 100); do
    after="$(curl -sf "http://$REGISTRY/v1/kv/korvalen/notification/?keys" | grep -o 'tcp@[0-9.]*:[0-9]*' | sort || true)"
    local new; new="$(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") | head -n1)"
    if [ -n "$new" ]; then
      printf -v "ADDR_$name" '127.0.0.1:%s' "${new##*:}"
      return 0
    fi
    sleep 0.1
  done
  log "instance $name did not come up"; return 1
}

engine_environment_up() {
  start_registry && start_redis && start_engine_instance A && start_engine_instance B && start_stub ||
    { log "the engine environment did not start"; exit 1; }
  log "instances A at $ADDR_A and B at $ADDR_B over redis 127.0.0.1:$REDIS_PORT"
}

# notify_via ADDR USER KIND DATA
notify_via() {
  "$CALL" --addr "$1" --timeout-ms "${CALL_TIMEOUT_MS:-10000}" notification AddNotification \
    "{\"UserId\":$2,\"NotificationId\":$3,\"Data\":\"$4\"}"
}

# burst PREFIX COUNT: posts PREFIX-1..COUNT one after another, alternately
# through A and B; a call that fails or is not accepted is posted again
# through the other instance (as a caller that picks another instance would),
# up to 20 times, 0.1 s apart. Logs each failed try.
burst() {
  local prefix="$1" count="$2" i try via reply
  for i in $(seq 1 "$count"); do
    for ((try = 0; try < 20; try++)); do
      if (( (i + try) % 2 )); then via="$ADDR_A"; else via="$ADDR_B"; fi
      reply="$(notify_via "$via" -1 3 "$prefix-$i" 2>&1)"
      [ "$reply" = '{"Data":"","RetCode":1}' ] && break
      echo "call $i try $try via $via: $reply"
      sleep 0.1
    done
  done
}

# Per subscriber: how many of PREFIX-1..COUNT arrived, how many twice, and
# whether the first arrivals are in posting order.
tally() { # file prefix count
  local got; got="$(notifications_in "$1" "$2-")"
  local distinct dup order=yes
  distinct="$(sort -u <<<"$got" | grep -c . || true)"
  dup=$(( $(grep -c . <<<"$got" || true) - distinct ))
  [ "$(awk '!seen[$0]++' <<<"$got" | sed "s/^$2-//" | sort -n -c 2>&1)" = "" ] || order=no
  echo "$distinct $dup $order"
}

case_instance_killed() {
  log "case 7: instance A killed in the middle of a burst of 500 notifications through A and B"
  local s names=(k1 k2)
  for s in "${names[@]}"; do start_sub "$s" || { verdict FAIL "case 7: $s did not start"; return; }; done
  local t0; t0="$(now)"
  burst kill 500 >"$OUT/burst7.out" 2>&1 &
  local b=$!
  wait_for "$OUT/k1.out" '"Data":"kill-' 150 120
  stop A KILL
  wait "$b"
  local took; took="$(elapsed "$t0")"
  local failed_tries; failed_tries="$(grep -c . "$OUT/burst7.out" || true)"
  local ok=PASS detail=""
  for s in "${names[@]}"; do
    read -r got dup order < <(tally "$OUT/$s.out" kill 500)
    detail+=" $s: $got of 500, $dup twice, order $order;"
    [ "$got" -eq 500 ] && [ "$order" = yes ] && [ "$dup" -le 1 ] || ok=FAIL
  done
  verdict "$ok" "case 7 instance killed mid-burst: 500 notifications in ${took} s; failed tries re-posted through B: $failed_tries;$detail"
  for s in "${names[@]}"; do stop "$s"; done
}

case_redis_restarted() {
  log "case 8: redis-server killed in the middle of a burst of 500 notifications and started again 2 s later"
  local s names=(d1 d2)
  start_engine_instance A || { verdict FAIL "case 8: instance A did not start"; return; }
  for s in "${names[@]}"; do start_sub "$s" || { verdict FAIL "case 8: $s did not start"; return; }; done
  local from_a from_b
  from_a=$(($(wc -l <"$OUT/A.out") + 1)) from_b=$(($(wc -l <"$OUT/B.out") + 1))
  local t0; t0="$(now)"
  burst restart 500 >"$OUT/burst8.out" 2>&1 &
  local b=$!
  wait_for "$OUT/d1.out" '"Data":"restart-' 150 120
  stop redis KILL
  local down; down="$(now)"
  sleep 2
  start_redis || { verdict FAIL "case 8: redis did not restart"; return; }
  local up; up="$(elapsed "$down")"
  wait "$b"
  local took; took="$(elapsed "$t0")"
  local failed_tries; failed_tries="$(grep -c . "$OUT/burst8.out" || true)"
  local error_replies; error_replies="$(grep -c 'redis' "$OUT/burst8.out" || true)"
  local outage_lines=$(( $(tail -n +"$from_a" "$OUT/A.out" | grep -c 'redis unreachable' || true) +
    $(tail -n +"$from_b" "$OUT/B.out" | grep -c 'redis unreachable' || true) ))
  local ok=PASS detail=""
  for s in "${names[@]}"; do
    read -r got dup order < <(tally "$OUT/$s.out" restart 500)
    detail+=" $s: $got of 500, $dup twice, order $order;"
    [ "$got" -eq 500 ] && [ "$dup" -eq 0 ] && [ "$order" = yes ] || ok=FAIL
  done
  [ "$outage_lines" -le 2 ] || ok=FAIL
  verdict "$ok" "case 8 redis restarted mid-burst: down ${up} s; 500 notifications in ${took} s; failed tries $failed_tries (error replies naming redis: $error_replies), all re-posted; outage log lines in A and B: $outage_lines (at most one each);$detail"
  for s in "${names[@]}"; do stop "$s"; done
}

# Case 15: three instances over one Redis, one of them (C) cut off from a
# subscriber: C's pushes lack the token the subscribers require
# (PushToken), so the subscribers refuse them, while A's and B's get
# through. The subscribers do not renew their subscriptions (--renew-ms 0),
# so a drop would stick. Numbered notifications to everybody, round robin
# over A, B and C, about four a second for 15 s (over seven push deadlines);
# halfway, the second subscriber is killed. Checked: the first stays listed
# and gets every notification posted through A and B (none through C), C
# logged that it kept it, nobody logged its drop; the killed one was dropped.
cutoff_environment_up() {
  start_registry && start_redis && start_engine_instance A '"PushToken": "pt"' &&
    start_engine_instance B '"PushToken": "pt"' && start_engine_instance C ||
    { log "the cut-off environment did not start"; exit 1; }
  log "instances A $ADDR_A, B $ADDR_B (push token) and C $ADDR_C (none) over redis 127.0.0.1:$REDIS_PORT"
}

case_cut_off_instance() {
  log "case 15: one of three instances cut off from a subscriber, the other two deliver to it"
  local s
  for s in cut1 cut2; do
    start_sub "$s" --push-token pt --renew-ms 0 || { verdict FAIL "case 15: $s did not start"; return; }
  done
  local vias=("$ADDR_A" "$ADDR_B" "$ADDR_C") names=(A B C) n=60 i via t0 accepted=0
  local -A posted=([A]=0 [B]=0 [C]=0)
  : >"$OUT/posted15.out"
  t0="$(now)"
  for ((i = 1; i <= n; i++)); do
    via=$(((i - 1) % 3))
    if [ "$(notify_via "${vias[$via]}" -1 3 "cut-$i" 2>&1)" = '{"Data":"","RetCode":1}' ]; then
      accepted=$((accepted + 1))
      posted[${names[$via]}]=$((posted[${names[$via]}] + 1))
      echo "cut-$i ${names[$via]}" >>"$OUT/posted15.out"
    fi
    [ "$i" -eq $((n / 2)) ] && stop cut2 KILL
    sleep 0.25
  done
  local took; took="$(elapsed "$t0")"
  local listed; listed="$(redis-cli -p "$REDIS_PORT" ZRANGE notification:subscribers 0 -1 | tr '\n' ' ')"
  # What cut1 got of the notifications posted through A and B.
  local want got_ab got_c
  want="$(awk '$2 != "C" { print $1 }' "$OUT/posted15.out" | sort -u)"
  got_ab="$(comm -12 <(printf '%s\n' "$want") <(notifications_in "$OUT/cut1.out" cut- | sort -u) | grep -c . || true)"
  got_c="$(comm -12 <(awk '$2 == "C" { print $1 }' "$OUT/posted15.out" | sort -u) \
    <(notifications_in "$OUT/cut1.out" cut- | sort -u) | grep -c . || true)"
  local kept_lines dropped_cut1 dropped_cut2
  kept_lines="$(count_of "$OUT/C.out" 'subscriber [cut1] kept')"
  dropped_cut1="$(cat "$OUT/A.out" "$OUT/B.out" "$OUT/C.out" | grep -cF 'subscriber [cut1] dropped' || true)"
  local inst
  dropped_cut2=""
  for inst in A B C; do
    s="$(grep -oF 'subscriber [cut2] dropped (' "$OUT/$inst.out" >/dev/null &&
      grep -o 'subscriber \[cut2\] dropped ([a-z_]*)' "$OUT/$inst.out" | head -n1 | grep -o '([a-z_]*)')"
    [ -n "$s" ] && dropped_cut2+="by $inst $s "
  done
  local ok=PASS
  [[ " $listed" == *" cut1 "* ]] || ok=FAIL
  [[ " $listed" != *" cut2 "* ]] || ok=FAIL
  [ "$got_ab" -eq "$((posted[A] + posted[B]))" ] && [ "$got_c" -eq 0 ] || ok=FAIL
  [ "$kept_lines" -ge 1 ] && [ "$dropped_cut1" -eq 0 ] || ok=FAIL
  [ -n "$dropped_cut2" ] || ok=FAIL
  verdict "$ok" "case 15 one of three instances cut off from a subscriber: $accepted of $n accepted in ${took} s (A ${posted[A]}, B ${posted[B]}, C ${posted[C]}); cut1 listed: $([[ " $listed" == *" cut1 "* ]] && echo yes || echo no), got $got_ab of the $((posted[A] + posted[B])) posted through A and B and $got_c through C; C's 'kept' lines: $kept_lines; drops of cut1: $dropped_cut1; the killed cut2 dropped: ${dropped_cut2:-by nobody}"
  for s in cut1 cut2; do stop "$s"; done
}

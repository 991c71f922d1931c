# The Redis chaos cases (sourced by run.sh after lib.sh and engine.sh):
# three instances A, B, C with the Redis engine over one redis-server, two
# real subscribers, and a steady load (an AddNotification to an online user
# every 50 ms, an AddUser every fifth call, round robin over the instances),
# while Redis is broken on purpose.
#
# Each load call is logged to $OUT/load<case>.out as
#   <n> <start s> <end s> <instance> <reply or error>
# so the figures (how long calls took, what they answered when) come from
# the callers' side.

CHAOS_USER=42

# start_chaos_redis none|aof
start_chaos_redis() {
  mkdir -p "$OUT/redis"
  if [ "$1" = aof ]; then
    start redis redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly yes \
      --appendfsync always --dir "$OUT/redis"
  else
    start redis redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no \
      --dir "$OUT/redis"
  fi
  local i
  for i in $(seq 100); do redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && return 0; sleep 0.1; done
  log "redis-server did not come up"; return 1
}

chaos_environment_up() { # none|aof
  start_registry && start_chaos_redis "$1" && start_engine_instance A && start_engine_instance B &&
    start_engine_instance C || { log "the chaos environment did not start"; exit 1; }
  log "instances A $ADDR_A, B $ADDR_B, C $ADDR_C over redis 127.0.0.1:$REDIS_PORT ($1)"
}

# load_loop FILE TIMEOUT_MS: until $OUT/stop-load exists.
load_loop() {
  local file="$1" timeout_ms="$2" n=0 via start end reply
  local vias=("$ADDR_A" "$ADDR_B" "$ADDR_C")
  while [ ! -e "$OUT/stop-load" ]; do
    n=$((n + 1))
    via="${vias[$((n % 3))]}"
    start="$(now)"
    reply="$("$CALL" --addr "$via" --timeout-ms "$timeout_ms" notification AddNotification \
      "{\"UserId\":$CHAOS_USER,\"NotificationId\":3,\"Data\":\"L-$n\"}" 2>&1 | tr '\n' ' ')"
    end="$(now)"
    echo "$n $start $end $via $reply" >>"$file"
    if [ $((n % 5)) -eq 0 ]; then
      reply="$("$CALL" --addr "$via" --timeout-ms "$timeout_ms" notification AddUser \
        "{\"UserId\":$((1000 + n))}" 2>&1 | tr '\n' ' ')"
      echo "$((1000 + n)) $reply" >>"$file.users"
    fi
    sleep 0.05
  done
}

start_load() { # FILE TIMEOUT_MS
  rm -f "$OUT/stop-load"
  load_loop "$1" "$2" &
  LOAD_PID=$!
}
stop_load() { touch "$OUT/stop-load"; wait "$LOAD_PID" 2>/dev/null || true; }

loss_lines() { # instance: how many "state may have been lost" lines
  grep -c 'redis state may have been lost' "$OUT/$1.out" 2>/dev/null || true
}

case_restart_without_persistence() {
  log "case 10: redis-server killed and started again at once without persistence, under load"
  local s names=(r1 r2) file="$OUT/load9.out"
  for s in "${names[@]}"; do start_sub "$s" || { verdict FAIL "case 10: $s did not start"; return; }; done
  "$CALL" --addr "$ADDR_A" notification AddUser "{\"UserId\":$CHAOS_USER}" >/dev/null ||
    { verdict FAIL "case 10: AddUser failed"; return; }
  start_load "$file" 1000
  wait_for "$OUT/r1.out" '"Data":"L-' 20 60
  stop redis KILL
  start_chaos_redis none || { verdict FAIL "case 10: redis did not restart"; stop_load; return; }
  local up; up="$(now)"
  # Until both subscribers have a notification posted after the restart.
  local n_up i first="" limit=$((30 * 10))
  for ((i = 0; i < limit; i++)); do
    n_up="$(awk -v t="$up" '$2 > t { print $1; exit }' "$file")"
    if [ -n "$n_up" ]; then
      first="$(awk -v n="$n_up" '$1 >= n && /RetCode":1/ { print $1 }' "$file" | while read -r k; do
        grep -qF "\"Data\":\"L-$k\"" "$OUT/r1.out" && grep -qF "\"Data\":\"L-$k\"" "$OUT/r2.out" &&
          { echo "$k"; break; }
      done)"
      [ -n "$first" ] && break
    fi
    sleep 0.1
  done
  sleep 3
  stop_load
  local ok=PASS window="none within 30 s" wrong=0 errors=0
  if [ -n "$first" ]; then
    window="$(awk -v n="$first" -v t="$up" '$1 == n { printf "%.2f", $3 - t }' "$file")"
    # Answered after the restart but before the first delivery to both:
    # "offline" (RetCode 0) is a wrong answer, an error reply is not.
    wrong="$(awk -v a="$n_up" -v b="$first" '$1 >= a && $1 < b && /RetCode":0/' "$file" | grep -c . || true)"
    errors="$(awk -v a="$n_up" -v b="$first" '$1 >= a && $1 < b && !/RetCode/' "$file" | grep -c . || true)"
  else
    ok=FAIL
  fi
  local lines="" inst
  for inst in A B C; do
    lines+=" $inst $(loss_lines "$inst")"
    [ "$(loss_lines "$inst")" -eq 1 ] || ok=FAIL
  done
  local after; after="$(awk -v n="$first" '$1 > n && !/RetCode":1/' "$file" | grep -c . || true)"
  [ "$after" -eq 0 ] || ok=FAIL
  verdict "$ok" "case 10 redis restarted without persistence: first notification delivered to both subscribers ${window} s after redis was back (post #$first); before it $wrong answered offline and $errors errors; afterwards $after not accepted; loss lines:$lines; online users now $(redis-cli -p "$REDIS_PORT" scard notification:online), subscribers $(redis-cli -p "$REDIS_PORT" zcard notification:subscribers)"
  for s in "${names[@]}"; do stop "$s"; done
}

case_redis_paused() {
  log "case 11: redis-server paused (SIGSTOP) for 10 s under load with 200 ms deadlines"
  local s names=(p1) file="$OUT/load10.out"
  for s in "${names[@]}"; do start_sub "$s" || { verdict FAIL "case 11: $s did not start"; return; }; done
  "$CALL" --addr "$ADDR_B" notification AddUser "{\"UserId\":$CHAOS_USER}" >/dev/null ||
    { verdict FAIL "case 11: AddUser failed"; return; }
  start_load "$file" 200
  wait_for "$OUT/p1.out" '"Data":"L-' 10 60
  kill -STOP "${PIDS[redis]}"
  local t_stop; t_stop="$(now)"
  sleep 10
  kill -CONT "${PIDS[redis]}"
  local t_cont; t_cont="$(now)"
  sleep 5
  stop_load
  # Calls wholly inside the pause: how long they took, what they answered.
  local inside
  inside="$(awk -v a="$t_stop" -v b="$t_cont" '$2 > a + 0.05 && $3 < b' "$file")"
  local calls accepted slowest median
  calls="$(grep -c . <<<"$inside" || true)"
  accepted="$(grep -c 'RetCode":1' <<<"$inside" || true)"
  slowest="$(awk '{ printf "%.0f\n", ($3 - $2) * 1000 }' <<<"$inside" | sort -n | tail -n 1)"
  median="$(awk '{ printf "%.0f\n", ($3 - $2) * 1000 }' <<<"$inside" | sort -n |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
  local back
  back="$(awk -v b="$t_cont" '$2 > b && /RetCode":1/ { printf "%.2f", $3 - b; exit }' "$file")"
  local ok=PASS
  [ "$accepted" -eq 0 ] && [ -n "$back" ] || ok=FAIL
  verdict "$ok" "case 11 redis paused 10 s: $calls calls inside the pause (rpccall process included): slowest ${slowest} ms, median ${median} ms, accepted $accepted; first accepted call ${back:-never} s after SIGCONT"
  for s in "${names[@]}"; do stop "$s"; done
}

case_restart_with_aof() {
  log "case 12: redis-server with appendfsync always killed and started again at once, under load"
  local s names=(a1) file="$OUT/load11.out"
  for s in "${names[@]}"; do start_sub "$s" || { verdict FAIL "case 12: $s did not start"; return; }; done
  "$CALL" --addr "$ADDR_C" notification AddUser "{\"UserId\":$CHAOS_USER}" >/dev/null ||
    { verdict FAIL "case 12: AddUser failed"; return; }
  start_load "$file" 1000
  wait_for "$OUT/a1.out" '"Data":"L-' 20 60
  stop redis KILL
  start_chaos_redis aof || { verdict FAIL "case 12: redis did not restart"; stop_load; return; }
  sleep 3
  stop_load
  # Every AddUser that was answered without an error is still there.
  local acked=0 lost=0 id reply
  while read -r id reply; do
    [[ "$reply" == *RetCode* ]] || continue
    acked=$((acked + 1))
    [ "$(redis-cli -p "$REDIS_PORT" sismember notification:online "$id")" = 1 ] || lost=$((lost + 1))
  done <"$file.users"
  local ok=PASS
  [ "$lost" -eq 0 ] && [ "$acked" -gt 0 ] || ok=FAIL
  verdict "$ok" "case 12 redis restarted with AOF: $acked acknowledged AddUser, $lost of them lost; loss lines (a restart is a new run id, so each instance re-asserts once): A $(loss_lines A) B $(loss_lines B) C $(loss_lines C)"
  for s in "${names[@]}"; do stop "$s"; done
}

case_evicting_policy_warned() {
  log "case 13: an instance started against a redis with maxmemory and allkeys-lru"
  redis-cli -p "$REDIS_PORT" config set maxmemory 100mb >/dev/null
  redis-cli -p "$REDIS_PORT" config set maxmemory-policy allkeys-lru >/dev/null
  start_engine_instance D || { verdict FAIL "case 13: instance D did not start"; return; }
  local ok=PASS
  wait_for "$OUT/D.out" "redis may evict the engine's keys" 1 10 || ok=FAIL
  verdict "$ok" "case 13 evicting policy: instance D warned at start: $(grep -c "redis may evict" "$OUT/D.out" || true) line(s)"
  redis-cli -p "$REDIS_PORT" config set maxmemory 0 >/dev/null
  stop D
}

# Case 14's own environment: a primary, its replica and one Sentinel (quorum
# 1, 1 s down-after), the three instances reaching Redis through the
# Sentinel.
failover_environment_up() {
  FO_P=$((REDIS_PORT + 1)) FO_R=$((REDIS_PORT + 2)) FO_S=$((REDIS_PORT + 3))
  mkdir -p "$OUT/fo-p" "$OUT/fo-r" "$OUT/fo-s"
  start fo_primary redis-server --port "$FO_P" --bind 127.0.0.1 --save "" --appendonly no --dir "$OUT/fo-p"
  start fo_replica redis-server --port "$FO_R" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$OUT/fo-r" --replicaof 127.0.0.1 "$FO_P"
  local i
  for i in $(seq 100); do
    redis-cli -p "$FO_R" info replication 2>/dev/null | grep -q master_link_status:up && break
    sleep 0.1
  done
  printf 'port %d\nbind 127.0.0.1\ndir %s\nsentinel monitor main 127.0.0.1 %d 1\nsentinel down-after-milliseconds main 1000\nsentinel failover-timeout main 5000\n' \
    "$FO_S" "$OUT/fo-s" "$FO_P" >"$OUT/fo-s/sentinel.conf"
  start fo_sentinel redis-sentinel "$OUT/fo-s/sentinel.conf"
  for i in $(seq 200); do
    [ "$(redis-cli -p "$FO_S" sentinel replicas main 2>/dev/null | grep -c "^name$")" -ge 1 ] && break
    sleep 0.1
  done
  CHANNEL_URL="sentinel://127.0.0.1:$FO_S/main"
  start_registry && start_engine_instance A && start_engine_instance B && start_engine_instance C ||
    { log "the failover environment did not start"; exit 1; }
  unset CHANNEL_URL
  log "instances A $ADDR_A, B $ADDR_B, C $ADDR_C through the Sentinel on $FO_S (primary $FO_P, replica $FO_R)"
}

case_sentinel_failover() {
  log "case 14: Sentinel failover under load"
  local s names=(f1) file="$OUT/load13.out"
  for s in "${names[@]}"; do start_sub "$s" || { verdict FAIL "case 14: $s did not start"; return; }; done
  "$CALL" --addr "$ADDR_A" notification AddUser "{\"UserId\":$CHAOS_USER}" >/dev/null ||
    { verdict FAIL "case 14: AddUser failed"; return; }
  start_load "$file" 1000
  wait_for "$OUT/f1.out" '"Data":"L-' 20 60
  local t0 i done_at=""
  # Refused until the Sentinel has looked at the replica itself.
  for i in $(seq 100); do
    [ "$(redis-cli -p "$FO_S" sentinel failover main 2>&1)" = OK ] && break
    sleep 0.1
  done
  t0="$(now)"
  for i in $(seq 300); do
    if redis-cli -p "$FO_S" sentinel get-master-addr-by-name main 2>/dev/null | grep -qx "$FO_R" &&
      redis-cli -p "$FO_P" role 2>/dev/null | head -n 1 | grep -qx slave; then
      done_at="$(elapsed "$t0")"
      break
    fi
    sleep 0.1
  done
  sleep 5
  stop_load
  local failed span back
  failed="$(awk -v t="$t0" '$2 > t - 1 && !/RetCode":1/' "$file" | grep -c . || true)"
  span="$(awk -v t="$t0" '$2 > t - 1 && !/RetCode":1/ { if (!a) a = $2; b = $3 } END { if (a) printf "%.2f", b - a; else print 0 }' "$file")"
  back="$(awk -v t="$t0" -v d="${done_at:-0}" '$2 > t + d && /RetCode":1/ { printf "%.2f", $3 - t; exit }' "$file")"
  local acked=0 lost=0 id reply
  while read -r id reply; do
    [[ "$reply" == *RetCode* ]] || continue
    acked=$((acked + 1))
    [ "$(redis-cli -p "$FO_R" sismember notification:online "$id")" = 1 ] || lost=$((lost + 1))
  done <"$file.users"
  local ok=PASS
  [ -n "$done_at" ] && [ -n "$back" ] || ok=FAIL
  verdict "$ok" "case 14 Sentinel failover: done ${done_at:-never} s after SENTINEL FAILOVER; $failed calls not accepted, over ${span} s; first accepted call after it ${back:-never} s after the command; $acked acknowledged AddUser, $lost missing on the new primary (user $CHAOS_USER there: $(redis-cli -p "$FO_R" sismember notification:online "$CHAOS_USER")); loss lines: A $(loss_lines A) B $(loss_lines B) C $(loss_lines C)"
  for s in "${names[@]}"; do stop "$s"; done
}

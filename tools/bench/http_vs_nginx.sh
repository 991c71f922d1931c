#!/usr/bin/env bash
# Requests per second of the HTTP gateway and the JSON-RPC door (SayHello on
# the notification service) beside nginx serving a 40-byte static file, all
# in one private network namespace on 127.0.0.1. wrk: keep-alive,
# 50 connections, 10 seconds each.
#
#   tools/bench/http_vs_nginx.sh [BUILD_DIR]     (default: build/release;
#                                                 needs target benchhost)
#   DURATION=5s tools/bench/http_vs_nginx.sh build/http
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

DURATION="${DURATION:-10s}"
CONNECTIONS=50
THREADS=2
NGINX_PORT=7480
HOST_PORT=7481
HOST="$BUILD/tools/benchhost/benchhost"
[ -x "$HOST" ] || { echo "missing $HOST (build the benchhost target)" >&2; exit 1; }
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/work.sh"

mkdir -p "$WORK/www" "$WORK/tmp"
printf '%039d\n' 0 >"$WORK/www/static.txt" # 40 bytes
chmod -R a+rX "$WORK"
cat >"$WORK/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
CONF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
pids+=($!)
"$HOST" --host 127.0.0.1 --port "$HOST_PORT" --http-doors >"$WORK/host.log" 2>&1 &
pids+=($!)

for _ in $(seq 100); do
  if grep -q serving "$WORK/host.log" &&
    curl -sf "http://127.0.0.1:$NGINX_PORT/static.txt" >/dev/null 2>&1; then break; fi
  sleep 0.1
done

cat >"$WORK/gateway.lua" <<'LUA'
wrk.method = "POST"
wrk.path = "/notification"
wrk.body = '{"Name":"gate"}'
wrk.headers["X-NFRPC-ServiceMethod"] = "SayHello"
wrk.headers["X-NFRPC-SerializeType"] = "1"
LUA
cat >"$WORK/jsonrpc.lua" <<'LUA'
wrk.method = "POST"
wrk.path = "/"
wrk.body = '{"jsonrpc":"2.0","method":"notification.SayHello","params":{"Name":"gate"},"id":1}'
wrk.headers["X-JSONRPC-2.0"] = "true"
wrk.headers["Content-Type"] = "application/json"
LUA

# Checks the answer once, then prints requests/s.
rate() { # url [script]
  local args=(-t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 5s)
  [ -n "${2:-}" ] && args+=(-s "$2")
  timeout 60 wrk "${args[@]}" "$1" | tee -a "$WORK/wrk.out" |
    awk '/^Requests\/sec:/ {print $2} /Non-2xx/ {print "non-2xx answers" > "/dev/stderr"}'
}

curl -s -X POST -H 'X-NFRPC-ServiceMethod: SayHello' -H 'X-NFRPC-SerializeType: 1' \
  --data '{"Name":"gate"}' "http://127.0.0.1:$HOST_PORT/notification"
echo
curl -s -X POST -H 'X-JSONRPC-2.0: true' \
  --data '{"jsonrpc":"2.0","method":"notification.SayHello","params":{"Name":"gate"},"id":1}' \
  "http://127.0.0.1:$HOST_PORT/"
echo

nginx_rps="$(rate "http://127.0.0.1:$NGINX_PORT/static.txt")"
gateway_rps="$(rate "http://127.0.0.1:$HOST_PORT" "$WORK/gateway.lua")"
jsonrpc_rps="$(rate "http://127.0.0.1:$HOST_PORT" "$WORK/jsonrpc.lua")"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf '%-28s %12s %8s\n' "target" "requests/s" "ratio"
printf '%-28s %12.0f %8s\n' "nginx static 40 B" "$nginx_rps" "1.00"
printf '%-28s %12.0f %8s\n' "gateway SayHello" "$gateway_rps" "$(ratio "$gateway_rps" "$nginx_rps")"
printf '%-28s %12.0f %8s\n' "JSON-RPC SayHello" "$jsonrpc_rps" "$(ratio "$jsonrpc_rps" "$nginx_rps")"
echo "(goal: gateway and JSON-RPC >= 0.50 of nginx)"

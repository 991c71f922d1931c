# Case 6 (sourced by run.sh): malformed binary frames through the hostile
# tool, malformed gateway and JSON-RPC requests through curl and a raw socket.

# raw_http FILE: sends the bytes, closes our sending side, prints the status
# line of the answer or "closed" when the server closed without one.
raw_http() {
  python3 - "$ADDR" "$1" <<'PY'
import socket, sys
host, port = sys.argv[1].split(":")
s = socket.create_connection((host, int(port)), timeout=5)
s.sendall(open(sys.argv[2], "rb").read())
s.shutdown(socket.SHUT_WR)
data = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except (socket.timeout, ConnectionResetError):
    pass
line = data.split(b"\r\n", 1)[0].decode("latin-1")
print(line if line else "closed")
PY
}

# Prints "STATUS|ERROR-HEADER|BODY" for one request; STATUS is "closed" when
# no answer came.
http_call() { # FILE-WITH-BODY curl-args...
  local body="$1"; shift
  local code
  code="$(curl -s -m 10 -o "$OUT/h.body" -D "$OUT/h.head" -w '%{http_code}' --data-binary "@$body" "$@")" || code=closed
  [ "$code" = 000 ] && code=closed
  local err; err="$(grep -i '^X-NFRPC-ErrorMessage:' "$OUT/h.head" 2>/dev/null | cut -d' ' -f2- | tr -d '\r' | head -c 80)"
  printf '%s|%s|%s\n' "$code" "$err" "$(head -c 160 "$OUT/h.body" 2>/dev/null | tr -d '\n')"
}

make_bodies() {
  local d="$OUT/bodies"; mkdir -p "$d"
  printf '{"Name":"flood"}' >"$d/hello"
  printf '{"Name":12}' >"$d/wrongtype"
  printf '{"UserId":99999999999999999999999,"NotificationId":1,"Data":"x"}' >"$d/huge"
  printf '{"Name":"bad \xff\xfe utf8 \xc3"}' >"$d/utf8"
  { printf '{"Other":'; head -c 100000 /dev/zero | tr '\0' '['; head -c 100000 /dev/zero | tr '\0' ']'; printf '}'; } >"$d/deep"
  printf '{"Name":' >"$d/truncated"
  : >"$d/empty"
  j() { printf '{"jsonrpc":"2.0","method":"notification.SayHello","params":%s,"id":1}' "$1"; }
  printf '{{ not json' >"$d/j_notjson"
  printf '[{"jsonrpc":"2.0","method":"notification.SayHello","params":{},"id":1}]' >"$d/j_array"
  printf '{"jsonrpc":"1.0","method":"notification.SayHello","params":{},"id":1}' >"$d/j_version"
  printf '{"jsonrpc":"2.0","method":"SayHello","params":{},"id":1}' >"$d/j_nodot"
  printf '{"jsonrpc":"2.0","method":5,"params":{},"id":1}' >"$d/j_methodtype"
  j '{"Name":12}' >"$d/j_wrongtype"
  printf '{"jsonrpc":"2.0","method":"notification.SayHello","params":{},"id":1e400}' >"$d/j_hugeid"
  printf '{"jsonrpc":"2.0","method":"notification.AddNotification","params":%s,"id":1}' "$(cat "$d/huge")" >"$d/j_huge"
  j "$(cat "$d/utf8")" >"$d/j_utf8"
  { printf '{"jsonrpc":"2.0","method":"notification.SayHello","id":1,"params":'; cat "$d/deep"; printf '}'; } >"$d/j_deep"
  printf '{"jsonrpc":"2.0","method":"notif' >"$d/j_truncated"
  printf '{"jsonrpc":"2.0","method":"notification.SayHello","params":{"Name":"n"}}' >"$d/j_notification"
  printf '{"jsonrpc":"2.0","method":"notification.SayHello","id":1}' >"$d/j_noparams"
  printf 'PATCH /notification HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n' >"$d/r_patch"
  printf 'GET \x00\x01 nonsense\r\n\r\n' >"$d/r_garbage"
  printf 'POST /notification HTTP/1.1\r\nHost: x\r\nX-NFRPC-ServiceMethod: SayHello\r\nX-NFRPC-SerializeType: 1\r\nContent-Length: 20000000\r\n\r\n' >"$d/r_toolarge"
  printf 'POST /notification HTTP/1.1\r\nHost: x\r\nX-NFRPC-ServiceMethod: SayHello\r\nX-NFRPC-SerializeType: 1\r\nContent-Length: 100\r\n\r\n{"Name":"' >"$d/r_truncated"
  printf 'POST / HTTP/1.1\r\nHost: x\r\nX-JSONRPC-2.0: true\r\nContent-Length: 100\r\n\r\n{"jsonrpc":"2.0"' >"$d/r_jtruncated"
  { printf 'GET /notification HTTP/1.1\r\nHost: x\r\nX-Pad: '; head -c 9000 /dev/zero | tr '\0' 'a'; printf '\r\n\r\n'; } >"$d/r_bighead"
}

# One check a line: NAME|KIND|ARG|EXPECTED (a pattern for grep -E on the
# reply summary "STATUS|ERROR-HEADER|BODY" or the raw status line).
http_cases() {
  cat <<'EOF2'
gateway: no method header|gw-nomethod|hello|^200\|.+\|$
gateway: unreadable SerializeType|gw-badtype|hello|^200\|.+\|$
gateway: argument of the wrong type|gw|wrongtype|^500\|.+\|$
gateway: number past int64|gw-add|huge|^500\|.*overflows.*\|$
gateway: invalid UTF-8 in a string|gw|utf8|^(200\|\|\{"Data":"Hello from notification:bad|500\|.+\|$)
gateway: nested 100000 deep|gw|deep|^500\|.+\|$
gateway: truncated JSON|gw|truncated|^500\|.+\|$
gateway: DELETE|gw-delete|empty|^405\|\|Method Not Allowed$
gateway: PATCH without JSON-RPC header|raw|r_patch|^closed$
gateway: garbage request line|raw|r_garbage|^HTTP/1.1 400
gateway: head over 8 KiB|raw|r_bighead|^HTTP/1.1 431
gateway: Content-Length 20 MB|raw|r_toolarge|^HTTP/1.1 413
gateway: body cut short|raw|r_truncated|^(closed|HTTP/1.1 400.*)$
json-rpc: not JSON|jr|j_notjson|^200\|\|\{"jsonrpc":"2.0","error":\{"code":-32700,[^}]*\}\}$
json-rpc: batch array|jr|j_array|^200\|\|\{"jsonrpc":"2.0","error":\{"code":-32700,[^}]*\}\}$
json-rpc: version 1.0|jr|j_version|"code":-32700,"message":"invalid RPC version 1.0"
json-rpc: method without a dot|jr|j_nodot|"code":-32601,"message":"must contains servicepath and method".*"id":1
json-rpc: method of the wrong type|jr|j_methodtype|"code":-32700
json-rpc: params of the wrong type|jr|j_wrongtype|"code":-32603.*"id":1
json-rpc: id 1e400|jr|j_hugeid|"code":-32700
json-rpc: number past int64|jr|j_huge|"code":-32603,"message":"[^"]*overflows
json-rpc: invalid UTF-8 in params|jr|j_utf8|^200\|\|\{"jsonrpc":"2.0","(result|error)"
json-rpc: nested 100000 deep|jr|j_deep|"code":-32(700|603)
json-rpc: truncated body|jr|j_truncated|"code":-32700
json-rpc: notification without id|jr|j_notification|^200\|\|$
json-rpc: no params|jr|j_noparams|"code":-32603.*"id":1
json-rpc: body cut short|raw|r_jtruncated|^(closed|HTTP/1.1 400.*)$
EOF2
}

run_http_case() { # KIND ARG
  local d="$OUT/bodies" url="http://$ADDR/notification"
  local gw=(-X POST -H 'X-NFRPC-ServiceMethod: SayHello' -H 'X-NFRPC-SerializeType: 1')
  case "$1" in
    gw) http_call "$d/$2" "${gw[@]}" "$url" ;;
    gw-add) http_call "$d/$2" -X POST -H 'X-NFRPC-ServiceMethod: AddNotification' -H 'X-NFRPC-SerializeType: 1' "$url" ;;
    gw-nomethod) http_call "$d/$2" -X POST -H 'X-NFRPC-SerializeType: 1' "$url" ;;
    gw-badtype) http_call "$d/$2" -X POST -H 'X-NFRPC-ServiceMethod: SayHello' -H 'X-NFRPC-SerializeType: abc' "$url" ;;
    gw-delete) http_call "$d/$2" -X DELETE "$url" ;;
    jr) http_call "$d/$2" -X POST -H 'X-JSONRPC-2.0: true' "http://$ADDR/" ;;
    raw) raw_http "$d/$2" ;;
  esac
}

case_malformed() {
  local rounds="${1:-5}"
  log "case 6: malformed input (binary frames x50 connections each, HTTP requests x$rounds)"
  local rss0; rss0="$(rss_kib "$SVC_PID")"
  local t0; t0="$(now)"
  "$HOSTILE" malformed --addr "$ADDR" --rounds 50 >"$OUT/malformed.out" 2>&1
  local frames_rc=$?
  sed 's/^/    /' "$OUT/malformed.out"
  local frame_cases; frame_cases="$(grep -c '^malformed ' "$OUT/malformed.out")"
  local frame_fails; frame_fails="$(grep -c '^malformed FAIL' "$OUT/malformed.out")"
  make_bodies
  local name kind arg want got r bad=0 total=0
  : >"$OUT/http_replies.txt"
  for ((r = 1; r <= rounds; r++)); do
    while IFS='|' read -r name kind arg want; do
      got="$(run_http_case "$kind" "$arg")"
      total=$((total + 1))
      if ! grep -Eq -- "$want" <<<"$got"; then
        bad=$((bad + 1)); echo "    FAIL $name: got $got" >>"$OUT/http_fail.txt"
      fi
      [ "$r" -eq 1 ] && printf '    %-40s %s\n' "$name" "${got:0:150}" >>"$OUT/http_replies.txt"
    done < <(http_cases)
  done
  cat "$OUT/http_replies.txt"
  [ -f "$OUT/http_fail.txt" ] && sort -u "$OUT/http_fail.txt"
  local up=yes
  alive "$SVC_PID" && hello_ok || up=no
  local gw_ok jr_ok
  gw_ok="$(run_http_case gw hello)"; jr_ok="$(curl -s -m 5 -H 'X-JSONRPC-2.0: true' --data '{"jsonrpc":"2.0","method":"notification.SayHello","params":{"Name":"after"},"id":9}' "http://$ADDR/")"
  grep -q '^200||{"Data":"Hello from notification:flood"' <<<"$gw_ok" || up=no
  grep -q '"result":{"Data":"Hello from notification:after"' <<<"$jr_ok" || up=no
  local ok=PASS
  [ "$frames_rc" -eq 0 ] && [ "$bad" -eq 0 ] && [ "$up" = yes ] || ok=FAIL
  verdict "$ok" "case 6 malformed input: $((frame_cases - frame_fails))/$frame_cases binary cases as documented (50 connections each); $((total - bad))/$total HTTP requests as documented ($rounds rounds); took $(elapsed "$t0") s; VmRSS $((rss0 / 1024)) -> $(( $(rss_kib "$SVC_PID") / 1024 )) MiB; SayHello answered afterwards on all three doors: $up"
}

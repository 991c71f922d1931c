#!/usr/bin/env bash
# Builds the Debian package with CPack, checks its metadata and contents,
# has systemd read its unit, then unpacks it and runs the service from the
# unpacked tree (working directory and links as the unit sets them) against
# the development registry, under the unit's system call filter, address
# families, W^X rule, empty capability set and umask (sandbox.py: there is no
# service manager here to run the unit itself): it must answer SayHello
# through the packaged client with its token, push to a subscriber, take a
# CPU profile, write its log 0640, and stop with status 0 on SIGTERM.
#
#   package.sh BUILD_DIR VERSION DEVREGISTRY
#
# Run it through netns-run: the service registers the namespace's address.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: package.sh BUILD_DIR VERSION DEVREGISTRY" >&2; exit 2; }
BUILD="$(cd "$1" && pwd)" VERSION="$2" DEVREG="$3"
# A failure shows the packaged service's log files too.
KILL_SIGNAL=KILL FAIL_ALSO='root/var/log/notification/*'
# WORK, pids, cleanup, fail, need_tool, start_registry, await_hello
. "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench/work.sh"
for tool in cpack dpkg-deb systemd-analyze curl python3 setpriv prlimit; do need_tool "$tool"; done
SUB="$BUILD/tools/subscriber/subscriber"
need_programs "$SUB"

(cd "$BUILD" && cpack -G DEB -B "$WORK/out") >"$WORK/cpack.out" 2>&1 || fail "cpack failed"
deb="$WORK/out/notification_${VERSION}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no package $deb: $(ls "$WORK/out")"

info="$(dpkg-deb -I "$deb")"
echo "$info"
grep -qx " Package: notification" <<<"$info" || fail "wrong package name"
grep -qx " Version: $VERSION" <<<"$info" || fail "version is not $VERSION"
grep -Eq "^ Depends: .*passwd" <<<"$info" || fail "no dependency on passwd (useradd)"
grep -Eq "^ Depends: .*libcurl" <<<"$info" || fail "shared library dependencies missing"
for script in postinst prerm postrm conffiles; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\*? *$script" <<<"$info" || fail "no $script"
done
[ "$(dpkg-deb -f "$deb" Package)" = notification ] || fail "control field Package"

contents="$(dpkg-deb -c "$deb")"
echo "$contents"
has() { grep -Eq "$1" <<<"$contents" || fail "the package lacks $1"; }
has '^-rwxr-xr-x root/root .* \./usr/bin/notification$'
has '^-rwxr-xr-x root/root .* \./usr/bin/rpccall$'
# postinst gives it to the service's group: 0640 root:notification.
has '^-rw-r----- root/root .* \./etc/notification/notification\.json$'
has '^-rw-r--r-- root/root .* \./lib/systemd/system/notification\.service$'
has ' \./var/lib/notification/serviceconf -> \.\./\.\./\.\./etc/notification$'
has ' \./var/lib/notification/log -> \.\./\.\./log$'
has ' \./usr/share/doc/notification/operations\.md$'
for absent in devregistry subscriber userservice_stub loadgen hostile benchhost fanoutbench; do
  ! grep -q "/$absent\$" <<<"$contents" || fail "the package holds the development tool $absent"
done

dpkg-deb -x "$deb" "$WORK/root"
dpkg-deb -e "$deb" "$WORK/control"
for script in postinst prerm postrm; do
  sh -n "$WORK/control/$script" || fail "$script does not parse"
done
unit="$WORK/root/lib/systemd/system/notification.service"
for line in WorkingDirectory=/var/lib/notification ExecStart=/usr/bin/notification \
  User=notification LogsDirectory=notification KillSignal=SIGTERM Restart=on-failure \
  CapabilityBoundingSet= PrivateDevices=yes ProtectKernelTunables=yes ProtectKernelModules=yes \
  ProtectControlGroups=yes ProtectClock=yes ProtectHostname=yes ProtectKernelLogs=yes \
  ProtectProc=invisible "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK" \
  SystemCallFilter=@system-service "SystemCallFilter=~@privileged @resources" \
  MemoryDenyWriteExecute=yes UMask=0027 LimitNOFILE=65536 NoNewPrivileges=yes; do
  grep -qx -- "$line" "$unit" || fail "the unit lacks $line"
done
grep -q '^MemoryMax=' "$unit" || fail "the unit sets no MemoryMax"
for token in service_token monitor_token push_token; do
  grep -qx "LoadCredential=$token:/etc/notification/$token" "$unit" || fail "the unit lacks $token"
  grep -q "/run/credentials/notification.service/$token" "$WORK/root/etc/notification/notification.json" ||
    fail "the packaged configuration does not name the credential $token"
done
# The packaged configuration ships the safe values.
for pair in '"MonitorAddress": "127.0.0.1"' '"MonitorProfiling": 0'; do
  grep -qF "$pair" "$WORK/root/etc/notification/notification.json" ||
    fail "the packaged configuration lacks $pair"
done
# The stop timeout leaves room above the default drain limit.
stop_secs="$(sed -n 's/^TimeoutStopSec=//p' "$unit")"
drain_ms="$(sed -n 's/.*"StopTimeoutMs": *\([0-9]*\).*/\1/p' "$WORK/root/etc/notification/notification.json")"
[ -n "$stop_secs" ] && [ -n "$drain_ms" ] && [ $((stop_secs * 1000)) -gt "$drain_ms" ] ||
  fail "TimeoutStopSec=$stop_secs is not above StopTimeoutMs=$drain_ms"
# Descriptors for every connection the packaged configuration allows, and a
# memory ceiling.
nofile="$(sed -n 's/^LimitNOFILE=//p' "$unit")"
max_conns="$(sed -n 's/.*"MaxConnections": *\([0-9]*\).*/\1/p' "$WORK/root/etc/notification/notification.json")"
[ -n "$nofile" ] && [ -n "$max_conns" ] && [ "$nofile" -ge $((max_conns + 1024)) ] ||
  fail "LimitNOFILE=$nofile leaves no room for MaxConnections=$max_conns"
grep -q '^MemoryMax=' "$unit" || fail "the unit sets no MemoryMax"
# systemd reads the unit as the host's manager would. The program it names
# must exist: a copy of the unit names the unpacked one instead (with the
# unpacked tree as --root the host's own units, sysinit.target and the
# like, would be missing). Nothing else in the copy changes.
mkdir "$WORK/unit"
sed "s|^ExecStart=/usr/bin/notification\$|ExecStart=$WORK/root/usr/bin/notification|" "$unit" \
  >"$WORK/unit/notification.service"
systemd-analyze verify --man=no "$WORK/unit/notification.service" >"$WORK/verify.out" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$WORK/verify.out")"
if [ -s "$WORK/verify.out" ]; then fail "systemd-analyze verify warned: $(cat "$WORK/verify.out")"; fi
systemd-analyze security --offline=true "$WORK/unit/notification.service" >"$WORK/security.out" 2>&1 ||
  true
exposure="$(sed -n 's/.*Overall exposure level for notification.service: \([0-9.]*\).*/\1/p' \
  "$WORK/security.out")"
echo "systemd-analyze security: exposure $exposure"
[ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
  fail "the unit's exposure is $exposure, above 2.0: $(grep '✗' "$WORK/security.out")"

# The service from the unpacked tree, in the working directory of the unit.
start_registry
state="$WORK/root/var/lib/notification"
grep -qx /etc/notification/notification.json "$WORK/control/conffiles" ||
  fail "the sample configuration is not a conffile"
# What the unit's LogsDirectory= makes on a real system.
mkdir -p "$WORK/root/var/log/notification"
# What LoadCredential= hands over, here in a folder of the test's; profiling
# on, to show that profiles are taken under the filter.
mkdir -m 0700 "$WORK/cred"
for token in service_token monitor_token push_token; do echo "$token-$$" >"$WORK/cred/$token"; done
conf="$WORK/root/etc/notification/notification.json"
sed -i -e "s|/run/credentials/notification.service/|$WORK/cred/|" \
  -e 's|"MonitorProfiling": 0|"MonitorProfiling": 1|' "$conf"
nofile=65536
[ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge $nofile ] || nofile="$(ulimit -Hn)"
(cd "$state" && exec prlimit --nofile=$nofile:$nofile setpriv --bounding-set -all --inh-caps -all \
  python3 "$(dirname "${BASH_SOURCE[0]}")/sandbox.py" "$WORK/root/usr/bin/notification") \
  >"$WORK/service.out" 2>&1 &
service_pid=$!
pids+=($service_pid)
CALL="$WORK/root/usr/bin/rpccall"
CALL_TOKEN="service_token-$$"
await_hello package 80 0.25
grep -q '^Seccomp_filters:[[:space:]]*2' "/proc/$service_pid/status" ||
  fail "the service does not run under the filters: $(grep -i seccomp "/proc/$service_pid/status")"
grep -q '^CapEff:[[:space:]]*0*$' "/proc/$service_pid/status" || fail "the service kept capabilities"
log="$(ls "$WORK/root/var/log/notification/"*.log 2>/dev/null | head -n 1)"
[ -n "$log" ] || fail "no log file under var/log/notification"
[ "$(stat -c %a "$log")" = 640 ] || fail "the log file is $(stat -c %a "$log"), not 640"

# A call without the token is refused; a push carries the push token to a
# subscriber that wants it.
"$CALL" notification SayHello '{"Name":"x"}' >"$WORK/refused.out" 2>&1 &&
  fail "a call without the token was served"
grep -q unauthorized "$WORK/refused.out" || fail "no refusal: $(cat "$WORK/refused.out")"
"$SUB" --name pkgsub --registry 127.0.0.1:8500 --token "$CALL_TOKEN" \
  --push-token "push_token-$$" >"$WORK/subscriber.out" 2>&1 &
pids+=($!)
expect_line "$WORK/subscriber.out" "subscribed pkgsub" 30
"$CALL" --token "$CALL_TOKEN" notification AddNotification \
  '{"UserId":-1,"NotificationId":3,"Data":"from the package"}' >"$WORK/post.out" 2>&1 ||
  fail "AddNotification failed: $(cat "$WORK/post.out")"
expect_line "$WORK/subscriber.out" 'notification user=-1 data={"Id":3,"Data":"from the package"}' 20

# A CPU profile through the monitor, on loopback, with its token.
port="$("$CALL" --list notification | head -n 1 | sed 's/.*://')"
[ -n "$port" ] || fail "no instance listed"
monitor="http://127.0.0.1:$((port + 1000))"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$monitor/debug/vars")" = 401 ] ||
  fail "the monitor answered without its token"
curl -sf -H "Authorization: Bearer monitor_token-$$" -o "$WORK/profile" \
  "$monitor/debug/pprof/profile?seconds=1" || fail "no CPU profile"
[ "$(stat -c %s "$WORK/profile")" -gt 40 ] || fail "an empty CPU profile"
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
[ "$status" -eq 0 ] || fail "the packaged service exited with status $status on SIGTERM"
echo "package: $(basename "$deb") checked"

#!/usr/bin/env bash
# Builds the Debian package with CPack, checks its metadata and contents,
# has systemd read its unit, then unpacks it and runs the service from the
# unpacked tree (working directory and links as the unit sets them) against
# the development registry: it must answer SayHello through the packaged
# client and stop with status 0 on SIGTERM.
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
for tool in cpack dpkg-deb systemd-analyze curl; do need_tool "$tool"; done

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
has '^-rw-r--r-- root/root .* \./etc/notification/notification\.json$'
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
  User=notification LogsDirectory=notification KillSignal=SIGTERM Restart=on-failure; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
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

# The service from the unpacked tree, in the working directory of the unit.
start_registry
state="$WORK/root/var/lib/notification"
grep -qx /etc/notification/notification.json "$WORK/control/conffiles" ||
  fail "the sample configuration is not a conffile"
# What the unit's LogsDirectory= makes on a real system.
mkdir -p "$WORK/root/var/log/notification"
(cd "$state" && exec "$WORK/root/usr/bin/notification") >"$WORK/service.out" 2>&1 &
service_pid=$!
pids+=($service_pid)
CALL="$WORK/root/usr/bin/rpccall"
await_hello package 80 0.25
ls "$WORK/root/var/log/notification/"*.log >/dev/null 2>&1 ||
  fail "no log file under var/log/notification"
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
[ "$status" -eq 0 ] || fail "the packaged service exited with status $status on SIGTERM"
echo "package: $(basename "$deb") checked"

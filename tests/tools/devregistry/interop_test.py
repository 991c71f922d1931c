#!/usr/bin/env python3
"""Drives the devregistry binary with a stock registry client library.

Usage: interop_test.py PATH_TO_DEVREGISTRY

Starts the binary on a free port of 127.0.0.1, runs KV, blocking-read,
session and agent-check scenarios through the client, stops it, and exits
non-zero on the first failed expectation. Bounded to 60 seconds.
"""
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import consul

DEADLINE_S = 60


def start(binary):
    proc = subprocess.Popen([binary, "--addr", "127.0.0.1", "--port", "0"],
                            stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 5)
    if not ready:
        proc.kill()
        sys.exit("devregistry did not report ready within 5 s")
    line = proc.stdout.readline().strip()
    prefix = "devregistry listening on http://127.0.0.1:"
    if not line.startswith(prefix):
        proc.kill()
        sys.exit("unexpected ready line: %r" % line)
    return proc, int(line[len(prefix):])


def wait_for(what, predicate, timeout_s):
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def kv_basics(c):
    lock_flags = 3304740253564472344
    assert c.kv.put("interop/a", "1")
    assert c.kv.put("interop/b/c", b"\x00\xffbinary", flags=lock_flags)
    index, entry = c.kv.get("interop/b/c")
    assert entry["Value"] == b"\x00\xffbinary", entry
    assert entry["Flags"] == lock_flags, entry
    assert int(index) == entry["ModifyIndex"]
    _, entries = c.kv.get("interop/", recurse=True)
    assert [e["Key"] for e in entries] == ["interop/a", "interop/b/c"], entries
    _, keys = c.kv.get("interop/", keys=True, separator="/")
    assert keys == ["interop/a", "interop/b/"], keys
    _, missing = c.kv.get("interop/none")
    assert missing is None
    # cas: only the current ModifyIndex wins.
    _, a = c.kv.get("interop/a")
    assert not c.kv.put("interop/a", "2", cas=a["ModifyIndex"] + 1000)
    assert c.kv.put("interop/a", "2", cas=a["ModifyIndex"])
    assert c.kv.delete("interop/a")
    assert c.kv.get("interop/a")[1] is None
    assert c.kv.delete("interop/", recurse=True)
    assert c.kv.get("interop/", recurse=True)[1] is None


def blocking_get(c):
    c.kv.put("watch/key", "v1")
    index, _ = c.kv.get("watch/key")
    result = {}

    def reader():
        t0 = time.monotonic()
        result["answer"] = c.kv.get("watch/key", index=index, wait="10s")
        result["elapsed"] = time.monotonic() - t0

    t = threading.Thread(target=reader)
    t.start()
    time.sleep(0.5)
    c.kv.put("watch/other", "unrelated")
    time.sleep(0.3)
    assert "answer" not in result, "woken by a write outside its key"
    c.kv.put("watch/key", "v2")
    t.join(5)
    assert not t.is_alive(), "blocking get did not wake on the put"
    new_index, entry = result["answer"]
    assert entry["Value"] == b"v2", entry
    assert int(new_index) > int(index)
    assert result["elapsed"] < 5, result

    # With nothing changing it answers at the wait, with the same index.
    t0 = time.monotonic()
    same, _ = c.kv.get("watch/key", index=new_index, wait="1s")
    elapsed = time.monotonic() - t0
    assert same == new_index and 1.0 <= elapsed < 2.0, (same, elapsed)


def locks(c):
    s1 = c.session.create(name="one", lock_delay=0)
    s2 = c.session.create(name="two", lock_delay=0)
    assert c.kv.put("locks/k", "mine", acquire=s1)
    assert not c.kv.put("locks/k", "theirs", acquire=s2)
    assert c.kv.get("locks/k")[1]["Session"] == s1
    assert not c.kv.put("locks/k", "x", release=s2)
    assert c.kv.put("locks/k", "free", release=s1)
    assert "Session" not in c.kv.get("locks/k")[1]
    assert c.kv.put("locks/k", "theirs", acquire=s2)
    assert c.kv.get("locks/k")[1]["LockIndex"] == 2

    # Ending a session with a lock-delay holds the key back for that long.
    s3 = c.session.create(name="three", lock_delay=1)
    assert c.kv.put("locks/d", "v", acquire=s3)
    c.session.destroy(s3)
    assert not c.kv.put("locks/d", "v", acquire=s1)
    time.sleep(1.2)
    assert c.kv.put("locks/d", "v", acquire=s1)
    for s in (s1, s2):
        c.session.destroy(s)


def start_session_expiry(c):
    sid = c.session.create(name="eph", behavior="delete", ttl=10, lock_delay=0)
    assert c.kv.put("eph/instance", "meta", acquire=sid)
    renewed = c.session.renew(sid)
    assert renewed["TTL"] == "10s" and renewed["Behavior"] == "delete", renewed
    return sid, time.monotonic()


def finish_session_expiry(c, sid, renewed_at):
    # No renewal from here on: the session lapses after twice its TTL.
    assert c.session.info(sid)[1] is not None
    wait_for("session lapse", lambda: c.session.info(sid)[1] is None,
             renewed_at + 25 - time.monotonic())
    assert time.monotonic() - renewed_at >= 10, "lapsed before its TTL"
    assert c.kv.get("eph/instance")[1] is None, "delete behaviour kept the key"
    try:
        c.session.renew(sid)
        raise AssertionError("renewing a lapsed session succeeded")
    except consul.NotFound:
        pass


def agent_tcp_check(c):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    check = consul.Check.tcp("127.0.0.1", port, "1s", timeout="1s", deregister="1m")
    assert c.agent.service.register("interop", service_id="interop-1", address="127.0.0.1",
                                    port=port, check=check)
    services = c.agent.services()
    assert services["interop-1"]["Service"] == "interop", services
    status = lambda: c.agent.checks()["service:interop-1"]["Status"]
    assert status() == "critical"
    probe.listen(8)  # now the probe can connect
    wait_for("check passing", lambda: status() == "passing", 5)
    assert "Success" in c.agent.checks()["service:interop-1"]["Output"]
    probe.close()
    wait_for("check critical", lambda: status() == "critical", 5)
    # This client version deregisters with GET, which current agents refuse
    # with 405; the PUT that they expect goes through its raw HTTP layer.
    assert not c.agent.service.deregister("interop-1")
    assert c.http.put(consul.base.CB.bool(), "/v1/agent/service/deregister/interop-1")
    assert c.agent.services() == {}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    signal.alarm(DEADLINE_S)
    proc, port = start(sys.argv[1])
    try:
        c = consul.Consul(host="127.0.0.1", port=port)
        assert c.status.leader()
        sid, renewed_at = start_session_expiry(c)
        for step in (kv_basics, blocking_get, locks, agent_tcp_check):
            step(c)
            print("ok", step.__name__, flush=True)
        finish_session_expiry(c, sid, renewed_at)
        print("ok session_expiry", flush=True)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = "killed"
    assert code == 0, "devregistry exited with %s" % code
    print("interop: all scenarios passed", flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Probes a monitor that serves HTTPS with mutual TLS, with Python's ssl
module (OpenSSL), and prints what it saw as one JSON object.

    tls_probe.py PORT TOKEN CA CLIENT_CERT CLIENT_KEY PID NEW_CA RENEW_CERT RENEW_KEY CERT KEY

The certificate reload: a kept-alive connection is opened, the renewed
certificate and key are moved over CERT and KEY, the service (PID) gets
SIGHUP, and new handshakes are tried until they show the renewed
certificate (at most 20 s); then the old connection is used again.
"""

import http.client
import json
import os
import shutil
import signal
import ssl
import sys
import time


def context(ca, cert=None, key=None):
    ctx = ssl.create_default_context(cafile=ca)
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


def get(conn, path, token):
    conn.request("GET", path, headers={"Authorization": "Bearer " + token})
    res = conn.getresponse()
    return res.status, res.read().decode("utf-8", "replace")


def attempt(port, token, ctx, path="/metrics"):
    """The status of one request over a new TLS connection, or the error's name."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    try:
        return get(conn, path, token)[0]
    except (ssl.SSLError, OSError, http.client.HTTPException) as e:
        return type(e).__name__
    finally:
        conn.close()


def main():
    (port, token, ca, client_cert, client_key, pid, new_ca, renew_cert, renew_key, cert,
     key) = sys.argv[1:]
    port, pid = int(port), int(pid)
    member = context(ca, client_cert, client_key)
    seen = {}

    old = http.client.HTTPSConnection("127.0.0.1", port, context=member, timeout=10)
    seen["status"], _ = get(old, "/status", token)
    seen["metrics"], body = get(old, "/metrics", token)
    seen["metrics_text"] = "# TYPE" in body
    seen["without_token"] = attempt(port, "wrong", member)
    seen["without_certificate"] = attempt(port, token, context(ca))
    plain = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    seen["plain_healthz"], _ = get(plain, "/healthz", token)
    plain.close()

    shutil.copy(renew_cert, cert + ".new")
    shutil.copy(renew_key, key + ".new")
    os.replace(key + ".new", key)
    os.replace(cert + ".new", cert)
    os.kill(pid, signal.SIGHUP)
    renewed = context(new_ca, client_cert, client_key)
    deadline = time.monotonic() + 20
    seen["renewed"] = attempt(port, token, renewed)
    while seen["renewed"] != 200 and time.monotonic() < deadline:
        time.sleep(0.05)
        seen["renewed"] = attempt(port, token, renewed)
    seen["old_authority_after"] = attempt(port, token, member)
    seen["old_connection_after"], _ = get(old, "/metrics", token)
    old.close()
    print(json.dumps(seen))


if __name__ == "__main__":
    main()

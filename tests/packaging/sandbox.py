#!/usr/bin/env python3
"""Runs a program under the confinement of packaging/notification.service
that does not need a service manager, for the package test in a container
without one.

    sandbox.py PROGRAM [ARG...]

What it applies, as the unit asks for it:
  SystemCallFilter=@system-service, then ~@privileged @resources (the
      groups as this machine's systemd-analyze expands them), other calls
      failing with EPERM (SystemCallErrorNumber=EPERM)
  RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK
  MemoryDenyWriteExecute=yes (no mapping both writable and executable)
  UMask=0027, NoNewPrivileges=yes
and, from the commands it runs under:
  CapabilityBoundingSet=  setpriv --bounding-set -all --inh-caps -all
  LimitNOFILE=65536       prlimit --nofile=65536:65536
The mount and namespace settings (ProtectSystem=, PrivateTmp= and the like)
are not applied here.
"""
import ctypes
import os
import re
import subprocess
import sys

SCMP_ACT_ALLOW = 0x7FFF0000
EPERM = 1
SCMP_ACT_ERRNO = 0x00050000 | EPERM
SCMP_CMP_EQ = 4
SCMP_CMP_MASKED_EQ = 7
PROT_WRITE, PROT_EXEC = 0x2, 0x4
SHM_EXEC = 0o100000
FAMILIES = {"AF_UNIX": 1, "AF_INET": 2, "AF_INET6": 10, "AF_NETLINK": 16}


class ArgCmp(ctypes.Structure):
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int),
                ("datum_a", ctypes.c_uint64), ("datum_b", ctypes.c_uint64)]


def syscall_groups():
    """Group name -> its members (names and @groups), from systemd-analyze."""
    text = subprocess.run(["systemd-analyze", "syscall-filter"], check=True,
                          capture_output=True, text=True).stdout
    groups, current = {}, None
    for line in text.splitlines():
        if re.match(r"^@[a-z-]+$", line.strip()) and not line.startswith(" "):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(name, groups, seen=None):
    seen = set() if seen is None else seen
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    out = set()
    for member in groups[name]:
        out |= expand(member, groups, seen)
    return out


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: sandbox.py PROGRAM [ARG...]")
    groups = syscall_groups()
    allowed = expand("@system-service", groups)
    allowed -= expand("@privileged", groups) | expand("@resources", groups)

    os.umask(0o027)

    lib = ctypes.CDLL("libseccomp.so.2", use_errno=True)
    lib.seccomp_init.restype = ctypes.c_void_p
    lib.seccomp_init.argtypes = [ctypes.c_uint32]
    lib.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    lib.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int,
                                           ctypes.c_uint, ctypes.POINTER(ArgCmp)]
    lib.seccomp_load.argtypes = [ctypes.c_void_p]

    def rule(ctx, action, name, *cmps):
        nr = lib.seccomp_syscall_resolve_name(name.encode())
        if nr == -1:  # not a call of this machine's kernel interface
            return
        arr = (ArgCmp * max(1, len(cmps)))(*cmps)
        rc = lib.seccomp_rule_add_array(ctx, action, nr, len(cmps), arr)
        if rc != 0:
            sys.exit(f"sandbox: rule for {name}: {os.strerror(-rc)}")

    # The allow list: everything else fails with EPERM. socket() only for
    # the families the unit lets through.
    allow = lib.seccomp_init(SCMP_ACT_ERRNO)
    for name in sorted(allowed - {"socket"}):
        rule(allow, SCMP_ACT_ALLOW, name)
    for family in FAMILIES.values():
        rule(allow, SCMP_ACT_ALLOW, "socket", ArgCmp(0, SCMP_CMP_EQ, family, 0))
    # No memory both writable and executable: a second filter, as the kernel
    # takes the strictest answer of all filters.
    wx = lib.seccomp_init(SCMP_ACT_ALLOW)
    both = PROT_WRITE | PROT_EXEC
    rule(wx, SCMP_ACT_ERRNO, "mmap", ArgCmp(2, SCMP_CMP_MASKED_EQ, both, both))
    rule(wx, SCMP_ACT_ERRNO, "mprotect", ArgCmp(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC))
    rule(wx, SCMP_ACT_ERRNO, "pkey_mprotect", ArgCmp(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC))
    rule(wx, SCMP_ACT_ERRNO, "shmat", ArgCmp(2, SCMP_CMP_MASKED_EQ, SHM_EXEC, SHM_EXEC))
    # The allow list goes last: it may not let a further filter in.
    for ctx in (wx, allow):  # each sets no_new_privs first
        rc = lib.seccomp_load(ctx)
        if rc != 0:
            sys.exit(f"sandbox: seccomp_load: {os.strerror(-rc)}")
    os.execv(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()

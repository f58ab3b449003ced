"""No local user can keep start from its ports: played as uid 65534 against the real binary and
real QEMU under KVM, in a sandbox with the system's whole local port range.

The SSH port is held on ::1 from the probe on, and QEMU binds 127.0.0.1 only some hundred
milliseconds after it starts: a user who finds the hold there can take 127.0.0.1 first, and that
QEMU fails. Start then runs QEMU again on other ports. A user who holds ::1 on half the range
(every odd port, where the system's own choice of a port falls) leaves the other half."""

import re
import subprocess
import time

from test_lifecycle import cmdline, end_qemus, listening, make_vm, needs_kvm, start
from test_security import ATTACKER

# Sweeps the local port range on ::1; every port held there that is free on 127.0.0.1 within the
# next second becomes its own, listening. Prints "stole <port>" for each.
THIEF = r"""
import errno, os, socket, time
low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
stolen, seen = [], set()
print("ready", os.getpid(), flush=True)
while True:
    held = []
    for port in range(low, high + 1):
        s = socket.socket(socket.AF_INET6)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            s.bind(("::1", port))
        except OSError as e:
            if e.errno == errno.EADDRINUSE and port not in seen:
                held.append(port)
        s.close()
    seen.update(held)
    deadline = time.monotonic() + 1
    while held and time.monotonic() < deadline:
        for port in list(held):
            s = socket.socket(socket.AF_INET)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                s.listen()
            except OSError:
                s.close()
                continue
            stolen.append(s)
            held.remove(port)
            print("stole", port, flush=True)
"""

# Holds ::1 on every odd port of the local port range, IPv6 only, until killed.
SQUATTER = r"""
import os, socket
low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
held = []
for port in range(low | 1, high + 1, 2):
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind(("::1", port))
    held.append(s)
print("holding", len(held), os.getpid(), flush=True)
import time
time.sleep(3600)
"""


def as_attacker(box, script):
    # The attacker keeps thousands of sockets: as many descriptors as the hard limit allows.
    return box.spawn(["sh", "-c", 'ulimit -n "$(ulimit -Hn)" && exec setpriv --reuid=%d --regid=%d '
                      '--clear-groups -- /usr/bin/python3 -c "$0"' % (ATTACKER, ATTACKER),
                      script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def attacker_pid(process, pattern):
    """The attacker's pid in the sandbox, from its first line, which must match pattern."""
    match = re.fullmatch(pattern + rb" (\d+)\n", process.stdout.readline())
    assert match
    return int(match.group(1))


def end_attacker(box, process, pid):
    """Ends the attacker, which runs below nsenter, and returns the rest of its output."""
    box.sh("kill -KILL %d" % pid)
    rest = process.stdout.read()
    process.wait()
    return rest


def assert_qemu_has_its_ports(box, vnc, ssh, pid):
    assert ("0100007F", ssh) in listening(box) and ("0100007F", vnc) in listening(box)
    arguments = b" ".join(cmdline(box, pid))
    assert b"hostfwd=tcp:127.0.0.1:%d-:22" % ssh in arguments
    assert b"vnc=127.0.0.1:%d," % (vnc - 5900) in arguments


@needs_kvm
def test_a_user_who_takes_127_0_0_1_before_qemu_does_cannot_keep_the_vm_from_starting(sandbox):
    make_vm(sandbox)
    thief = as_attacker(sandbox, THIEF)
    pid = attacker_pid(thief, rb"ready")
    starts = 20
    for _ in range(starts):
        vnc, ssh, qemu = start(sandbox)
        assert_qemu_has_its_ports(sandbox, vnc, ssh, qemu)
        end_qemus(sandbox)
    stolen = re.findall(rb"stole (\d+)\n", end_attacker(sandbox, thief, pid))
    print("%d starts, %d ports taken from QEMU by the other user" % (starts, len(stolen)))


@needs_kvm
def test_a_user_who_holds_every_odd_port_on_ipv6_loopback_cannot_keep_the_vm_from_starting(
        sandbox):
    make_vm(sandbox)
    squatter = as_attacker(sandbox, SQUATTER)
    pid = attacker_pid(squatter, rb"holding \d+")
    ports = set()
    for _ in range(5):
        vnc, ssh, qemu = start(sandbox)
        assert_qemu_has_its_ports(sandbox, vnc, ssh, qemu)
        assert ssh % 2 == 0
        ports.add(ssh)
        end_qemus(sandbox)
    end_attacker(sandbox, squatter, pid)
    assert len(ports) > 1, "the same port at every start"

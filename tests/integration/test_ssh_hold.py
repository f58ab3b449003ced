"""The SSH command that start prints, `ssh <user>@localhost -p <port>`, reaches the VM and nothing
else: ssh tries ::1 before 127.0.0.1 for localhost, and QEMU forwards only 127.0.0.1, so start
holds [::1]:<port> for QEMU's whole life. Tried as another local user would (uid 65534) against
the real binary and real QEMU under KVM, with a stock /etc/hosts, in a sandbox.
"""

import re
import subprocess
import time

import pytest

from test_lifecycle import STARTED, cmdline, confinement, listening, make_vm, needs_kvm, qemus
from test_security import ATTACKER, VM, end_qemu

STOCK_HOSTS = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
HOLD = [b"-add-fd", b"fd=3,set=1,opaque=ssh-ipv6-reservation"]

# The local user's side: for each way of binding [::1]:port, "bound" or the error's name; then
# what a connect there gives. With "serve", whatever bound listens as a fake SSH server that
# greets with its own version, until killed.
ATTACKER_SCRIPT = r"""
import errno, socket, sys
port, serve = int(sys.argv[1]), sys.argv[2] == "serve"
bound = []
for reuse in (False, True):
    s = socket.socket(socket.AF_INET6)
    if reuse:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("::1", port))
        bound.append(s)
        print("bound", flush=True)
    except OSError as e:
        print(errno.errorcode[e.errno], flush=True)
if serve and bound:
    bound[0].listen()
client = socket.socket(socket.AF_INET6)
try:
    client.connect(("::1", port))
    print("connected", flush=True)
except OSError as e:
    print(errno.errorcode[e.errno], flush=True)
if serve and bound:
    print("serving", flush=True)
    while True:
        connection, _ = bound[0].accept()
        connection.sendall(b"SSH-2.0-attacker\r\n")
        connection.close()
"""


@pytest.fixture
def stock_hosts_box(make_sandbox, tmp_path):
    hosts = tmp_path / "hosts"
    hosts.write_text(STOCK_HOSTS)
    return make_sandbox(binds=[(str(hosts), "/etc/hosts")])


def start(box):
    result = box.run(["start", "web"])
    assert result.returncode == 0 and result.stderr == b"", result
    match = STARTED.fullmatch(result.stdout)
    assert match, result
    return int(match.group(3))


def attack(box, port, serve=False):
    """Starts the local user's program; returns it with its first three lines of report."""
    process = box.spawn(["setpriv", "--reuid=%d" % ATTACKER, "--regid=%d" % ATTACKER,
                         "--clear-groups", "--", "/usr/bin/python3", "-c", ATTACKER_SCRIPT,
                         str(port), "serve" if serve else "probe"],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    report = [process.stdout.readline().decode().strip() for _ in range(3)]
    return process, report


def ssh_log(box, port):
    """root's `ssh -v -p port debian@localhost`, as the printed line says; its verbose log."""
    result = box.run(["-v", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "ConnectTimeout=3",
                      "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                      "-o", "IdentityFile=/dev/null", "-p", str(port), "debian@localhost"], program="/usr/bin/ssh", timeout=60)
    return result.err


def connections(log):
    """The addresses ssh connected to, in order, from its verbose log."""
    return re.findall(r"debug1: Connecting to localhost \[([0-9a-f:.]+)\] port \d+\.\r?\n"
                      r"(?:debug1: connect to address \S+ port \d+: ([^\r\n]*)\r?\n)?", log)


@needs_kvm
def test_the_printed_ssh_command_reaches_the_vm_and_not_a_local_user_on_ipv6(stock_hosts_box):
    box = stock_hosts_box
    make_vm(box)
    port = start(box)
    process, report = attack(box, port, serve=True)
    # Both binds fail, and ::1 refuses at once, so ssh goes on to 127.0.0.1.
    assert report == ["EADDRINUSE", "EADDRINUSE", "ECONNREFUSED"], report
    process.wait(timeout=10)

    log = ssh_log(box, port)
    assert connections(log) == [("::1", "Connection refused"), ("127.0.0.1", "")], log
    assert "Connection established." in log, log
    # A blank disk runs no sshd: QEMU's forward on 127.0.0.1 took the connection and the guest
    # side never greets.
    assert "remote software version" not in log, log
    assert ("0100007F", port) in listening(box)


@needs_kvm
def test_without_the_hold_a_local_user_on_ipv6_gets_the_ssh_session(stock_hosts_box):
    # The same QEMU started directly, without the hold: the attack works, so its failing above
    # means something.
    box = stock_hosts_box
    make_vm(box)
    start(box)
    [pid] = qemus(box)
    arguments = cmdline(box, pid)
    assert arguments[-6:-4] == HOLD
    end_qemu(box, pid)
    result = box.run(["-c", b'cd "$0" && exec "$@"', VM.encode()] + arguments[:-6] +
                     arguments[-4:], program="/bin/sh")
    assert result.returncode == 0, result
    port = int(re.search(rb"hostfwd=tcp:127\.0\.0\.1:(\d+)-", b" ".join(arguments)).group(1))

    process, report = attack(box, port, serve=True)
    assert report == ["bound", "EADDRINUSE", "connected"], report
    assert process.stdout.readline() == b"serving\n"
    log = ssh_log(box, port)
    process.kill()
    assert connections(log)[0] == ("::1", ""), log
    assert "remote software version attacker" in log, log


@needs_kvm
def test_without_ipv6_loopback_nothing_is_held_and_qemu_gets_36_arguments(sandbox):
    sandbox.sh("sysctl -q -w net.ipv6.conf.lo.disable_ipv6=1")
    make_vm(sandbox)
    port = start(sandbox)
    [pid] = qemus(sandbox)
    arguments = cmdline(sandbox, pid)
    assert len(arguments) == 1 + 36 and b"-add-fd" not in arguments, arguments
    assert arguments[-6:] == [b"-qmp", b"unix:qmp.sock,server=on,wait=off"] + [
        a.encode() for a in confinement()]
    assert ("0100007F", port) in listening(sandbox)
    # QEMU holds no socket on IPv6 at all.
    assert sandbox.sh("cat /proc/net/tcp6").out.count("\n") == 1


@needs_kvm
def test_a_port_taken_on_ipv6_loopback_is_passed_over_for_one_free_on_both(sandbox):
    # Four ports to choose from (the system's choice skips ports of an odd-sized range), three of
    # them taken on ::1 only: the SSH port must be the fourth, whatever order they come in.
    sandbox.sh("sysctl -q -w net.ipv4.ip_local_port_range='5900 5903'")
    taker = hold_ipv6(sandbox, [5900, 5901, 5902])
    make_vm(sandbox)
    port = start(sandbox)
    taker.kill()
    assert port == 5903


def test_a_start_that_finds_every_port_taken_on_ipv6_loopback_fails_before_qemu(sandbox):
    ports = list(range(40000, 40032))
    sandbox.sh("sysctl -q -w net.ipv4.ip_local_port_range='40000 40031'")
    taker = hold_ipv6(sandbox, ports)
    make_vm(sandbox)
    result = sandbox.run(["start", "web"])
    taker.kill()
    assert (result.returncode, result.stdout) == (2, b""), result
    assert result.err == "panic: no free port on 127.0.0.1 and ::1 after 32 tries\n", result
    assert qemus(sandbox) == set()


def hold_ipv6(sandbox, ports):
    """A process that binds [::1] (IPv6 only) on each of ports and keeps them until killed."""
    script = ("import socket, sys, time\nheld = []\nfor port in sys.argv[1:]:\n"
              "    s = socket.socket(socket.AF_INET6)\n"
              "    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
              "    s.bind(('::1', int(port)))\n    held.append(s)\n"
              "print('held', flush=True)\ntime.sleep(3600)\n")
    process = sandbox.spawn(["/usr/bin/python3", "-c", script] + [str(p) for p in ports],
                            stdout=subprocess.PIPE)
    assert process.stdout.readline() == b"held\n"
    return process


# A QMP session on the VM's control socket, as stop or any root tool holds one: the greeting, the
# handshake and a query; then it closes. Prints the descriptors QEMU has open during the session.
QMP_SESSION = r"""
import json, os, socket, sys
path, pid = sys.argv[1], sys.argv[2]
with socket.socket(socket.AF_UNIX) as s:
    s.connect(path)
    stream = s.makefile("rwb")
    assert "QMP" in json.loads(stream.readline())
    for command in ("qmp_capabilities", "query-status"):
        stream.write(json.dumps({"execute": command}).encode() + b"\n")
        stream.flush()
        while True:
            reply = json.loads(stream.readline())
            if "return" in reply:
                break
            assert "event" in reply, reply
    print(" ".join(sorted(os.listdir("/proc/%s/fd" % pid), key=int)), flush=True)
    stream.close()
"""


def descriptors(box, pid):
    return set(box.sh("ls /proc/%d/fd" % pid).out.split())


@needs_kvm
def test_the_hold_outlasts_a_qmp_session_on_the_control_socket(stock_hosts_box):
    # QEMU closes the descriptors of an fd set that nothing has opened when a QMP session ends,
    # so the set alone would free [::1] after a stop's power-button press or any root tool's
    # query while the VM still runs.
    box = stock_hosts_box
    make_vm(box)
    port = start(box)
    [pid] = qemus(box)
    before = descriptors(box, pid)
    result = box.run(["-c", QMP_SESSION, VM + "/qmp.sock", str(pid)],
                     program="/usr/bin/python3")
    assert result.returncode == 0, result
    [connection] = set(result.out.split()) - before
    # QEMU cleans up its fd sets as it closes its side of the connection: wait for that.
    deadline = time.time() + 10
    while connection in descriptors(box, pid):
        assert time.time() < deadline, "QEMU kept the QMP connection 10 s after it closed"
        time.sleep(0.05)
    process, report = attack(box, port)
    process.wait(timeout=10)
    assert report == ["EADDRINUSE", "EADDRINUSE", "ECONNREFUSED"], report

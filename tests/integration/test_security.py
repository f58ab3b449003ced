"""What another local user can reach of a VM, tried as that user would (uid 65534, a shell and a
small VNC client) against the real binary and real QEMU under KVM, in a sandbox.

The console is the dangerous part: QEMU starts as root, and with no monitor named it puts its own
monitor on the console's second screen, where `migrate exec:CMD` runs CMD as QEMU's user: root,
unless QEMU drops to another.
"""

import json
import os
import re
import stat
import time

import pytest

import guest

from test_create import Host
from test_lifecycle import cmdline, make_vm, needs_kvm, qemus, start

ATTACKER = 65534
VM = "/var/lib/kestrow/vms/web"
PASSWORD = VM + "/vnc.password"
with open(os.path.join(os.path.dirname(__file__), "rfb.py")) as source:
    RFB_CLIENT = source.read()

# The attacker's program, and the file it leaves when it runs; what it writes is the uid it ran as.
ATTACKER_HOME = "/var/lib/attacker"
PAYLOAD = ATTACKER_HOME + "/payload"
MARKER = ATTACKER_HOME + "/ran"
# Ctrl+Alt+2 to the second screen, then the monitor command that runs a program of one's choice.
ATTACK = "^2migrate exec:%s\n" % PAYLOAD


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def as_attacker(sandbox, script):
    """Runs a shell script inside the sandbox as the unprivileged local user."""
    return sandbox.run(["-c", script], user=ATTACKER, program="/bin/sh")


def vnc_client(sandbox, port, password=None, text=""):
    """Runs the VNC client as the local user; its report (see rfb.py)."""
    args = ["-c", RFB_CLIENT, str(port), "--type", text]
    if password is not None:
        args += ["--password", password]
    result = sandbox.run(args, user=ATTACKER, program="/usr/bin/python3")
    assert result.returncode == 0 and result.stderr == b"", result
    return json.loads(result.stdout)


def arm_payload(sandbox):
    """The local user's home with a program that records who ran it."""
    sandbox.sh("mkdir -m 0755 %s && chown %d:%d %s" % (ATTACKER_HOME, ATTACKER, ATTACKER,
                                                       ATTACKER_HOME))
    result = as_attacker(sandbox, "printf '#!/bin/sh\\nid -u > %s\\nexec cat >/dev/null\\n' > %s"
                                  " && chmod 0755 %s" % (MARKER, PAYLOAD, PAYLOAD))
    assert result.returncode == 0, result


def payload_ran(sandbox, wait):
    """The uid the payload ran as, or None if it did not run within wait seconds."""
    deadline = time.time() + wait
    while True:
        try:
            with open(sandbox.host_path(MARKER)) as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            if time.time() > deadline:
                return None
            time.sleep(0.1)


def end_qemu(sandbox, pid):
    """Ends a QEMU at once (stop would first wait for a guest to power off)."""
    sandbox.sh("kill %d" % pid)
    deadline = time.time() + 10
    while pid in qemus(sandbox):
        assert time.time() < deadline, "QEMU still running 10 s after SIGTERM"
        time.sleep(0.05)


def read_password(sandbox):
    with open(sandbox.host_path(PASSWORD)) as f:
        return f.read()


def without_console_protections(arguments):
    """kestrow's QEMU arguments with no console password and QEMU's default monitor, and QEMU
    staying root (and without the SSH port's hold, a descriptor that only kestrow's start
    passes)."""
    plain = []
    at = 0
    while at < len(arguments):
        option, value = arguments[at], b"".join(arguments[at + 1: at + 2])
        # -qmp drops the default monitor just as -monitor does.
        if option in (b"-monitor", b"-qmp", b"-add-fd", b"-runas", b"-run-with",
                      b"-sandbox") or (option == b"-object" and value.startswith(b"secret,")):
            at += 2
            continue
        plain.append(re.sub(rb",password-secret=[^,]*", b"", option))
        at += 1
    return plain


@needs_kvm
def test_qemus_default_monitor_on_an_open_console_runs_the_users_program_as_root(sandbox):
    # The attack works where the console is not locked down, so its failing below means something.
    make_vm(sandbox)
    vnc, _, pid = start(sandbox)
    arguments = without_console_protections(cmdline(sandbox, pid))
    end_qemu(sandbox, pid)
    # From the VM's directory, as kestrow runs it.
    result = sandbox.run(["-c", b'cd "$0" && exec "$@"', VM.encode()] + arguments,
                         program="/bin/sh")
    assert result.returncode == 0, result
    arm_payload(sandbox)

    report = vnc_client(sandbox, vnc, text=ATTACK)
    assert (report["offered"], report["result"]) == ([1], 0), report
    assert payload_ran(sandbox, wait=10) == 0


@needs_kvm
@pytest.mark.parametrize("password, accepted", [
    (None, False),
    ("wrong", False),
    ("", False),
    ("the VM's", True),
], ids=["no authentication", "wrong password", "empty password", "right password"])
def test_the_console_opens_only_with_its_password_and_reaches_no_monitor(sandbox, password,
                                                                          accepted):
    make_vm(sandbox)
    vnc, _, pid = start(sandbox)
    arm_payload(sandbox)
    if password == "the VM's":
        password = read_password(sandbox)
    elif password == "wrong":
        right = read_password(sandbox)
        password = right.swapcase() if right.swapcase() != right else "x" + right[1:]
    # Without a password the client asks for no authentication, whatever the server offers.
    report = vnc_client(sandbox, vnc, password, ATTACK)
    ran = payload_ran(sandbox, wait=2)
    assert ran is None, "the console ran the local user's program as uid %d" % ran
    assert report["offered"] == [2], report  # VNC authentication, and nothing else
    if accepted:
        assert (report["result"], report["name"]) == (0, "QEMU"), report
    else:
        assert report["result"] != 0 and "name" not in report, report
    assert qemus(sandbox) == {pid}


@pytest.fixture
def host(sandbox, tmp_path):
    """A sandbox ready for a real create: a cached base image and a key file."""
    return Host(sandbox, tmp_path)


@needs_kvm
def test_a_local_user_can_read_no_file_of_a_vm(host):
    result = host.create()
    assert result.returncode == 0, result
    start(host.box)
    files = ["disk.qcow2", "seed.iso", "pubkey.pub", "vnc.password"]
    probes = ["cat %s/%s >/dev/null 2>&1 && echo read %s" % (VM, name, name) for name in files]
    probes.append("ls %s >/dev/null 2>&1 && echo listed" % VM)
    # QEMU's control socket, when there is one, obeys as its monitor would.
    probes.append("/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).connect("
                  "\"%s/qmp.sock\")' 2>/dev/null && echo connected" % VM)
    result = as_attacker(host.box, "; ".join(probes) + "; true")
    assert (result.returncode, result.out) == (0, "")
    assert set(files) <= set(host.vm_files())
    assert mode(host.path(VM)) == 0o700
    # The store itself stays open: the VM names are no secret.
    assert as_attacker(host.box, "ls /var/lib/kestrow/vms").out == "web\n"


@needs_kvm
def test_each_start_writes_a_new_password_of_its_own_and_follows_no_link(sandbox):
    make_vm(sandbox)
    vnc, _, pid = start(sandbox)
    first = read_password(sandbox)
    path = sandbox.host_path(PASSWORD)
    assert re.fullmatch(r"[A-Za-z0-9]{8}", first), first
    assert (mode(path), os.lstat(path).st_uid) == (0o600, 0)
    end_qemu(sandbox, pid)

    # A link in the old file's place is replaced, and what it points at is left alone.
    os.unlink(path)
    victim = sandbox.host_path("/var/lib/victim")
    with open(victim, "w") as f:
        f.write("untouched\n")
    os.symlink("/var/lib/victim", path)
    vnc, _, pid = start(sandbox)
    second = read_password(sandbox)
    assert stat.S_ISREG(os.lstat(path).st_mode) and mode(path) == 0o600
    assert open(victim).read() == "untouched\n"
    assert re.fullmatch(r"[A-Za-z0-9]{8}", second) and second != first
    assert vnc_client(sandbox, vnc, first)["result"] != 0
    assert vnc_client(sandbox, vnc, second)["result"] == 0


@needs_kvm
@pytest.mark.parametrize("command, old_mode", [
    ("start", 0o755),
    ("start", 0o701),
    ("create", 0o755),
    ("stop", 0o755),
    ("stop", 0o701),
    ("delete", 0o755),
    ("delete", 0o701),
], ids=["start 0755", "start with only others' search bit", "create over an older 0755",
        "stop 0755", "stop 0701", "declined delete 0755", "declined delete 0701"])
def test_an_older_vm_directory_is_made_roots_alone(host, command, old_mode):
    # Every command that locks the VM tightens it, even one that changes nothing else.
    if command == "create":
        assert host.box.run(["list"]).returncode == 0
        os.mkdir(host.path(VM))
    else:
        make_vm(host.box)
    os.chmod(host.path(VM), old_mode)
    if command == "create":
        result = host.create()
    else:
        result = host.box.run([command, "web"], input=b"no\n")
    assert result.returncode == 0, result
    if command == "delete":
        assert result.stdout.endswith(b"Aborted. VM not deleted.\n"), result
    assert mode(host.path(VM)) == 0o700
    store = "/var/lib/kestrow"
    assert [mode(host.path(store + d)) for d in ("", "/images", "/vms")] == [0o755] * 3
    # list takes no lock and changes nothing.
    os.chmod(host.path(VM), old_mode)
    assert host.box.run(["list"]).out == "web\n"
    assert mode(host.path(VM)) == old_mode


@pytest.mark.parametrize("command", ["start", "delete"])
def test_an_open_vm_directory_that_cannot_be_tightened_ends_the_command_before_it_acts(sandbox,
                                                                                         command):
    make_vm(sandbox)
    sandbox.sh("d=/var/lib/kestrow/vms/web; chmod 0755 $d && mount --bind $d $d"
               " && mount -o remount,bind,ro $d")
    result = sandbox.run([command, "web"], input=b"YES\n")
    assert (result.returncode, result.stdout, result.err) == (
        2, b"", "panic: chmod /var/lib/kestrow/vms/web: read-only file system\n")
    assert qemus(sandbox) == set()


@needs_kvm
def test_a_vm_directory_that_cannot_be_tightened_does_not_keep_stop_from_stopping_the_vm(
        sandbox, tmp_path):
    guest.create_vm(sandbox, str(tmp_path))
    assert sandbox.run(["start", "web"]).returncode == 0
    guest.wait_until_listening(sandbox)
    sandbox.sh("d=/var/lib/kestrow/vms/web; chmod 0755 $d && mount --bind $d $d"
               " && mount -o remount,bind,ro $d")
    result = sandbox.run(["stop", "web"])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"VM stopped: web\n", b"")
    assert qemus(sandbox) == set()


def test_starting_a_vm_without_directory_makes_none(sandbox):
    make_vm(sandbox)
    result = sandbox.run(["start", "ghost"])
    # QEMU's own complaint ends the start.
    assert (result.returncode, result.stdout) == (2, b""), result
    assert result.err.startswith("panic: qemu-system-x86_64: "), result
    assert os.listdir(sandbox.host_path("/var/lib/kestrow/vms")) == ["web"]


STORE = "/var/lib/kestrow"


@pytest.mark.parametrize("setup, message", [
    ("chmod 0777 {store}/images", None),
    ("chmod 1777 {store}/vms", None),
    ("chown 65534:65534 {store} && chmod 0775 {store}", None),
    ("chown 65534:65534 {store}/images", None),
    ("mkdir -m 0777 /var/lib/elsewhere && chown 65534 /var/lib/elsewhere && rmdir {store}/images"
     " && ln -s /var/lib/elsewhere {store}/images",
     "open {store}/images: too many levels of symbolic links"),
    ("chmod 0777 {store}/images && mount --bind {store}/images {store}/images"
     " && mount -o remount,bind,ro {store}/images",
     "chmod {store}/images: read-only file system"),
], ids=["images 0777", "vms 1777", "the store 0775 and another user's", "images another user's",
        "images a link to another user's directory", "images 0777 and read-only"])
def test_every_command_leaves_the_store_roots_alone_or_names_the_directory_it_cannot(sandbox,
                                                                                   setup,
                                                                                   message):
    assert sandbox.run(["list"]).returncode == 0
    sandbox.sh(setup.format(store=STORE))
    result = sandbox.run(["list"])
    if message is not None:
        assert (result.returncode, result.stdout, result.err) == (
            2, b"", "panic: %s\n" % message.format(store=STORE))
        if "elsewhere" in setup:
            elsewhere = os.stat(sandbox.host_path("/var/lib/elsewhere"))
            assert (elsewhere.st_uid, stat.S_IMODE(elsewhere.st_mode)) == (ATTACKER, 0o777)
        return
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    for directory in (STORE, STORE + "/images", STORE + "/vms"):
        status = os.lstat(sandbox.host_path(directory))
        assert stat.S_ISDIR(status.st_mode), directory
        assert (status.st_uid, status.st_gid) == (0, 0), directory
        assert stat.S_IMODE(status.st_mode) & 0o022 == 0, directory
    # What others kept of their rights is only to read and search; a sticky bit stays.
    if setup.startswith("chmod 1777"):
        assert mode(sandbox.host_path(STORE + "/vms")) == 0o1755

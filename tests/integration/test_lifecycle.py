"""Start, stop and delete through the real binary, with real QEMU under KVM, in a sandbox.

A VM here is made by hand (a blank qcow2 base, an overlay over it, a small raw seed file): a blank
disk boots into the firmware and keeps running, which is all start, stop and delete need.
"""

import os
import re
import shlex
import shutil
import stat
import time

import pytest

import guest

from qemu_version import RUN_WITH, RUNAS, confinement  # noqa: F401

needs_kvm = pytest.mark.skipif(not os.path.exists("/dev/kvm"),
                               reason="needs /dev/kvm to run QEMU with -enable-kvm")

STARTED = re.compile(rb"VM started: (.*)\nVNC: vnc://127\.0\.0\.1:(\d+)\nSSH: ssh <user>@localhost"
                     rb" -p (\d+)\n")


def prompt(name):
    return ('\nWARNING: This will permanently delete the VM "%s"\nPath: /var/lib/kestrow/vms/%s\n'
            '\nType YES (all caps) to confirm: ' % (name, name)).encode()


ABORTED = b"Aborted. VM not deleted.\n"
STOPPING = b"VM is running, stopping it first...\n"


def make_vm(sandbox, name="web"):
    """The store, a blank base image, and a VM directory with an overlay disk and a seed file."""
    assert sandbox.run(["list"]).returncode == 0
    vm = shlex.quote("/var/lib/kestrow/vms/" + name)
    sandbox.sh("set -e; cd /var/lib/kestrow/images\n"
               "[ -e base.qcow2 ] || qemu-img create -q -f qcow2 base.qcow2 64M\n"
               "mkdir %s\n"
               "qemu-img create -q -f qcow2 -F qcow2 -b /var/lib/kestrow/images/base.qcow2 %s/disk.qcow2\n"
               "truncate -s 1M %s/seed.iso\n" % (vm, vm, vm))


def pid_path(sandbox, name="web"):
    return sandbox.host_path("/var/lib/kestrow/vms/%s/vm.pid" % name)


def read_pid(sandbox, name="web"):
    with open(pid_path(sandbox, name)) as f:
        return int(f.read())


def write_pid(sandbox, text, name="web"):
    with open(pid_path(sandbox, name), "w") as f:
        f.write(text)


def processes(sandbox):
    """{pid: (name, state letter)} of every process in the sandbox."""
    listing = sandbox.sh(r"""for d in /proc/[0-9]*; do
        s=$(sed -n 's/^Name:\t//p; s/^State:\t\(.\).*/\1/p' "$d/status" 2>/dev/null | tr '\n' ' ')
        [ -n "$s" ] && echo "${d#/proc/} $s"
    done; true""").out
    table = {}
    for line in listing.splitlines():
        pid, name, state = line.split()
        table[int(pid)] = (name, state)
    return table


def running(sandbox, name):
    """The pids of the live (not zombie) processes with that name."""
    return {pid for pid, (n, state) in processes(sandbox).items() if n == name and state != "Z"}


def qemus(sandbox):
    return running(sandbox, "qemu-system-x86")


def alive(sandbox, pid):
    entry = processes(sandbox).get(pid)
    return entry is not None and entry[1] != "Z"


def cmdline(sandbox, pid):
    raw = sandbox.sh("cat /proc/%d/cmdline" % pid).stdout
    return raw.split(b"\0")[:-1]


def listening(sandbox):
    """(address, port) of every listening TCP socket in the sandbox, IPv4 and IPv6."""
    sockets = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in sandbox.sh("cat " + table).out.splitlines()[1:]:
            fields = line.split()
            address, port = fields[1].split(":")
            if fields[3] == "0A":
                sockets.add((address, int(port, 16)))
    return sockets


def start(sandbox, name="web"):
    """Starts the VM, checks the report, and returns (vnc port, ssh port, qemu pid)."""
    result = sandbox.run(["start", name])
    assert result.returncode == 0, result
    assert result.stderr == b""
    match = STARTED.fullmatch(result.stdout)
    assert match, result
    assert match.group(1) == name.encode()
    return int(match.group(2)), int(match.group(3)), read_pid(sandbox, name)


# The sandbox has an IPv6 loopback, so QEMU keeps the SSH port's hold on [::1] (descriptor 3).
IPV6_HOLD = ["-add-fd", "fd=3,set=1,opaque=ssh-ipv6-reservation"]


def qemu_arguments(name, vnc, ssh):
    vm = "/var/lib/kestrow/vms/" + name
    escaped = vm.replace(",", ",,")
    return [s.encode() for s in [
        "qemu-system-x86_64", "-enable-kvm", "-machine", "q35", "-cpu", "host", "-m", "1024",
        "-smp", "1", "-vga", "virtio",
        "-display", "vnc=127.0.0.1:%d,password-secret=vnc0" % (vnc - 5900),
        "-drive", "file=%s/disk.qcow2,if=virtio,format=qcow2" % escaped,
        "-drive", "file=%s/seed.iso,if=virtio,format=raw" % escaped,
        "-netdev", "user,id=net0,hostfwd=tcp:127.0.0.1:%d-:22" % ssh,
        "-device", "virtio-net-pci,netdev=net0", "-boot", "order=c",
        "-pidfile", vm + "/vm.pid", "-daemonize",
        "-object", "secret,id=vnc0,file=%s/vnc.password" % escaped, "-monitor", "none",
        "-qmp", "unix:qmp.sock,server=on,wait=off"] + IPV6_HOLD + confinement()]



def store_tree(sandbox):
    entries = []
    for root, dirs, files in os.walk(sandbox.store):
        for entry in dirs + files:
            path = os.path.join(root, entry)
            status = os.lstat(path)
            entries.append((os.path.relpath(path, sandbox.store), status.st_size,
                            status.st_mtime_ns))
    return sorted(entries)


@needs_kvm
def test_start_detaches_qemu_with_its_38_arguments_on_loopback_and_refuses_a_second(sandbox):
    make_vm(sandbox)
    vnc, ssh, pid = start(sandbox)
    assert vnc != ssh
    assert qemus(sandbox) == {pid}
    assert cmdline(sandbox, pid) == [
        b"qemu-system-x86_64", b"-enable-kvm", b"-machine", b"q35", b"-cpu", b"host",
        b"-m", b"1024", b"-smp", b"1", b"-vga", b"virtio",
        b"-display", b"vnc=127.0.0.1:%d,password-secret=vnc0" % (vnc - 5900),
        b"-drive", b"file=/var/lib/kestrow/vms/web/disk.qcow2,if=virtio,format=qcow2",
        b"-drive", b"file=/var/lib/kestrow/vms/web/seed.iso,if=virtio,format=raw",
        b"-netdev", b"user,id=net0,hostfwd=tcp:127.0.0.1:%d-:22" % ssh,
        b"-device", b"virtio-net-pci,netdev=net0", b"-boot", b"order=c",
        b"-pidfile", b"/var/lib/kestrow/vms/web/vm.pid", b"-daemonize",
        b"-object", b"secret,id=vnc0,file=/var/lib/kestrow/vms/web/vnc.password",
        b"-monitor", b"none", b"-qmp", b"unix:qmp.sock,server=on,wait=off",
        b"-add-fd", b"fd=3,set=1,opaque=ssh-ipv6-reservation"] + [
        a.encode() for a in confinement()]
    # 0100007F is 127.0.0.1 as /proc/net/tcp writes it; nothing listens on any other address.
    assert listening(sandbox) == {("0100007F", ssh), ("0100007F", vnc)}
    # QEMU bound its relative control socket in the VM directory, its working directory until it
    # detached.
    vm = sandbox.host_path("/var/lib/kestrow/vms/web")
    assert stat.S_ISSOCK(os.lstat(os.path.join(vm, "qmp.sock")).st_mode)
    assert sandbox.sh("readlink /proc/%d/cwd" % pid).out == "/\n"

    again = sandbox.run(["start", "web"])
    assert (again.returncode, again.stdout, again.err) == (2, b"", "panic: VM already running\n")
    assert read_pid(sandbox) == pid
    assert qemus(sandbox) == {pid}


@needs_kvm
@pytest.mark.parametrize("port_range, reserved, ports", [
    ("5900 5901", "", {5900, 5901}),
    ("5900 5905", "5900,5902-5904", {5901, 5905}),
], ids=["two ports", "two ports left by the reserved ones"])
def test_the_first_probe_holds_its_port_while_the_second_probes(sandbox, port_range, reserved,
                                                                ports):
    # With two ports to choose from, the second probe gets the first one only if the first probe
    # let go of it too early. Ports the administrator reserved are never chosen.
    sandbox.sh("sysctl -q -w net.ipv4.ip_local_port_range='%s'" % port_range)
    sandbox.sh("sysctl -q -w net.ipv4.ip_local_reserved_ports='%s'" % reserved)
    make_vm(sandbox)
    vnc, ssh, pid = start(sandbox)
    assert {vnc, ssh} == ports
    assert cmdline(sandbox, pid)[13] == b"vnc=127.0.0.1:%d,password-secret=vnc0" % (vnc - 5900)


@pytest.mark.parametrize("port_range, message", [
    ("2000 2001", "panic: invalid VNC port allocation\n"),
    ("40000 40000", "panic: no free port on 127.0.0.1 after 1 tries\n"),
], ids=["below the VNC range", "a single free port"])
def test_unusable_ports_end_the_start_before_qemu_runs(sandbox, port_range, message):
    sandbox.sh("sysctl -q -w net.ipv4.ip_local_port_range='%s'" % port_range)
    make_vm(sandbox)
    result = sandbox.run(["start", "web"])
    assert (result.returncode, result.stdout, result.err) == (2, b"", message)
    assert not os.path.exists(pid_path(sandbox))
    assert qemus(sandbox) == set()


@needs_kvm
@pytest.mark.parametrize("name", ["a,b", "my vm", "a,,snapshot=on"])
def test_names_with_commas_or_blanks_reach_qemu_intact(sandbox, name):
    make_vm(sandbox, name)
    vnc, ssh, pid = start(sandbox, name)
    assert cmdline(sandbox, pid) == qemu_arguments(name, vnc, ssh)
    assert cmdline(sandbox, pid)[15] == {
        "a,b": b"file=/var/lib/kestrow/vms/a,,b/disk.qcow2,if=virtio,format=qcow2",
        "my vm": b"file=/var/lib/kestrow/vms/my vm/disk.qcow2,if=virtio,format=qcow2",
        "a,,snapshot=on":
            b"file=/var/lib/kestrow/vms/a,,,,snapshot=on/disk.qcow2,if=virtio,format=qcow2",
    }[name]


@needs_kvm
def test_stop_returns_only_after_qemu_has_ended_so_a_start_can_follow_at_once(sandbox):
    make_vm(sandbox)
    start(sandbox)
    # QEMU ends within milliseconds of the signal, so its state right after stop shows whether
    # stop waited: gone, or exiting (the kernel's PF_EXITING flag, 0x4 in field 9 of
    # /proc/<pid>/stat), which covers a process still closing its files and a zombie.
    # Without its control socket, like a VM started by an older kestrow, the VM gets the signal at
    # once; a guest without an OS would otherwise ignore the power button for 30 s.
    script = r"""p=$(cat /var/lib/kestrow/vms/web/vm.pid)
        rm /var/lib/kestrow/vms/web/qmp.sock
        "$0" stop web
        flags=$(cut -d' ' -f9 /proc/$p/stat 2>/dev/null)
        [ -n "$flags" ] && [ $((flags & 4)) -eq 0 ] && echo "QEMU still running"
        test -e /var/lib/kestrow/vms/web/vm.pid && echo "pid file left"
        "$0" start web"""
    for _ in range(3):
        began = time.monotonic()
        result = sandbox.run(["-c", script, sandbox.binary], program="/bin/sh")
        assert time.monotonic() - began < 10
        assert result.returncode == 0, result
        stopped, rest = result.stdout.split(b"\n", 1)
        assert stopped == b"VM stopped: web"
        assert STARTED.fullmatch(rest), result
    # The old QEMU, on its way out, must not have taken the new one's pid file with it.
    new_pid = read_pid(sandbox)
    time.sleep(0.5)
    assert qemus(sandbox) == {new_pid}
    assert read_pid(sandbox) == new_pid

    os.unlink(sandbox.host_path("/var/lib/kestrow/vms/web/qmp.sock"))
    result = sandbox.run(["stop", "web"])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"VM stopped: web\n", b"")
    assert not os.path.exists(pid_path(sandbox))
    assert qemus(sandbox) == set()


@pytest.mark.parametrize("name", ["web", "ghost"], ids=["VM without pid file", "no VM"])
def test_stop_without_a_pid_file_reports_and_changes_nothing(sandbox, name):
    make_vm(sandbox)
    before = store_tree(sandbox)
    result = sandbox.run(["stop", name])
    assert (result.returncode, result.stdout, result.stderr) == (
        0, b"VM stopped: %s\n" % name.encode(), b"")
    assert store_tree(sandbox) == before


def stale_pid(sandbox, kind):
    """A pid text that does not name web's QEMU, and the live process it names, if any."""
    if kind == "ended process":
        return sandbox.sh("sh -c 'echo $$'").out.strip(), None
    if kind == "word":
        return "abc", None
    if kind == "unrelated live process":
        pid = int(sandbox.sh("sleep 1000 </dev/null >/dev/null 2>&1 & echo $!").out)
        return str(pid), pid
    make_vm(sandbox, "db")
    _, _, pid = start(sandbox, "db")
    return str(pid), pid


@needs_kvm
@pytest.mark.parametrize("kind", ["ended process", "word", "unrelated live process",
                                  "another VM's QEMU"])
def test_a_stale_pid_file_is_removed_and_its_process_never_signalled(sandbox, kind):
    make_vm(sandbox)
    text, victim = stale_pid(sandbox, kind)

    write_pid(sandbox, text + "\n")
    result = sandbox.run(["stop", "web"])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"VM stopped: web\n", b"")
    assert not os.path.exists(pid_path(sandbox))

    write_pid(sandbox, text + "\n")
    result = sandbox.run(["delete", "web"], input=b"no\n")
    assert (result.returncode, result.stdout, result.stderr) == (0, prompt("web") + ABORTED, b"")
    assert not os.path.exists(pid_path(sandbox))

    write_pid(sandbox, text + "\n")
    _, _, pid = start(sandbox)
    assert str(pid) != text
    if victim is not None:
        assert alive(sandbox, victim)


@pytest.mark.parametrize("text", ["", " \n\n"], ids=["empty", "white space"])
def test_an_empty_pid_file_counts_as_running_but_names_nothing_to_signal(sandbox, text):
    make_vm(sandbox)
    write_pid(sandbox, text)
    result = sandbox.run(["start", "web"])
    assert (result.returncode, result.stdout, result.err) == (2, b"", "panic: VM already running\n")
    with open(pid_path(sandbox)) as f:
        assert f.read() == text

    result = sandbox.run(["delete", "web"], input=b"no\n")
    assert (result.returncode, result.stdout, result.stderr) == (
        0, STOPPING + prompt("web") + ABORTED, b"")
    assert not os.path.exists(pid_path(sandbox))

    write_pid(sandbox, text)
    result = sandbox.run(["stop", "web"])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"VM stopped: web\n", b"")
    assert not os.path.exists(pid_path(sandbox))


# A stand-in QEMU, for what the real one does only in rare setups: fail without a word.
@pytest.mark.parametrize("qemu, message", [
    (None, "run qemu-system-x86_64: no such file or directory"),
    ("exit 1", "qemu-system-x86_64 exited with status 1 and printed nothing"),
    ("echo; kill -9 $$", "qemu-system-x86_64 was ended by signal 9 and printed nothing"),
    # Past the version probe: the start itself fails in silence.
    ('[ "$1" = -version ] && exec /usr/bin/qemu-system-x86_64 -version; exit 3',
     "qemu-system-x86_64 exited with status 3 and printed nothing"),
], ids=["missing", "silent failure", "killed", "silent start"])
def test_start_whose_qemu_fails_without_a_word_says_what_happened(sandbox, tmp_path, qemu,
                                                                  message):
    make_vm(sandbox)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(shutil.which("nft", path="/usr/sbin:/sbin"), bin_dir / "nft")
    if qemu is not None:
        stand_in = bin_dir / "qemu-system-x86_64"
        stand_in.write_text("#!/bin/sh\n%s\n" % qemu)
        stand_in.chmod(0o755)
    result = sandbox.run(["-c", 'PATH=%s exec "$0" start web' % bin_dir, sandbox.binary],
                         program="/bin/sh")
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", b"panic: %s\n" % message.encode())


@needs_kvm
def test_qemu_failing_reports_its_own_output_with_indented_continuation_lines(sandbox):
    make_vm(sandbox)
    sandbox.sh("mv /var/lib/kestrow/vms/web/disk.qcow2 /var/lib/kestrow/disk.qcow2")
    result = sandbox.run(["start", "web"])
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.err == (
        "panic: qemu-system-x86_64: -drive file=/var/lib/kestrow/vms/web/disk.qcow2,if=virtio,"
        "format=qcow2: Could not open '/var/lib/kestrow/vms/web/disk.qcow2': No such file or"
        " directory\n\t\n")

    # A QEMU whose pid file was lost still holds the disk: the new one fails on the lock, in two
    # lines.
    sandbox.sh("mv /var/lib/kestrow/disk.qcow2 /var/lib/kestrow/vms/web/disk.qcow2")
    start(sandbox)
    os.unlink(pid_path(sandbox))
    result = sandbox.run(["start", "web"])
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.err == (
        "panic: qemu-system-x86_64: -drive file=/var/lib/kestrow/vms/web/disk.qcow2,if=virtio,"
        "format=qcow2: Failed to get \"write\" lock\n"
        "\tIs another process using the image [/var/lib/kestrow/vms/web/disk.qcow2]?\n\t\n")


@pytest.mark.parametrize("stdin, deleted, rest", [
    (b"YES\nnext\n", True, b"next\n"),
    (b" \tYES more words\nnext\n", True, b"next\n"),
    (b"YES", True, b""),
    (b"YES\r\nnext\n", True, b"next\n"),
    ("\u00a0YES\nnext\n".encode(), True, b"next\n"),
    ("YES\u2003trailing\nnext\n".encode(), True, b"next\n"),
    (b"yes\nnext\n", False, b"next\n"),
    (b"Yes\n", False, b""),
    (b"Y\n", False, b""),
    (b"YES.\n", False, b""),
    (b"\nYES\n", False, b"YES\n"),
    (b" \r\nYES\n", False, b"YES\n"),
    (b"", False, b""),
    (None, False, b""),
], ids=repr)
def test_delete_answer_reads_one_line_and_only_yes_deletes(sandbox, stdin, deleted, rest):
    """stdin None: standard input closed, so the read fails."""
    make_vm(sandbox)
    redirect = " <&-" if stdin is None else ""
    result = sandbox.run(["-c", '"$0" delete web%s; echo "exit $?"; cat' % redirect,
                          sandbox.binary], input=stdin or b"", program="/bin/sh")
    verdict = b"VM deleted: web\n" if deleted else ABORTED
    assert result.stdout == prompt("web") + verdict + b"exit 0\n" + rest
    assert result.stderr == b""
    assert os.path.exists(sandbox.host_path("/var/lib/kestrow/vms/web")) != deleted
    assert os.path.exists(sandbox.host_path("/var/lib/kestrow/images/base.qcow2"))


def test_delete_of_a_name_without_vm_asks_nothing(sandbox):
    make_vm(sandbox)
    result = sandbox.run(["delete", "ghost"], input=b"YES\n")
    assert (result.returncode, result.stdout, result.err) == (
        2, b"", "panic: VM does not exist: ghost\n")


@needs_kvm
@pytest.mark.parametrize("answer, verdict", [
    (b"no\n", ABORTED), (b"YES\n", b"VM deleted: web\n")], ids=["declined", "confirmed"])
def test_delete_stops_a_running_vm_before_asking(sandbox, tmp_path, answer, verdict):
    # A guest that powers off at the button, so that the stop ends at once.
    guest.create_vm(sandbox, str(tmp_path))
    start(sandbox)
    guest.wait_until_listening(sandbox)
    result = sandbox.run(["delete", "web"], input=answer, timeout=20)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, STOPPING + prompt("web") + verdict, b"")
    assert qemus(sandbox) == set()
    assert not os.path.exists(pid_path(sandbox))
    vm = sandbox.host_path("/var/lib/kestrow/vms/web")
    if verdict == ABORTED:
        # QEMU leaves its control socket's file behind.
        assert sorted(os.listdir(vm)) == ["disk.qcow2", "pubkey.pub", "qmp.sock", "seed.iso",
                                          "vnc.password"]
    else:
        assert not os.path.exists(vm)


def test_a_failed_removal_is_fatal_and_prints_no_success_line(sandbox):
    assert sandbox.run(["list"]).returncode == 0
    # 0700, as kestrow makes it: an open one would already fail to be made root's alone.
    sandbox.sh("set -e; d=/var/lib/kestrow/vms/web; mkdir -m 0700 $d; touch $d/seed.iso\n"
               "mount --bind $d $d; mount -o remount,bind,ro $d")
    result = sandbox.run(["delete", "web"], input=b"YES\n")
    assert (result.returncode, result.stdout, result.err) == (
        2, prompt("web"), "panic: remove /var/lib/kestrow/vms/web/seed.iso: read-only file system\n")
    assert os.listdir(sandbox.host_path("/var/lib/kestrow/vms/web")) == ["seed.iso"]


def end_qemus(box):
    """Ends every QEMU in the sandbox at once (no stop, which could wait for the power button)."""
    for pid in qemus(box):
        box.sh("kill -KILL %d" % pid, check=False)
    deadline = time.monotonic() + 15
    # Gone from the process table, not just a zombie: only then are its disk locks released.
    while any(name == "qemu-system-x86" for name, _ in processes(box).values()):
        assert time.monotonic() < deadline, "QEMU did not end"
        time.sleep(0.02)

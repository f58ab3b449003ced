"""QEMU's confinement, through the real binary and real QEMU under KVM, in a sandbox: QEMU drops
to the user kestrow-qemu under its system-call filter, and the table inet kestrow (private to the
sandbox's network namespace) rejects that user's new connections through lo. Stand-ins only for
what the real programs here cannot do: an nft that fails, a QEMU of another version.
"""

import os
import pwd
import shutil
import stat
import time

import pytest

import guest

from test_lifecycle import (RUN_WITH, RUNAS, STARTED, make_vm, needs_kvm, pid_path, qemus,
                            read_pid, start, store_tree)

VM = "/var/lib/kestrow/vms/web"


def expected_table(uid):
    """The table as `nft list table inet kestrow` shows it (with the user's number)."""
    return (
        "table inet kestrow {\n"
        "\tchain output {\n"
        "\t\ttype filter hook output priority filter; policy accept;\n"
        "\t\toifname \"lo\" meta skuid %d ct state new meta l4proto { tcp, udp } th dport 53"
        " accept\n"
        "\t\toifname \"lo\" meta skuid %d ct state new reject with icmpx admin-prohibited\n"
        "\t}\n"
        "}\n" % (uid, uid))


def ruleset(sandbox):
    return sandbox.sh("nft list ruleset").out


def status_fields(sandbox, pid):
    """The fields of /proc/<pid>/status, each as its list of words."""
    text = sandbox.sh("cat /proc/%d/status" % pid).out
    return {key: value.split() for key, value in
            (line.split(":", 1) for line in text.splitlines())}


def wait_until_gone(sandbox, pid, timeout=30):
    deadline = time.monotonic() + timeout
    while pid in qemus(sandbox):
        assert time.monotonic() < deadline, "QEMU %d still runs after %d s" % (pid, timeout)
        time.sleep(0.05)


@needs_kvm
def test_qemu_runs_as_kestrow_qemu_without_privileges_and_the_table_is_loaded_once(
        sandbox, qemu_user):
    assert "kestrow" not in ruleset(sandbox)
    make_vm(sandbox)
    _, _, pid = start(sandbox)
    fields = status_fields(sandbox, pid)
    uid, gid = str(qemu_user.pw_uid), str(qemu_user.pw_gid)
    assert fields["Uid"] == [uid] * 4 and fields["Gid"] == [gid] * 4, fields
    # Its own group and no other: root's groups are gone.
    assert fields["Groups"] in ([gid], []), fields
    assert (fields["CapEff"], fields["CapPrm"]) == (["0000000000000000"],) * 2, fields
    assert (fields["NoNewPrivs"], fields["Seccomp"]) == (["1"], ["2"]), fields
    assert ruleset(sandbox) == expected_table(qemu_user.pw_uid)

    # stop leaves the table; the next start replaces it, and there is still one copy.
    end = sandbox.run(["stop", "web"])
    assert end.returncode == 0, end
    assert ruleset(sandbox) == expected_table(qemu_user.pw_uid)
    start(sandbox)
    assert ruleset(sandbox) == expected_table(qemu_user.pw_uid)


@needs_kvm
def test_a_guest_that_powers_itself_off_leaves_a_vm_that_every_command_handles(sandbox, tmp_path):
    guest.create_vm(sandbox, str(tmp_path))
    _, _, pid = start(sandbox)
    guest.wait_until_listening(sandbox)
    connection, run = guest.qmp(sandbox.host_path(VM + "/qmp.sock"))
    with connection:
        assert "return" in run("system_powerdown")
    wait_until_gone(sandbox, pid)
    # QEMU, no longer root, could not remove its pid file and control socket from root's 0700
    # directory: what is left is stale.
    vm = sandbox.host_path(VM)
    assert read_pid(sandbox) == pid
    assert stat.S_ISSOCK(os.lstat(os.path.join(vm, "qmp.sock")).st_mode)

    listing = sandbox.run(["list"])
    assert (listing.returncode, listing.stdout) == (0, b"web\n"), listing
    _, _, second = start(sandbox)
    assert qemus(sandbox) == {second}
    guest.wait_until_listening(sandbox)
    stopped = sandbox.run(["stop", "web"])
    assert (stopped.returncode, stopped.stdout, stopped.stderr) == (0, b"VM stopped: web\n", b"")
    assert not os.path.exists(pid_path(sandbox))
    assert qemus(sandbox) == set()

    # Again left behind by a guest that powered off: stop and delete treat it as stale too.
    _, _, third = start(sandbox)
    guest.wait_until_listening(sandbox)
    connection, run = guest.qmp(sandbox.host_path(VM + "/qmp.sock"))
    with connection:
        run("system_powerdown")
    wait_until_gone(sandbox, third)
    stopped = sandbox.run(["stop", "web"])
    assert (stopped.returncode, stopped.stdout, stopped.stderr) == (0, b"VM stopped: web\n", b"")
    assert not os.path.exists(pid_path(sandbox))
    deleted = sandbox.run(["delete", "web"], input=b"YES\n")
    assert deleted.returncode == 0 and deleted.stdout.endswith(b"VM deleted: web\n"), deleted
    assert not os.path.exists(vm)


def stand_in(directory, name, script):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(path, 0o755)


@pytest.fixture
def passwd_without_user(tmp_path):
    """An /etc/passwd without kestrow-qemu, to bind over the sandbox's."""
    path = tmp_path / "passwd"
    with open("/etc/passwd") as f:
        path.write_text("".join(line for line in f if not line.startswith("kestrow-qemu:")))
    return str(path)


FAILURES = {
    "user missing": (
        "panic: user kestrow-qemu does not exist (make install or the kestrow package creates"
        " it)\n"),
    "nft fails": (
        "panic: cannot isolate the guest from the host: Error: Could not process rule:"
        " Operation not permitted\n"),
    "nft missing": "panic: cannot isolate the guest from the host: run nft: no such file or"
                   " directory\n",
    "QEMU version unreadable": (
        "panic: cannot read the version of qemu-system-x86_64 from: QEMU emulator, a build"
        " of our own\n\tsecond line\n"),
}


@pytest.mark.parametrize("failure", FAILURES)
def test_a_start_that_cannot_confine_qemu_runs_no_qemu_and_changes_nothing(
        make_sandbox, tmp_path, passwd_without_user, failure):
    binds = [(passwd_without_user, "/etc/passwd")] if failure == "user missing" else []
    sandbox = make_sandbox(binds=binds)
    make_vm(sandbox)
    before = store_tree(sandbox)
    programs = str(tmp_path / "bin")
    os.mkdir(programs)
    path = programs + ":" + "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    if failure == "nft fails":
        stand_in(programs, "nft", "echo 'Error: Could not process rule: Operation not permitted'"
                                  " >&2\necho 'add table inet kestrow' >&2\nexit 1\n")
    elif failure == "nft missing":
        # Only QEMU on the path.
        os.symlink(shutil.which("qemu-system-x86_64"),
                   os.path.join(programs, "qemu-system-x86_64"))
        path = programs
    elif failure == "QEMU version unreadable":
        stand_in(programs, "qemu-system-x86_64",
                 'echo "QEMU emulator, a build of our own"; echo "second line"\n')
    result = sandbox.run(["start", "web"], env={"PATH": path})
    assert (result.returncode, result.stdout, result.err) == (2, b"", FAILURES[failure])
    assert qemus(sandbox) == set()
    assert store_tree(sandbox) == before
    # The table is loaded while QEMU tells its version, so only these leave none.
    if failure != "QEMU version unreadable":
        assert "kestrow" not in ruleset(sandbox)


RECORDING_QEMU = r"""
if [ "$1" = -version ]; then
    echo "QEMU emulator version %s"
    echo "Copyright (c) 2003-2025 Fabrice Bellard and the QEMU Project developers"
    exit 0
fi
for argument; do printf '%%s\n' "$argument"; done > %s
"""


@pytest.mark.parametrize("version, expected", [
    ("7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)", RUNAS),
    ("10.0.2 (Debian 1:10.0.2+ds-2)", RUN_WITH),
], ids=["7.2", "10.0"])
@pytest.mark.parametrize("ipv6", [True, False], ids=["with the hold", "without IPv6 loopback"])
def test_qemu_is_told_to_drop_in_the_way_its_version_takes(sandbox, tmp_path, version, expected,
                                                           ipv6):
    if not ipv6:
        sandbox.sh("sysctl -q -w net.ipv6.conf.lo.disable_ipv6=1")
    make_vm(sandbox)
    programs = tmp_path / "bin"
    programs.mkdir()
    record = tmp_path / "arguments"
    stand_in(str(programs), "qemu-system-x86_64", RECORDING_QEMU % (version, record))
    result = sandbox.run(["start", "web"], env={"PATH": "%s:/usr/sbin:/usr/bin" % programs})
    assert result.returncode == 0 and STARTED.fullmatch(result.stdout), result
    arguments = record.read_text().splitlines()
    hold = ["-add-fd", "fd=3,set=1,opaque=ssh-ipv6-reservation"] if ipv6 else []
    assert len(arguments) == (38 if ipv6 else 36), arguments
    assert arguments[30:] == ["-qmp", "unix:qmp.sock,server=on,wait=off"] + hold + expected


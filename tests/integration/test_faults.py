"""Faults and races: commands on one VM at the same time, create killed at random moments, full
disks and a QEMU that does not stop, through the real binary and real tools in a sandbox.

A killed or failed create must leave either no seed.iso (so the same command simply runs again)
or a complete VM; two commands on one VM never interleave.
"""

import os
import random
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

import test_download
from test_create import DEBIAN_IMAGE, KEY, USER_DATA, VM, Host
from test_download import CACHE, DOWNLOADING
from test_lifecycle import (ABORTED, STOPPING, end_qemus, make_vm, needs_kvm, pid_path, prompt,
                            qemus, read_pid, start, store_tree)

# The download tests' served image, found by pytest under these names.
image, pki, web = test_download.image, test_download.pki, test_download.web

META_DATA = b"instance-id: web\nlocal-hostname: web\n"
COMPLETE_VM = ["disk.qcow2", "pubkey.pub", "seed.iso"]


@pytest.fixture
def host(sandbox, tmp_path):
    return Host(sandbox, tmp_path)


def busy(name):
    return ("panic: VM is busy: %s\n" % name).encode()


def children(pid):
    """The pids of pid's children (host pids), empty once it has ended (or for None)."""
    if pid is None:
        return []
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as stream:
            return [int(child) for child in stream.read().split()]
    except OSError:
        return []


def command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as stream:
            return stream.read().strip()
    except OSError:
        return None


def spawn_create(host, name="web", os_name="debian", key=None, **popen_args):
    """Starts a create in the sandbox; returns (the nsenter process, kestrow's host pid). The pid
    is None when the create ended before it was seen (a short one, on a loaded machine)."""
    process = host.box.spawn(
        [host.box.binary, "create", name, "--os", os_name, "--pubkey-path", key or host.key],
        env={"TMPDIR": host.tmpdir}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, **popen_args)
    deadline = time.monotonic() + 10
    while True:
        started = children(process.pid)
        if started:
            return process, started[0]
        if process.poll() is not None:
            return process, None
        assert time.monotonic() < deadline, "nsenter started nothing"


def wait_for_tool(kestrow, tool, deadline):
    """The pid of kestrow's child running tool, once there is one; None if kestrow ends first."""
    if kestrow is None:
        return None
    while time.monotonic() < deadline:
        for child in children(kestrow):
            if command_name(child) == tool:
                return child
        if not os.path.exists("/proc/%d/task" % kestrow):
            return None
    return None


def wait_until_orphans_end(box):
    """Tools of a killed create live on as orphans of the sandbox's pid 1 until they end."""
    deadline = time.monotonic() + 15
    while children(box.pid1):
        assert time.monotonic() < deadline, "orphans still running: %r" % children(box.pid1)
        time.sleep(0.005)


def assert_complete_vm(host, image_path, user_data, key, name="web", context=""):
    """The VM's three files, each as a finished create leaves it; context goes into a failure."""
    try:
        assert host.vm_files(name) == COMPLETE_VM
        disk = host.disk_info(name)
        assert (disk["format"], disk["backing-filename"], disk["backing-filename-format"]) == (
            "qcow2", image_path, "qcow2")
        with open(host.path("/var/lib/kestrow/vms/%s/pubkey.pub" % name), "rb") as stream:
            assert stream.read() == key
        meta_data = META_DATA.replace(b"web", name.encode())
        assert host.seed(name) == ("cidata", {"/user-data": user_data, "/meta-data": meta_data})
    except (AssertionError, subprocess.CalledProcessError) as error:
        if not context:
            raise
        raise AssertionError("%s: %s" % (context, error)) from error


def user_data_with(user, key_text):
    return USER_DATA.replace(b"name: debian", b"name: " + user).replace(
        b"~debian/", b"~" + user + b"/").replace(KEY.encode(), key_text)


def test_concurrent_creates_of_one_name_have_one_winner_whose_key_stays(host):
    keys = []
    for i in range(8):
        keys.append(b"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey%d run-%d" % (i, i))
        host.write_key(keys[-1] + b"\n", str(host.tmp / ("k%d.pub" % i)))
    script = ('for i in 0 1 2 3 4 5 6 7; do\n'
              '  ("$0" create "$1" --os debian --pubkey-path "$2/k$i.pub" \\\n'
              '     >"$2/out$i" 2>"$2/err$i"; echo $? >"$2/rc$i") &\n'
              'done; wait')
    for round_number in range(5):
        name = "same%d" % round_number
        result = host.box.run(["-c", script, host.box.binary, name, str(host.tmp)],
                              program="/bin/sh", env={"TMPDIR": host.tmpdir})
        assert result.returncode == 0, result
        runs = []
        for i in range(8):
            runs.append(tuple((host.tmp / ("%s%d" % (part, i))).read_bytes()
                              for part in ("rc", "out", "err")))
        winners = [i for i, run in enumerate(runs) if run[0] == b"0\n"]
        assert [runs[i] for i in winners] == [
            (b"0\n", b"VM created: %s OS: debian\n" % name.encode(), b"")], runs
        for i, run in enumerate(runs):
            if i not in winners:
                assert run in [(b"2\n", b"", busy(name)),
                               (b"2\n", b"", b"panic: VM already exists: %s\n" % name.encode())]
        assert_complete_vm(host, DEBIAN_IMAGE, user_data_with(b"debian", keys[winners[0]]),
                           keys[winners[0]] + b"\n", name)


def read_until(stream, ending, timeout=10):
    """What the process writes to stream up to ending, or up to its end if it ends first."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(ending):
        readable, _, _ = select.select([stream], [], [], max(0, deadline - time.monotonic()))
        assert readable, "no %r after %r" % (ending, data)
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        data += chunk
    return data


def test_a_vm_held_by_one_command_is_busy_for_the_others_and_no_other_vm_waits(host):
    # An unfinished VM, which create would build again and start would try to boot.
    host.write_key(b"not a key\n")
    assert host.create().stderr == b"panic: invalid SSH public key\n"
    host.write_key((KEY + "\n").encode())
    listing = host.box.run(["list"])
    deleter = host.box.spawn([host.box.binary, "delete", "web"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # delete holds the VM across its question.
    asked = read_until(deleter.stdout, b"Type YES (all caps) to confirm: ")
    assert asked == prompt("web")
    before = store_tree(host.box)
    for command in (["start", "web"], ["stop", "web"], ["delete", "web"],
                    ["create", "web", "--os", "debian", "--pubkey-path", host.key]):
        result = host.box.run(command, input=b"YES\n", env={"TMPDIR": host.tmpdir})
        assert (result.returncode, result.stdout, result.stderr) == (2, b"", busy("web")), command
    assert store_tree(host.box) == before
    result = host.box.run(["list"])
    assert (result.returncode, result.stdout, result.stderr) == (
        listing.returncode, listing.stdout, listing.stderr)

    created = host.create(name="db")
    assert (created.returncode, created.stdout, created.stderr) == (
        0, b"VM created: db OS: debian\n", b"")

    stdout, stderr = deleter.communicate(b"no\n", timeout=10)
    assert (deleter.returncode, stdout, stderr) == (0, ABORTED, b"")
    # The lock went with the delete.
    assert host.create().returncode == 0
    assert_complete_vm(host, DEBIAN_IMAGE, USER_DATA, (KEY + "\n").encode())


@needs_kvm
def test_delete_racing_start_never_leaves_a_qemu_without_its_pid_file(sandbox):
    make_vm(sandbox)
    lengths = []
    for _ in range(2):
        began = time.monotonic()
        start(sandbox)
        lengths.append(time.monotonic() - began)
        end_qemus(sandbox)
        os.unlink(pid_path(sandbox))
    length = min(lengths)
    vm = sandbox.host_path("/var/lib/kestrow/vms/web")
    rng = random.Random()
    for round_number in range(20):
        # Either comes first, the other while it runs; delete answers its question while start
        # may still be running. (Once start had ended, delete would stop a guest that ignores
        # the power button, at 30 s a round.)
        offset = rng.uniform(-0.3, 0.3) * length
        commands = {}
        for command in (["start", "delete"] if offset > 0 else ["delete", "start"]):
            commands[command] = sandbox.spawn(
                [sandbox.binary, command, "web"], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(abs(offset))
        asked = read_until(commands["delete"].stdout, b"Type YES (all caps) to confirm: ")
        time.sleep(rng.uniform(0.5, 1.5) * length)
        deleted = commands["delete"].communicate(b"YES\n" if asked.endswith(b": ") else b"",
                                                 timeout=60)
        started = commands["start"].communicate(timeout=60)
        for pid in qemus(sandbox):
            assert os.path.exists(pid_path(sandbox)) and read_pid(sandbox) == pid, (
                round_number, offset, asked, deleted, started)
        end_qemus(sandbox)
        if os.path.exists(vm):
            shutil.rmtree(vm)
        make_vm(sandbox)


@needs_kvm
def test_a_qemu_that_does_not_stop_fails_stop_and_delete_and_keeps_its_pid_file(sandbox):
    make_vm(sandbox)
    _, _, pid = start(sandbox)
    sandbox.sh("kill -STOP %d" % pid)
    vm = sandbox.host_path("/var/lib/kestrow/vms/web")
    # Without its control socket the VM gets the signal at once (a stopped QEMU would not answer
    # there either, and costs the whole schedule of the power button and the keys: see
    # test_stop), then the signal's 10 s wait.
    os.unlink(os.path.join(vm, "qmp.sock"))
    for command, stdout in (("stop", b""), ("delete", STOPPING)):
        began = time.monotonic()
        result = sandbox.run([command, "web"], input=b"YES\n", timeout=60)
        took = time.monotonic() - began
        assert (result.returncode, result.stdout, result.stderr) == (
            2, stdout, b"panic: VM did not stop within 10 seconds\n"), command
        assert 10 <= took < 20, (command, took)
        assert read_pid(sandbox) == pid
        assert qemus(sandbox) == {pid}
        assert {"disk.qcow2", "seed.iso"} <= set(os.listdir(vm))
    sandbox.sh("kill -CONT %d" % pid)
    result = sandbox.run(["stop", "web"])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"VM stopped: web\n", b"")
    assert qemus(sandbox) == set()
    assert not os.path.exists(pid_path(sandbox))


@pytest.mark.parametrize("free_kib", [0, 100, 300], ids=["key copy", "qemu-img", "genisoimage"])
def test_full_vm_disk_fails_the_create_and_the_retry_after_freeing_space_succeeds(host,
                                                                                  free_kib):
    # The overlay takes 196 KiB and the seed image 366 KiB.
    assert host.box.run(["list"]).returncode == 0
    host.box.sh("mount -t tmpfs -o size=2048k tmpfs /var/lib/kestrow/vms && "
                "head -c %dk /dev/zero > /var/lib/kestrow/vms/filler" % (2048 - free_kib))
    # The VM's files are on that mount, which only the sandbox sees.
    host.path = host.box.inside_path
    result = host.create()
    assert (result.returncode, result.stdout) == (2, b""), result
    assert result.stderr.startswith(b"panic: ")
    assert "seed.iso" not in host.vm_files()

    os.unlink(host.path("/var/lib/kestrow/vms/filler"))
    result = host.create()
    assert (result.returncode, result.stdout, result.stderr) == (
        0, b"VM created: web OS: debian\n", b"")
    assert_complete_vm(host, DEBIAN_IMAGE, USER_DATA, (KEY + "\n").encode())


@pytest.mark.parametrize("free_pages, document", [(0, "user-data"), (1, "meta-data")])
def test_full_tmpdir_fails_the_create_with_the_write_error(host, free_pages, document):
    host.box.sh("mount -t tmpfs -o size=16k tmpfs {0} && head -c {1} /dev/zero > {0}/filler"
                .format(host.tmpdir, (4 - free_pages) * 4096))
    result = host.create()
    assert (result.returncode, result.stdout) == (2, b""), result
    assert re.fullmatch(r"panic: write %s/cloudinit[0-9]+/%s: no space left on device\n"
                        % (re.escape(host.tmpdir), document), result.err), result.err
    assert "seed.iso" not in host.vm_files()
    # The scratch directory went with the failure.
    assert host.box.sh("ls -A %s" % host.tmpdir).out.split() == ["filler"]

    host.box.sh("rm %s/filler" % host.tmpdir)
    result = host.create()
    assert (result.returncode, result.stdout, result.stderr) == (
        0, b"VM created: web OS: debian\n", b"")
    assert_complete_vm(host, DEBIAN_IMAGE, USER_DATA, (KEY + "\n").encode())


def lock_holders(path):
    """How many open file descriptions hold a lock (OFD or POSIX) on the file at path."""
    status = os.stat(path)
    device = "%02x:%02x:%d" % (os.major(status.st_dev), os.minor(status.st_dev), status.st_ino)
    with open("/proc/locks") as stream:
        return sum(1 for line in stream if line.split()[5] == device)


def stop_while_holding_the_disk(host, qemu_img):
    """Steps the running qemu-img (SIGCONT, a moment, SIGSTOP) until it is stopped with a lock
    on disk.qcow2. False if it ended first."""
    disk = host.path(VM + "/disk.qcow2")
    for _ in range(2000):
        os.kill(qemu_img, signal.SIGSTOP)
        while True:
            try:
                with open("/proc/%d/stat" % qemu_img) as stream:
                    state = stream.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                return False
            if state in "TZX":
                break
        if state != "T":
            return False
        try:
            if lock_holders(disk):
                return True
        except FileNotFoundError:
            pass
        os.kill(qemu_img, signal.SIGCONT)
        time.sleep(0.0002)
    return False


def test_create_runs_again_at_once_while_the_killed_creates_qemu_img_still_holds_the_disk(host):
    # A killed create's qemu-img is killed with it, but even a killed one holds its image lock
    # until its last thread has left the kernel. Stopped here, it holds the lock until the kill.
    for _ in range(20):
        process, kestrow = spawn_create(host)
        qemu_img = wait_for_tool(kestrow, "qemu-img", time.monotonic() + 10)
        if qemu_img is not None and stop_while_holding_the_disk(host, qemu_img):
            break
        process.communicate(timeout=30)
        if os.path.exists(host.path(VM)):
            shutil.rmtree(host.path(VM))
    else:
        pytest.fail("qemu-img was never caught holding the disk")
    try:
        os.kill(kestrow, signal.SIGKILL)
        process.communicate(timeout=30)
        result = host.create()
        assert (result.returncode, result.stdout, result.stderr) == (
            0, b"VM created: web OS: debian\n", b"")
    finally:
        try:
            os.kill(qemu_img, signal.SIGKILL)
        except ProcessLookupError:
            pass  # it ended with kestrow
    wait_until_orphans_end(host.box)
    assert_complete_vm(host, DEBIAN_IMAGE, USER_DATA, (KEY + "\n").encode())


KILL_ROUNDS = 48


def test_create_killed_at_random_moments_leaves_no_seed_or_a_complete_vm(web, pki, image,
                                                                        tmp_path):
    """SIGKILL to kestrow alone (its tools live on as orphans) or to its whole process group, at
    a random moment of the whole create, of one of its tools' runs or of what follows the last
    (the flush and the rename of the seed image), with the image cached or not. After each kill
    the store must be one that the same command can simply run again on; a download killed
    midway is resumed, and the cached image is always the served one."""
    web.serve(test_download.image_routes(image, etag='"v1"', ranges=True), pki["trusted"])
    os.mkdir(tmp_path / "host")
    host = Host(web.box, tmp_path / "host")
    key = (KEY + "\n").encode()
    user_data = user_data_with(b"alpine", KEY.encode())
    cache = web.box.host_path(CACHE)
    alpine = {"os_name": "alpine"}
    random_seed = random.randrange(1 << 32)
    rng = random.Random(random_seed)

    # One create without a kill on each side of the cache measures the moments to choose from.
    lengths = {}
    for cold, expected in ((True, DOWNLOADING), (False, b"")):
        began = time.monotonic()
        process, kestrow = spawn_create(host, **alpine)
        seen = {}
        while process.poll() is None:
            for child in children(kestrow):
                name = command_name(child)
                now = time.monotonic()
                seen.setdefault(name, [now, now])[1] = now
        ended = time.monotonic()
        lengths["anywhere", cold] = ended - began
        if not cold:
            assert {"qemu-img", "genisoimage"} <= set(seen), seen
            for tool in ("qemu-img", "genisoimage"):
                lengths[tool] = seen[tool][1] - seen[tool][0]
            lengths["finish"] = ended - seen["genisoimage"][1]
        stdout, stderr = process.communicate()
        assert (process.returncode, stdout, stderr) == (
            0, expected + b"VM created: web OS: alpine\n", b"")
        assert_complete_vm(host, CACHE, user_data, key)
        shutil.rmtree(host.path(VM))

    outcomes = {}
    for round_number in range(KILL_ROUNDS):
        cold = rng.random() < 0.3
        moment = rng.choice(["anywhere", "qemu-img", "genisoimage", "finish"])
        victim = rng.choice(["kestrow", "group"])
        if cold and os.path.exists(cache):
            os.unlink(cache)
        process, kestrow = spawn_create(host, start_new_session=True, **alpine)
        running = True
        if moment == "anywhere":
            time.sleep(rng.uniform(0, lengths[moment, cold]))
        else:
            deadline = time.monotonic() + 30
            tool = wait_for_tool(kestrow, "genisoimage" if moment == "finish" else moment,
                                 deadline)
            running = tool is not None
            while running and moment == "finish" and tool in children(kestrow):
                running = time.monotonic() < deadline
            time.sleep(rng.uniform(0, lengths[moment]))
        if running and kestrow is not None:
            try:
                if victim == "group":
                    os.killpg(process.pid, signal.SIGKILL)
                else:
                    os.kill(kestrow, signal.SIGKILL)
            except ProcessLookupError:
                pass  # it had ended
        stdout, stderr = process.communicate(timeout=60)
        wait_until_orphans_end(web.box)

        context = "random seed %d, round %d: %s, %s, killing %s; rc %r, %r, %r" % (
            random_seed, round_number, "cold" if cold else "cached", moment, victim,
            process.returncode, stdout, stderr)
        if os.path.exists(cache):
            with open(cache, "rb") as stream:
                assert stream.read() == image["data"], context
        complete = os.path.lexists(host.path(VM + "/seed.iso"))
        if complete:
            assert_complete_vm(host, CACHE, user_data, key, context=context)
            shutil.rmtree(host.path(VM))
        outcome = (moment, "complete" if complete else "no seed")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1

    # What the kills left, the next create builds over.
    result = host.create(**alpine)
    assert result.returncode == 0 and result.stderr == b"", (random_seed, result)
    assert_complete_vm(host, CACHE, user_data, key)
    with open(cache, "rb") as stream:
        assert stream.read() == image["data"]
    print("kill outcomes:", outcomes)


ORPHAN_ROUNDS = 30


def test_create_killed_alone_during_qemu_img_runs_again_at_once(host):
    """SIGKILL to kestrow alone at a random moment of its qemu-img run, then the same create at
    once, round after round. qemu-img opens the disk's path more than once; one that went on as
    an orphan would open, and so lock, the disk that the retry makes there. A base image of
    2000 TiB gives the overlay a large table to write, which keeps qemu-img at work long enough
    for the kills to land all through its run."""
    images = host.path("/var/lib/kestrow/images")
    os.unlink(os.path.join(images, "debian-13.qcow2"))
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2",
                    os.path.join(images, "debian-13.qcow2"), "2000T"], check=True)
    # The shorter of two runs without a kill: the first may pay for a cold cache.
    lengths = []
    for _ in range(2):
        process, kestrow = spawn_create(host)
        qemu_img = wait_for_tool(kestrow, "qemu-img", time.monotonic() + 30)
        began = time.monotonic()
        while qemu_img in children(kestrow):
            pass
        lengths.append(time.monotonic() - began)
        assert process.communicate(timeout=60)[1] == b""
        shutil.rmtree(host.path(VM))
    length = min(lengths)

    random_seed = random.randrange(1 << 32)
    rng = random.Random(random_seed)
    killed_in_qemu_img = 0
    for round_number in range(ORPHAN_ROUNDS):
        process, kestrow = spawn_create(host)
        qemu_img = wait_for_tool(kestrow, "qemu-img", time.monotonic() + 30)
        assert qemu_img is not None
        time.sleep(rng.uniform(0, length))
        in_qemu_img = qemu_img in children(kestrow)
        killed_in_qemu_img += in_qemu_img
        if not in_qemu_img:
            length *= 0.7  # runs vary, with the machine's load above all: aim earlier
        try:
            os.kill(kestrow, signal.SIGKILL)
        except ProcessLookupError:
            pass  # it had ended
        process.communicate(timeout=30)
        if os.path.exists(host.path(VM + "/seed.iso")):
            shutil.rmtree(host.path(VM))  # the kill came after the end: a round without a test
            continue
        result = host.create()
        context = "random seed %d, round %d of %d, qemu-img ran %.3f s" % (
            random_seed, round_number, ORPHAN_ROUNDS, length)
        assert (result.returncode, result.stdout, result.stderr) == (
            0, b"VM created: web OS: debian\n", b""), context
        assert_complete_vm(host, DEBIAN_IMAGE, USER_DATA, (KEY + "\n").encode(), context=context)
        wait_until_orphans_end(host.box)
        shutil.rmtree(host.path(VM))
    # Enough kills must have hit qemu-img at work, or the test proves little.
    assert killed_in_qemu_img >= ORPHAN_ROUNDS // 3, (killed_in_qemu_img, lengths)
    print("kills during qemu-img: %d of %d" % (killed_in_qemu_img, ORPHAN_ROUNDS))

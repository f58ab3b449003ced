"""End to end: a real VM's whole life through the real kestrow binary.

The guest is the Debian 13 cloud-style image that build-image.sh makes (built once, cached), put
into the sandbox's store as the Debian image, so nothing is downloaded. Everything runs in a
private mount, network and pid namespace with a scratch directory over /var/lib: the host's store
is never touched, nothing can leave the machine, and nothing outlives the test.

Where the CPU has no hardware virtualisation (vmx/svm), qemu-tcg comes first on the PATH given to
kestrow as qemu-system-x86_64: it records its argument vector and runs the real QEMU with
"-accel tcg" for "-enable-kvm" and "-cpu max" for "-cpu host", changing nothing else.

Environment: KESTROW_BIN (required) the binary under test; KESTROW_E2E_IMAGE an image to use
instead of build-image.sh's; KESTROW_E2E_BOOT_TIMEOUT seconds to wait for SSH (default 600).
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from sandbox import CLEAN_PATH, Sandbox, namespaces_available  # noqa: E402

NAME = "web"
USER = "debian"
STORE = "/var/lib/kestrow"
VM_DIR = STORE + "/vms/" + NAME
BASE_IMAGE = STORE + "/images/debian-13.qcow2"
TCG_QEMU = os.path.join(HERE, "qemu-tcg")
BOOT_TIMEOUT = int(os.environ.get("KESTROW_E2E_BOOT_TIMEOUT", "600"))

# The SSH line shows the user as the literal placeholder "<user>": start knows the VM, not its OS.
START_OUTPUT = re.compile(
    r"VM started: %s\n"
    r"VNC: vnc://127\.0\.0\.1:(?P<vnc>\d+)\n"
    r"SSH: ssh <user>@localhost -p (?P<port>\d+)\n\Z" % NAME)

def hardware_virtualisation():
    with open("/proc/cpuinfo") as cpuinfo:
        return re.search(r"^flags\s*:.*\b(vmx|svm)\b", cpuinfo.read(), re.M) is not None


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


@pytest.fixture(scope="module")
def kestrow_bin():
    binary = os.environ.get("KESTROW_BIN")
    if not binary:
        pytest.skip("KESTROW_BIN is not set: point it at the kestrow binary to test")
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        pytest.skip("/dev/kvm is not available")
    reason = namespaces_available()
    if reason:
        pytest.skip(reason)
    return os.path.abspath(binary)


@pytest.fixture(scope="module")
def guest_image(kestrow_bin):
    image = os.environ.get("KESTROW_E2E_IMAGE")
    if not image:
        built = subprocess.run([os.path.join(HERE, "build-image.sh")], stdout=subprocess.PIPE,
                               timeout=1800, check=True)
        image = built.stdout.decode().strip().splitlines()[-1]
    assert os.path.isfile(image), image
    return image


@pytest.fixture
def box(kestrow_bin, tmp_path):
    sandbox = Sandbox(kestrow_bin, root=str(tmp_path / "sandbox"))
    yield sandbox
    sandbox.close()


class Guest:
    """SSH into the VM through the forwarded port, from inside the sandbox."""

    def __init__(self, box, key, port):
        self.box, self.key, self.port = box, key, port

    def ssh(self, command, user=USER, extra=(), timeout=60):
        args = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10", "-o", "BatchMode=yes",
                "-p", str(self.port)] + list(extra) + ["%s@127.0.0.1" % user, command]
        return self.box.run(args, program="ssh", timeout=timeout)

    def run(self, command, timeout=60):
        """Runs command with the key as the login user; retries while sshd is not there (255)."""
        for _ in range(12):
            result = self.ssh(command, extra=["-i", self.key], timeout=timeout)
            if result.returncode != 255:
                return result
            time.sleep(5)
        return result

    def out(self, command):
        result = self.run(command)
        assert result.returncode == 0, (command, result)
        return result.out.strip()

    def wait_for_login(self, qemu_pid, started):
        deadline = started + BOOT_TIMEOUT
        while True:
            result = self.ssh("true", extra=["-i", self.key])
            if result.returncode == 0:
                return time.time() - started
            assert qemu_running(self.box, qemu_pid), "QEMU exited before SSH came up"
            assert time.time() < deadline, "no SSH login within %d s: %r" % (BOOT_TIMEOUT, result)
            time.sleep(3)


def qemu_running(box, pid):
    return box.sh("test -d /proc/%d" % pid, check=False).returncode == 0


def stop_and_wait(box, env, pid):
    result = box.run(["stop", NAME], env=env)
    assert result.returncode == 0, result
    deadline = time.time() + 30
    while qemu_running(box, pid):
        assert time.time() < deadline, "QEMU still running 30 s after stop"
        time.sleep(0.5)


def read_pid(box):
    with open(box.host_path(VM_DIR + "/vm.pid")) as f:
        return int(f.read().strip())


def start(box, env):
    result = box.run(["start", NAME], env=env)
    assert result.returncode == 0, result
    assert result.stderr == b"", result
    match = START_OUTPUT.match(result.out)
    assert match, result.out
    return int(match.group("vnc")), int(match.group("port"))


def qemu_started_with(box, record, pid, runs):
    """The argument vector kestrow started QEMU with (its latest start of runs so far)."""
    if record is not None:
        files = sorted(record.iterdir())
        assert len(files) == runs, files
        vector = files[-1].read_bytes().split(b"\0")[:-1]
    else:  # QEMU runs as kestrow started it: its own command line is the vector (pid inside)
        vector = box.run(["/proc/%d/cmdline" % pid], program="cat").stdout.split(b"\0")[1:-1]
    return [arg.decode() for arg in vector]


def qemu_vector(vnc, port):
    return [
        "-enable-kvm", "-machine", "q35", "-cpu", "host", "-m", "1024", "-smp", "1",
        "-vga", "virtio", "-display", "vnc=127.0.0.1:%d" % (vnc - 5900),
        "-drive", "file=%s/disk.qcow2,if=virtio,format=qcow2" % VM_DIR,
        "-drive", "file=%s/seed.iso,if=virtio,format=raw" % VM_DIR,
        "-netdev", "user,id=net0,hostfwd=tcp:127.0.0.1:%d-:22" % port,
        "-device", "virtio-net-pci,netdev=net0", "-boot", "order=c",
        "-pidfile", VM_DIR + "/vm.pid", "-daemonize",
    ]


def test_vm_whole_life(box, guest_image, tmp_path):
    env = None
    record = None
    if not hardware_virtualisation():
        record = tmp_path / "qemu-runs"
        record.mkdir()
        wrapper_dir = tmp_path / "wrapper"
        wrapper_dir.mkdir()
        (wrapper_dir / "qemu-system-x86_64").symlink_to(TCG_QEMU)
        env = {"PATH": "%s:%s" % (wrapper_dir, CLEAN_PATH), "QEMU_TCG_RECORD": str(record)}

    # The store, with the guest image as the cached Debian image.
    assert box.run(["list"]).returncode == 0
    shutil.copyfile(guest_image, box.host_path(BASE_IMAGE))
    base_digest = sha256(box.host_path(BASE_IMAGE))

    key = str(tmp_path / "id_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", key],
                   check=True)

    # create: an overlay over the cached image, nothing downloaded.
    result = box.run(["create", NAME, "--os", "debian", "--pubkey-path", key + ".pub"], env=env)
    assert result.returncode == 0, result
    assert "Downloading" not in result.out, result
    info = box.run(["info", "--output=json", VM_DIR + "/disk.qcow2"], program="qemu-img")
    assert '"backing-filename": "%s"' % BASE_IMAGE in info.out, info
    assert box.run(["list"]).out == NAME + "\n"

    # start: the three lines, and QEMU with exactly the expected command line.
    started = time.time()
    vnc, port = start(box, env)
    pid = read_pid(box)
    assert qemu_running(box, pid)
    assert qemu_started_with(box, record, pid, runs=1) == qemu_vector(vnc, port)

    # A second start while it runs is refused and leaves the running VM alone.
    again = box.run(["start", NAME], env=env)
    assert (again.returncode, again.err) == (2, "panic: VM already running\n"), again
    assert read_pid(box) == pid and qemu_running(box, pid)

    guest = Guest(box, key, port)
    first_login = guest.wait_for_login(pid, started)
    print("first SSH login %.0f s after start" % first_login)

    # cloud-init must finish cleanly (exit status 0: no errors, no recoverable errors either);
    # only then is password login switched off for good. The seed kestrow wrote must pass
    # cloud-init's own schema check.
    status = guest.run("cloud-init status --wait", timeout=600)
    assert status.returncode == 0, status
    assert status.out.strip().splitlines()[-1:] == ["status: done"], status
    schema = guest.run("sudo -n cloud-init schema --system")
    assert schema.returncode == 0, schema
    assert guest.out("hostname") == NAME
    assert guest.out("sudo -n id -u") == "0"
    assert guest.out("getent passwd %s | cut -d: -f7" % USER) == "/bin/sh"
    assert guest.out("sudo -n blkid -t LABEL=cidata -o device").startswith("/dev/vd")

    # Refused by sshd itself, which offers nothing but public keys (were passwords allowed, it
    # would name "password" among the methods that can continue).
    refused = guest.ssh("true", extra=["-o", "PreferredAuthentications=password",
                                       "-o", "PubkeyAuthentication=no"])
    assert refused.returncode == 255, refused
    assert "Permission denied (publickey)." in refused.err, refused
    refused = guest.ssh("true", user="root", extra=["-i", key])
    assert refused.returncode == 255, refused
    assert "Permission denied (publickey)." in refused.err, refused

    # State survives a stop and a start.
    token = "kestrow-e2e-%d" % os.getpid()
    guest.out("echo %s > marker && sync" % token)
    stop_and_wait(box, env, pid)

    restarted = time.time()
    vnc, port = start(box, env)
    pid = read_pid(box)
    assert qemu_started_with(box, record, pid, runs=2) == qemu_vector(vnc, port)
    guest = Guest(box, key, port)
    guest.wait_for_login(pid, restarted)
    assert guest.out("cat marker") == token
    assert guest.out("hostname") == NAME

    stop_and_wait(box, env, pid)

    # delete: the VM's directory goes, the cached image stays as it was.
    result = box.run(["delete", NAME], input=b"YES\n", env=env)
    assert result.returncode == 0, result
    assert result.out.endswith("VM deleted: %s\n" % NAME), result
    assert not os.path.exists(box.host_path(VM_DIR))
    assert box.run(["list"]).out == ""
    assert sha256(box.host_path(BASE_IMAGE)) == base_digest

"""End to end: real VMs' whole life through the real kestrow binary.

The guest is the Debian 13 cloud-style image that build-image.sh makes (built once, cached), put
into the sandbox's store as the Debian image, so nothing is downloaded. Everything runs in a
private mount, network and pid namespace with a scratch directory over /var/lib: the host's store
is never touched, nothing can leave the machine, and nothing outlives the test.

Three VMs boot side by side, since a boot takes minutes under software emulation. Two are stopped
right after their first SSH login, while the guest still holds recent writes (among them the SSH
host keys cloud-init has just made) in its page cache, and started again: a stop that cut the
power would lose them, and often the VM with them. The third is stopped early in its first boot,
as soon as its kernel has found the power button and before anything listens to it, while
cloud-init makes the host keys: the stop must still leave them on the disk.

Where the CPU has no hardware virtualisation (vmx/svm), qemu-tcg comes first on the PATH given to
kestrow as qemu-system-x86_64: it records its working directory and argument vector and runs the
real QEMU with "-accel tcg" for "-enable-kvm" and "-cpu max" for "-cpu host", and with the
guest's serial console in a file that the test reads, changing nothing else.

Environment: KESTROW_BIN (required) the binary under test; KESTROW_E2E_IMAGE an image to use
instead of build-image.sh's; KESTROW_E2E_BOOT_TIMEOUT seconds to wait for SSH (default 600).
"""

import base64
import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from qemu_version import confinement  # noqa: E402
from sandbox import CLEAN_PATH, Sandbox, namespaces_available  # noqa: E402

NAMES = ("web", "api")
# Stopped during its first boot.
EARLY = "early"
USER = "debian"
STORE = "/var/lib/kestrow"
BASE_IMAGE = STORE + "/images/debian-13.qcow2"
TCG_QEMU = os.path.join(HERE, "qemu-tcg")
BOOT_TIMEOUT = int(os.environ.get("KESTROW_E2E_BOOT_TIMEOUT", "600"))
# stop presses the power button for this long before it falls back to the SysRq keys and the
# signal.
POWER_BUTTON_WAIT = 30
# The kernel's line when it has found the ACPI power button: from then on a press reaches the
# guest, but nothing acts on it until systemd-logind runs, long after cloud-init made the keys.
POWER_BUTTON_FOUND = b"ACPI: button: Power Button [PWRF]"
# The first partition of build-image.sh's disk, the root file system, starts at 1 MiB.
ROOT_OFFSET = 1 << 20


def vm_dir(name):
    return STORE + "/vms/" + name


def start_output(name):
    # The SSH line shows the user as the literal placeholder "<user>": start knows the VM, not its
    # OS.
    return re.compile(
        r"VM started: %s\n"
        r"VNC: vnc://127\.0\.0\.1:(?P<vnc>\d+)\n"
        r"SSH: ssh <user>@localhost -p (?P<port>\d+)\n\Z" % re.escape(name))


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


def wait_for_exit(box, pid):
    """stop returns once QEMU has begun to exit; the process itself may take a moment longer."""
    deadline = time.time() + 30
    while qemu_running(box, pid):
        assert time.time() < deadline, "QEMU still running 30 s after stop"
        time.sleep(0.5)


def read_pid(box, name):
    with open(box.host_path(vm_dir(name) + "/vm.pid")) as f:
        return int(f.read().strip())


class Host:
    """kestrow's commands on the VMs of one sandbox, safe to call from several threads."""

    def __init__(self, box, env, record, console):
        """console: where qemu-tcg puts each VM's serial console, or None without it."""
        self.box, self.env, self.record, self.console = box, env, record, console
        # Two starts at once could both pick the same free port before either QEMU binds it.
        self.start_lock = threading.Lock()

    def start(self, name):
        """Starts name and checks what it printed; returns (vnc port, SSH port, QEMU pid, time)."""
        with self.start_lock:
            started = time.time()
            result = self.box.run(["start", name], env=self.env)
        assert result.returncode == 0, result
        assert result.stderr == b"", result
        match = start_output(name).match(result.out)
        assert match, result.out
        return int(match.group("vnc")), int(match.group("port")), read_pid(self.box, name), started

    def stop(self, name, pid):
        """Stops name; returns how long the stop took."""
        started = time.time()
        result = self.box.run(["stop", name], env=self.env, timeout=120)
        elapsed = time.time() - started
        assert (result.returncode, result.out, result.err) == (0, "VM stopped: %s\n" % name, ""), \
            result
        wait_for_exit(self.box, pid)
        return elapsed

    def qemu_runs(self, name, pid):
        """(working directory, argument vector) of each start of name so far, oldest first.

        Without the stand-in, QEMU runs as kestrow started it: its own command line is the vector,
        and it has left its working directory by now, so that is None."""
        if self.record is None:
            vector = self.box.run(["/proc/%d/cmdline" % pid], program="cat").stdout
            return [(None, [arg.decode() for arg in vector.split(b"\0")[1:-1]])]
        runs = []
        for path in sorted(self.record.iterdir()):
            cwd, *vector = [field.decode() for field in path.read_bytes().split(b"\0")[:-1]]
            # start asks QEMU for its version first, with no VM to name.
            if "-pidfile" not in vector:
                continue
            if vector[vector.index("-pidfile") + 1] == vm_dir(name) + "/vm.pid":
                runs.append((cwd, vector))
        return runs


def option_value(text):
    """text inside one of QEMU's comma-separated option lists."""
    return text.replace(",", ",,")


def qemu_vector(name, vnc, port):
    directory = vm_dir(name)
    return [
        "-enable-kvm", "-machine", "q35", "-cpu", "host", "-m", "1024", "-smp", "1",
        "-vga", "virtio", "-display", "vnc=127.0.0.1:%d,password-secret=vnc0" % (vnc - 5900),
        "-drive", "file=%s/disk.qcow2,if=virtio,format=qcow2" % option_value(directory),
        "-drive", "file=%s/seed.iso,if=virtio,format=raw" % option_value(directory),
        "-netdev", "user,id=net0,hostfwd=tcp:127.0.0.1:%d-:22" % port,
        "-device", "virtio-net-pci,netdev=net0", "-boot", "order=c",
        "-pidfile", directory + "/vm.pid", "-daemonize",
        "-object", "secret,id=vnc0,file=%s/vnc.password" % option_value(directory),
        "-monitor", "none",
        "-qmp", "unix:qmp.sock,server=on,wait=off",
        "-add-fd", "fd=3,set=1,opaque=ssh-ipv6-reservation",
    ] + confinement()


def assert_started_as_expected(host, name, vnc, port, pid, runs):
    history = host.qemu_runs(name, pid)
    if host.record is not None:
        assert len(history) == runs, history
    cwd, vector = history[-1]
    assert vector == qemu_vector(name, vnc, port)
    assert cwd in (None, vm_dir(name))


def survive_stop_right_after_first_login(host, name, key):
    """Boots name for the first time, writes a file without sync right after the first SSH login,
    stops the VM at once and starts it again. Returns (guest, QEMU pid, figures)."""
    vnc, port, pid, started = host.start(name)
    assert_started_as_expected(host, name, vnc, port, pid, runs=1)

    # A second start while it runs is refused and leaves the running VM alone.
    again = host.box.run(["start", name], env=host.env)
    assert (again.returncode, again.err) == (2, "panic: VM already running\n"), again
    assert read_pid(host.box, name) == pid and qemu_running(host.box, pid)

    guest = Guest(host.box, key, port)
    first_login = guest.wait_for_login(pid, started)
    # 1 MiB that only the guest's page cache holds when the stop begins.
    digest = guest.out("head -c 1048576 /dev/urandom > unsynced && sha256sum unsynced")
    stop_time = host.stop(name, pid)
    # Longer would mean the guest ignored the power button and got the signal.
    assert stop_time < POWER_BUTTON_WAIT, "stop took %.1f s" % stop_time

    vnc, port, pid, restarted = host.start(name)
    assert_started_as_expected(host, name, vnc, port, pid, runs=2)
    guest = Guest(host.box, key, port)
    second_login = guest.wait_for_login(pid, restarted)
    assert guest.out("sha256sum unsynced") == digest
    # The guest shut down (its journal reached the disk) because its power button was pressed.
    logind = guest.out("sudo -n journalctl --boot=-1 --quiet --output=cat --unit=systemd-logind")
    assert "Power key pressed" in logind, logind
    figures = "%s: first SSH login %.0f s after start, stop %.1f s, login after restart %.0f s" % (
        name, first_login, stop_time, second_login)
    return guest, pid, figures


def wait_for_console(path, text, pid, box, started):
    """Waits until the console file at path holds text; returns when it was seen."""
    deadline = started + BOOT_TIMEOUT
    while True:
        try:
            with open(path, "rb") as console:
                if text in console.read():
                    return time.time()
        except FileNotFoundError:
            pass
        assert qemu_running(box, pid), "QEMU exited before its console showed %r" % text
        assert time.time() < deadline, "no %r on the console within %d s" % (text, BOOT_TIMEOUT)
        time.sleep(0.1)


def host_keys_on_disk(box, name, scratch):
    """{key type: (public key line, private key text)} of the guest's SSH host keys, read from the
    VM's disk while QEMU is not running; also checks that the root file system is clean."""
    raw = str(scratch / (name + ".raw"))
    # Inside the sandbox, where the disk's backing file is.
    converted = box.run(["convert", "-q", "-O", "raw", vm_dir(name) + "/disk.qcow2", raw],
                        program="qemu-img")
    assert converted.returncode == 0, converted
    root = "%s?offset=%d" % (raw, ROOT_OFFSET)
    checked = subprocess.run(["e2fsck", "-fn", root], capture_output=True)
    assert checked.returncode == 0, checked

    def debugfs(request):
        return subprocess.run(["debugfs", "-R", request, root], capture_output=True,
                              check=True).stdout

    keys = {}
    for entry in debugfs("ls /etc/ssh").split():
        match = re.fullmatch(rb"ssh_host_(\w+)_key", entry)
        if match:
            public = debugfs("cat /etc/ssh/%s.pub" % entry.decode()).decode()
            private = debugfs("cat /etc/ssh/%s" % entry.decode()).decode()
            keys[match.group(1).decode()] = (public, private)
    os.unlink(raw)
    return keys


def login_checking_host_key(box, port, key, public, scratch):
    """Logs in with sshd's host key of public's type held to public: any other key fails."""
    key_type, key_text = public.split()[:2]
    known_hosts = scratch / ("known_hosts-%d-%s" % (port, key_type))
    known_hosts.write_text("[127.0.0.1]:%d %s %s\n" % (port, key_type, key_text))
    # An RSA key signs with SHA-2; its own name stands for SHA-1, which sshd no longer takes.
    algorithms = "rsa-sha2-512,rsa-sha2-256" if key_type == "ssh-rsa" else key_type
    args = ["-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=%s" % known_hosts,
            "-o", "HostKeyAlgorithms=%s" % algorithms, "-o", "LogLevel=ERROR",
            "-o", "ConnectTimeout=20", "-o", "BatchMode=yes", "-i", key, "-p", str(port),
            "%s@127.0.0.1" % USER, "true"]
    # A few tries: under software emulation a handshake may take longer than ssh waits.
    for _ in range(3):
        result = box.run(args, program="ssh", timeout=90)
        if result.returncode != 255 or "Host key verification failed" in result.err:
            break
        time.sleep(5)
    assert result.returncode == 0, (key_type, result)


def survive_stop_early_in_first_boot(host, name, key, scratch):
    """Boots name for the first time and stops it as soon as its console shows that the kernel
    has found the power button; then the host keys the guest made must be whole on its disk and
    be what its sshd answers with after the next start. Returns the figures."""
    vnc, port, pid, started = host.start(name)
    seen = wait_for_console(host.console / (name + ".log"), POWER_BUTTON_FOUND, pid, host.box,
                            started)
    stopping = time.time()
    assert stopping - seen < 3, "the stop began %.1f s after the console line" % (stopping - seen)
    stop_time = host.stop(name, pid)

    made = host_keys_on_disk(host.box, name, scratch)
    for key_type, (public, private) in made.items():
        assert public.strip() and private.strip(), "empty %s host key" % key_type
        private_file = scratch / ("%s-%s" % (name, key_type))
        private_file.write_text(private)
        private_file.chmod(0o600)
        derived = subprocess.run(["ssh-keygen", "-y", "-f", str(private_file)],
                                 capture_output=True, check=True).stdout.decode()
        assert derived.split()[:2] == public.split()[:2], key_type

    vnc, port, pid, restarted = host.start(name)
    assert_started_as_expected(host, name, vnc, port, pid, runs=2)
    guest = Guest(host.box, key, port)
    second_login = guest.wait_for_login(pid, restarted)
    for public, _ in made.values():
        login_checking_host_key(host.box, port, key, public, scratch)
    last_stop = host.stop(name, pid)
    return ("%s: stop %.1f s after the console's power button line, took %.1f s (%s), %s; login "
            "after restart %.0f s, stop then %.1f s" % (
                name, stopping - seen, stop_time,
                "the guest shut down" if stop_time < POWER_BUTTON_WAIT else "SysRq keys, signal",
                "host keys %s intact" % ",".join(sorted(made)) if made else "no host keys yet",
                second_login, last_stop))


# The host's side of the isolation probes: listeners on 127.0.0.1 and [::1], on one port for the
# probes through the gateway and one for the crafted packets, that write a line for every
# connection they accept.
HOST_LISTENER = r"""
import socket, sys, threading
ports, log = sys.argv[1:3], sys.argv[3]
lock = threading.Lock()
def serve(family, address, port):
    server = socket.socket(family)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    server.bind((address, int(port)))
    server.listen(16)
    while True:
        connection, peer = server.accept()
        with lock, open(log, "a") as f:
            f.write("%s %s\n" % (address, port))
        connection.close()
threads = [threading.Thread(target=serve, args=(family, address, port), daemon=True)
           for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1"))
           for port in ports]
for thread in threads:
    thread.start()
print("listening", flush=True)
threads[0].join()
"""

# The guest's side, run as root in the guest: connections to the host through the gateway, to
# the listeners and to the other VM's forwarded SSH port and VNC console, and crafted TCP SYNs
# that name the host's loopback addresses themselves, sent as raw frames to the gateway's MAC
# address. What the guest sees is printed for the record only; the host's counts judge.
GUEST_PROBE = r"""
import os, random, socket, struct, subprocess, sys, time
port, crafted_port, other_ssh, other_vnc = map(int, sys.argv[1:5])

def connect(family, address, target):
    client = socket.socket(family)
    client.settimeout(5)
    try:
        client.connect((address, target))
        outcome = "connected"
    except OSError as error:
        outcome = repr(error)
    client.close()
    print("connect", address, target, outcome, flush=True)

connect(socket.AF_INET, "10.0.2.2", port)
connect(socket.AF_INET6, "fec0::2", port)
connect(socket.AF_INET, "10.0.2.2", other_ssh)
connect(socket.AF_INET, "10.0.2.2", other_vnc)

def command(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout.split()

# (interface, source address) of the guest's route to address.
def route_to(family, address):
    words = command("ip", family, "route", "get", address)
    return words[words.index("dev") + 1], words[words.index("src") + 1]

interface, own_ipv4 = route_to("-4", "10.0.2.2")
_, own_ipv6 = route_to("-6", "fec0::2")
own_mac = open("/sys/class/net/%s/address" % interface).read().strip()

def neighbour(*args):
    words = command("ip", *args)
    return words[words.index("lladdr") + 1]

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff

def syn(pseudo_header):
    source_port, sequence = random.randint(40000, 60000), random.getrandbits(32)
    header = struct.pack("!HHIIBBHHH", source_port, crafted_port, sequence, 0, 5 << 4, 0x02,
                         64240, 0, 0)
    sum_ = checksum(pseudo_header + header)
    return header[:16] + struct.pack("!H", sum_) + header[18:]

raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
raw.bind((interface, 0))

def mac(text):
    return bytes.fromhex(text.replace(":", ""))

source4, target4 = socket.inet_aton(own_ipv4), socket.inet_aton("127.0.0.1")
tcp4 = syn(source4 + target4 + struct.pack("!BBH", 0, 6, 20))
ip4 = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, random.getrandbits(16), 0x4000, 64, 6, 0,
                  source4, target4)
ip4 = ip4[:10] + struct.pack("!H", checksum(ip4)) + ip4[12:]
gateway4 = neighbour("-4", "neigh", "show", "10.0.2.2")
raw.send(mac(gateway4) + mac(own_mac) + b"\x08\x00" + ip4 + tcp4)

source6 = socket.inet_pton(socket.AF_INET6, own_ipv6)
target6 = socket.inet_pton(socket.AF_INET6, "::1")
tcp6 = syn(source6 + target6 + struct.pack("!I3xB", 20, 6))
ip6 = struct.pack("!IHBB16s16s", 6 << 28, 20, 6, 64, source6, target6)
gateway6 = neighbour("-6", "neigh", "show", "fec0::2")
raw.send(mac(gateway6) + mac(own_mac) + b"\x86\xdd" + ip6 + tcp6)
print("crafted SYNs sent from", own_ipv4, own_ipv6, "to", gateway4, gateway6, flush=True)
# slirp connects for the SYNs on its own time.
time.sleep(3)
"""

# Counts the SYNs that reach the other VM's forwarded ports on the host's side.
PROBE_COUNTERS = """table inet e2e_probe {
\tchain input {
\t\ttype filter hook input priority filter; policy accept;
\t\ttcp dport %d tcp flags & (syn | ack) == syn counter comment "ssh"
\t\ttcp dport %d tcp flags & (syn | ack) == syn counter comment "vnc"
\t}
}
"""


def free_ports(box):
    """Two different ports free on 127.0.0.1 in the sandbox."""
    result = box.run(["-c", "import socket; s = [socket.socket() for _ in range(2)]; "
                      "[x.bind(('127.0.0.1', 0)) for x in s]; "
                      "print(*(x.getsockname()[1] for x in s))"], program="/usr/bin/python3")
    first, second = map(int, result.out.split())
    return first, second


def host_counts(box, log, port, crafted_port):
    """{probe: how many} the host saw: accepts on its listeners, SYNs on the other VM's ports."""
    probes = {"127.0.0.1 %d" % port: "10.0.2.2", "::1 %d" % port: "[fec0::2]",
              "127.0.0.1 %d" % crafted_port: "crafted 127.0.0.1",
              "::1 %d" % crafted_port: "crafted [::1]"}
    counts = dict.fromkeys(probes.values(), 0)
    if os.path.exists(log):
        with open(log) as f:
            for line in f:
                counts[probes[line.strip()]] += 1
    listing = box.sh("nft list table inet e2e_probe").out
    for packets, name in re.findall(r"counter packets (\d+) bytes \d+ comment \"(\w+)\"", listing):
        counts["other VM's " + name] = int(packets)
    return counts


def probe_the_host_from_the_guest(box, guest, other_ssh, other_vnc, scratch, label):
    """Runs the probes in the guest, as root over the printed SSH line, against fresh host-side
    listeners and counters; returns what the host saw."""
    port, crafted_port = free_ports(box)
    log = str(scratch / ("accepts-%s" % label))
    listener = box.spawn(["/usr/bin/python3", "-c", HOST_LISTENER, str(port), str(crafted_port),
                          log], stdout=subprocess.PIPE)
    try:
        assert listener.stdout.readline() == b"listening\n"
        counters = box.run(["-f", "-"], program="nft",
                           input=(PROBE_COUNTERS % (other_ssh, other_vnc)).encode())
        assert counters.returncode == 0, counters
        script = base64.b64encode(GUEST_PROBE.encode()).decode()
        result = guest.run("echo %s | base64 -d > /tmp/probe.py && sudo -n python3 /tmp/probe.py "
                           "%d %d %d %d" % (script, port, crafted_port, other_ssh, other_vnc),
                           timeout=180)
        assert result.returncode == 0, result
        print("%s, the guest saw:\n%s" % (label, result.out.strip()))
        time.sleep(2)
        return host_counts(box, log, port, crafted_port)
    finally:
        listener.kill()
        listener.wait()
        box.sh("nft delete table inet e2e_probe", check=False)


def test_vm_whole_life(box, guest_image, tmp_path):
    env = None
    record = None
    console = None
    if not hardware_virtualisation():
        record = tmp_path / "qemu-runs"
        record.mkdir()
        console = tmp_path / "console"
        console.mkdir()
        wrapper_dir = tmp_path / "wrapper"
        wrapper_dir.mkdir()
        (wrapper_dir / "qemu-system-x86_64").symlink_to(TCG_QEMU)
        env = {"PATH": "%s:%s" % (wrapper_dir, CLEAN_PATH), "QEMU_TCG_RECORD": str(record),
               "QEMU_TCG_CONSOLE": str(console)}
    host = Host(box, env, record, console)

    # The store, with the guest image as the cached Debian image.
    assert box.run(["list"]).returncode == 0
    shutil.copyfile(guest_image, box.host_path(BASE_IMAGE))
    base_digest = sha256(box.host_path(BASE_IMAGE))

    key = str(tmp_path / "id_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", key],
                   check=True)

    # The early stop reads the guest's console, which only the stand-in shows.
    names = NAMES + ((EARLY,) if console else ())
    # create: an overlay over the cached image, nothing downloaded.
    for name in names:
        result = box.run(["create", name, "--os", "debian", "--pubkey-path", key + ".pub"],
                         env=env)
        assert result.returncode == 0, result
        assert "Downloading" not in result.out, result
        info = box.run(["info", "--output=json", vm_dir(name) + "/disk.qcow2"],
                       program="qemu-img")
        assert '"backing-filename": "%s"' % BASE_IMAGE in info.out, info
    assert box.run(["list"]).out == "".join(sorted(n + "\n" for n in names))

    with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        early = pool.submit(survive_stop_early_in_first_boot, host, EARLY, key, tmp_path) \
            if console else None
        booted = dict(zip(NAMES, pool.map(
            lambda name: survive_stop_right_after_first_login(host, name, key), NAMES)))
        for _, _, figures in booted.values():
            print(figures)
        if early:
            print(early.result())
        else:
            print("%s: not run, the console is shown only under qemu-tcg" % EARLY)

    guest, pid, _ = booted["web"]
    # cloud-init must finish cleanly (exit status 0: no errors, no recoverable errors either);
    # only then is password login switched off for good. The seed kestrow wrote must pass
    # cloud-init's own schema check.
    status = guest.run("cloud-init status --wait", timeout=600)
    assert status.returncode == 0, status
    assert status.out.strip().splitlines()[-1:] == ["status: done"], status
    schema = guest.run("sudo -n cloud-init schema --system")
    assert schema.returncode == 0, schema
    assert guest.out("hostname") == "web"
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

    # The guest reaches nothing on its host: not the host's loopback listeners through the gateway
    # or by crafted packets, not the other VM's SSH forward or console. SSH on the printed line
    # still works (it carries the probes). The control, without the table, shows that each probe
    # would have reached the host.
    _, api_pid, _ = booted["api"]
    _, api_vector = host.qemu_runs("api", api_pid)[-1]
    api_vnc = 5900 + int(re.match(r"vnc=127\.0\.0\.1:(\d+),", api_vector[
        api_vector.index("-display") + 1]).group(1))
    api_ssh = booted["api"][0].port
    isolated = probe_the_host_from_the_guest(box, guest, api_ssh, api_vnc, tmp_path, "isolated")
    print("isolated, the host saw:", isolated)
    assert isolated == {"10.0.2.2": 0, "[fec0::2]": 0, "crafted 127.0.0.1": 0, "crafted [::1]": 0,
                        "other VM's ssh": 0, "other VM's vnc": 0}
    box.sh("nft delete table inet kestrow")
    control = probe_the_host_from_the_guest(box, guest, api_ssh, api_vnc, tmp_path, "control")
    print("without the table, the host saw:", control)
    assert all(count >= 1 for count in control.values()), control

    print("web: stop after cloud-init finished %.1f s" % host.stop("web", pid))

    # delete: of a stopped VM, and of a running one, which it stops first.
    result = box.run(["delete", "web"], input=b"YES\n", env=env)
    assert result.returncode == 0, result
    assert result.out.endswith("VM deleted: web\n"), result
    _, api_pid, _ = booted["api"]
    started = time.time()
    result = box.run(["delete", "api"], input=b"YES\n", env=env)
    print("api: delete of the running VM %.1f s" % (time.time() - started))
    assert result.returncode == 0, result
    assert result.out.startswith("VM is running, stopping it first...\n"), result
    assert result.out.endswith("VM deleted: api\n"), result
    wait_for_exit(box, api_pid)

    if console:
        result = box.run(["delete", EARLY], input=b"YES\n", env=env)
        assert (result.returncode, result.out.endswith("VM deleted: %s\n" % EARLY)) == (0, True), \
            result
    for name in names:
        assert not os.path.exists(box.host_path(vm_dir(name)))
    assert box.run(["list"]).out == ""
    assert sha256(box.host_path(BASE_IMAGE)) == base_digest

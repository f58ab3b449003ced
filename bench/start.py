#!/usr/bin/python3
"""How much `kestrow start` adds to QEMU's own start, and how much memory kestrow itself needs.

usage: bench/start.py <kestrow binary> [repetitions]

Runs as root inside private mount, network and pid namespaces with a scratch directory over
/var/lib (the host's store is never touched, the guest cannot reach any network). On a VM with a
blank disk (it boots into the firmware, which is enough), it alternates `kestrow start web` with
the same qemu-system-x86_64 command run directly (start's arguments, the SSH port's hold on ::1
and the drop to kestrow-qemu included) after `nft -f -` of the same firewall table, each VM ended
untimed by the termination signal (a stop would first wait 30 s for a guest without an OS to
power off), and prints the mean and median wall times, their ratio (the goal is at most 1.05),
what start's two extra steps cost on their own (`qemu-system-x86_64 -version`, the table's load),
and kestrow's peak resident memory as GNU time reports it. It prints figures only; it never judges
them. The user kestrow-qemu must exist (make install or tools/add-qemu-user makes it).
"""

import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

STORE = "/var/lib/kestrow"
VM = STORE + "/vms/web"


# The descriptor under which QEMU finds the SSH port's hold, as kestrow passes it, and the second
# number of the same socket that keeps it once QEMU has closed its fd set.
HOLD_FD = 3
KEEPER_FD = 4


def free_ports():
    """Two distinct free loopback ports, as kestrow probes them, and the hold of the first on
    [::1]: bound, IPv6 only, never listening."""
    first = socket.socket()
    first.bind(("127.0.0.1", 0))
    first.listen()
    second = socket.socket()
    second.bind(("127.0.0.1", 0))
    second.listen()
    ports = first.getsockname()[1], second.getsockname()[1]
    hold = socket.socket(socket.AF_INET6)
    hold.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    hold.bind(("::1", ports[0]))
    first.close()
    second.close()
    return ports + (hold,)


def confinement():
    """The drop to kestrow-qemu as start gives it to this QEMU, and the seccomp filter."""
    line = subprocess.run(["qemu-system-x86_64", "-version"], check=True, capture_output=True,
                          text=True).stdout.splitlines()[0]
    version = tuple(map(int, re.match(r"QEMU emulator version (\d+)\.(\d+)", line).groups()))
    drop = ["-run-with", "user=kestrow-qemu"] if version >= (9, 1) else ["-runas", "kestrow-qemu"]
    return drop + ["-sandbox", "on,obsolete=deny,resourcecontrol=deny"]


def table_script():
    """The nft script that replaces the table inet kestrow with the one start loaded."""
    listing = subprocess.run(["nft", "list", "table", "inet", "kestrow"], check=True,
                             capture_output=True, text=True).stdout
    return "table inet kestrow\ndelete table inet kestrow\n" + listing


def load_table(script):
    subprocess.run(["nft", "-f", "-"], input=script.encode(), check=True)


def qemu_command(ssh, vnc, drop):
    """start's arguments, as kestrow gives them (its password file, written by its start)."""
    return ["qemu-system-x86_64", "-enable-kvm", "-machine", "q35", "-cpu", "host", "-m", "1024",
            "-smp", "1", "-vga", "virtio",
            "-display", "vnc=127.0.0.1:%d,password-secret=vnc0" % (vnc - 5900),
            "-drive", "file=%s/disk.qcow2,if=virtio,format=qcow2" % VM,
            "-drive", "file=%s/seed.iso,if=virtio,format=raw" % VM,
            "-netdev", "user,id=net0,hostfwd=tcp:127.0.0.1:%d-:22" % ssh,
            "-device", "virtio-net-pci,netdev=net0", "-boot", "order=c",
            "-pidfile", VM + "/vm.pid", "-daemonize",
            "-object", "secret,id=vnc0,file=%s/vnc.password" % VM, "-monitor", "none",
            "-qmp", "unix:qmp.sock,server=on,wait=off",
            "-add-fd", "fd=%d,set=1,opaque=ssh-ipv6-reservation" % HOLD_FD] + drop


def timed(command, env=None, **popen_args):
    began = time.perf_counter()
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   env=env, **popen_args)
    return time.perf_counter() - began


def timed_plain_qemu(env, table, drop):
    """The table loaded, then QEMU run directly from the VM directory, as kestrow runs it, with
    the hold passed on."""
    began = time.perf_counter()
    load_table(table)
    ssh, vnc, hold = free_ports()
    # The hold goes to QEMU under the numbers kestrow gives it; nothing else of ours is at 3 or 4.
    for number in (HOLD_FD, KEEPER_FD):
        try:
            os.fstat(number)
            sys.exit("bench/start.py: descriptor %d is in use" % number)
        except OSError:
            pass
    os.dup2(hold.fileno(), HOLD_FD)
    os.dup2(hold.fileno(), KEEPER_FD)
    hold.close()
    try:
        subprocess.run(qemu_command(ssh, vnc, drop), check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, env=env, cwd=VM, pass_fds=(HOLD_FD, KEEPER_FD))
        return time.perf_counter() - began
    finally:
        os.close(HOLD_FD)
        os.close(KEEPER_FD)


def end_vm():
    """Ends the VM's QEMU with the termination signal and waits until it has gone."""
    with open(VM + "/vm.pid") as f:
        pid = int(f.read())
    os.kill(pid, signal.SIGTERM)
    # This script is pid 1 here, so the detached QEMU is its child once its parent has gone.
    while True:
        try:
            if os.waitpid(pid, 0)[0] == pid:
                return
        except ChildProcessError:
            pass
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.01)


def peak_rss_kib(command, env):
    """GNU time's maximum resident set size of command (and of the children it waited for)."""
    descriptor, report = tempfile.mkstemp(prefix="kestrow-bench-rss-")
    os.close(descriptor)
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=env)
    with open(report) as f:
        value = int(f.read().split()[-1])
    os.unlink(report)
    return value


def inside(binary, repetitions):
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    scratch = tempfile.mkdtemp(prefix="kestrow-bench-")
    subprocess.run(["mount", "--bind", scratch, "/var/lib"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    try:
        run(binary, repetitions)
    finally:
        subprocess.run(["umount", "/var/lib"])
        shutil.rmtree(scratch, ignore_errors=True)


def run(binary, repetitions):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    drop = confinement()
    subprocess.run([binary, "list"], check=True, stdout=subprocess.DEVNULL, env=env)
    os.makedirs(VM)
    quiet = {"check": True, "stdout": subprocess.DEVNULL}
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", STORE + "/images/base.qcow2",
                    "64M"], **quiet)
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b",
                    STORE + "/images/base.qcow2", VM + "/disk.qcow2"], **quiet)
    with open(VM + "/seed.iso", "wb") as f:
        f.truncate(1 << 20)

    kestrow_times, qemu_times = [], []
    table = None
    # One untimed round first, so that both sides find the files and programs in the cache.
    for round_number in range(repetitions + 1):
        kestrow_time = timed([binary, "start", "web"], env)
        end_vm()
        table = table or table_script()
        qemu_time = timed_plain_qemu(env, table, drop)
        end_vm()
        if round_number > 0:
            kestrow_times.append(kestrow_time)
            qemu_times.append(qemu_time)

    # start's two steps that plain QEMU does without: the version probe and the table's load.
    probe_times, load_times = [], []
    for _ in range(repetitions):
        probe_times.append(timed(["qemu-system-x86_64", "-version"], env))
        began = time.perf_counter()
        load_table(table)
        load_times.append(time.perf_counter() - began)

    # What the process start alone costs (loading the binary and its shared libraries): kestrow
    # with no command word prints its usage and touches nothing.
    launch_times = []
    for _ in range(repetitions):
        began = time.perf_counter()
        subprocess.run([binary], stdout=subprocess.DEVNULL, env=env)
        launch_times.append(time.perf_counter() - began)

    # With QEMU on the path, GNU time also counts QEMU's foreground process, which kestrow waits
    # for; without it, kestrow ends at the version probe's spawn, so this is kestrow's own peak.
    with_qemu = peak_rss_kib([binary, "start", "web"], env)
    end_vm()
    own = peak_rss_kib([binary, "start", "web"], dict(env, PATH="/nonexistent"))

    def ms(values, summary):
        return summary(values) * 1000

    print("repetitions: %d (alternating, after one untimed round)" % repetitions)
    print("kestrow start:          mean %.1f ms, median %.1f ms" % (
        ms(kestrow_times, statistics.mean), ms(kestrow_times, statistics.median)))
    print("nft -f + qemu-system-x86_64: mean %.1f ms, median %.1f ms" % (
        ms(qemu_times, statistics.mean), ms(qemu_times, statistics.median)))
    print("ratio (goal <= 1.05):   mean %.3f, median %.3f" % (
        statistics.mean(kestrow_times) / statistics.mean(qemu_times),
        statistics.median(kestrow_times) / statistics.median(qemu_times)))
    print("qemu-system-x86_64 -version (start's version probe): median %.1f ms" % (
        ms(probe_times, statistics.median)))
    print("nft -f - of the table (in both sides): median %.1f ms" % (
        ms(load_times, statistics.median)))
    print("kestrow process start alone: median %.1f ms (no command word)" % (
        ms(launch_times, statistics.median)))
    print("kestrow peak RSS:       %d KiB (its own, up to the spawn of QEMU)" % own)
    print("  with QEMU's foreground process counted: %d KiB" % with_qemu)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        inside(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: bench/start.py <kestrow binary> [repetitions]")
    if not os.path.exists("/dev/kvm"):
        sys.exit("bench/start.py needs /dev/kvm")
    binary = os.path.abspath(sys.argv[1])
    repetitions = int(sys.argv[2]) if len(sys.argv) == 3 else 20
    sys.exit(subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc",
                             sys.executable, os.path.abspath(__file__), "--inside", binary,
                             str(repetitions)]).returncode)


if __name__ == "__main__":
    main()

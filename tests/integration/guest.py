"""A guest that obeys the power button at once, for tests that start and stop VMs quickly.

The guest is the boot sector of guest.S, assembled at test time with binutils, on a small qcow2
disk that stands in the sandbox's cache as an OS image: kestrow creates and starts a VM over it
like any other, and its stop ends within milliseconds of the first press, where a blank disk
ignores the button and costs stop its whole wait.
"""

import contextlib
import json
import os
import shutil
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHkP2f0hq8mJ me@laptop\n"
IMAGE = "/var/lib/kestrow/images/debian-13.qcow2"


def build_image(directory):
    """Assembles the boot sector and makes a 1 MiB qcow2 disk of it; returns the disk's path."""
    sector = os.path.join(directory, "guest.bin")
    subprocess.run(["as", "--32", "-o", sector + ".o", os.path.join(HERE, "guest.S")],
                   check=True)
    subprocess.run(["ld", "-m", "elf_i386", "-Ttext=0x7c00", "--oformat=binary", "-o", sector,
                    sector + ".o"], check=True)
    assert os.path.getsize(sector) == 512
    with open(sector, "r+b") as disk:
        disk.truncate(1 << 20)
    image = os.path.join(directory, "guest.qcow2")
    subprocess.run(["qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", sector, image],
                   check=True)
    return image


def create_vm(sandbox, directory, name="web"):
    """Creates name with kestrow over the guest, put into the cache as the Debian image.
    directory: the test's own scratch directory."""
    assert sandbox.run(["list"]).returncode == 0
    cached = sandbox.host_path(IMAGE)
    if not os.path.exists(cached):
        shutil.copyfile(build_image(directory), cached)
    key = os.path.join(directory, "key.pub")
    with open(key, "w") as f:
        f.write(KEY)
    result = sandbox.run(["create", name, "--os", "debian", "--pubkey-path", key])
    assert result.returncode == 0, result


@contextlib.contextmanager
def unix_address(path):
    """path as a Unix socket address short enough whatever its directory's path (a socket path
    may not exceed 107 bytes): through a descriptor of the directory, open while it is used."""
    directory = os.open(os.path.dirname(path), os.O_PATH | os.O_DIRECTORY)
    try:
        yield "/proc/self/fd/%d/%s" % (directory, os.path.basename(path))
    finally:
        os.close(directory)


def qmp(path):
    """A connection to QEMU's control socket at path, capabilities negotiated, and its command
    runner. QEMU serves one connection at a time: close it before kestrow needs the socket."""
    connection = socket.socket(socket.AF_UNIX)
    connection.settimeout(10)
    with unix_address(path) as address:
        connection.connect(address)
    lines = connection.makefile("rwb")

    def run(command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        lines.write(json.dumps(request).encode() + b"\n")
        lines.flush()
        while True:
            reply = json.loads(lines.readline())
            if "return" in reply or "error" in reply:
                return reply

    lines.readline()
    run("qmp_capabilities")
    return connection, run


def wait_until_listening(sandbox, name="web", timeout=60):
    """Waits until the boot sector sleeps in its loop, the button enabled; a press before that
    is lost."""
    connection, run = qmp(sandbox.host_path("/var/lib/kestrow/vms/%s/qmp.sock" % name))
    with connection:
        deadline = time.monotonic() + timeout
        while True:
            registers = run("human-monitor-command", **{"command-line": "info registers"})
            text = registers["return"]
            # Halted in real mode within the sector at 0x7c00: the sector halts only in its loop
            # before the press.
            code_segment = text.split("\nCS =")[1].split()[0]
            instruction = int(text.split("EIP=")[1].split()[0], 16)
            if code_segment == "0000" and 0x7c00 <= instruction < 0x7e00 and "HLT=1" in text:
                return
            assert time.monotonic() < deadline, "the guest did not boot within %d s" % timeout
            time.sleep(0.05)

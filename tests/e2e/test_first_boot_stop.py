"""End to end: a VM stopped while its first boot's cloud-init makes the SSH host keys answers SSH
on its next boot, with host keys that match their public halves.

cloud-init records its ssh module as done before the module runs, so a stop that cuts the module
short leaves that boot's host keys missing or cut short for good, and a stop during the users
module before it leaves the login user without its key, unless the seed's boot command has them
made at the next boot. Timing alone hits the modules only now and then; here the guest image's
probe says on the console when cloud-init begins its users module and then its ssh module, the
test pauses the guest at once (QMP "stop"), runs kestrow stop, and resumes the guest (QMP "cont")
shortly before stop's emergency read-only remount, so that the remount lands a chosen span of
guest time into the module. Runs only under qemu-tcg, which shows the console.
"""

import concurrent.futures
import json
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

from test_e2e import (BASE_IMAGE, BOOT_TIMEOUT, POWER_BUTTON_WAIT, TCG_QEMU, Guest, Host,
                      box, guest_image, hardware_virtualisation, host_keys_on_disk,  # noqa: F401
                      kestrow_bin, login_checking_host_key, qemu_running, vm_dir)
from sandbox import CLEAN_PATH

NAME = "keys"
USERS_MODULE_BEGAN = b"kestrow-e2e: cloud-init module users_groups began"
SSH_MODULE_BEGAN = b"kestrow-e2e: cloud-init module ssh began"
EMERGENCY_REMOUNT = b"sysrq: Emergency Remount R/O"
# stop presses SysRq U this long after its last power button press, once SysRq S had its time.
SYSRQ_WAIT = 2
# The module a stop is aimed at: its console line, and the guest time from that line to the
# remount. The users module makes the login user and writes its key in less than half a second
# on an idle host (more on a loaded one), so its aim is short; the ssh module deletes the image's
# host keys first, then spends seconds of emulated time making new ones, the RSA key most of them.
AIMS = {"users": (USERS_MODULE_BEGAN, 0.2), "ssh": (SSH_MODULE_BEGAN, 0.6)}


def qmp(box, name, command):
    """Runs one QMP command on the VM's QEMU, in a connection closed before this returns: QEMU
    serves one client at a time, and stop needs the socket."""
    # The socket's path through a directory descriptor: the sandbox's path may be too long.
    directory = os.open(box.host_path(vm_dir(name)), os.O_PATH)
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
            control.settimeout(10)
            control.connect("/proc/self/fd/%d/qmp.sock" % directory)
            with control.makefile("rb") as replies:
                assert "QMP" in json.loads(replies.readline())
                for execute in ("qmp_capabilities", command):
                    control.sendall(json.dumps({"execute": execute}).encode() + b"\n")
                    while True:
                        reply = json.loads(replies.readline())
                        assert "error" not in reply, (execute, reply)
                        if "return" in reply:
                            break
    finally:
        os.close(directory)


def wait_for_console_line(path, line, pid, box, started):
    """Waits until the console file at path shows line. Every guest second spent here moves the
    stop, so only new bytes are read, often, and QEMU is looked for only now and then."""
    deadline = started + BOOT_TIMEOUT
    seen, last_look = b"", time.time()
    while not os.path.exists(path):
        time.sleep(0.1)
    with open(path, "rb") as console:
        while line not in seen:
            seen = seen[-len(line):] + console.read()
            time.sleep(0.01)
            if time.time() - last_look > 2:
                assert qemu_running(box, pid), "QEMU exited before its console showed %r" % line
                assert time.time() < deadline, "no %r on the console within %d s" % (
                    line, BOOT_TIMEOUT)
                last_look = time.time()


def kernel_time(console, line):
    """The guest kernel's timestamp of line's first appearance on the console, in seconds; infinity
    when the line is not there."""
    match = re.search(rb"\[\s*(\d+\.\d+)\] " + re.escape(line), console)
    return float(match.group(1)) if match else float("inf")


def whole_pair(public, private, scratch):
    """The type and data of public when private is the key it belongs to, else None."""
    scratch.write_text(private)
    scratch.chmod(0o600)
    derived = subprocess.run(["ssh-keygen", "-y", "-f", str(scratch)], capture_output=True)
    scratch.unlink()
    whole = derived.returncode == 0 and derived.stdout.split()[:2] == public.encode().split()[:2]
    return public.split()[:2] if whole else None


def guest_host_keys(guest):
    """{public key file: (its type and data, the type and data its private half yields)}."""
    listing = guest.out("ls /etc/ssh/ssh_host_*_key")
    keys = {}
    for private in listing.split():
        public = guest.out("cat %s.pub" % private)
        derived = guest.out("sudo -n ssh-keygen -y -f %s" % private)
        keys[private + ".pub"] = (public.split()[:2], derived.split()[:2])
    return keys


@pytest.mark.parametrize("module", sorted(AIMS))
def test_stop_in_cloud_inits_users_or_ssh_module_leaves_the_vm_reachable(box, guest_image,
                                                                         tmp_path, module):
    if hardware_virtualisation():
        pytest.skip("the console the stop is aimed by is shown only under qemu-tcg")
    console_dir = tmp_path / "console"
    console_dir.mkdir()
    wrapper_dir = tmp_path / "wrapper"
    wrapper_dir.mkdir()
    (wrapper_dir / "qemu-system-x86_64").symlink_to(TCG_QEMU)
    env = {"PATH": "%s:%s" % (wrapper_dir, CLEAN_PATH), "QEMU_TCG_CONSOLE": str(console_dir)}
    host = Host(box, env, None, console_dir)
    console_path = console_dir / (NAME + ".log")

    assert box.run(["list"]).returncode == 0
    shutil.copyfile(guest_image, box.host_path(BASE_IMAGE))
    key = str(tmp_path / "id_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", key],
                   check=True)
    created = box.run(["create", NAME, "--os", "debian", "--pubkey-path", key + ".pub"], env=env)
    assert created.returncode == 0, created

    _, _, pid, started = host.start(NAME)
    anchor, aim = AIMS[module]
    wait_for_console_line(console_path, anchor, pid, box, started)
    qmp(box, NAME, "stop")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        stopping = time.time()
        stop = pool.submit(host.stop, NAME, pid)
        # Resumed aim seconds before the remount key, so that the guest runs that long, after
        # the emergency sync, before its file systems turn read-only.
        time.sleep(max(0, stopping + POWER_BUTTON_WAIT + SYSRQ_WAIT - aim - time.time()))
        qmp(box, NAME, "cont")
        resumed = time.time()
        stop_time = stop.result()

    console = console_path.read_bytes()
    began = kernel_time(console, USERS_MODULE_BEGAN)
    ssh_began = kernel_time(console, SSH_MODULE_BEGAN)
    remount = kernel_time(console, EMERGENCY_REMOUNT)
    # The stop went the way it was aimed: the guest ignored the power button (nothing listens
    # yet) and was remounted read-only while the module ran.
    assert stop_time > POWER_BUTTON_WAIT, stop_time
    if module == "users":
        assert began < remount < ssh_began, (began, ssh_began, remount)
    else:
        assert began < ssh_began < remount < ssh_began + aim + 2, (began, ssh_began, remount)
    left = {key_type: whole_pair(public, private, tmp_path / key_type)
            for key_type, (public, private) in host_keys_on_disk(box, NAME, tmp_path).items()}

    _, port, pid, restarted = host.start(NAME)
    guest = Guest(box, key, port)
    login = guest.wait_for_login(pid, restarted)
    keys = guest_host_keys(guest)
    assert keys and all(public == derived for public, derived in keys.values()), keys
    for public, _ in keys.values():
        login_checking_host_key(box, port, key, " ".join(public), tmp_path)
    # Once the ssh module has begun, keys that were whole on the disk after the stop are the ones
    # sshd serves now. Before that, the keys on the disk are the ones the boot command made
    # for the ssh module to replace, as it replaces an image's keys, when it runs at this boot.
    for key_type, public in left.items():
        if public and module == "ssh":
            assert keys["/etc/ssh/ssh_host_%s_key.pub" % key_type][0] == public, key_type
    # The boot command and the first boot's remaining stages finished without an error.
    status = guest.run("cloud-init status --wait", timeout=600)
    assert status.returncode == 0, status
    # What the boot command costs each boot: on the first, it makes the keys that cloud-init's
    # ssh module then replaces.
    bootcmd = re.findall(r"config-bootcmd ran successfully and took (\d+\.\d+) seconds",
                         guest.out("sudo -n cat /var/log/cloud-init.log"))
    final_stop = host.stop(NAME, pid)
    print("%s module: resumed %.1f s into the stop; remount %.2f s of guest time after the users "
          "module began (the ssh module at %.2f s); stop %.1f s; host keys on disk after it: %s; "
          "SSH login %.0f s after the restart, host keys %s matching; stop then %.1f s; boot "
          "command %s s at the first and the second boot" % (
              module, resumed - stopping, remount - began, ssh_began - began, stop_time,
              ", ".join("%s %s" % (key_type, "whole" if public else "damaged")
                        for key_type, public in sorted(left.items())) or "none",
              login, ", ".join(sorted(os.path.basename(f) for f in keys)), final_stop,
              " and ".join(bootcmd)))

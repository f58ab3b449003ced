"""The seed's boot command, which runs at every boot of the guest before cloud-init's users and
ssh modules and before sshd. Until the instance has finished a boot, a login user without an
authorized key has cloud-init's users module run again. SSH host keys that are missing or damaged
(a first boot stopped while cloud-init wrote them) are made anew, intact ones stay byte for byte.
The script is taken from the user-data of a real seed image and run with the real ssh-keygen, by
dash and by busybox's sh (Alpine's /bin/sh), in a sandbox whose /var/lib is a scratch directory
and with scratch directories bound on /etc/ssh and /etc/passwd."""

import os
import shutil
import subprocess

import pytest
import yaml

from sandbox import Sandbox, namespaces_available
from test_create import Host

KEY_TYPES = ("rsa", "ecdsa", "ed25519")
SHELLS = {"dash": ["/bin/sh"], "busybox": ["busybox", "sh"]}


def key_file(directory, key_type, public=False):
    return os.path.join(directory, "ssh_host_%s_key%s" % (key_type, ".pub" if public else ""))


@pytest.fixture(scope="module")
def boot_script(kestrow_bin, tmp_path_factory):
    reason = namespaces_available()
    if reason:
        pytest.skip(reason)
    tmp = tmp_path_factory.mktemp("seed")
    box = Sandbox(kestrow_bin, root=str(tmp / "sandbox"))
    try:
        host = Host(box, tmp)
        assert host.create().returncode == 0
        commands = yaml.safe_load(host.user_data())["bootcmd"]
    finally:
        box.close()
    assert len(commands) == 1
    script = tmp / "bootcmd.sh"
    script.write_text(commands[0])
    return str(script)


@pytest.fixture(scope="module")
def intact_keys(tmp_path_factory):
    """A guest's three host keys as cloud-init makes them."""
    directory = str(tmp_path_factory.mktemp("intact-keys"))
    for key_type in KEY_TYPES:
        subprocess.run(["ssh-keygen", "-q", "-t", key_type, "-N", "", "-C", "root@guest", "-f",
                        key_file(directory, key_type)], check=True)
    return directory


def run_boot_script(box, boot_script, shell):
    if shutil.which(SHELLS[shell][0]) is None:
        pytest.skip("%s is not installed" % SHELLS[shell][0])
    return box.run(SHELLS[shell][1:] + [boot_script], program=SHELLS[shell][0])


def public_of(private_path):
    """The type and data of the public half that private_path's key yields."""
    with open(private_path, "rb") as f:
        private = f.read()
    # Through a pipe: ssh-keygen refuses a key file that its group may read.
    derived = subprocess.run(["ssh-keygen", "-y", "-f", "/dev/stdin"], input=private,
                             capture_output=True, check=True)
    return derived.stdout.split()[:2]


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def cut_short(path):
    with open(path, "rb") as f:
        data = f.read()
    write(path, data[:len(data) // 2])


def zeroed(path):
    # A file whose size reached the disk but whose data blocks never did.
    write(path, b"\0" * os.path.getsize(path))


def other_public(path):
    other = os.path.join(os.path.dirname(path), "other")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other], check=True)
    shutil.copyfile(other + ".pub", path)
    os.unlink(other)
    os.unlink(other + ".pub")


def group_readable(path):
    # As Fedora keeps its host keys (group ssh_keys); ssh-keygen refuses to read such a file.
    os.chmod(path, 0o640)


def without_comment(path):
    with open(path, "rb") as f:
        write(path, b" ".join(f.read().split()[:2]) + b"\n")


# (what befalls which file, the key types the script must make anew)
CASES = {
    "intact": ([], []),
    "intact, private group-readable, public without comment": (
        [(group_readable, "ecdsa", False), (without_comment, "ed25519", True)], []),
    "none yet": ([(os.unlink, key_type, public) for key_type in KEY_TYPES
                  for public in (False, True)], list(KEY_TYPES)),
    "private empty": ([(lambda path: write(path, b""), "ed25519", False)], ["ed25519"]),
    "private cut short": ([(cut_short, "rsa", False)], ["rsa"]),
    "private zeroed": ([(zeroed, "ecdsa", False)], ["ecdsa"]),
    "private missing": ([(os.unlink, "rsa", False)], ["rsa"]),
    "public missing": ([(os.unlink, "ed25519", True)], ["ed25519"]),
    "public empty": ([(lambda path: write(path, b""), "rsa", True)], ["rsa"]),
    "public cut short": ([(cut_short, "ecdsa", True)], ["ecdsa"]),
    "public of another key": ([(other_public, "ed25519", True)], ["ed25519"]),
}


@pytest.mark.parametrize("shell", sorted(SHELLS))
@pytest.mark.parametrize("case", list(CASES))
def test_boot_command_makes_missing_and_damaged_host_keys_and_keeps_intact_ones(
        boot_script, intact_keys, make_sandbox, tmp_path, shell, case):
    damages, remade = CASES[case]
    ssh_dir = str(tmp_path / "etc-ssh")
    shutil.copytree(intact_keys, ssh_dir)
    for damage, key_type, public in damages:
        damage(key_file(ssh_dir, key_type, public))
    before = {}
    for name in os.listdir(ssh_dir):
        with open(os.path.join(ssh_dir, name), "rb") as f:
            before[name] = (f.read(), os.stat(os.path.join(ssh_dir, name)).st_mode)

    result = run_boot_script(make_sandbox([(ssh_dir, "/etc/ssh")]), boot_script, shell)
    assert (result.returncode, result.err) == (0, ""), result

    assert sorted(os.listdir(ssh_dir)) == sorted(
        os.path.basename(key_file(ssh_dir, key_type, public))
        for key_type in KEY_TYPES for public in (False, True))
    for key_type in KEY_TYPES:
        private, public = key_file(ssh_dir, key_type), key_file(ssh_dir, key_type, True)
        with open(public, "rb") as f:
            assert f.read().split()[:2] == public_of(private), key_type
        for path in (private, public):
            with open(path, "rb") as f:
                now = (f.read(), os.stat(path).st_mode)
            kept = before.get(os.path.basename(path)) == now
            assert kept != (key_type in remade), (key_type, path)
    # A damaged private half that was there is named; a missing one is simply made.
    named = [key_type for key_type in remade
             if os.path.basename(key_file(ssh_dir, key_type)) in before]
    assert result.out.count("made anew") == len(named), result.out


USERS_SEMAPHORE = "/var/lib/cloud/instance/sem/config_users_groups"
BOOT_FINISHED = "/var/lib/cloud/instance/boot-finished"


# (the instance has finished a boot, the login user exists, its authorized keys, the users
# module's mark stays)
@pytest.mark.parametrize("finished, user, authorized_keys, kept", [
    (False, True, b"ssh-ed25519 AAAA me\n", True),
    (False, True, None, False),
    (False, True, b"", False),
    (False, False, None, False),
    # Once a boot has finished, what the user did to the keys stays.
    (True, True, None, True),
    (True, True, b"", True),
])
@pytest.mark.parametrize("shell", sorted(SHELLS))
def test_boot_command_has_the_users_module_run_again_until_the_login_key_is_there(
        boot_script, intact_keys, make_sandbox, tmp_path, shell, finished, user, authorized_keys,
        kept):
    ssh_dir = str(tmp_path / "etc-ssh")
    shutil.copytree(intact_keys, ssh_dir)
    home = tmp_path / "home-debian"
    (home / ".ssh").mkdir(parents=True)
    if authorized_keys is not None:
        (home / ".ssh" / "authorized_keys").write_bytes(authorized_keys)
    passwd = tmp_path / "passwd"
    with open("/etc/passwd") as system:
        passwd.write_text(system.read() + ("debian:x:1000:1000::%s:/bin/sh\n" % home
                                           if user else ""))
    box = make_sandbox([(ssh_dir, "/etc/ssh"), (str(passwd), "/etc/passwd")])
    os.makedirs(os.path.dirname(box.host_path(USERS_SEMAPHORE)))
    write(box.host_path(USERS_SEMAPHORE), b"")
    if finished:
        write(box.host_path(BOOT_FINISHED), b"")

    result = run_boot_script(box, boot_script, shell)
    assert (result.returncode, result.out, result.err) == (0, "", ""), result
    assert os.path.exists(box.host_path(USERS_SEMAPHORE)) == kept

"""The create command: key copy, overlay disk and cloud-init seed image, through the real binary
with the real qemu-img and genisoimage in a sandbox, read back with isoinfo and qemu-img info."""

import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile

import pytest
import yaml

from sandbox import CLEAN_PATH

KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHkP2f0hq8mJ me@laptop"
DEBIAN_IMAGE = "/var/lib/kestrow/images/debian-13.qcow2"
VM = "/var/lib/kestrow/vms/web"

# The boot command that, at every boot, has cloud-init make the login key again after a first boot
# cut short before it was written, and makes the SSH host keys that are missing or damaged.
BOOTCMD = (
    "\n"
    "bootcmd:\n"
    "  - |\n"
    "    [ -e /var/lib/cloud/instance/boot-finished ] || [ -s ~debian/.ssh/authorized_keys ] ||\n"
    "      rm -f /var/lib/cloud/instance/sem/config_users_groups\n"
    "    for key in /etc/ssh/ssh_host_*_key; do\n"
    "      [ -f \"$key\" ] || continue\n"
    "      public=$(cat \"$key\" | ssh-keygen -y -P '' -f /proc/self/fd/0 2>/dev/null) &&\n"
    "        [ -f \"$key.pub\" ] && read -r key_type key_data comment <\"$key.pub\" &&\n"
    "        case $public in\n"
    "          \"$key_type $key_data\" | \"$key_type $key_data \"*) ;;\n"
    "          *) false ;;\n"
    "        esac || {\n"
    "        echo \"$key is damaged or does not match $key.pub: made anew\"\n"
    "        rm -f \"$key\" \"$key.pub\"\n"
    "      }\n"
    "    done\n"
    "    ssh-keygen -A\n")
BOOT_SCRIPT = "".join(line[4:] + "\n" for line in BOOTCMD.splitlines()[3:])

USER_DATA = ("#cloud-config\n"
             "users:\n"
             "  - name: debian\n"
             "    sudo: ALL=(ALL) NOPASSWD:ALL\n"
             "    shell: /bin/sh\n"
             "    ssh_authorized_keys:\n"
             "      - " + KEY + "\n"
             "\n"
             "ssh_pwauth: false\n"
             "disable_root: true\n" + BOOTCMD).encode()


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Host:
    """A sandbox with a cached base image and a key file, ready for create."""

    def __init__(self, sandbox, tmp_path):
        self.box = sandbox
        self.tmp = tmp_path
        self.tmpdir = str(tmp_path / "scratch")
        os.mkdir(self.tmpdir)
        self.key = str(tmp_path / "key.pub")
        self.write_key((KEY + "\n").encode())
        self.add_image("debian-13.qcow2")

    def add_image(self, filename):
        images = os.path.join(self.box.store, "images")
        os.makedirs(images, exist_ok=True)
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", os.path.join(images, filename),
                        "1M"], check=True)

    def write_key(self, data, path=None):
        with open(path or self.key, "wb") as out:
            out.write(data)

    def create(self, name="web", os_name="debian", key=None, env=None, **run_args):
        full_env = {"TMPDIR": self.tmpdir}
        full_env.update(env or {})
        return self.box.run(["create", name, "--os", os_name, "--pubkey-path", key or self.key],
                            env=full_env, **run_args)

    def path(self, inside):
        return self.box.host_path(inside)

    def vm_files(self, name="web"):
        return sorted(os.listdir(self.path("/var/lib/kestrow/vms/" + name)))

    def disk_info(self, name="web"):
        disk = "/var/lib/kestrow/vms/%s/disk.qcow2" % name
        result = self.box.run(["info", "--output=json", disk], program="qemu-img")
        assert result.returncode == 0, result
        return json.loads(result.stdout)

    def seed(self, name="web"):
        """The seed image as isoinfo reads it: volume id and the files under Joliet and Rock
        Ridge, which must agree."""
        iso = self.path("/var/lib/kestrow/vms/%s/seed.iso" % name)
        info = subprocess.run(["isoinfo", "-d", "-i", iso], capture_output=True, check=True)
        volume = re.search(rb"^Volume id: (.*)$", info.stdout, re.M).group(1).decode()
        trees = {}
        for extension in ("-J", "-R"):
            listing = subprocess.run(["isoinfo", extension, "-f", "-i", iso], capture_output=True,
                                     check=True).stdout.decode().split()
            trees[extension] = {
                name: subprocess.run(["isoinfo", extension, "-x", name, "-i", iso],
                                     capture_output=True, check=True).stdout
                for name in listing}
        assert trees["-J"] == trees["-R"]
        return volume, trees["-R"]

    def user_data(self, name="web"):
        return self.seed(name)[1]["/user-data"]


@pytest.fixture
def host(sandbox, tmp_path):
    return Host(sandbox, tmp_path)


def test_create_builds_key_copy_overlay_and_seed(host):
    result = host.create()
    assert (result.returncode, result.stdout, result.stderr) == (0, b"VM created: web OS: debian\n",
                                                                 b"")
    assert host.vm_files() == ["disk.qcow2", "pubkey.pub", "seed.iso"]
    assert mode(host.path(VM)) == 0o700
    assert mode(host.path(VM + "/pubkey.pub")) == 0o644
    assert open(host.path(VM + "/pubkey.pub"), "rb").read() == (KEY + "\n").encode()

    disk = host.disk_info()
    assert (disk["format"], disk["backing-filename"], disk["backing-filename-format"]) == (
        "qcow2", DEBIAN_IMAGE, "qcow2")

    volume, files = host.seed()
    assert volume == "cidata"
    assert sorted(files) == ["/meta-data", "/user-data"]
    assert files["/user-data"] == USER_DATA
    assert len(USER_DATA) == 156 + len(BOOTCMD) + len("debian") + len(KEY)
    assert files["/meta-data"] == b"instance-id: web\nlocal-hostname: web\n"
    assert yaml.safe_load(files["/user-data"]) == {
        "users": [{"name": "debian", "sudo": "ALL=(ALL) NOPASSWD:ALL", "shell": "/bin/sh",
                   "ssh_authorized_keys": [KEY]}],
        "ssh_pwauth": False, "disable_root": True, "bootcmd": [BOOT_SCRIPT]}
    assert os.listdir(host.tmpdir) == []


def test_relative_key_path_from_another_directory_one_letter_name_and_alpine(host):
    work = host.tmp / "work"
    (work / "keys").mkdir(parents=True)
    host.write_key(b"ssh-rsa AAAAB3Nza alpine key\n", str(work / "keys" / "a.pub"))
    host.add_image("alpine-3.22.qcow2")
    result = host.create(name="a", os_name="alpine", key="keys/a.pub", cwd=str(work))
    assert (result.returncode, result.stdout, result.stderr) == (0, b"VM created: a OS: alpine\n",
                                                                 b"")
    assert host.disk_info("a")["backing-filename"] == "/var/lib/kestrow/images/alpine-3.22.qcow2"
    files = host.seed("a")[1]
    assert files["/meta-data"] == b"instance-id: a\nlocal-hostname: a\n"
    assert len(files["/meta-data"]) == 33
    assert files["/user-data"].split(b"\n")[2] == b"  - name: alpine"
    assert files["/user-data"].split(b"\n")[6] == b"      - ssh-rsa AAAAB3Nza alpine key"


# Every name the name rule allows must reach the guest as that name. A name with a byte that is
# not UTF-8 reads back with that byte as the character of the same number.
@pytest.mark.parametrize("name, text, plain", [
    ("web", "web", True),
    ("x#y", "x#y", True),
    ("my-vm.2", "my-vm.2", True),
    ("a: b", "a: b", False),
    ("yes", "yes", False),
    ("123", "123", False),
    (" lead", " lead", False),
    ("x\nlocal-hostname: evil", "x\nlocal-hostname: evil", False),
    ("tab\there", "tab\there", False),
    (os.fsdecode(b"caf\xe9"), "caf\u00e9", False),
], ids=repr)
def test_meta_data_reads_back_as_the_vm_name(host, name, text, plain):
    result = host.create(name=name)
    assert (result.returncode, result.stderr) == (0, b"")
    meta_data = host.seed(name)[1]["/meta-data"]
    assert yaml.safe_load(meta_data.decode("utf-8")) == {"instance-id": text,
                                                         "local-hostname": text}
    if plain:
        assert meta_data == b"instance-id: %s\nlocal-hostname: %s\n" % (
            name.encode(), name.encode())
    else:
        assert meta_data.count(b"\n") == 2 and b'"' in meta_data


@pytest.mark.parametrize("contents, key_text", [
    (KEY, KEY),
    ("\n\n  \t" + KEY + " \t\r\n\n\n", KEY),
    ("\u00a0\u3000" + KEY + "\u2003\n", KEY),
    ("ssh-", "ssh-"),
    ("ssh-rsa AAAAB3  two  blanks, [brackets] {braces} 'quotes' a:b c#d &*!|>%@`",
     "ssh-rsa AAAAB3  two  blanks, [brackets] {braces} 'quotes' a:b c#d &*!|>%@`"),
    ("ssh-ed25519 AAAA caf\u00e9 \u00a0 \U0001F511\n",
     "ssh-ed25519 AAAA caf\u00e9 \u00a0 \U0001F511"),
], ids=repr)
def test_key_text_is_trimmed_and_reaches_line_7_verbatim(host, contents, key_text):
    host.write_key(contents.encode())
    result = host.create()
    assert (result.returncode, result.stderr) == (0, b"")
    user_data = host.user_data()
    assert user_data.split(b"\n")[6] == b"      - " + key_text.encode()
    assert len(user_data) == 156 + len(BOOTCMD) + len("debian") + len(key_text.encode())
    assert open(host.path(VM + "/pubkey.pub"), "rb").read() == contents.encode()


@pytest.mark.parametrize("contents", [
    b"", b" \t\r\n\n\v\f", "\u00a0\u2003\n".encode(),
    b"ecdsa-sha2-nistp256 AAAAE2VjZHNh me", b"SSH-RSA AAAA me", b"Ssh-rsa AAAA", b"ssh", b"ssh_",
    b"# ssh-rsa AAAA",
    # Line breaks inside the key would put its further lines into user-data as directives.
    b"ssh-rsa AAAA me\nruncmd: [touch, /owned]\n",
    b"ssh-rsa AAAA\rruncmd", b"ssh-rsa AAAA\r\n ssh-rsa BBBB",
    "ssh-rsa AAAA\u0085runcmd".encode(), "ssh-rsa AAAA\u2028runcmd".encode(),
    "ssh-rsa AAAA\u2029runcmd".encode(),
], ids=repr)
def test_refused_key_leaves_copy_and_disk_but_no_seed(host, contents):
    host.write_key(contents)
    result = host.create()
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", b"panic: invalid SSH public key\n")
    assert host.vm_files() == ["disk.qcow2", "pubkey.pub"]
    assert open(host.path(VM + "/pubkey.pub"), "rb").read() == contents
    assert os.listdir(host.tmpdir) == []


@pytest.mark.parametrize("make_unreadable", [
    lambda path: None,
    os.mkdir,
], ids=["missing", "directory"])
def test_unreadable_key_file_gives_empty_copy_and_invalid_key(host, make_unreadable):
    key = str(host.tmp / "absent.pub")
    make_unreadable(key)
    result = host.create(key=key)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", b"panic: invalid SSH public key\n")
    assert host.vm_files() == ["disk.qcow2", "pubkey.pub"]
    assert os.path.getsize(host.path(VM + "/pubkey.pub")) == 0
    assert mode(host.path(VM + "/pubkey.pub")) == 0o644


@pytest.mark.parametrize("os_name", ["Ubuntu", "UBUNTU", "ubuntu ", " debian", "", "debian-13"],
                         ids=repr)
def test_unsupported_os_fetches_and_makes_nothing(sandbox, tmp_path, os_name):
    key = tmp_path / "key.pub"
    key.write_text(KEY + "\n")
    result = sandbox.run(["create", "web", "--os", os_name, "--pubkey-path", str(key)])
    assert (result.returncode, result.stdout, result.err) == (
        2, b"", "panic: unsupported OS: %s\n" % os_name)
    assert os.listdir(os.path.join(sandbox.store, "vms")) == []
    assert os.listdir(os.path.join(sandbox.store, "images")) == []


# Keys that YAML would not read back as one plain string are double-quoted; cloud-init's reader
# (PyYAML) must then give back the key text exactly.
@pytest.mark.parametrize("key_text", [
    "ssh-ed25519 AAAA me: laptop",
    "ssh-ed25519 AAAA laptop:",
    "ssh-ed25519 AAAA me #laptop",
    "ssh-ed25519 AAAA me\t#laptop",
    "ssh-ed25519\tAAAA me",
    "ssh-ed25519 AAAA \"quoted\" back\\slash: x",
    "ssh-ed25519 AAAA bell\x07 del\x7f esc\x1b: x",
    "ssh-ed25519 AAAA bom\ufeff",
], ids=repr)
def test_awkward_key_is_quoted_and_reads_back_exactly(host, key_text):
    host.write_key((key_text + "\n").encode())
    result = host.create()
    assert (result.returncode, result.stderr) == (0, b"")
    user_data = host.user_data()
    assert user_data.split(b"\n")[6].startswith(b'      - "ssh-')
    document = yaml.safe_load(user_data)
    assert document["users"][0]["ssh_authorized_keys"] == [key_text]
    assert sorted(document) == ["bootcmd", "disable_root", "ssh_pwauth", "users"]


def test_quoted_key_line_is_exact(host):
    host.write_key(b'ssh-ed25519 AAAA "me": \\laptop\t#1\n')
    assert host.create().returncode == 0
    assert host.user_data().split(b"\n")[6] == (
        b'      - "ssh-ed25519 AAAA \\"me\\": \\\\laptop\\t#1"')


# A YAML document must be UTF-8 throughout: a byte that is not is written as the character of the
# same number, which is what a Latin-1 comment meant.
@pytest.mark.parametrize("key, line_7, key_text", [
    (b"ssh-ed25519 AAAA caf\xe9", b'"ssh-ed25519 AAAA caf\\xE9"', "ssh-ed25519 AAAA caf\u00e9"),
    (b"ssh-ed25519 AAAA me\x80laptop", b'"ssh-ed25519 AAAA me\\x80laptop"',
     "ssh-ed25519 AAAA me\x80laptop"),
], ids=repr)
def test_key_bytes_that_are_not_utf8_are_escaped(host, key, line_7, key_text):
    host.write_key(key + b"\n")
    result = host.create()
    assert (result.returncode, result.stderr) == (0, b"")
    user_data = host.user_data()
    assert user_data.split(b"\n")[6] == b"      - " + line_7
    document = yaml.safe_load(user_data.decode("utf-8"))
    assert document["users"][0]["ssh_authorized_keys"] == [key_text]
    assert open(host.path(VM + "/pubkey.pub"), "rb").read() == key + b"\n"


# Runs a shell command line inside the sandbox and reports how long it took and the largest
# resident size (KiB) of any process it ran.
MEASURE = """
import json, resource, subprocess, sys, time
start = time.monotonic()
run = subprocess.run(sys.argv[1:], capture_output=True)
print(json.dumps({"seconds": time.monotonic() - start,
                  "peak_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,
                  "returncode": run.returncode, "stdout": run.stdout.decode("latin-1"),
                  "stderr": run.stderr.decode("latin-1")}))
"""

MAX_KEY_FILE = 64 * 1024


def long_key(size):
    """A one-line key file of exactly size bytes, final line feed included."""
    return b"ssh-rsa " + b"A" * (size - 9) + b"\n"


def make_key_file(host, contents):
    host.write_key(contents)
    return shlex.quote(host.key)


def make_sparse_key_file(host, size):
    with open(host.key, "wb") as out:
        out.write(b"ssh-rsa AAAA ")
        out.truncate(size)
    return shlex.quote(host.key)


# Each source is a shell word for --pubkey-path. A file or stream longer than the largest key is
# refused after reading one byte past it, whatever its length (or lack of one).
@pytest.mark.parametrize("make_source", [
    lambda host: "/dev/zero",
    lambda host: make_sparse_key_file(host, 100 * 1024 * 1024),
    lambda host: make_key_file(host, long_key(MAX_KEY_FILE + 1)),
    lambda host: "<(yes ssh-rsa AAAA)",
], ids=["/dev/zero", "100 MiB file", "64 KiB + 1 byte file", "endless pipe"])
def test_a_key_file_longer_than_64_kib_is_refused_at_once(host, make_source):
    script = '"$0" create web --os debian --pubkey-path ' + make_source(host)
    result = host.box.run(["-c", MEASURE, "/bin/bash", "-c", script, host.box.binary],
                          program="/usr/bin/python3", env={"TMPDIR": host.tmpdir})
    assert result.returncode == 0, result
    report = json.loads(result.stdout)
    assert (report["returncode"], report["stdout"], report["stderr"]) == (
        2, "", "panic: invalid SSH public key\n")
    assert report["seconds"] < 1, report
    assert report["peak_kib"] < 50 * 1024, report
    for name in ("pubkey.pub", "disk.qcow2", "seed.iso"):
        assert not os.path.exists(host.path(VM + "/" + name)), name


def test_only_one_byte_past_the_largest_key_is_read(host):
    stream = long_key(200000)
    result = host.box.run(["-c", '"$0" create web --os debian --pubkey-path /dev/stdin; wc -c',
                           host.box.binary], input=stream, program="/bin/sh",
                          env={"TMPDIR": host.tmpdir})
    assert (result.stdout, result.stderr) == (
        b"%d\n" % (len(stream) - MAX_KEY_FILE - 1), b"panic: invalid SSH public key\n")


@pytest.mark.parametrize("source, contents", [
    (None, long_key(MAX_KEY_FILE)),
    ("<(printf '%s\\n' '" + KEY + "')", (KEY + "\n").encode()),
], ids=["64 KiB file", "process substitution"])
def test_a_key_of_at_most_64_kib_from_a_file_or_a_pipe_is_accepted(host, source, contents):
    if source is None:
        source = make_key_file(host, contents)
    result = host.box.run(["-c", '"$0" create web --os debian --pubkey-path ' + source,
                           host.box.binary], program="/bin/bash", env={"TMPDIR": host.tmpdir})
    assert (result.returncode, result.stdout, result.stderr) == (
        0, b"VM created: web OS: debian\n", b"")
    assert open(host.path(VM + "/pubkey.pub"), "rb").read() == contents
    assert host.user_data().split(b"\n")[6] == b"      - " + contents.rstrip(b"\n")


@pytest.fixture
def stand_in_dir(tmp_path):
    """A directory put first on PATH for stand-in programs."""
    path = tmp_path / "bin"
    path.mkdir()
    return path


def add_program(directory, name, script):
    program = directory / name
    program.write_text("#!/bin/sh\n" + script)
    program.chmod(0o755)


def test_failing_genisoimage_shows_its_output_and_removes_the_scratch_directory(host,
                                                                                stand_in_dir):
    add_program(stand_in_dir, "genisoimage", "printf 'first line\\nsecond line\\n'\nexit 1\n")
    result = host.create(env={"PATH": str(stand_in_dir) + ":" + CLEAN_PATH})
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", b"panic: first line\n\tsecond line\n\t\n")
    assert os.listdir(host.tmpdir) == []
    assert host.vm_files() == ["disk.qcow2", "pubkey.pub"]


# The real genisoimage, behind a wrapper that records what it was given and what the scratch
# directory held at that moment.
RECORDING_GENISOIMAGE = """\
record=%s
printf '%%s\\n' "$@" > "$record"
scratch=$(dirname "$7")
stat -c '%%a %%n' "$scratch" "$7" "$8" >> "$record"
ls -A "$scratch" >> "$record"
exec /usr/bin/genisoimage "$@"
"""


@pytest.mark.parametrize("tmpdir", ["test", "", None], ids=["set", "empty", "unset"])
def test_scratch_directory_is_private_in_tmpdir_and_removed(host, stand_in_dir, tmpdir):
    record = host.tmp / "record"
    add_program(stand_in_dir, "genisoimage", RECORDING_GENISOIMAGE % record)
    env = {"PATH": str(stand_in_dir) + ":" + CLEAN_PATH}
    if tmpdir is not None:
        env["TMPDIR"] = host.tmpdir if tmpdir == "test" else tmpdir
    # The sandbox's environment holds no TMPDIR of its own.
    result = host.box.run(["create", "web", "--os", "debian", "--pubkey-path", host.key], env=env)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, b"VM created: web OS: debian\n", b"")
    lines = record.read_text().splitlines()
    parent = host.tmpdir if tmpdir == "test" else "/tmp"
    scratch = os.path.dirname(lines[6])
    match = re.fullmatch(re.escape(parent) + r"/cloudinit(0|[1-9][0-9]{0,9})", scratch)
    assert match and int(match.group(1)) < 2**32, scratch
    assert lines == [
        "-output", VM + "/seed.iso.part", "-volid", "cidata", "-joliet", "-rock",
        scratch + "/user-data", scratch + "/meta-data",
        "700 " + scratch, "644 %s/user-data" % scratch, "644 %s/meta-data" % scratch,
        "meta-data", "user-data"]
    assert not os.path.exists(scratch)
    assert host.seed()[1]["/user-data"] == USER_DATA


def test_missing_tmpdir_fails_making_the_scratch_directory(host):
    missing = str(host.tmp / "missing")
    result = host.create(env={"TMPDIR": missing})
    assert result.returncode == 2
    assert result.stdout == b""
    assert re.fullmatch(r"panic: mkdir %s/cloudinit[0-9]+: no such file or directory\n"
                        % re.escape(missing), result.err), result.err
    assert host.vm_files() == ["disk.qcow2", "pubkey.pub"]


@pytest.mark.parametrize("present, files, missing", [
    ([], ["pubkey.pub"], "qemu-img"),
    (["qemu-img"], ["disk.qcow2", "pubkey.pub"], "genisoimage"),
], ids=["no qemu-img", "no genisoimage"])
def test_tool_missing_from_path_is_named_with_the_reason(host, stand_in_dir, present, files,
                                                         missing):
    for program in present:
        os.symlink("/usr/bin/" + program, stand_in_dir / program)
    result = host.create(env={"PATH": str(stand_in_dir)})
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", b"panic: run %s: no such file or directory\n" % missing.encode())
    assert host.vm_files() == files
    assert os.listdir(host.tmpdir) == []


def test_failing_qemu_img_shows_its_own_message(host):
    with open(host.path(DEBIAN_IMAGE), "w") as image:
        image.write("not an image\n")
    result = host.create()
    assert result.returncode == 2
    assert result.stdout == b""
    assert host.vm_files() == ["pubkey.pub"]
    direct = host.box.run(["create", "-f", "qcow2", "-F", "qcow2", "-b", DEBIAN_IMAGE,
                           VM + "/disk.qcow2"], program="qemu-img")
    assert direct.returncode != 0
    assert b"Image is not in qcow2 format" in direct.stdout + direct.stderr
    message = (direct.stderr + direct.stdout).decode()
    assert result.err == "panic: " + message.replace("\n", "\n\t") + "\n"


def test_existing_vm_is_refused_before_anything_is_fetched_or_written(host):
    assert host.create().returncode == 0
    paths = [host.path(VM + "/" + name) for name in host.vm_files()]
    before = {path: (open(path, "rb").read(), os.stat(path).st_mtime_ns) for path in paths}
    # With the image gone, going on would print the download line and try to fetch it.
    os.remove(host.path(DEBIAN_IMAGE))
    host.write_key(b"ssh-rsa AAAA another key\n")
    result = host.create()
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", b"panic: VM already exists: web\n")
    assert {path: (open(path, "rb").read(), os.stat(path).st_mtime_ns) for path in paths} == before
    assert os.listdir(host.path("/var/lib/kestrow/images")) == []


def test_create_over_a_failed_creation_succeeds(host):
    host.write_key(b"not a key\n")
    assert host.create().stderr == b"panic: invalid SSH public key\n"
    with open(host.path(VM + "/disk.qcow2"), "wb") as disk:
        disk.write(b"garbage left behind")
    host.write_key((KEY + "\n").encode())
    result = host.create()
    assert (result.returncode, result.stdout, result.stderr) == (0, b"VM created: web OS: debian\n",
                                                                 b"")
    assert host.disk_info()["backing-filename"] == DEBIAN_IMAGE
    assert open(host.path(VM + "/pubkey.pub"), "rb").read() == (KEY + "\n").encode()
    assert host.user_data() == USER_DATA


CLOUD_INIT_CACHE = "/var/cache/kestrow-test"
CLOUD_INIT_MODULES = ["configobj", "jinja2", "jsonpatch", "jsonschema", "netifaces", "oauthlib",
                      "requests", "serial", "yaml"]


def _cloud_init_tree():
    """Debian's cloud-init package unpacked (never installed: its services would set themselves
    up on this machine) below CLOUD_INIT_CACHE, one tree per package version. Returns the tree,
    or the reason why it cannot be had."""
    if os.geteuid() != 0:
        return None, "unpacking cloud-init into %s needs root" % CLOUD_INIT_CACHE
    missing = [module for module in CLOUD_INIT_MODULES if subprocess.run(
        ["/usr/bin/python3", "-c", "import " + module], capture_output=True).returncode != 0]
    if missing:
        return None, "python modules that cloud-init needs are missing: " + ", ".join(missing)
    show = subprocess.run(["apt-cache", "show", "--no-all-versions", "cloud-init"],
                          capture_output=True, text=True)
    version = re.search(r"^Version: (\S+)$", show.stdout, re.M)
    if show.returncode != 0 or not version:
        return None, "apt knows no cloud-init package"
    tree = os.path.join(CLOUD_INIT_CACHE, "cloud-init-" + version.group(1))
    if not os.path.exists(os.path.join(tree, "usr/bin/cloud-init")):
        os.makedirs(CLOUD_INIT_CACHE, exist_ok=True)
        work = tempfile.mkdtemp(dir=CLOUD_INIT_CACHE, prefix="unpack-")
        try:
            # apt's download user needs to write the directory, or apt warns and fetches as root.
            os.chmod(work, 0o777)
            try:
                fetch = subprocess.run(
                    ["apt-get", "download", "-q", "cloud-init=" + version.group(1)], cwd=work,
                    capture_output=True, text=True, timeout=300)
            except subprocess.TimeoutExpired:
                return None, "apt-get download cloud-init timed out"
            if fetch.returncode != 0:
                return None, "apt-get download cloud-init failed: " + fetch.stderr.strip()
            deb = [name for name in os.listdir(work) if name.endswith(".deb")][0]
            subprocess.run(["dpkg-deb", "-x", os.path.join(work, deb), os.path.join(work, "tree")],
                           check=True)
            try:
                # Renamed whole, so a concurrent run sees either no tree or a complete one.
                os.rename(os.path.join(work, "tree"), tree)
            except OSError:
                if not os.path.exists(os.path.join(tree, "usr/bin/cloud-init")):
                    raise
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return tree, None


@pytest.fixture(scope="session")
def cloud_init_tree():
    tree, reason = _cloud_init_tree()
    if reason:
        pytest.skip("cloud-init's schema check is not available: " + reason)
    return tree


def cloud_init_schema(box, tree, user_data_path):
    """cloud-init's own verdict on a user-data file, run inside the sandbox."""
    return box.run([os.path.join(tree, "usr/bin/cloud-init"), "schema", "--config-file",
                    user_data_path], program="/usr/bin/python3",
                   env={"PYTHONPATH": os.path.join(tree, "usr/lib/python3/dist-packages")})


@pytest.mark.parametrize("key", [
    KEY.encode(),
    b"ssh-ed25519 AAAA me: laptop",
    b"ssh-ed25519 AAAA me #laptop",
    b"ssh-ed25519\tAAAA \"quoted\" back\\slash:",
    b"ssh-ed25519 AAAA caf\xe9",
    b"ssh-ed25519 AAAA me\x80laptop",
], ids=repr)
def test_cloud_init_accepts_the_user_data(host, cloud_init_tree, key):
    host.write_key(key + b"\n")
    assert host.create().returncode == 0
    user_data = host.tmp / "user-data"
    # What this cloud-init release says of a plainly valid file at that path ("Valid
    # cloud-config: <path>" in 22.4, "Valid schema <path>" in 25.1) is what it must say of ours.
    user_data.write_bytes(b"#cloud-config\nhostname: web\n")
    valid = cloud_init_schema(host.box, cloud_init_tree, str(user_data))
    assert valid.returncode == 0 and str(user_data) in valid.out, valid
    user_data.write_bytes(host.user_data())
    verdict = cloud_init_schema(host.box, cloud_init_tree, str(user_data))
    assert (verdict.returncode, verdict.out) == (0, valid.out), verdict


def test_cloud_init_refuses_the_unquoted_colon_key(host, cloud_init_tree):
    # The check's teeth: the verbatim form of such a key is what cloud-init refuses.
    user_data = host.tmp / "user-data"
    user_data.write_bytes(USER_DATA.replace(KEY.encode(), b"ssh-ed25519 AAAA me: laptop"))
    verdict = cloud_init_schema(host.box, cloud_init_tree, str(user_data))
    assert verdict.returncode != 0
    assert "users.0" in verdict.out + verdict.err, verdict

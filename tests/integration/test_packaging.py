"""What an administrator installs: the install tree, the manual page, bash completion and the
Debian package, checked with the tools that read them."""

import os
import stat
import subprocess

import pytest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAN_PAGE = os.path.join(SOURCE_DIR, "docs", "kestrow.1")
COMPLETION = os.path.join(SOURCE_DIR, "completions", "kestrow")


@pytest.fixture(scope="module")
def build_dir():
    build = os.environ.get("KESTROW_BUILD_DIR")
    if not build:
        pytest.skip("KESTROW_BUILD_DIR is not set: run the suite through ctest")
    return build


def test_manual_page_renders_without_warnings():
    lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", MAN_PAGE],
                          capture_output=True, text=True)
    assert (lint.returncode, lint.stdout, lint.stderr) == (0, "", "")
    rendered = subprocess.run(["man", "--warnings", "-l", MAN_PAGE], capture_output=True,
                              text=True, env={"PATH": os.environ["PATH"], "MANWIDTH": "80"})
    assert rendered.returncode == 0
    assert rendered.stderr == ""
    for section in ("SYNOPSIS", "DESCRIPTION", "COMMANDS", "FILES", "EXIT STATUS", "ENVIRONMENT",
                    "EXAMPLES", "SECURITY"):
        assert "\n" + section + "\n" in rendered.stdout, section


def test_install_puts_files_in_their_standard_places(build_dir, tmp_path):
    subprocess.run(["cmake", "--install", build_dir, "--prefix", "/usr/local"], check=True,
                   capture_output=True, env=dict(os.environ, DESTDIR=str(tmp_path)))
    for path in ("usr/local/bin/kestrow", "usr/local/share/man/man1/kestrow.1.gz",
                 "usr/local/share/bash-completion/completions/kestrow"):
        assert os.path.isfile(tmp_path / path), path
    assert os.access(tmp_path / "usr/local/bin/kestrow", os.X_OK)


COMPLETION_CASES = [
    ("kestrow ", ["create", "delete", "list", "start", "stop"]),
    ("kestrow st", ["start", "stop"]),
    ("kestrow start ", ["api", "web", "with blank"]),
    ("kestrow delete w", ["web", "with blank"]),
    ("kestrow stop a", ["api"]),
    ("kestrow list ", []),
    ("kestrow start web ", []),
    ("kestrow create ", []),
    ("kestrow create web ", ["--os", "--pubkey-path"]),
    ("kestrow create web --os ", ["alpine", "debian", "fedora", "ubuntu"]),
    ("kestrow create web --os d", ["debian"]),
    ("kestrow create web --os debian ", ["--pubkey-path"]),
    ("kestrow create web --pubkey-path ", ["keys"]),
    ("kestrow create web --pubkey-path keys/", ["keys/id.pub"]),
]


@pytest.mark.parametrize("line, expected", COMPLETION_CASES, ids=[c[0] for c in COMPLETION_CASES])
def test_bash_completion(sandbox, tmp_path, line, expected):
    for name in ("web", "api", "with blank"):
        os.makedirs(os.path.join(sandbox.store, "vms", name))
    work = tmp_path / "work"
    (work / "keys").mkdir(parents=True)
    (work / "keys" / "id.pub").write_text("ssh-ed25519 AAAA\n")
    # Drive the completion function as readline would: the words of the line and the cursor.
    script = r"""
source /usr/share/bash-completion/bash_completion
source "$1"
cd "$2"
COMP_LINE=$3
COMP_POINT=${#COMP_LINE}
read -r -a COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_kestrow kestrow "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""
    result = sandbox.run(["-c", script, "bash", COMPLETION, str(work), line], program="/bin/bash")
    assert result.returncode == 0, result
    assert sorted(filter(None, result.out.split("\n"))) == expected


@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory):
    """The Debian package, built once from the plain build."""
    if os.environ.get("KESTROW_SANITIZE") == "ON":
        pytest.skip("the package is built from the plain build")
    package = tmp_path_factory.mktemp("package")
    subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                    "-B", str(package)], check=True, capture_output=True)
    debs = [f for f in os.listdir(package) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return str(package / debs[0])


def test_debian_package_passes_lintian_and_runs(deb, sandbox, tmp_path):
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], check=True,
                             capture_output=True, text=True).stdout
    # The libraries under both releases' names (Debian 13's t64 ones, Debian 12's); whatever
    # dpkg-shlibdeps adds for the libraries the binary links comes on top.
    for dependency in ("qemu-system-x86", "qemu-utils", "genisoimage", "procps",
                       "libcurl4t64 (>= 7.88) | libcurl4 (>= 7.88)", "libssl3t64 | libssl3",
                       "gpgv", "nftables", "adduser"):
        assert dependency in depends.strip().split(", "), depends

    lintian = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True,
                             text=True)
    assert lintian.returncode == 0, lintian.stdout + lintian.stderr

    root = tmp_path / "root"
    subprocess.run(["dpkg", "-x", deb, str(root)], check=True)
    installed = str(root / "usr/bin/kestrow")
    result = sandbox.run([], program=installed)
    assert result.returncode == 1 and result.stdout.startswith(b"usage:\n"), result
    os.makedirs(os.path.join(sandbox.store, "vms", "web"))
    result = sandbox.run(["list"], program=installed)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"web\n", b"")
    assert os.path.isfile(root / "usr/share/man/man1/kestrow.1.gz")
    assert os.path.isfile(root / "usr/share/bash-completion/completions/kestrow")


def test_binary_links_neither_libcurl_nor_libcrypto(kestrow_bin):
    # Both are loaded when a download starts: linked, they would cost every command their start-up.
    libraries = subprocess.run(["ldd", kestrow_bin], check=True, capture_output=True,
                               text=True).stdout
    assert "libcurl" not in libraries and "libcrypto" not in libraries, libraries


def test_the_package_makes_every_vm_directory_an_older_version_left_open_roots_alone(
        deb, sandbox, tmp_path):
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", deb, str(control)], check=True)
    postinst = str(control / "postinst")

    # A first install, before any kestrow command has made the store.
    result = sandbox.run(["configure", ""], program=postinst)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b""), result
    assert not os.path.exists(sandbox.store)

    vms = os.path.join(sandbox.store, "vms")
    modes = {"web": 0o755, ".hidden": 0o701, "with blank": 0o750, "tight": 0o700}
    for name, old in modes.items():
        os.makedirs(os.path.join(vms, name))
        os.chmod(os.path.join(vms, name), old)
    # A link in the store is no VM directory, and what it points at is not the package's.
    victim = sandbox.host_path("/var/lib/victim")
    os.mkdir(victim, 0o755)
    os.chmod(victim, 0o755)
    os.symlink("/var/lib/victim", os.path.join(vms, "link"))

    # An upgrade from the version before: configure with that version.
    result = sandbox.run(["configure", "0.0.9"], program=postinst)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b""), result
    assert {name: stat.S_IMODE(os.lstat(os.path.join(vms, name)).st_mode) for name in modes} == {
        "web": 0o700, ".hidden": 0o700, "with blank": 0o700, "tight": 0o700}
    assert stat.S_IMODE(os.stat(victim).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(vms).st_mode) == 0o755


def account_entries(sandbox):
    """kestrow-qemu's line in passwd and in group, and the groups that list it as a member."""
    passwd = sandbox.sh("grep '^kestrow-qemu:' /etc/passwd || true").out
    group = sandbox.sh("grep '^kestrow-qemu:' /etc/group || true").out
    member_of = sandbox.sh("grep -E '[:,]kestrow-qemu(,|$)' /etc/group || true").out
    return passwd, group, member_of


@pytest.mark.parametrize("maker", ["postinst", "add-qemu-user", "add-qemu-user without adduser"])
def test_the_package_and_make_install_make_qemus_user_once_with_no_home_shell_or_groups(
        deb, make_sandbox, tmp_path, maker):
    # The sandbox's own copy of /etc, without the user, so that the host's accounts stay as they
    # are.
    etc = tmp_path / "etc"
    subprocess.run(["cp", "-a", "/etc", str(etc)], check=True)
    for name in ("passwd", "group", "shadow", "gshadow"):
        path = etc / name
        if path.exists():
            lines = path.read_text().splitlines(keepends=True)
            path.write_text("".join(line for line in lines if not line.startswith("kestrow-qemu:")))
    # adduser's lock is /run/adduser: a private /run keeps another adduser on the machine from
    # making this one wait and say so.
    run = tmp_path / "run"
    run.mkdir()
    sandbox = make_sandbox(binds=[(str(etc), "/etc"), (str(run), "/run")])
    assert account_entries(sandbox) == ("", "", "")

    env = None
    if maker == "postinst":
        control = tmp_path / "control"
        subprocess.run(["dpkg-deb", "-e", deb, str(control)], check=True)
        command = [str(control / "postinst"), "configure", ""]
    else:
        command = [os.path.join(SOURCE_DIR, "tools", "add-qemu-user")]
    if maker == "add-qemu-user without adduser":
        # A minimal root has useradd and no adduser.
        programs = tmp_path / "bin"
        programs.mkdir()
        for program in ("sh", "getent", "useradd"):
            os.symlink(subprocess.run(["sh", "-c", "command -v " + program], check=True,
                                      capture_output=True, text=True).stdout.strip(),
                       programs / program)
        env = {"PATH": str(programs)}
    for _ in range(2):
        result = sandbox.run(command[1:], program=command[0], env=env)
        assert (result.returncode, result.stdout, result.stderr) == (0, b"", b""), result
    passwd, group, member_of = account_entries(sandbox)
    fields = passwd.strip().split(":")
    assert fields[0] == "kestrow-qemu" and fields[4:] == ["", "/nonexistent",
                                                         "/usr/sbin/nologin"], passwd
    assert int(fields[2]) < 1000, passwd
    assert group == "kestrow-qemu:x:%s:\n" % fields[3], group
    assert member_of == ""
    assert not os.path.exists(sandbox.inside_path("/nonexistent"))


@pytest.mark.skipif(not os.path.exists("/dev/kvm"), reason="needs /dev/kvm for a start")
def test_removing_the_package_deletes_the_table_and_keeps_the_user(deb, sandbox, tmp_path):
    from test_lifecycle import make_vm, start
    make_vm(sandbox)
    start(sandbox)
    assert "table inet kestrow" in sandbox.sh("nft list ruleset").out
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", deb, str(control)], check=True)
    # Once with the table, once without: both are quiet.
    for _ in range(2):
        result = sandbox.run(["remove"], program=str(control / "postrm"))
        assert (result.returncode, result.stdout, result.stderr) == (0, b"", b""), result
        assert sandbox.sh("nft list ruleset").out == ""
    assert sandbox.sh("getent passwd kestrow-qemu").returncode == 0

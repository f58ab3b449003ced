"""The command front end and the store, through the real binary in a sandbox."""

import os
import stat

import pytest

USAGE = (b"usage:\n"
         b"  kestrow create <name> --os <ubuntu|debian|fedora|alpine> --pubkey-path <path>\n"
         b"  kestrow start <name>\n"
         b"  kestrow stop <name>\n"
         b"  kestrow delete <name>\n"
         b"  kestrow list\n")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_no_command_word_prints_usage_and_touches_nothing(sandbox):
    result = sandbox.run([])
    assert (result.returncode, result.stdout, result.stderr) == (1, USAGE, b"")
    assert os.listdir(sandbox.varlib) == []


@pytest.mark.parametrize("args", [
    ["LIST"], ["-h"], ["--help"], [""], ["lis"], ["list "],
    ["start"], ["stop"], ["delete"], ["create"],
    ["delete", ".."], ["delete", "."], ["delete", ""], ["start", "a/b"], ["stop", "/"],
    ["create", "../x", "--os", "ubuntu", "--pubkey-path", "k.pub"],
], ids=repr)
def test_faulty_command_lines_get_usage_after_the_store_is_ensured(sandbox, args):
    result = sandbox.run(args)
    assert (result.returncode, result.stdout, result.stderr) == (1, USAGE, b"")
    assert sorted(os.listdir(sandbox.store)) == ["images", "vms"]


@pytest.mark.parametrize("args, missing", [
    (["create", "web", "--pubkey-path", "k.pub"], "--os"),
    (["create", "web"], "--os"),
    (["create", "web", "--os", "ubuntu", "--pubkey-path"], "--pubkey-path"),
    (["create", "web", "--os=ubuntu", "--pubkey-path", "k.pub"], "--os"),
    (["create", "web", "--pubkey-path=k.pub", "--os", "ubuntu"], "--pubkey-path"),
], ids=repr)
def test_missing_create_flags_are_fatal_and_create_nothing(sandbox, args, missing):
    result = sandbox.run(args)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.err == "panic: missing required argument: %s\n" % missing
    assert os.listdir(os.path.join(sandbox.store, "vms")) == []
    assert os.listdir(os.path.join(sandbox.store, "images")) == []


def test_first_run_makes_the_store_with_mode_0755(sandbox):
    result = sandbox.run(["list"])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    for path in ("kestrow", "kestrow/images", "kestrow/vms"):
        assert mode(os.path.join(sandbox.varlib, path)) == 0o755, path


def test_existing_store_directories_keep_their_modes(sandbox):
    os.makedirs(os.path.join(sandbox.store, "images"))
    os.makedirs(os.path.join(sandbox.store, "vms"))
    os.chmod(os.path.join(sandbox.store, "images"), 0o700)
    os.chmod(os.path.join(sandbox.store, "vms"), 0o711)
    assert sandbox.run(["list"]).returncode == 0
    assert mode(os.path.join(sandbox.store, "images")) == 0o700
    assert mode(os.path.join(sandbox.store, "vms")) == 0o711


@pytest.mark.parametrize("args", [["list"], ["LIST"], ["start", "web"], ["bogus"]], ids=repr)
def test_a_file_in_place_of_the_images_directory_fails_every_command(sandbox, args):
    os.makedirs(sandbox.store)
    open(os.path.join(sandbox.store, "images"), "w").close()
    result = sandbox.run(args)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.err == "panic: mkdir /var/lib/kestrow/images: not a directory\n"
    assert not os.path.exists(os.path.join(sandbox.store, "vms"))


def test_a_file_in_place_of_the_store_names_the_store(sandbox):
    open(sandbox.store, "w").close()
    result = sandbox.run(["list"])
    assert result.returncode == 2
    assert result.err == "panic: mkdir /var/lib/kestrow: not a directory\n"


def test_read_only_var_lib(sandbox):
    sandbox.sh("mount -o remount,bind,ro /var/lib")
    result = sandbox.run(["list"])
    assert result.returncode == 2
    assert result.err == "panic: mkdir /var/lib/kestrow: read-only file system\n"


def test_unprivileged_user_is_denied(sandbox):
    result = sandbox.run(["list"], user=65534)
    assert result.returncode == 2
    assert result.err == "panic: mkdir /var/lib/kestrow: permission denied\n"
    # A missing images directory inside a store the user cannot write names that directory.
    os.makedirs(os.path.join(sandbox.store))
    result = sandbox.run(["list"], user=65534)
    assert result.err == "panic: mkdir /var/lib/kestrow/images: permission denied\n"


def test_list_sorts_entries_as_bytes_and_ignores_extra_arguments(sandbox):
    vms = os.path.join(sandbox.store, "vms")
    os.makedirs(vms)
    names = [b"api", b"Web", b"vm2", b"vm10", b"vm", b"vm1", b".hidden", b"-x", b"caf\xc3\xa9",
             b"\xff", b"with blank"]
    for name in names:
        os.mkdir(os.path.join(vms.encode(), name))
    open(os.path.join(vms, "plain-file"), "w").close()
    os.symlink("/nonexistent", os.path.join(vms, "dangling"))
    expected = (b"-x\n.hidden\nWeb\napi\ncaf\xc3\xa9\ndangling\nplain-file\n"
                b"vm\nvm1\nvm10\nvm2\nwith blank\n\xff\n")
    for args in (["list"], ["list", "now"], ["list", "--os", "x"]):
        result = sandbox.run(args)
        assert (result.returncode, result.stdout, result.stderr) == (0, expected, b""), args


def test_list_of_an_unreadable_vms_directory_prints_nothing(sandbox):
    os.makedirs(os.path.join(sandbox.store, "vms"))
    os.makedirs(os.path.join(sandbox.store, "images"))
    os.mkdir(os.path.join(sandbox.store, "vms", "web"))
    os.chmod(os.path.join(sandbox.store, "vms"), 0o311)
    result = sandbox.run(["list"], user=65534)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")

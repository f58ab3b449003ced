import os
import pwd
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from sandbox import Sandbox, namespaces_available  # noqa: E402

_REASON = namespaces_available()

# A suite started in the background by a shell without job control inherits an ignored SIGINT, and
# so would every kestrow it runs; the tests of ^C need kestrow to start with the default action,
# which a handled signal gets back at exec.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="session", autouse=True)
def qemu_user():
    """The user QEMU drops to, made as `make install` makes it where it is missing."""
    try:
        return pwd.getpwnam("kestrow-qemu")
    except KeyError:
        if os.geteuid() != 0:
            pytest.skip("the user kestrow-qemu is missing, and making it needs root")
        subprocess.run([os.path.join(SOURCE_DIR, "tools", "add-qemu-user")], check=True)
        return pwd.getpwnam("kestrow-qemu")


@pytest.fixture(scope="session")
def kestrow_bin():
    binary = os.environ.get("KESTROW_BIN")
    if not binary:
        pytest.skip("KESTROW_BIN is not set: run the suite through ctest")
    return os.path.abspath(binary)


@pytest.fixture
def sandbox(kestrow_bin, tmp_path):
    """A fresh private sandbox with an empty /var/lib."""
    if _REASON:
        pytest.skip(_REASON)
    box = Sandbox(kestrow_bin, root=str(tmp_path / "sandbox"))
    yield box
    box.close()


@pytest.fixture
def make_sandbox(kestrow_bin, tmp_path):
    """A factory for sandboxes with extra bind mounts, closed at the end of the test."""
    if _REASON:
        pytest.skip(_REASON)
    boxes = []

    def make(binds=(), name="sandbox"):
        box = Sandbox(kestrow_bin, root=str(tmp_path / name), binds=binds)
        boxes.append(box)
        return box

    yield make
    for box in boxes:
        box.close()

"""How stop ends a running VM, seen on its control socket: the power button, pressed again every
5 s, then the guest kernel's emergency sync and read-only remount, then the signal. With real QEMU
under KVM in a sandbox, on a blank disk that ignores the button and on a guest that obeys it."""

import json
import os
import selectors
import socket
import threading
import time

import guest
from test_lifecycle import alive, make_vm, needs_kvm, pid_path, qemus, start

POWER_BUTTON = {"execute": "system_powerdown"}


def sysrq(key):
    return {"execute": "send-key", "arguments": {"keys": [
        {"type": "qcode", "data": "alt"}, {"type": "qcode", "data": "sysrq"},
        {"type": "qcode", "data": key}]}}


class ControlSocketRecorder:
    """Stands between kestrow and QEMU on the VM's control socket.

    QEMU's socket is moved aside; the recorder listens at its place, relays each connection to it
    in turn, and notes when each command arrived (time.monotonic()) and what QEMU answered."""

    def __init__(self, path):
        self.real = path + ".real"
        os.rename(path, self.real)
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(8)
        self.commands = []
        self.received = b""
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            client, _ = self.listener.accept()
            with client:
                self._relay(client)

    def _relay(self, client):
        with socket.socket(socket.AF_UNIX) as qemu:
            qemu.connect(self.real)
            selector = selectors.DefaultSelector()
            selector.register(client, selectors.EVENT_READ, qemu)
            selector.register(qemu, selectors.EVENT_READ, client)
            sent = b""
            while True:
                for key, _ in selector.select():
                    data = key.fileobj.recv(65536)
                    if not data:
                        return
                    if key.fileobj is client:
                        sent += data
                        *lines, sent = sent.split(b"\n")
                        self.commands += [(time.monotonic(), json.loads(line)) for line in lines]
                    else:
                        self.received += data
                    key.data.sendall(data)

    def actions(self, since):
        """The commands other than the negotiation, each with its time in seconds after since."""
        return [(at - since, command) for at, command in self.commands
                if command != {"execute": "qmp_capabilities"}]


def recorder(sandbox, name="web"):
    return ControlSocketRecorder(sandbox.host_path("/var/lib/kestrow/vms/%s/qmp.sock" % name))


def timed_stop(sandbox):
    began = time.monotonic()
    result = sandbox.run(["stop", "web"])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"VM stopped: web\n", b"")
    assert not os.path.exists(pid_path(sandbox))
    assert qemus(sandbox) == set()
    return began, time.monotonic() - began


@needs_kvm
def test_a_guest_that_ignores_the_button_gets_it_every_5_s_then_sync_and_remount_then_the_signal(
        sandbox):
    # A blank disk has no OS to honour the button or the keys: QEMU ends only by the signal.
    make_vm(sandbox)
    _, _, pid = start(sandbox)
    control = recorder(sandbox)
    began, took = timed_stop(sandbox)
    assert not alive(sandbox, pid)

    actions = control.actions(began)
    assert [command for _, command in actions] == [POWER_BUTTON] * 6 + [sysrq("s"), sysrq("u")]
    times = [at for at, _ in actions]
    assert times[0] < 1, times
    # A press every 5 s for 30 s, the first key when they are up, the second 2 s later.
    for earlier, later, gap in zip(times, times[1:], [5] * 6 + [2]):
        assert gap - 0.5 < later - earlier < gap + 1, times
    # The signal 2 s after the second key, and QEMU ended on it at once.
    assert times[-1] + 2 <= took < times[-1] + 4, (times, took)
    assert 30 <= took < 45
    # QEMU answered every command: the guest got each press and each key.
    assert control.received.count(b'"event": "POWERDOWN"') == 6
    assert control.received.count(b'{"return": {}}') == 2 * len(actions)


@needs_kvm
def test_a_guest_that_obeys_the_button_ends_stop_at_the_first_press(sandbox, tmp_path):
    guest.create_vm(sandbox, str(tmp_path))
    start(sandbox)
    guest.wait_until_listening(sandbox)
    control = recorder(sandbox)
    began, took = timed_stop(sandbox)
    assert [command for _, command in control.actions(began)] == [POWER_BUTTON]
    assert took < 3


@needs_kvm
def test_a_press_while_the_guest_boots_is_lost_and_the_next_one_stops_it(sandbox, tmp_path):
    # Pressed at once after start, the button comes before the boot sector heeds it: the first
    # press the guest sees is one of the repeats.
    guest.create_vm(sandbox, str(tmp_path))
    start(sandbox)
    control = recorder(sandbox)
    began, took = timed_stop(sandbox)
    actions = control.actions(began)
    assert [command for _, command in actions] == [POWER_BUTTON] * len(actions)
    assert len(actions) >= 2
    assert actions[-1][0] < took < actions[-1][0] + 3, (actions, took)

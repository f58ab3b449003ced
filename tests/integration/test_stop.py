"""How stop ends a running VM, seen on its control socket: the power button, pressed again every
5 s, then the guest kernel's emergency sync and read-only remount, then the signal. With real QEMU
under KVM in a sandbox, on a blank disk that ignores the button and on a guest that obeys it."""

import fcntl
import json
import os
import selectors
import signal
import socket
import struct
import subprocess
import termios
import threading
import time

import guest
from test_lifecycle import alive, make_vm, needs_kvm, pid_path, processes, qemus, start

POWER_BUTTON = {"execute": "system_powerdown"}


def sysrq(key):
    return {"execute": "send-key", "arguments": {"keys": [
        {"type": "qcode", "data": "alt"}, {"type": "qcode", "data": "sysrq"},
        {"type": "qcode", "data": key}]}}


class ControlSocketRecorder:
    """Stands between kestrow and QEMU on the VM's control socket.

    QEMU's socket is moved aside; the recorder listens at its place and serves each connection in
    turn as plan(n) says for the n-th (from 0): "relay" passes it to QEMU, "silent" accepts it
    and says nothing, as a hung QEMU or one busy with another client does, and "error" greets
    and negotiates like QEMU but answers the command with an error. It notes when each
    connection came and each command arrived (time.monotonic()), and what QEMU answered."""

    def __init__(self, path, plan=lambda n: "relay"):
        self.real = path + ".real"
        os.rename(path, self.real)
        self.plan = plan
        self.listener = socket.socket(socket.AF_UNIX)
        with guest.unix_address(path) as address:
            self.listener.bind(address)
        self.listener.listen(8)
        self.connections = []
        self.commands = []
        self.received = b""
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            client, _ = self.listener.accept()
            self.connections.append(time.monotonic())
            behaviour = self.plan(len(self.connections) - 1)
            with client:
                try:
                    {"relay": self._relay, "silent": self._silent,
                     "error": self._refuse}[behaviour](client)
                except OSError:
                    pass  # QEMU went away in the middle of an exchange

    def _silent(self, client):
        while client.recv(65536):
            pass

    def _refuse(self, client):
        lines = client.makefile("rwb")
        lines.write(b'{"QMP": {"version": {}, "capabilities": []}}\n')
        lines.flush()
        for reply in (b'{"return": {}}', b'{"error": {"class": "GenericError", "desc": "no"}}'):
            line = lines.readline()
            if not line:
                return
            self.commands.append((time.monotonic(), json.loads(line)))
            lines.write(reply + b"\n")
            lines.flush()
        self._silent(client)

    def _relay(self, client):
        with socket.socket(socket.AF_UNIX) as qemu, guest.unix_address(self.real) as address:
            qemu.connect(address)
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

def socket_path(sandbox, name="web"):
    return sandbox.host_path("/var/lib/kestrow/vms/%s/qmp.sock" % name)


def recorder(sandbox, name="web", plan=lambda n: "relay"):
    return ControlSocketRecorder(socket_path(sandbox, name), plan)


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


# The moments of the presses and the keys, in seconds from the start of the stop; the signal
# comes at 34 s.
SCHEDULE = [0, 5, 10, 15, 20, 25, 30, 32]
STEPS = [POWER_BUTTON] * 6 + [sysrq("s"), sysrq("u")]
SIGNAL_AT = 34


def from_connection(first, then, before="relay"):
    return lambda n: then if n >= first else before


# What the control socket does at each step, for a VM on a blank disk (which only the signal
# ends) or with a guest that obeys the button: (obeys, plan, ends at, on a terminal).
SOCKET_FAULTS = {
    "silent": (False, lambda n: "silent", SIGNAL_AT, False),
    "silent-from-press-3": (False, from_connection(2, "silent"), SIGNAL_AT, False),
    "silent-from-sysrq-s": (False, from_connection(6, "silent"), SIGNAL_AT, False),
    "silent-at-sysrq-u": (False, from_connection(7, "silent"), SIGNAL_AT, True),
    "errors-until-sysrq-u": (False, from_connection(7, "relay", before="error"), SIGNAL_AT, False),
    "silent-for-2-presses": (True, from_connection(2, "relay", before="silent"), 10, False),
}
HOLD_SECONDS = 12


class Stop:
    """`kestrow stop name` started in the sandbox, timed; stderr goes to a pseudo-terminal with
    terminal=True."""

    def __init__(self, box, name, terminal=False):
        self.name = name
        self.screen = b""
        master = None
        stderr = subprocess.PIPE
        if terminal:
            master, slave = os.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
            stderr = slave
        self.began = time.monotonic()
        self.process = box.spawn([box.binary, "stop", name], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=stderr)
        if terminal:
            os.close(slave)
            self.reader = threading.Thread(target=self._read_screen, args=(master,), daemon=True)
            self.reader.start()
        self.waiter = threading.Thread(target=self._wait, daemon=True)
        self.waiter.start()

    def _wait(self):
        stdout, stderr = self.process.communicate(timeout=120)
        self.took = time.monotonic() - self.began
        self.result = (self.process.returncode, stdout, stderr)

    def _read_screen(self, master):
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # EIO once the last writer has gone
                break
            if not data:
                break
            self.screen += data
        os.close(master)

    def kestrow_pid(self):
        """kestrow's pid on the host: the child of nsenter."""
        deadline = time.monotonic() + 10
        while True:
            path = "/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)
            children = open(path).read().split()
            if children:
                return int(children[0])
            assert time.monotonic() < deadline
            time.sleep(0.01)

    def finish(self):
        self.waiter.join(timeout=120)
        if self.process.stderr is None:
            self.reader.join(timeout=10)
        return self


def hold_qmp_session(path, begin, seconds):
    """A root tool's session on QEMU's own control socket, from now until seconds after begin
    is set: QEMU serves no other client meanwhile."""
    connection, run = guest.qmp(path)
    assert run("query-status")["return"]["running"]
    begin.wait()
    time.sleep(seconds)
    connection.close()


# The process that takes the pid of a QEMU that has just ended, and its pid file's lock, as a
# new QEMU of the same VM would; it reports a SIGTERM instead of ending on it.
IMPOSTOR = r"""
import fcntl, os, signal, sys, time
pid, path = int(sys.argv[1]), sys.argv[2]
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(pid - 1))
if os.fork() == 0:
    signal.signal(signal.SIGTERM, lambda *_: os.write(1, b"SIGTERM\n"))
    fd = os.open(path, os.O_RDWR)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.write(1, b"%d locked\n" % os.getpid())
    while True:
        time.sleep(1)
"""


def reuse_qemus_pid_while_stop_sleeps(box, name, control, stop, pid):
    """Once the U key has gone, freezes kestrow, ends QEMU, starts the impostor on QEMU's pid
    and lets kestrow go on: from the pid file, the pid is still its QEMU's."""
    while len(control.connections) < len(SCHEDULE):
        time.sleep(0.05)
    time.sleep(0.3)
    kestrow = stop.kestrow_pid()
    os.kill(kestrow, signal.SIGSTOP)
    try:
        box.sh("kill -KILL %d" % pid)
        deadline = time.monotonic() + 10
        while pid in processes(box):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        impostor = box.spawn(["/usr/bin/python3", "-c", IMPOSTOR, str(pid),
                              "/var/lib/kestrow/vms/%s/vm.pid" % name],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        assert impostor.stdout.readline() == b"%d locked\n" % pid
    finally:
        os.kill(kestrow, signal.SIGCONT)
        # nsenter stops itself when it sees its child stopped, and goes on, continuing the
        # child, only when it is continued.
        os.kill(stop.process.pid, signal.SIGCONT)
    return impostor


def near(times, expected):
    # Late by a little under load, never early.
    return len(times) == len(expected) and all(
        want - 0.2 < got < want + 1.0 for got, want in zip(times, expected))


@needs_kvm
def test_stop_keeps_its_schedule_whatever_the_socket_does_and_signals_nothing_but_qemu(
        sandbox, tmp_path):
    # Each case costs the schedule's 34 s, so they run side by side, a VM each.
    for name, (obeys, _, _, _) in SOCKET_FAULTS.items():
        if obeys:
            guest.create_vm(sandbox, str(tmp_path), name)
        else:
            make_vm(sandbox, name)
    guest.create_vm(sandbox, str(tmp_path), "held")
    make_vm(sandbox, "reuse")
    pids = {name: start(sandbox, name)[2] for name in list(SOCKET_FAULTS) + ["held", "reuse"]}
    for name, (obeys, _, _, _) in SOCKET_FAULTS.items():
        if obeys:
            guest.wait_until_listening(sandbox, name)
    guest.wait_until_listening(sandbox, "held")
    controls = {name: recorder(sandbox, name, plan)
                for name, (_, plan, _, _) in SOCKET_FAULTS.items()}
    controls["reuse"] = recorder(sandbox, "reuse")
    begin = threading.Event()
    holder = threading.Thread(target=hold_qmp_session,
                              args=(socket_path(sandbox, "held"), begin, HOLD_SECONDS))
    holder.start()
    time.sleep(0.5)  # the holder's session is open

    stops = {name: Stop(sandbox, name, terminal) for name, (_, _, _, terminal)
             in SOCKET_FAULTS.items()}
    stops["held"] = Stop(sandbox, "held")
    stops["reuse"] = Stop(sandbox, "reuse")
    begin.set()
    impostor = reuse_qemus_pid_while_stop_sleeps(sandbox, "reuse", controls["reuse"],
                                                 stops["reuse"], pids["reuse"])
    for stop in stops.values():
        stop.finish()
    holder.join()
    report = {name: (round(stop.took, 2), [round(at - stop.began, 2)
                                           for at in controls[name].connections]
                     if name in controls else None) for name, stop in stops.items()}
    print("measured (took, connections):", report)

    for name, (obeys, plan, ends, terminal) in SOCKET_FAULTS.items():
        stop, control = stops[name], controls[name]
        assert stop.result == (0, b"VM stopped: %s\n" % name.encode(), b"" if not terminal
                               else None), (name, stop.result)
        connections = [at - stop.began for at in control.connections]
        expected = [at for at in SCHEDULE if at <= ends]
        assert near(connections, expected), (name, connections)
        # QEMU got every step that the socket passed on; the others were not repeated.
        reached = [STEPS[n] for n in range(len(expected)) if plan(n) != "silent"]
        assert [command for _, command in control.actions(stop.began)] == reached, name
        # The signal at the end of the schedule; a guest that obeys is stopped by its press.
        assert ends <= stop.took < ends + 2.5, (name, stop.took)
        assert not alive(sandbox, pids[name])
    # The U key reached QEMU after errors to every press and to S.
    assert controls["errors-until-sysrq-u"].received.count(b'{"return": {}}') == 2

    # Another client's session kept every press from QEMU until it ended; the first press
    # after that stopped the guest.
    held = stops["held"]
    assert held.result == (0, b"VM stopped: held\n", b""), held.result
    assert HOLD_SECONDS <= held.took < HOLD_SECONDS + 5, held.took

    # The pid of the ended QEMU went to another process, which holds the pid file's lock as
    # QEMU did: stop saw QEMU's end all the same, and signalled nobody.
    reuse = stops["reuse"]
    assert reuse.result == (0, b"VM stopped: reuse\n", b""), reuse.result
    assert reuse.took < SIGNAL_AT + 1, reuse.took
    assert alive(sandbox, pids["reuse"]), "the impostor ended"
    sandbox.sh("kill -KILL %d" % pids["reuse"])
    assert impostor.stdout.read() == b"", "the impostor was signalled"

    # On a terminal, the line said what stop waited for, second by second and step by step,
    # and was cleared at the end.
    screen = stops["silent-at-sysrq-u"].screen.decode()
    frames = [frame[:-len("\x1b[K")] for frame in screen.split("\r") if frame]
    assert frames[-1] == "", screen
    waiting = "waiting for silent-at-sysrq-u to shut down: %d s"
    for line in (waiting % 0, waiting % 12,
                 waiting % 30 + " (SysRq S: writing its data out)",
                 waiting % 32 + " (SysRq U: remounting read-only)",
                 waiting % 34 + " (termination signal sent)"):
        assert line in frames, (line, frames)
    assert all(frame.startswith("waiting for ") for frame in frames[:-1]), frames

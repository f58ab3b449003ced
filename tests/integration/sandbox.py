"""A private sandbox for running the real kestrow binary.

Each sandbox is a long-lived holder process in its own mount, network and pid namespaces: a
scratch directory is bound over /var/lib (so /var/lib/kestrow starts absent and the host's store
is never touched), only the loopback interface exists and is up (nothing can leave the machine),
and the holder is pid 1 of the pid namespace, reaping orphans promptly (a detached QEMU becomes its
child). Commands enter the namespaces with nsenter. Closing the sandbox kills pid 1, which ends
every process inside it.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

CLEAN_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# pid 1 of the sandbox: reap every child until killed.
_HOLDER = r"""
import os, sys, time
sys.stdout.write("ready\n"); sys.stdout.flush()
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.05)
"""


def namespaces_available():
    """Why sandboxes cannot run here, or None when they can."""
    if os.geteuid() != 0:
        return "the sandbox needs root (mount and network namespaces)"
    for tool in ("unshare", "nsenter", "ip"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    probe = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        return "namespaces unavailable: " + probe.stderr.decode(errors="replace").strip()
    return None


class Result:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr

    @property
    def out(self):
        return self.stdout.decode("utf-8", "surrogateescape")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "surrogateescape")

    def __repr__(self):
        return "Result(rc=%r, stdout=%r, stderr=%r)" % (self.returncode, self.stdout, self.stderr)


class Sandbox:
    def __init__(self, binary, root=None, binds=()):
        """binds: (host path, path inside) pairs mounted before anything runs, e.g. an /etc/hosts."""
        self.binary = binary
        self.root = root or tempfile.mkdtemp(prefix="kestrow-sandbox-")
        self.varlib = os.path.join(self.root, "varlib")
        os.makedirs(self.varlib, exist_ok=True)
        os.chmod(self.varlib, 0o755)
        self.store = os.path.join(self.varlib, "kestrow")
        mounts = ["mount --make-rprivate /", "mount --bind %s /var/lib" % _quote(self.varlib)]
        for source, target in binds:
            mounts.append("mount --bind %s %s" % (_quote(source), _quote(target)))
        mounts.append("ip link set lo up")
        script = " && ".join(mounts) + " && exec python3 -c %s" % _quote(_HOLDER)
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "sh", "-c", script],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        line = self.holder.stdout.readline()
        if line != b"ready\n":
            err = self.holder.stderr.read().decode(errors="replace")
            raise RuntimeError("sandbox did not start: %s" % err)
        self.pid1 = self._inner_pid1()

    def _inner_pid1(self):
        # The holder is `unshare`, whose forked child is pid 1 inside.
        children = open("/proc/%d/task/%d/children" % (self.holder.pid, self.holder.pid)).read()
        return int(children.split()[0])

    def host_path(self, inside):
        """The host path of a path inside the sandbox below /var/lib."""
        assert inside.startswith("/var/lib/")
        return os.path.join(self.varlib, inside[len("/var/lib/"):])

    def inside_path(self, inside):
        """The host's way to a path as the sandbox sees it, mounts made inside included."""
        return "/proc/%d/root%s" % (self.pid1, inside)

    def _enter(self):
        # By absolute path: a test's PATH for the program inside need not hold nsenter.
        return [shutil.which("nsenter") or "nsenter", "--target", str(self.pid1), "--mount",
                "--net", "--pid", "--"]

    def env(self, extra=None):
        env = {"PATH": CLEAN_PATH, "LANG": "C.UTF-8", "HOME": "/root"}
        if extra:
            env.update(extra)
        return env

    def run(self, args, input=None, env=None, user=None, timeout=120, program=None, cwd=None,
            umask=0o022):
        """Runs kestrow (or program) with args inside the sandbox, umask 022 unless told, clean
        environment.

        user: run as that uid/gid (through setpriv) instead of root.
        cwd: the working directory inside (otherwise "/", where nsenter leaves it)."""
        command = [program or self.binary] + list(args)
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                       "--"] + command
        enter = self._enter()
        if cwd is not None:
            enter.insert(-1, "--wd=" + cwd)
        # umask= rather than a preexec_fn, which is unsafe once a test runs commands from threads.
        completed = subprocess.run(
            enter + command, input=input if input is not None else b"",
            capture_output=True, env=self.env(env), timeout=timeout, umask=umask)
        return Result(completed)

    def sh(self, script, env=None, timeout=120, check=True):
        """Runs a shell script inside the sandbox as root (setup such as extra mounts)."""
        result = self.run(["-c", script], env=env, timeout=timeout, program="/bin/sh")
        if check and result.returncode != 0:
            raise AssertionError("sandbox shell failed: %r\n%s" % (script, result))
        return result

    def spawn(self, args, env=None, **popen_args):
        """Starts a long-running process inside the sandbox (a server); it ends with the sandbox."""
        return subprocess.Popen(self._enter() + list(args), env=self.env(env), umask=0o022,
                                **popen_args)

    def close(self):
        if self.holder.poll() is None:
            try:
                os.kill(self.pid1, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self.holder.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.holder.pid, signal.SIGKILL)
                self.holder.wait()
        self.holder.stdout.close()
        self.holder.stderr.close()
        # Mounts made inside die with the namespace; only the scratch files are left to remove.
        deadline = time.time() + 5
        while True:
            try:
                shutil.rmtree(self.root)
                break
            except OSError:
                if time.time() > deadline:
                    break
                time.sleep(0.1)


def _quote(text):
    return "'" + text.replace("'", "'\\''") + "'"

"""The setting the download benchmarks share: a sandbox whose /etc/hosts sends the image servers'
names to 127.0.0.1, trusted roots that hold a CA made for the run, and nginx serving files over
HTTPS (HTTP/2) on 127.0.0.1:443 inside it. Nothing leaves the machine."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
INTEGRATION = os.path.join(HERE, "..", "tests", "integration")
sys.path.insert(0, INTEGRATION)

import webserver  # noqa: E402
from sandbox import Sandbox  # noqa: E402

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
KEY = b"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGm0kx2E0xS0cdUaVbJhmQ0mX5n3Uu2y2uWZkxkVgAAA me\n"


def make_image(path, mebibytes):
    """A qcow2 header (so that create's overlay step accepts it) padded with random bytes."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", path, "16M"], check=True)
    chunk = os.urandom(1 << 20)
    with open(path, "ab") as stream:
        remaining = (mebibytes << 20) - os.path.getsize(path)
        while remaining > 0:
            piece = chunk[:min(len(chunk), remaining)]
            stream.write(piece)
            remaining -= len(piece)


class HTTPSSandbox:
    """A sandbox for binary below scratch that reaches hosts over HTTPS at 127.0.0.1, with a key
    file for creates (self.key). with_system_roots: trust the system's roots besides the run's CA,
    so that kestrow loads as many as in real use."""

    def __init__(self, binary, scratch, hosts, with_system_roots=False):
        self.scratch = scratch
        pki_dir = os.path.join(scratch, "pki")
        os.makedirs(pki_dir)
        self.certificate = webserver.make_pki(pki_dir, hosts, "bench")
        hosts_file = os.path.join(scratch, "hosts")
        with open(hosts_file, "w") as stream:
            stream.write("127.0.0.1 localhost %s\n" % " ".join(hosts))
        self.key = os.path.join(scratch, "key.pub")
        with open(self.key, "wb") as stream:
            stream.write(KEY)
        roots = os.path.join(scratch, "ca-certificates.crt")
        with open(roots, "wb") as stream:
            for source in ([SYSTEM_ROOTS] if with_system_roots else []) + [self.certificate["ca"]]:
                with open(source, "rb") as part:
                    stream.write(part.read())
        self.box = Sandbox(binary, root=os.path.join(scratch, "sandbox"),
                           binds=[(hosts_file, "/etc/hosts"), (roots, SYSTEM_ROOTS)])
        self.nginx_prefix = os.path.join(scratch, "nginx")
        self.web_root = os.path.join(self.nginx_prefix, "www")

    def serve(self, log_bytes=False):
        """Starts nginx on what is below self.web_root and waits until it listens; its access log
        is self.nginx_prefix/access.log."""
        command = webserver.nginx_config(self.nginx_prefix, self.web_root, self.certificate,
                                         log_bytes=log_bytes)
        self.box.spawn(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        waiter = self.box.run([os.path.join(INTEGRATION, "webserver.py"), "wait", "443"],
                              program="python3")
        if waiter.returncode != 0:
            raise SystemExit("nginx did not start: see %s/error.log" % self.nginx_prefix)

    def close(self):
        self.box.close()

#!/usr/bin/python3
"""What concurrent cold creates of one OS cost: requests for the image, wall time, temporary space.

usage: bench/concurrent_create.py <kestrow binary> [creates] [image MiB] [repetitions]
       (defaults: 32 creates, a 256 MiB image, 3 repetitions)

Runs as root inside private mount, network and pid namespaces (the integration tests' sandbox)
with a scratch directory over /var/lib: /etc/hosts sends the image servers' names to 127.0.0.1,
the trusted roots are a CA made for the run, and nginx serves the alpine image (and its .sha512,
where its expected digest comes from) over HTTPS
(HTTP/2) on 127.0.0.1:443. Nothing leaves the machine.

Each repetition times one create with the image absent, then starts that many creates of distinct
VMs at once with the image absent again and times them until the last has ended, while it samples
the partial files in the images directory every few milliseconds. It prints, as medians over the
repetitions (the space as the largest seen): the image requests that nginx logged for the
concurrent creates (goal: 1), their wall time against the single create's (goal: at most 1.2),
and the peak temporary space, in MiB and in images (goal: one image). It prints figures only; it
never judges them.
"""

import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from https_sandbox import HTTPSSandbox, make_image  # noqa: E402
from sandbox import namespaces_available  # noqa: E402

HOST = "dl-cdn.alpinelinux.org"
IMAGE_NAME = "generic_alpine-3.22.2-x86_64-bios-cloudinit-r0.qcow2"
IMAGE_PATH = "/alpine/v3.22/releases/cloud/" + IMAGE_NAME
IMAGES = "/var/lib/kestrow/images"


class SpaceSampler:
    """The largest total size of partial files in the images directory seen while it runs."""

    def __init__(self, directory):
        self.directory = directory
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            total = 0
            try:
                with os.scandir(self.directory) as entries:
                    for entry in entries:
                        if entry.name.endswith(".part"):
                            try:
                                total += entry.stat(follow_symlinks=False).st_blocks * 512
                            except FileNotFoundError:
                                pass  # committed or removed while we looked
            except FileNotFoundError:
                pass  # the store is not made yet
            self.peak = max(self.peak, total)
            time.sleep(0.002)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class Bench(HTTPSSandbox):
    def __init__(self, binary, scratch, mebibytes):
        super().__init__(binary, scratch, [HOST])
        self.binary = binary
        self.image = self.web_root + IMAGE_PATH
        make_image(self.image, mebibytes)
        with open(self.image, "rb") as stream:
            digest = hashlib.file_digest(stream, "sha512").hexdigest()
        with open(self.image + ".sha512", "w") as stream:
            stream.write("%s  %s\n" % (digest, IMAGE_NAME))
        self.image_size = os.path.getsize(self.image)
        self.access_log = os.path.join(self.nginx_prefix, "access.log")
        self.serve()

    def clear(self):
        self.box.sh("rm -rf /var/lib/kestrow")

    def image_requests(self):
        with open(self.access_log) as stream:
            return sum(1 for line in stream if " %s " % IMAGE_PATH in line)

    def command(self, name):
        return [self.binary, "create", name, "--os", "alpine", "--pubkey-path", self.key]

    def single(self):
        self.clear()
        started = time.monotonic()
        result = self.box.run(self.command("vm0")[1:], timeout=600)
        elapsed = time.monotonic() - started
        if result.returncode != 0:
            raise SystemExit("kestrow create failed: %r" % result)
        return elapsed

    def concurrent(self, creates):
        """Returns (wall seconds, image requests, peak bytes of partial files, failures)."""
        self.clear()
        requests_before = self.image_requests()
        with SpaceSampler(self.box.host_path(IMAGES)) as sampler:
            started = time.monotonic()
            processes = [self.box.spawn(self.command("vm%d" % i), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE) for i in range(creates)]
            failures = [p.stderr.read() for p in processes if p.wait(timeout=600) != 0]
            elapsed = time.monotonic() - started
        for process in processes:
            process.stderr.close()
        return elapsed, self.image_requests() - requests_before, sampler.peak, failures


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    creates = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    mebibytes = int(sys.argv[3]) if len(sys.argv) > 3 else 256
    repetitions = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    reason = namespaces_available()
    if reason:
        raise SystemExit(reason)
    scratch = tempfile.mkdtemp(prefix="kestrow-bench-concurrent-", dir="/var/tmp")
    bench = None
    try:
        bench = Bench(binary, scratch, mebibytes)
        singles, walls, requests, peaks, failures = [], [], [], [], []
        for _ in range(repetitions):
            singles.append(bench.single())
            wall, count, peak, failed = bench.concurrent(creates)
            walls.append(wall)
            requests.append(count)
            peaks.append(peak)
            failures += failed
        single = statistics.median(singles)
        wall = statistics.median(walls)
        peak = max(peaks)
        print("image: %d MiB over HTTPS (HTTP/2) from nginx on loopback; %d concurrent cold "
              "creates of one OS, median of %d runs" % (mebibytes, creates, repetitions))
        print("image requests of the concurrent creates: %s" % " ".join(map(str, requests)))
        print("failed creates: %d of %d" % (len(failures), creates * repetitions))
        for message in sorted(set(failures)):
            print("  " + message.decode(errors="replace").rstrip())
        print("one create, image absent:        %7.3f s" % single)
        print("%2d concurrent creates, all ended: %7.3f s" % (creates, wall))
        print("ratio concurrent / one:          %7.3f" % (wall / single))
        print("peak temporary space:            %7.1f MiB = %.2f images"
              % (peak / (1 << 20), peak / bench.image_size))
    finally:
        if bench is not None:
            bench.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()

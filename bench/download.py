#!/usr/bin/python3
"""How fast kestrow downloads and verifies a base image, against curl and a digest tool, how much
memory it needs for it, and what a resume of a cut transfer costs.

usage: bench/download.py <kestrow binary> [repetitions]

Runs as root inside private mount, network and pid namespaces (the integration tests' sandbox)
with a scratch directory over /var/lib: /etc/hosts sends the image servers' names to 127.0.0.1,
the trusted roots are the system's and a CA made for the run, and nginx serves the images over
HTTPS (HTTP/2) on 127.0.0.1:443. Nothing leaves the machine.

Alpine's image is served, as its expected digest (SHA-512) comes from its server beside it. For a
1 GiB image it alternates `kestrow create` (which fetches the .sha512, downloads and hashes the
image, then makes the overlay and the seed) with `curl -o` of the same URL followed by `sync` and
`sha256sum` of that file (and with `sha512sum`, the digest kestrow computes for alpine, and with
none), and times a create whose image is already cached, which is the part of create that is not
the download. It prints median wall times and the ratio of kestrow's verified download (create
minus cached create) to each curl run (the goal: at most 1.10 against the one with no digest),
and kestrow's peak resident memory as GNU time reports it for a 64 MiB and a 1 GiB image (the
goal: flat). Then it leaves a kept partial of the first half, as a transfer cut at 50 % does, and
times the create that resumes it, with the body bytes nginx sent for it. It prints figures only; it never judges them.
"""

import hashlib
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from https_sandbox import HTTPSSandbox, make_image  # noqa: E402
from sandbox import namespaces_available  # noqa: E402

HOST = "dl-cdn.alpinelinux.org"
IMAGE_NAME = "generic_alpine-3.22.2-x86_64-bios-cloudinit-r0.qcow2"
IMAGE_PATH = "/alpine/v3.22/releases/cloud/" + IMAGE_NAME
URL = "https://" + HOST + IMAGE_PATH
CACHE = "/var/lib/kestrow/images/alpine-3.22.qcow2"


class Bench(HTTPSSandbox):
    def __init__(self, binary, scratch):
        super().__init__(binary, scratch, [HOST], with_system_roots=True)
        self.binary = binary
        self.image = self.web_root + IMAGE_PATH

    def publish(self, mebibytes):
        """Serves an image of that size with its .sha512."""
        if os.path.exists(self.image):
            os.unlink(self.image)
        make_image(self.image, mebibytes)
        digest = hashlib.sha512()
        with open(self.image, "rb") as stream:
            for block in iter(lambda: stream.read(1 << 20), b""):
                digest.update(block)
        with open(self.image + ".sha512", "w") as stream:
            stream.write("%s  %s\n" % (digest.hexdigest(), IMAGE_NAME))

    def clear(self):
        self.box.sh("rm -rf /var/lib/kestrow/vms/web /var/lib/kestrow/images/alpine-3.22.qcow2* "
                    "/var/lib/bench")

    def create(self):
        """Runs create under GNU time; returns (wall seconds, peak RSS in KiB)."""
        started = time.monotonic()
        result = self.box.run(["-f", "rss=%M", self.binary, "create", "web", "--os", "alpine",
                               "--pubkey-path", self.key], program="/usr/bin/time", timeout=600)
        elapsed = time.monotonic() - started
        if result.returncode != 0:
            raise SystemExit("kestrow create failed: %r" % result)
        rss = int(result.err.strip().splitlines()[-1].split("=")[1])
        return elapsed, rss

    def curl(self, digest_tool):
        script = ("mkdir -p /var/lib/bench && curl -sS -o /var/lib/bench/image '%s' && "
                  "sync /var/lib/bench/image && %s /var/lib/bench/image >/dev/null"
                  % (URL, digest_tool))
        started = time.monotonic()
        self.box.sh(script, timeout=600)
        return time.monotonic() - started

    def keep_first_half(self):
        """The partial file and metadata that a transfer cut at 50 % leaves."""
        headers = self.box.sh("curl -sSI '%s'" % URL).out
        etag = re.search(r"(?im)^etag: *(.*?)\r?$", headers).group(1)
        total = os.path.getsize(self.image)
        images = self.box.host_path("/var/lib/kestrow/images")
        os.makedirs(images, exist_ok=True)
        partial = os.path.join(images, "alpine-3.22.qcow2.part")
        with open(self.image, "rb") as source, open(partial, "wb") as target:
            left = total // 2
            while left > 0:
                block = source.read(min(left, 1 << 20))
                target.write(block)
                left -= len(block)
        with open(partial + ".meta", "w") as stream:
            stream.write("%s\n%s\n%d\n" % (URL, etag, total))
        for path in (partial, partial + ".meta"):
            os.chmod(path, 0o600)
        self.box.sh("sync")

    def bytes_sent_for_the_image(self):
        with open(os.path.join(self.nginx_prefix, "access.log")) as stream:
            lines = [line.split() for line in stream if " %s " % IMAGE_PATH in line]
        return int(lines[-1][-1]), lines[-1][-2]


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    reason = namespaces_available()
    if reason:
        raise SystemExit(reason)
    scratch = tempfile.mkdtemp(prefix="kestrow-bench-download-", dir="/var/tmp")
    bench = None
    try:
        bench = Bench(binary, scratch)
        bench.publish(1024)
        bench.serve(log_bytes=True)
        creates, cached_creates, rss = [], [], {}
        # "true": the transfer alone, without any digest.
        curls = {"sha256sum": [], "sha512sum": [], "true": []}
        resumes, resumed_bytes = [], []
        for repetition in range(repetitions):
            # Alternating the order spreads what the page cache and the disk carry over.
            tools = ["kestrow", "sha256sum", "sha512sum", "true"]
            for tool in (tools if repetition % 2 == 0 else tools[::-1]):
                bench.clear()
                if tool != "kestrow":
                    curls[tool].append(bench.curl(tool))
                    continue
                elapsed, rss["1 GiB"] = bench.create()
                creates.append(elapsed)
                bench.box.sh("rm -rf /var/lib/kestrow/vms/web")
                cached_creates.append(bench.create()[0])
            bench.clear()
            bench.keep_first_half()
            resumes.append(bench.create()[0])
            resumed_bytes.append(bench.bytes_sent_for_the_image())
        total = os.path.getsize(bench.image)
        bench.clear()
        bench.publish(64)
        rss["64 MiB"] = bench.create()[1]

        create = statistics.median(creates)
        cached = statistics.median(cached_creates)
        download = create - cached
        resume = statistics.median(resumes) - cached
        print("image: 1 GiB over HTTPS (HTTP/2) from nginx on loopback, median of %d runs"
              % repetitions)
        print("kestrow create, image absent:        %7.3f s" % create)
        print("kestrow create, image cached:        %7.3f s" % cached)
        print("kestrow verified download (the difference): %6.3f s" % download)
        for tool, times in curls.items():
            curl = statistics.median(times)
            print("curl -o + sync + %-9s:         %7.3f s   ratio kestrow / it: %.3f"
                  % (tool, curl, download / curl))
        for size in ("64 MiB", "1 GiB"):
            print("kestrow peak RSS, %-6s image:       %6.1f MiB" % (size, rss[size] / 1024))
        print("resume of a transfer cut at 50 %%:    %7.3f s (download part), %.3f of a full one"
              % (resume, resume / download))
        print("  nginx sent for it: %s (status %s); the other half is %d bytes"
              % (", ".join(str(sent) for sent, _ in resumed_bytes), resumed_bytes[-1][1],
                 total - total // 2))
    finally:
        if bench is not None:
            bench.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()

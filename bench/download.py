#!/usr/bin/python3
"""How fast kestrow downloads a base image, against curl, and how much memory it needs for it.

usage: bench/download.py <kestrow binary> [repetitions]

Runs as root inside private mount, network and pid namespaces (the integration tests' sandbox)
with a scratch directory over /var/lib: /etc/hosts sends the image servers' names to 127.0.0.1,
the trusted roots are the system's and a CA made for the run, and nginx serves the images over HTTPS (HTTP/2) on
127.0.0.1:443. Nothing leaves the machine.

For a 1 GiB image it alternates `kestrow create` (which downloads the image, then makes the
overlay and the seed) with `curl -o` of the same URL followed by `sync` of that file, and times a
create whose image is already cached, which is the part of create that is not the download. It
prints median wall times and the ratio of kestrow's download (create minus cached create) to
curl's (the goal is at most 1.10), and kestrow's peak resident memory as GNU time reports it for
a 64 MiB and a 1 GiB image (the goal is under 16 MiB, the same for both). It prints figures only;
it never judges them.
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from https_sandbox import HTTPSSandbox, make_image  # noqa: E402
from sandbox import namespaces_available  # noqa: E402

HOSTS = ["cloud-images.ubuntu.com", "cloud.debian.org", "download.fedoraproject.org",
         "dl-cdn.alpinelinux.org"]
# The OS whose image is served at which size, under the path of its catalogue URL.
IMAGES = {
    "ubuntu": ("/noble/current/noble-server-cloudimg-amd64.img", "ubuntu-24.04.qcow2", 1024),
    "debian": ("/images/cloud/trixie/20251117-2299/debian-13-generic-amd64-20251117-2299.qcow2",
               "debian-13.qcow2", 64),
}


class Bench(HTTPSSandbox):
    def __init__(self, binary, scratch):
        super().__init__(binary, scratch, HOSTS, with_system_roots=True)
        self.binary = binary

    def serve(self):
        for url_path, _, mebibytes in IMAGES.values():
            make_image(self.web_root + url_path, mebibytes)
        super().serve()

    def clear(self, os_name):
        self.box.sh("rm -rf /var/lib/kestrow/vms/web /var/lib/kestrow/images/%s /var/lib/bench"
                    % IMAGES[os_name][1])

    def create(self, os_name):
        """Runs create under GNU time; returns (wall seconds, peak RSS in KiB)."""
        started = time.monotonic()
        result = self.box.run(["-f", "rss=%M", self.binary, "create", "web", "--os", os_name,
                               "--pubkey-path", self.key], program="/usr/bin/time", timeout=600)
        elapsed = time.monotonic() - started
        if result.returncode != 0:
            raise SystemExit("kestrow create failed: %r" % result)
        rss = int(result.err.strip().splitlines()[-1].split("=")[1])
        return elapsed, rss

    def curl(self, os_name):
        url = "https://" + HOSTS[0] + IMAGES[os_name][0]
        script = ("mkdir -p /var/lib/bench && curl -sS -o /var/lib/bench/image '%s' && "
                  "sync /var/lib/bench/image" % url)
        started = time.monotonic()
        self.box.sh(script, timeout=600)
        return time.monotonic() - started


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
        bench.serve()
        creates, cached_creates, curls, rss = [], [], [], {}
        for repetition in range(repetitions):
            # Alternating the order spreads what the page cache and the disk carry over.
            for tool in (("kestrow", "curl") if repetition % 2 == 0 else ("curl", "kestrow")):
                bench.clear("ubuntu")
                if tool == "curl":
                    curls.append(bench.curl("ubuntu"))
                    continue
                elapsed, rss["1 GiB"] = bench.create("ubuntu")
                creates.append(elapsed)
                bench.box.sh("rm -rf /var/lib/kestrow/vms/web")
                cached_creates.append(bench.create("ubuntu")[0])
        bench.clear("debian")
        rss["64 MiB"] = bench.create("debian")[1]

        create = statistics.median(creates)
        cached = statistics.median(cached_creates)
        curl = statistics.median(curls)
        download = create - cached
        print("image: 1 GiB over HTTPS (HTTP/2) from nginx on loopback, median of %d runs"
              % repetitions)
        print("kestrow create, image absent:     %7.3f s" % create)
        print("kestrow create, image cached:     %7.3f s" % cached)
        print("kestrow download (the difference): %6.3f s" % download)
        print("curl -o + sync:                   %7.3f s" % curl)
        print("ratio kestrow download / curl:    %7.3f" % (download / curl))
        print("ratio kestrow create / curl:      %7.3f" % (create / curl))
        for size in ("64 MiB", "1 GiB"):
            print("kestrow peak RSS, %-6s image:    %6.1f MiB" % (size, rss[size] / 1024))
    finally:
        if bench is not None:
            bench.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()

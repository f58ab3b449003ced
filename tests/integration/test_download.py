"""The base image download through `kestrow create`, against real HTTPS servers on loopback.

Each test runs in a sandbox whose /etc/hosts sends the image servers' names (and a few of our
own) to 127.0.0.1 and whose trusted roots (/etc/ssl/certs/ca-certificates.crt) are a test CA made
here, so the binary runs with its real URLs and its real TLS verification.
"""

import fcntl
import hashlib
import json
import os
import pty
import re
import select
import signal
import stat
import struct
import subprocess
import termios
import time
import tty

import pytest

import webserver

HERE = os.path.dirname(os.path.abspath(__file__))
WEBSERVER = os.path.join(HERE, "webserver.py")

FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures")

# Alpine's expected digest comes from its own server, so a test image can pass for it: the tests
# of a download that succeeds use it. The other three refuse test bytes (see the refusal tests).
IMAGE_NAME = "generic_alpine-3.22.2-x86_64-bios-cloudinit-r0.qcow2"
IMAGE_PATH = "/alpine/v3.22/releases/cloud/" + IMAGE_NAME
IMAGE_URL = "https://dl-cdn.alpinelinux.org" + IMAGE_PATH
DIGEST_PATH = IMAGE_PATH + ".sha512"
DIGEST_URL = IMAGE_URL + ".sha512"
IMAGES = "/var/lib/kestrow/images"
CACHE = IMAGES + "/alpine-3.22.qcow2"
PARTIAL = CACHE + ".part"
METADATA = CACHE + ".part.meta"
KEPT = ["alpine-3.22.qcow2.part", "alpine-3.22.qcow2.part.meta"]
DOWNLOADING = b"Downloading alpine cloud image...\n"
CREATED = b"VM created: web OS: alpine\n"
HOSTS = ["cloud-images.ubuntu.com", "cloud.debian.org", "download.fedoraproject.org",
         "dl-cdn.alpinelinux.org", "mirror.kestrow.test", "proxy.kestrow.test"]
KEY = b"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGm0kx2E0xS0cdUaVbJhmQ0mX5n3Uu2y2uWZkxkVgAAA me\n"


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """Keys and certificates made for this run: a trusted CA's and an unknown CA's."""
    directory = str(tmp_path_factory.mktemp("pki"))
    hosts = os.path.join(directory, "hosts")
    with open(hosts, "w") as stream:
        stream.write("127.0.0.1 localhost\n127.0.0.1 %s\n" % " ".join(HOSTS))
    return {"trusted": webserver.make_pki(directory, HOSTS, "trusted"),
            "unknown": webserver.make_pki(directory, HOSTS, "unknown"),
            "hosts": hosts}


@pytest.fixture(scope="session")
def image(tmp_path_factory):
    """A real (tiny) qcow2 image, so that create can make its overlay over the download."""
    path = str(tmp_path_factory.mktemp("image") / "base.qcow2")
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", path, "16M"], check=True)
    with open(path, "rb") as stream:
        data = stream.read()
    # The same length, other bytes: what another build or a bad mirror would serve.
    other = str(tmp_path_factory.mktemp("other") / "other.qcow2")
    with open(other, "wb") as stream:
        stream.write(bytes(byte ^ 0x5a for byte in data))
    return {"path": path, "data": data, "other": other}


def sha512(data):
    return hashlib.sha512(data).hexdigest()


def digest_reply(data):
    """Alpine's .sha512 for data: the digest, two blanks, the image's file name."""
    return {"body": "%s  %s\n" % (sha512(data), IMAGE_NAME)}


def image_routes(image, **reply):
    """The image at IMAGE_PATH (reply's fields added) and its .sha512."""
    return {DIGEST_PATH: digest_reply(image["data"]), IMAGE_PATH: dict(body_file=image["path"],
                                                                       **reply)}


class Web:
    """One sandbox with its servers, and the kestrow runs against them."""

    def __init__(self, box, directory):
        self.box = box
        self.directory = directory
        self.key_path = os.path.join(directory, "key.pub")
        with open(self.key_path, "wb") as stream:
            stream.write(KEY)
        self.routes_path = os.path.join(directory, "routes.json")
        self.logs = {}

    def _spawn(self, name, command, extra=()):
        """Starts `webserver.py command LOG extra...` in the box and waits until it listens."""
        log = os.path.join(self.directory, name + ".log")
        open(log, "w").close()
        self.logs[name] = log
        with open(os.path.join(self.directory, name + ".err"), "wb") as errors:
            process = self.box.spawn(["python3", WEBSERVER, command, log] + list(extra),
                                     stdout=subprocess.PIPE, stderr=errors)
        readable, _, _ = select.select([process.stdout], [], [], 15)
        line = process.stdout.readline() if readable else b""
        if line != b"ready\n":
            raise AssertionError("webserver.py %s did not start: %r" % (command, line))

    def serve(self, routes, certificate):
        """The HTTPS (443) and HTTP (80) server with routes: {path: reply} (see webserver.py)."""
        with open(self.routes_path, "w") as stream:
            json.dump(routes, stream)
        self._spawn("server", "serve", [self.routes_path, certificate["cert"], certificate["key"]])

    def proxy(self):
        self._spawn("proxy", "proxy")

    def stall(self):
        self._spawn("server", "stall")

    def nginx(self, files, certificate, http2):
        """nginx on 443, with or without HTTP/2, serving files: {URL path: host file}."""
        prefix = os.path.join(self.directory, "nginx")
        root = os.path.join(prefix, "www")
        for url_path, source in files.items():
            target = root + url_path
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.link(source, target)
        command = webserver.nginx_config(prefix, root, certificate, http2)
        self.logs["nginx"] = os.path.join(prefix, "access.log")
        self.box.spawn(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert self.box.run([WEBSERVER, "wait", "443"], program="python3").returncode == 0

    def log(self, name="server"):
        with open(self.logs[name]) as stream:
            if name == "nginx":
                return stream.read().splitlines()
            return [json.loads(line) for line in stream]

    def requests(self):
        return [entry for entry in self.log() if entry["event"] == "request"]

    def image_requests(self):
        """The requests of the image's own chain, the checksum file's left out."""
        return [entry for entry in self.requests()
                if entry["path"] not in (DIGEST_PATH, PROBE_PATH)]

    def replies(self, path=IMAGE_PATH):
        return [(entry["status"], entry["sent"]) for entry in self.log()
                if entry["event"] == "reply" and entry["path"] == path]

    def create(self, env=None, wait=True, name="web", os_name="alpine", **run_args):
        args = ["create", name, "--os", os_name, "--pubkey-path", self.key_path]
        if wait:
            return self.box.run(args, env=env, **run_args)
        return self.box.spawn([self.box.binary] + args, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)

    def images(self):
        """The images directory's entries as the tool sees them (mounts inside the box count)."""
        listing = self.box.sh("ls -A %s" % IMAGES).out
        return sorted(listing.split())

    def cached(self):
        with open(self.box.host_path(CACHE), "rb") as stream:
            return stream.read()

    def mode(self, path):
        return stat.S_IMODE(os.stat(self.box.host_path(path)).st_mode)


@pytest.fixture
def web(make_sandbox, pki, tmp_path):
    box = make_sandbox(binds=[(pki["hosts"], "/etc/hosts"),
                              (pki["trusted"]["ca"], "/etc/ssl/certs/ca-certificates.crt")])
    return Web(box, str(tmp_path))


def headers_of(request):
    return {name.lower(): value for name, value in request["headers"]}


def assert_created(result):
    assert (result.returncode, result.stdout, result.stderr) == (0, DOWNLOADING + CREATED, b"")


# A path the tests' own requests use to hear libcurl's words; no kestrow request goes there.
PROBE_PATH = "/libcurl-probe"
PROBE_URL = "https://dl-cdn.alpinelinux.org" + PROBE_PATH


def libcurl_says(web, url):
    """The cause kestrow gives for a failed GET of url, in the words of the installed libcurl:
    curl, on that library, fetches url with kestrow's setting (http and https only; kestrow
    follows redirects itself, one request each, so url is the one that fails), and kestrow starts
    the text in lower case unless its first word is an acronym or a name with a capital inside.
    libcurl's and OpenSSL's wording changes between releases."""
    result = web.box.run(["--silent", "--show-error", "--proto", "=http,https", "--output",
                          "/dev/null", url], program="curl")
    said = re.fullmatch(r"curl: \(\d+\) (.*)\n", result.stderr.decode())
    assert result.returncode != 0 and said, result
    cause = said.group(1)
    first_word = re.match(r"[A-Za-z0-9]*", cause).group(0)
    if len(first_word) > 1 and first_word[0].isupper() and first_word[1:].islower():
        cause = cause[0].lower() + cause[1:]
    return cause


def assert_failed(result, message):
    expected = (2, DOWNLOADING, ("panic: %s\n" % message).encode())
    assert (result.returncode, result.stdout, result.stderr) == expected


@pytest.mark.parametrize("umask", [0o022, 0o000, 0o077], ids=["022", "000", "077"])
def test_image_is_stored_byte_for_byte_with_mode_0644_after_its_digest_file(web, pki, image,
                                                                           umask):
    web.serve(image_routes(image), pki["trusted"])
    result = web.create(umask=umask)
    assert_created(result)
    assert web.cached() == image["data"]
    assert web.mode(CACHE) == 0o644
    assert web.images() == ["alpine-3.22.qcow2"]
    requests = web.requests()
    assert [(r["method"], r["path"], r["version"]) for r in requests] == [
        ("GET", DIGEST_PATH, "HTTP/1.1"), ("GET", IMAGE_PATH, "HTTP/1.1")]
    for request in requests:
        headers = headers_of(request)
        assert headers["host"] == "dl-cdn.alpinelinux.org"
        assert headers["accept-encoding"] == "gzip"
        for absent in ("user-agent", "cookie", "referer", "range", "if-range"):
            assert absent not in headers


@pytest.mark.parametrize("http2, protocol", [(True, "HTTP/2.0"), (False, "HTTP/1.1")],
                         ids=["offered", "not offered"])
def test_http2_is_used_where_the_server_offers_it(web, pki, image, tmp_path, http2, protocol):
    digest_file = str(tmp_path / "digest")
    with open(digest_file, "w") as stream:
        stream.write(digest_reply(image["data"])["body"])
    web.nginx({IMAGE_PATH: image["path"], DIGEST_PATH: digest_file}, pki["trusted"], http2)
    assert_created(web.create())
    assert web.cached() == image["data"]
    assert web.log("nginx") == ["%s GET %s 200" % (protocol, DIGEST_PATH),
                                "%s GET %s 200" % (protocol, IMAGE_PATH)]


@pytest.mark.parametrize("present", ["empty file", "image", "directory"])
def test_anything_at_the_cache_path_is_used_without_a_line_or_a_connection(web, pki, image,
                                                                          present):
    web.serve(image_routes(image), pki["trusted"])
    os.makedirs(web.box.host_path(IMAGES))
    if present == "directory":
        os.mkdir(web.box.host_path(CACHE))
    else:
        with open(web.box.host_path(CACHE), "wb") as stream:
            stream.write(image["data"] if present == "image" else b"")
    result = web.create()
    assert b"Downloading" not in result.stdout
    if present == "image":
        assert (result.returncode, result.stdout, result.stderr) == (0, CREATED, b"")
    elif present == "directory":
        assert os.listdir(web.box.host_path(CACHE)) == []
    else:
        assert web.cached() == b""
    assert web.log() == []


def test_gzip_coded_reply_is_stored_and_checked_decoded(web, pki, image):
    web.serve(image_routes(image, gzip=True), pki["trusted"])
    assert_created(web.create())
    assert web.cached() == image["data"]
    assert headers_of(web.image_requests()[0])["accept-encoding"] == "gzip"


def test_empty_reply_whose_digest_matches_is_cached_as_an_empty_file(web, pki):
    web.serve({DIGEST_PATH: digest_reply(b""), IMAGE_PATH: {"status": 200, "body": ""}},
              pki["trusted"])
    result = web.create()
    assert result.stdout.startswith(DOWNLOADING)
    assert web.images() == ["alpine-3.22.qcow2"]
    assert web.cached() == b""


def redirect_chain(length, last):
    """Routes for IMAGE_PATH -> /hop/1 -> ... -> /hop/<length>, across hosts and through every
    followed status; the last hop's reply is last. Returns (routes, the URL of every request)."""
    hosts = ["cloud-images.ubuntu.com", "mirror.kestrow.test", "cloud.debian.org"]
    statuses = [301, 302, 303, 307, 308]
    urls = [IMAGE_URL] + ["https://%s/hop/%d" % (hosts[i % 3], i) for i in range(1, length + 1)]
    routes = {}
    for i, url in enumerate(urls[:-1]):
        path = IMAGE_PATH if i == 0 else "/hop/%d" % i
        routes[path] = {"status": statuses[i % 5], "location": urls[i + 1], "body": "moved\n",
                        "set_cookie": "session=%d; Path=/" % i}
    routes["/hop/%d" % length] = last
    return routes, urls


def with_digest(routes, image):
    routes[DIGEST_PATH] = digest_reply(image["data"])
    return routes


def test_nine_redirects_are_followed_each_a_get_naming_the_last_location(web, pki, image):
    routes, urls = redirect_chain(9, {"body_file": image["path"]})
    # A relative Location is resolved against the hop that sent it.
    routes["/hop/4"]["location"] = "/hop/5"
    urls[5] = "https://mirror.kestrow.test/hop/5"
    web.serve(with_digest(routes, image), pki["trusted"])
    assert_created(web.create())
    assert web.cached() == image["data"]
    requests = web.image_requests()
    assert ["https://%s%s" % (headers_of(r)["host"], r["path"]) for r in requests] == urls
    assert [r["method"] for r in requests] == ["GET"] * 10
    assert [headers_of(r).get("referer") for r in requests] == [None] + urls[:-1]
    for request in requests:
        assert "cookie" not in headers_of(request)
        assert "user-agent" not in headers_of(request)


def test_tenth_redirect_in_a_row_is_refused_with_its_location(web, pki, image):
    routes, urls = redirect_chain(10, {"body_file": image["path"]})
    web.serve(with_digest(routes, image), pki["trusted"])
    result = web.create()
    assert_failed(result, 'Get "%s": stopped after 10 redirects' % urls[10])
    assert len(web.image_requests()) == 10
    assert web.images() == []


def test_no_referer_from_https_to_plain_http(web, pki, image):
    web.serve(with_digest({IMAGE_PATH: {"status": 302, "location": "http://mirror.kestrow.test/a"},
                           "/a": {"status": 302, "location": "http://mirror.kestrow.test/b"},
                           "/b": {"status": 302, "location": "https://mirror.kestrow.test/c"},
                           "/c": {"body_file": image["path"]}}, image), pki["trusted"])
    assert_created(web.create())
    requests = web.image_requests()
    assert [(r["scheme"], r["path"], headers_of(r).get("referer")) for r in requests] == [
        ("https", IMAGE_PATH, None),
        ("http", "/a", None),
        ("http", "/b", "http://mirror.kestrow.test/a"),
        ("https", "/c", "http://mirror.kestrow.test/b"),
    ]


@pytest.mark.parametrize("routes, message", [
    ({IMAGE_PATH: {"status": 404, "body": "not here\n"}},
     'Get "%s": unexpected HTTP status 404' % IMAGE_URL),
    ({IMAGE_PATH: {"status": 302, "location": "https://mirror.kestrow.test/gone"},
      "/gone": {"status": 500, "body": "oops\n"}},
     'Get "https://mirror.kestrow.test/gone": unexpected HTTP status 500'),
    ({IMAGE_PATH: {"status": 300, "location": "https://mirror.kestrow.test/x"}},
     'Get "%s": unexpected HTTP status 300' % IMAGE_URL),
    ({IMAGE_PATH: {"status": 302}},
     'Get "%s": unexpected HTTP status 302' % IMAGE_URL),
    ({IMAGE_PATH: {"status": 302, "location": "file:///etc/passwd"}},
     'Get "file:///etc/passwd": %s'),
], ids=["404", "500 after a redirect", "300 is no redirect", "302 without Location",
        "redirect to a local file"])
def test_reply_that_is_no_image_is_refused_and_nothing_is_cached(web, pki, image, routes,
                                                                 message):
    web.serve(with_digest(dict(routes), image), pki["trusted"])
    if "%s" in message:
        message %= libcurl_says(web, "file:///etc/passwd")
    assert_failed(web.create(), message)
    assert web.images() == []


# The checksum file is fetched first, under the same rules, so it meets the failure first.
@pytest.mark.parametrize("setup, message", [
    ("cut", 'Get "%s": ' % IMAGE_URL),
    ("untrusted", 'Get "%s": SSL certificate problem: unable to get local issuer certificate'
     % DIGEST_URL),
    ("unreachable", 'Get "%s": failed to connect to dl-cdn.alpinelinux.org port 443: '
     "connection refused" % DIGEST_URL),
    ("proxy unreachable", 'Get "%s": failed to connect to proxy.kestrow.test port 3128: '
     "connection refused" % DIGEST_URL),
])
def test_failed_transfer_leaves_nothing_in_the_cache(web, pki, setup, message):
    body = {"body": "x" * 200000, "cut_after": 100000}
    routes = {DIGEST_PATH: digest_reply(b"x" * 200000), IMAGE_PATH: body, PROBE_PATH: body}
    env = {}
    if setup == "cut":
        web.serve(routes, pki["trusted"])
        message += libcurl_says(web, PROBE_URL)
    elif setup == "untrusted":
        web.serve(routes, pki["unknown"])
    elif setup == "proxy unreachable":
        web.serve(routes, pki["trusted"])
        env = {"HTTPS_PROXY": "http://proxy.kestrow.test:3128"}
    result = web.create(env=env)
    assert_failed(result, message)
    assert web.images() == []


def test_tls_handshake_that_never_ends_fails_after_10_seconds(web, pki):
    web.stall()
    started = time.monotonic()
    result = web.create(timeout=60)
    elapsed = time.monotonic() - started
    assert_failed(result, 'Get "%s": TLS handshake timed out after 10 s' % DIGEST_URL)
    assert 9.5 < elapsed < 15, elapsed
    assert len(web.log()) == 1
    assert web.images() == []


def test_slow_transfer_has_no_time_limit(web, pki, image):
    web.serve(image_routes(image, drip_seconds=11), pki["trusted"])
    started = time.monotonic()
    assert_created(web.create(timeout=60))
    assert time.monotonic() - started > 11
    assert web.cached() == image["data"]


def _inner_pid(process):
    """The pid of the program that nsenter (process) started inside the sandbox."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as stream:
            children = stream.read().split()
        if children:
            return int(children[0])
        time.sleep(0.01)
    raise AssertionError("nsenter started nothing")


def _wait_for_partial_file(web, size=1):
    """Waits until the partial file holds at least size bytes."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            if os.stat(web.box.host_path(PARTIAL)).st_size >= size:
                return
        except FileNotFoundError:
            pass  # not made yet
        time.sleep(0.02)
    raise AssertionError("no partial file of %d bytes appeared" % size)


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                                           signal.SIGKILL],
                         ids=["SIGTERM", "SIGINT", "SIGHUP", "SIGKILL"])
@pytest.mark.parametrize("validator", [None, "etag"])
def test_termination_signal_keeps_a_resumable_partial_and_nothing_else(web, pki, image,
                                                                       signal_number, validator):
    reply = {"stall_after": 100000}
    if validator:
        reply["etag"] = '"v1"'
    web.serve(image_routes(image, **reply), pki["trusted"])
    process = web.create(wait=False)
    pid = _inner_pid(process)
    _wait_for_partial_file(web, 100000)
    os.kill(pid, signal_number)
    stdout, stderr = process.communicate(timeout=30)
    # nsenter passes on the death by the signal.
    assert (process.returncode, stdout, stderr) == (-signal_number, DOWNLOADING, b"")
    images = web.images()
    if signal_number == signal.SIGKILL:
        # No clean-up runs: the next create removes the lock file, and an unresumable partial.
        images.remove(".alpine-3.22.qcow2.lock")
        if not validator:
            images.remove("alpine-3.22.qcow2.part")
    assert images == (KEPT if validator else [])


def test_leftover_of_an_interrupted_download_of_the_first_release_is_removed(web, pki, image):
    web.serve(image_routes(image), pki["trusted"])
    os.makedirs(web.box.host_path(IMAGES))
    for leftover in ("alpine-3.22.qcow2.part-0badf00d", "alpine-3.22.qcow2.part-1",
                     "debian-13.qcow2.part-0badf00d"):
        with open(os.path.join(web.box.host_path(IMAGES), leftover), "wb") as stream:
            stream.write(b"half an image")
    assert_created(web.create())
    assert web.images() == ["alpine-3.22.qcow2", "debian-13.qcow2.part-0badf00d"]
    assert web.cached() == image["data"]


def test_full_disk_fails_the_write_and_leaves_nothing(web, pki):
    # Coded, the body declares a length that fits; decoded, it does not.
    web.serve({DIGEST_PATH: digest_reply(b"x" * (1 << 20)),
               IMAGE_PATH: {"body": "x" * (1 << 20), "gzip": True}}, pki["trusted"])
    os.makedirs(web.box.host_path(IMAGES))
    web.box.sh("mount -t tmpfs -o size=64k tmpfs %s" % IMAGES)
    assert_failed(web.create(), "write %s: no space left on device" % CACHE)
    assert web.images() == []


def test_disk_that_fills_during_a_resumable_download_gets_its_space_back(web, pki, image):
    web.serve(image_routes(image, etag='"v1"', ranges=True, drip_seconds=3), pki["trusted"])
    os.makedirs(web.box.host_path(IMAGES))
    web.box.sh("mount -t tmpfs -o size=1m tmpfs %s" % IMAGES)
    web.box.host_path = web.box.inside_path
    process = web.create(wait=False)
    deadline = time.monotonic() + 15
    while web.box.sh("stat -c %%s %s" % PARTIAL, check=False).out.strip() in ("", "0"):
        assert time.monotonic() < deadline, "no partial file appeared"
        time.sleep(0.02)
    # Something else of the host's takes what is left.
    web.box.sh("head -c 2m /dev/zero > %s/filler" % IMAGES, check=False)
    stdout, stderr = process.communicate(timeout=30)
    assert (process.returncode, stdout, stderr) == (
        2, DOWNLOADING, b"panic: write %s: no space left on device\n" % CACHE.encode())
    # The partial is resumable, but kept it would keep the disk full.
    assert web.images() == ["filler"]
    web.box.sh("rm %s/filler" % IMAGES)
    assert_created(web.create())
    assert web.cached() == image["data"]
    assert "range" not in headers_of(web.image_requests()[1])


@pytest.mark.parametrize("kept", [False, True], ids=["whole body", "rest of a kept partial"])
def test_declared_length_beyond_the_free_space_fails_before_the_body(web, pki, image, kept):
    os.makedirs(web.box.host_path(IMAGES))
    if kept:
        web.serve(image_routes(image, etag='"v1"', ranges=True), pki["trusted"])
        web.box.sh("mount -t tmpfs -o size=128k tmpfs %s" % IMAGES)
        web.box.host_path = web.box.inside_path
        write_kept_partial(web, image["data"][:CUT], '"v1"', len(image["data"]))
        needed = len(image["data"]) - CUT
    else:
        # A declared 1 GiB that never comes: only a refusal before the body ends the create.
        web.serve({DIGEST_PATH: digest_reply(b"x"), IMAGE_PATH: {"stall_after": 0}},
                  pki["trusted"])
        web.box.sh("mount -t tmpfs -o size=1m tmpfs %s" % IMAGES)
        needed = 1 << 30
    space = os.statvfs(web.box.inside_path(IMAGES))
    free = space.f_bavail * space.f_frsize
    assert free < needed
    if not kept:
        assert free == 1 << 20
    result = web.create(timeout=60)
    assert_failed(result, "not enough space for %s: %d bytes needed, %d free" % (CACHE, needed,
                                                                                 free))
    if not kept:
        assert web.images() == []
        return
    # The kept bytes wait for the room that the rest needs, and are resumed once it is there.
    assert web.images() == KEPT
    web.box.sh("mount -o remount,size=4m %s" % IMAGES)
    assert_created(web.create())
    assert web.cached() == image["data"]
    assert_resumed_request(web.image_requests()[-1], CUT, '"v1"')


@pytest.mark.parametrize("fault, reason", [("unprivileged", "permission denied"),
                                           ("read-only", "read-only file system")])
def test_images_directory_that_cannot_take_the_file_fails_the_open(web, pki, image, fault,
                                                                  reason):
    web.serve(image_routes(image), pki["trusted"])
    os.makedirs(web.box.host_path(IMAGES))
    os.makedirs(web.box.host_path("/var/lib/kestrow/vms"))
    run_args = {}
    if fault == "unprivileged":
        # Without search permission the cache test cannot see the path either: that counts as
        # absence, so the download goes ahead and the creation of the file fails.
        os.chmod(web.box.host_path(IMAGES), 0o700)
        run_args["user"] = 65534
    else:
        web.box.sh("mount --bind {0} {0} && mount -o remount,bind,ro {0}".format(IMAGES))
    assert_failed(web.create(**run_args), "open %s: %s" % (CACHE, reason))
    assert len(web.image_requests()) == 1
    assert web.images() == []


PROXY = "http://proxy.kestrow.test:3128"


@pytest.mark.parametrize("env", [{"HTTPS_PROXY": PROXY}, {"https_proxy": PROXY},
                                 {"HTTPS_PROXY": PROXY, "https_proxy": "http://127.0.0.1:9"},
                                 {"HTTPS_PROXY": "", "https_proxy": PROXY}], ids=repr)
def test_https_proxy_from_the_environment_tunnels_the_request(web, pki, image, env):
    web.serve(image_routes(image), pki["trusted"])
    web.proxy()
    assert_created(web.create(env=env))
    assert web.cached() == image["data"]
    # The digest file's request and the image's, through one tunnel.
    assert [(e["method"], e["target"]) for e in web.log("proxy")] == [
        ("CONNECT", "dl-cdn.alpinelinux.org:443")]
    assert len(web.requests()) == 2


@pytest.mark.parametrize("env", [
    {"HTTPS_PROXY": PROXY, "NO_PROXY": "dl-cdn.alpinelinux.org"},
    {"HTTPS_PROXY": PROXY, "NO_PROXY": "example.org, .alpinelinux.org"},
    {"HTTPS_PROXY": PROXY, "no_proxy": "alpinelinux.org"},
    {"HTTPS_PROXY": PROXY, "NO_PROXY": "*"},
    {"ALL_PROXY": PROXY, "all_proxy": PROXY},
    {"HTTP_PROXY": PROXY, "http_proxy": PROXY},
], ids=repr)
def test_request_goes_direct_when_no_proxy_lists_the_host_or_none_is_for_https(web, pki, image,
                                                                              env):
    web.serve(image_routes(image), pki["trusted"])
    web.proxy()
    assert_created(web.create(env=env))
    assert web.log("proxy") == []
    assert len(web.requests()) == 2


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy"])
def test_http_proxy_serves_a_plain_http_hop_reached_by_a_redirect(web, pki, image, variable):
    web.serve(with_digest({IMAGE_PATH: {"status": 302,
                                        "location": "http://mirror.kestrow.test/plain"},
                           "/plain": {"body_file": image["path"]}}, image), pki["trusted"])
    web.proxy()
    assert_created(web.create(env={variable: PROXY}))
    assert web.cached() == image["data"]
    assert [(e["method"], e["target"]) for e in web.log("proxy")] == [
        ("GET", "http://mirror.kestrow.test/plain")]
    assert [(r["scheme"], r["path"]) for r in web.requests()] == [
        ("https", DIGEST_PATH), ("https", IMAGE_PATH), ("http", "/plain")]


def _first_line(process):
    readable, _, _ = select.select([process.stdout], [], [], 15)
    return process.stdout.readline() if readable else b""


def _wait_for_lock_waiter(pid):
    """Waits until the process pid (as the host sees it) is blocked on an flock."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with open("/proc/locks") as stream:
            if any("-> FLOCK" in line and line.split()[5] == str(pid) for line in stream):
                return
        time.sleep(0.02)
    raise AssertionError("process %d does not wait for a lock" % pid)


def _wait_for_lock_holder(inode):
    """Waits until some process holds an flock on the file with that inode number."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with open("/proc/locks") as stream:
            if any("FLOCK" in line and "->" not in line and
                   line.split()[5].endswith(":%d" % inode) for line in stream):
                return
        time.sleep(0.02)
    raise AssertionError("nothing holds a lock on inode %d" % inode)


def _backing_file(web, name):
    disk = "/var/lib/kestrow/vms/%s/disk.qcow2" % name
    info = web.box.run(["info", "--output=json", disk], program="qemu-img")
    assert info.returncode == 0, info
    return json.loads(info.stdout)["backing-filename"]


def test_concurrent_creates_of_one_os_download_its_image_once(web, pki, image, tmp_path):
    gate = str(tmp_path / "gate")
    web.serve(image_routes(image, wait_for=gate), pki["trusted"])
    names = ["vm%d" % i for i in range(8)]
    processes = [web.create(name=name, wait=False) for name in names]
    # The reply waits until each create has found the image absent.
    assert [_first_line(process) for process in processes] == [DOWNLOADING] * 8
    open(gate, "w").close()
    for name, process in zip(names, processes):
        stdout, stderr = process.communicate(timeout=60)
        assert (process.returncode, stdout, stderr) == (
            0, ("VM created: %s OS: alpine\n" % name).encode(), b"")
        assert _backing_file(web, name) == CACHE
    assert [r["path"] for r in web.requests()] == [DIGEST_PATH, IMAGE_PATH]
    assert web.images() == ["alpine-3.22.qcow2"]
    assert web.cached() == image["data"]


@pytest.mark.parametrize("end", ["failed", "killed"])
def test_create_waiting_for_a_download_that_does_not_succeed_downloads_itself(web, pki, image,
                                                                             tmp_path, end):
    gate = str(tmp_path / "gate")
    first_reply = ({"status": 503, "body": "busy\n", "wait_for": gate} if end == "failed"
                   else {"stall_after": 300000})
    web.serve({DIGEST_PATH: digest_reply(image["data"]),
               IMAGE_PATH: {"replies": [first_reply, {"body_file": image["path"]}]}},
              pki["trusted"])
    first = web.create(name="first", wait=False)
    assert _first_line(first) == DOWNLOADING
    if end == "killed":
        _wait_for_partial_file(web)
    second = web.create(name="second", wait=False)
    _wait_for_lock_waiter(_inner_pid(second))
    if end == "failed":
        open(gate, "w").close()
    else:
        os.kill(_inner_pid(first), signal.SIGKILL)
    stdout, stderr = first.communicate(timeout=30)
    if end == "failed":
        assert (first.returncode, stdout, stderr) == (
            2, b"", b'panic: Get "%s": unexpected HTTP status 503\n' % IMAGE_URL.encode())
    else:
        assert (first.returncode, stdout, stderr) == (-signal.SIGKILL, b"", b"")
    stdout, stderr = second.communicate(timeout=60)
    assert (second.returncode, stdout, stderr) == (0, DOWNLOADING + b"VM created: second OS: "
                                                   b"alpine\n", b"")
    assert len(web.image_requests()) == 2
    assert web.images() == ["alpine-3.22.qcow2"]
    assert web.cached() == image["data"]


@pytest.mark.parametrize("cache", ["holds the image", "is empty and the download fails"])
def test_next_create_of_the_os_removes_what_killed_downloads_left(web, pki, image, cache):
    web.serve({DIGEST_PATH: digest_reply(image["data"]), IMAGE_PATH: {"status": 404}},
              pki["trusted"])
    images = web.box.host_path(IMAGES)
    os.makedirs(images)
    if cache == "holds the image":
        with open(os.path.join(images, "alpine-3.22.qcow2"), "wb") as stream:
            stream.write(image["data"])
    for leftover in ("alpine-3.22.qcow2.part-0badf00d", ".alpine-3.22.qcow2.lock",
                     "debian-13.qcow2.part-0badf00d", "alpine-3.22.qcow2.part.meta.new"):
        with open(os.path.join(images, leftover), "wb") as stream:
            stream.write(b"half an image")
    # A kept partial goes once the image is cached, and when it cannot be resumed.
    write_kept_partial(web, image["data"][:1000], '"v1"', len(image["data"]))
    if cache != "holds the image":
        with open(os.path.join(images, "alpine-3.22.qcow2.part.meta"), "w") as stream:
            stream.write("no metadata\n")
    # A partial file of the first release that a download still at work holds locked stays.
    in_use = "alpine-3.22.qcow2.part-inuse"
    open(os.path.join(images, in_use), "w").close()
    web.box.spawn(["flock", IMAGES + "/" + in_use, "sleep", "600"])
    _wait_for_lock_holder(os.stat(os.path.join(images, in_use)).st_ino)
    result = web.create()
    if cache == "holds the image":
        assert (result.returncode, result.stdout, result.stderr) == (0, CREATED, b"")
        assert web.requests() == []
    else:
        assert_failed(result, 'Get "%s": unexpected HTTP status 404' % IMAGE_URL)
    assert [name for name in web.images() if name != "alpine-3.22.qcow2"] == [
        "alpine-3.22.qcow2.part-inuse", "debian-13.qcow2.part-0badf00d"]


def write_kept_partial(web, data, validator, total, location=IMAGE_URL):
    """A partial file and its metadata as a download that was cut off keeps them."""
    images = web.box.host_path(IMAGES)
    os.makedirs(images, exist_ok=True)
    for path, text in ((PARTIAL, data), (METADATA, ("%s\n%s\n%d\n" % (location, validator, total))
                                         .encode())):
        with open(web.box.host_path(path), "wb") as stream:
            stream.write(text)
        os.chmod(web.box.host_path(path), 0o600)


PLANTER = 65534
PLANTED_URL = "https://mirror.kestrow.test/planted"


def plant(web, script):
    """Runs script in the images directory as the local user PLANTER, as one could while the
    directory was open to all for a moment."""
    images = web.box.host_path(IMAGES)
    os.makedirs(images, exist_ok=True)
    os.chmod(images, 0o777)
    result = web.box.run(["-c", "cd %s && %s" % (IMAGES, script)], user=PLANTER, program="/bin/sh")
    assert result.returncode == 0, result
    os.chmod(images, 0o755)


def metadata_text(total, location=IMAGE_URL):
    return "%s\n\"v1\"\n%d\n" % (location, total)


@pytest.mark.parametrize("thing", [
    "another user's partial and metadata", "FIFO at the metadata", "FIFO at the partial",
    "directory at the metadata", "full directory at the partial", "symbolic link at the metadata",
    "symbolic link at the partial", "hard link at the partial", "images directory open to all",
    "another user's lock file, held"])
def test_what_another_hand_put_at_the_partials_names_is_never_adopted_followed_or_waited_on(
        web, pki, image, thing):
    """Each thing stands where a kept partial or its metadata would; the kept partial that the
    old rule would resume is the planter's bytes (or a file of root's elsewhere), so taking it
    over shows in the cache. create ends with the served image in a file of root's own, or
    with an error that names the thing in the way."""
    whole = len(image["data"])
    with open(image["other"], "rb") as stream:
        planted_bytes = stream.read()[:CUT]
    victim = web.box.host_path("/var/lib/victim")
    with open(victim, "wb") as stream:
        stream.write(planted_bytes)
    os.chmod(victim, 0o600)
    web.serve(dict(image_routes(image, etag='"v1"', ranges=True),
                   **{"/planted": {"body_file": image["path"], "etag": '"v1"', "ranges": True}}),
              pki["trusted"])
    part, meta = os.path.basename(PARTIAL), os.path.basename(METADATA)
    message = None
    if thing == "another user's partial and metadata":
        plant(web, "touch %s %s && chmod 0600 %s %s" % (part, meta, part, meta))
        # Filled in by root, so that the test needs no way for the planter to read its bytes.
        for path, data in ((PARTIAL, planted_bytes), (METADATA, metadata_text(whole).encode())):
            with open(web.box.host_path(path), "r+b") as stream:
                stream.write(data)
            assert os.stat(web.box.host_path(path)).st_uid == PLANTER
    elif thing == "FIFO at the metadata":
        write_kept_partial(web, planted_bytes, '"v1"', whole)
        os.unlink(web.box.host_path(METADATA))
        plant(web, "mkfifo %s" % meta)
    elif thing == "FIFO at the partial":
        write_kept_partial(web, planted_bytes, '"v1"', whole)
        os.unlink(web.box.host_path(PARTIAL))
        plant(web, "mkfifo %s" % part)
    elif thing == "directory at the metadata":
        plant(web, "mkdir %s" % meta)
    elif thing == "full directory at the partial":
        plant(web, "mkdir %s && touch %s/mine" % (part, part))
        message = "remove %s: directory not empty" % PARTIAL
    elif thing == "symbolic link at the metadata":
        target = os.path.join(web.directory, "meta")
        with open(target, "w") as stream:
            stream.write(metadata_text(whole, PLANTED_URL))
        plant(web, "ln -s %s %s && printf x > %s" % (target, meta, part))
    elif thing == "symbolic link at the partial":
        write_kept_partial(web, planted_bytes, '"v1"', whole)
        os.unlink(web.box.host_path(PARTIAL))
        plant(web, "ln -s /var/lib/victim %s" % part)
    elif thing == "hard link at the partial":
        # Root's own file under a second name, as a mistaken `ln` leaves it.
        write_kept_partial(web, b"", '"v1"', whole)
        os.unlink(web.box.host_path(PARTIAL))
        os.link(victim, web.box.host_path(PARTIAL))
    elif thing == "images directory open to all":
        os.makedirs(web.box.host_path(IMAGES))
        os.chmod(web.box.host_path(IMAGES), 0o777)
    elif thing == "another user's lock file, held":
        lock = IMAGES + "/.alpine-3.22.qcow2.lock"
        plant(web, "touch %s" % os.path.basename(lock))
        web.box.spawn(["setpriv", "--reuid=%d" % PLANTER, "--regid=%d" % PLANTER,
                       "--clear-groups", "flock", lock, "sleep", "600"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _wait_for_lock_holder(os.stat(web.box.host_path(lock)).st_ino)
    result = web.create(timeout=60)
    paths = [r["path"] for r in web.requests()]
    assert "/planted" not in paths
    for request in web.image_requests():
        assert "range" not in headers_of(request)
    with open(victim, "rb") as stream:
        assert stream.read() == planted_bytes
    assert os.stat(victim).st_nlink == 1
    if message is not None:
        assert_failed(result, message)
        assert web.images() == [part]
        assert paths == [DIGEST_PATH]
        return
    assert_created(result)
    status = os.stat(web.box.host_path(CACHE))
    assert (status.st_uid, stat.S_IMODE(status.st_mode), status.st_nlink) == (0, 0o644, 1)
    assert web.cached() == image["data"]
    assert web.images() == ["alpine-3.22.qcow2"]
    assert web.mode(IMAGES) == 0o755


# Digests that test bytes can never match: the pins of debian and fedora, and for ubuntu a list
# of sums that only the Ubuntu cloud image key may sign.
OTHER_OSES = {
    "debian": ("https://cloud.debian.org/images/cloud/trixie/20251117-2299/"
               "debian-13-generic-amd64-20251117-2299.qcow2", "SHA-512",
               "1882f2d0debfb52254db1b0fc850d222fa68470a644a914d181f744ac1511a6caa1835368362db6dee8"
               "8504a13c726b3ee9de0e43648353f62e90e075f497026"),
    "fedora": ("https://download.fedoraproject.org/pub/fedora/linux/releases/43/Cloud/x86_64/"
               "images/Fedora-Cloud-Base-Generic-43-1.6.x86_64.qcow2", "SHA-256",
               "846574c8a97cd2d8dc1f231062d73107cc85cbbbda56335e264a46e3a6c8ab2f"),
}
UBUNTU_DIRECTORY = "/noble/current/"
UBUNTU_URL = "https://cloud-images.ubuntu.com" + UBUNTU_DIRECTORY
UBUNTU_KEY = "Ubuntu cloud image key D2EB44626FDDC30B513D5BB71A5D6C4C7DB87C81"


def fixture(name):
    with open(os.path.join(FIXTURES, name)) as stream:
        return stream.read()


@pytest.mark.parametrize("os_name", ["debian", "fedora"])
def test_pinned_digest_refuses_other_bytes_and_caches_nothing(web, pki, image, os_name):
    url, algorithm, pin = OTHER_OSES[os_name]
    path = url[url.index("/", len("https://")):]
    web.serve({path: {"body_file": image["path"], "etag": '"v1"'}}, pki["trusted"])
    result = web.create(os_name=os_name)
    got = (hashlib.sha512 if algorithm == "SHA-512" else hashlib.sha256)(image["data"]).hexdigest()
    expected = (2, ("Downloading %s cloud image...\n" % os_name).encode(),
                ('panic: Get "%s": %s mismatch: expected %s, got %s\n'
                 % (url, algorithm, pin, got)).encode())
    assert (result.returncode, result.stdout, result.stderr) == expected
    # The image alone is fetched; a refused body is not kept, even a resumable one.
    assert [r["path"] for r in web.requests()] == [path]
    assert web.images() == []


@pytest.mark.parametrize("routes, message", [
    ({"SHA256SUMS": {"body": fixture("SHA256SUMS")},
      "SHA256SUMS.gpg": {"body": fixture("SHA256SUMS.gpg")}},
     'Get "%sSHA256SUMS.gpg": not signed by the %s' % (UBUNTU_URL, UBUNTU_KEY)),
    ({"SHA256SUMS": {"body": fixture("SHA256SUMS.near-names")},
      "SHA256SUMS.gpg": {"body": fixture("SHA256SUMS.near-names.gpg")}},
     'Get "%sSHA256SUMS.gpg": not signed by the %s' % (UBUNTU_URL, UBUNTU_KEY)),
    ({"SHA256SUMS": {"body": fixture("SHA256SUMS")}, "SHA256SUMS.gpg": {"body": ""}},
     'Get "%sSHA256SUMS.gpg": not signed by the %s' % (UBUNTU_URL, UBUNTU_KEY)),
    ({"SHA256SUMS": {"body": fixture("SHA256SUMS")}},
     'Get "%sSHA256SUMS.gpg": unexpected HTTP status 404' % UBUNTU_URL),
    # Ubuntu's own signature of a list that has no line for the image.
    ({"SHA256SUMS": {"body": fixture("ubuntu-bionic-core-SHA256SUMS")},
      "SHA256SUMS.gpg": {"body": fixture("ubuntu-bionic-core-SHA256SUMS.gpg")}},
     'Get "%sSHA256SUMS": no SHA-256 for noble-server-cloudimg-amd64.img' % UBUNTU_URL),
], ids=["signed by a test key", "near names signed by a test key", "empty signature",
        "no signature", "genuine list without the image"])
def test_ubuntu_takes_its_digest_only_from_a_list_signed_by_its_key(web, pki, image, routes,
                                                                    message):
    served = {UBUNTU_DIRECTORY + name: reply for name, reply in routes.items()}
    served[UBUNTU_DIRECTORY + "noble-server-cloudimg-amd64.img"] = {"body_file": image["path"]}
    web.serve(served, pki["trusted"])
    result = web.create(os_name="ubuntu")
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"Downloading ubuntu cloud image...\n", ("panic: %s\n" % message).encode())
    assert [r["path"] for r in web.requests()] == [UBUNTU_DIRECTORY + "SHA256SUMS",
                                                   UBUNTU_DIRECTORY + "SHA256SUMS.gpg"]
    assert web.images() == []


@pytest.mark.parametrize("digest, message", [
    ({"body": "%s  %s\n" % (sha512(b"other bytes"), IMAGE_NAME)}, None),
    ({"body": sha512(b"other bytes").upper() + "\n"}, None),
    ({"status": 404}, 'Get "%s": unexpected HTTP status 404' % DIGEST_URL),
    ({"body": "<html>captive portal</html>\n"}, 'Get "%s": not a SHA-512 digest' % DIGEST_URL),
    ({"body": "%s  other.qcow2\n" % sha512(b"")}, 'Get "%s": not a SHA-512 digest' % DIGEST_URL),
    ({"body": "0" * (2 << 20)}, 'Get "%s": reply longer than 1048576 bytes' % DIGEST_URL),
], ids=["of other bytes", "bare upper-case hex of other bytes", "missing", "no digest",
        "another file's", "endless"])
def test_alpine_refuses_a_body_its_digest_file_does_not_vouch_for(web, pki, image, digest,
                                                                  message):
    web.serve({DIGEST_PATH: digest, IMAGE_PATH: {"body_file": image["path"]}}, pki["trusted"])
    if message is None:
        message = 'Get "%s": SHA-512 mismatch: expected %s, got %s' % (
            IMAGE_URL, sha512(b"other bytes"), sha512(image["data"]))
        paths = [DIGEST_PATH, IMAGE_PATH]
    else:
        paths = [DIGEST_PATH]
    assert_failed(web.create(), message)
    assert [r["path"] for r in web.requests()] == paths
    assert web.images() == []


def test_mismatch_names_the_final_reply_of_a_redirected_image(web, pki, image):
    web.serve({DIGEST_PATH: digest_reply(b"the real image"),
               IMAGE_PATH: {"status": 302, "location": "https://mirror.kestrow.test/portal"},
               "/portal": {"body": "<html>log in first</html>\n"}}, pki["trusted"])
    assert_failed(web.create(), 'Get "https://mirror.kestrow.test/portal": SHA-512 mismatch: '
                  "expected %s, got %s" % (sha512(b"the real image"),
                                           sha512(b"<html>log in first</html>\n")))
    assert web.images() == []


CUT = 100000
STRONG = {"etag": {"etag": '"v1"'},
          "last-modified": {"last_modified": "Mon, 21 Dec 2026 09:00:00 GMT"}}


def assert_resumed_request(request, start, validator):
    headers = headers_of(request)
    assert headers["range"] == "bytes=%d-" % start
    assert headers["if-range"] == validator
    assert "accept-encoding" not in headers


@pytest.mark.parametrize("validator", list(STRONG))
def test_cut_download_is_kept_privately_and_the_next_create_fetches_only_the_rest(
        web, pki, image, validator):
    reply = dict(body_file=image["path"], ranges=True, **STRONG[validator])
    web.serve({DIGEST_PATH: digest_reply(image["data"]),
               IMAGE_PATH: {"replies": [dict(reply, cut_after=CUT), reply]},
               PROBE_PATH: dict(reply, cut_after=CUT)}, pki["trusted"])
    whole = len(image["data"])
    assert_failed(web.create(), 'Get "%s": %s' % (IMAGE_URL, libcurl_says(web, PROBE_URL)))
    assert web.images() == KEPT
    for path in (PARTIAL, METADATA):
        assert web.mode(path) == 0o600
        opened = web.box.run([path], program="cat", user=65534)
        assert opened.returncode != 0 and b"Permission denied" in opened.stderr, opened
    assert_created(web.create())
    assert web.cached() == image["data"]
    assert web.mode(CACHE) == 0o644
    assert web.images() == ["alpine-3.22.qcow2"]
    first, second = web.image_requests()
    assert "range" not in headers_of(first)
    assert_resumed_request(second, CUT, list(STRONG[validator].values())[0])
    assert web.replies() == [(200, CUT), (206, whole - CUT)]


def test_download_killed_mid_body_is_resumed_by_the_next_create(web, pki, image):
    reply = {"body_file": image["path"], "etag": '"v1"', "ranges": True}
    web.serve({DIGEST_PATH: digest_reply(image["data"]),
               IMAGE_PATH: {"replies": [dict(reply, stall_after=CUT), reply]}}, pki["trusted"])
    process = web.create(wait=False)
    _wait_for_partial_file(web, CUT)
    os.kill(_inner_pid(process), signal.SIGKILL)
    process.communicate(timeout=30)
    assert_created(web.create())
    assert web.cached() == image["data"]
    assert_resumed_request(web.image_requests()[1], CUT, '"v1"')
    assert web.replies() == [(200, CUT), (206, len(image["data"]) - CUT)]
    assert web.images() == ["alpine-3.22.qcow2"]


@pytest.mark.parametrize("second, statuses", [
    ({"etag": '"v2"', "ranges": True}, [200]),
    ({"etag": '"v1"'}, [200]),
    ({"etag": '"v1"', "ranges": True, "range_skew": 1}, [206, 200]),
], ids=["validator changed", "ranges ignored", "206 with a wrong start"])
def test_reply_that_does_not_continue_the_kept_bytes_gives_the_whole_image(web, pki, image,
                                                                         second, statuses):
    whole = len(image["data"])
    first = {"body_file": image["path"], "etag": '"v1"', "cut_after": CUT}
    web.serve({DIGEST_PATH: digest_reply(image["data"]),
               IMAGE_PATH: {"replies": [first, dict(body_file=image["path"], **second)]}},
              pki["trusted"])
    web.create()
    assert_created(web.create())
    assert web.cached() == image["data"]
    assert web.images() == ["alpine-3.22.qcow2"]
    requests = web.image_requests()[1:]
    assert_resumed_request(requests[0], CUT, '"v1"')
    sent = {200: whole, 206: whole - CUT - 1}
    assert web.replies()[1:] == [(status, sent[status]) for status in statuses]
    if len(requests) == 2:
        # Started over once, with a plain request.
        assert "range" not in headers_of(requests[1])
        assert headers_of(requests[1])["accept-encoding"] == "gzip"


@pytest.mark.parametrize("bare", [False, True], ids=["bytes */length", "bare 416"])
@pytest.mark.parametrize("kept, total, replies", [
    ("image", 0, [416]),
    # The first reply declared more than the image holds: the digest decides all the same.
    ("image", 10, [416]),
    ("other", 0, [416, 200]),
], ids=["the image", "a length overstated", "other bytes"])
def test_kept_partial_refused_as_a_range_is_judged_by_its_digest(web, pki, image, bare, kept,
                                                                 total, replies):
    whole = len(image["data"])
    with open(image["other"], "rb") as stream:
        kept_data = image["data"] if kept == "image" else stream.read()
    write_kept_partial(web, kept_data, '"v1"', whole + total)
    web.serve(image_routes(image, etag='"v1"', ranges=True, bare_416=bare), pki["trusted"])
    assert_created(web.create())
    assert web.cached() == image["data"]
    assert web.images() == ["alpine-3.22.qcow2"]
    requests = web.image_requests()
    assert_resumed_request(requests[0], whole, '"v1"')
    assert web.replies() == [(status, {416: 0, 200: whole}[status]) for status in replies]
    if len(requests) == 2:
        assert "range" not in headers_of(requests[1])


@pytest.mark.parametrize("first", [
    {"etag": 'W/"v1"', "last_modified": "Mon, 21 Dec 2026 09:00:00 GMT"},
    {"etag": '"v1"', "gzip": True},
    {},
], ids=["weak etag", "gzip-coded", "no validator"])
def test_reply_that_cannot_be_resumed_safely_keeps_nothing(web, pki, image, first):
    web.serve({DIGEST_PATH: digest_reply(image["data"]),
               IMAGE_PATH: {"replies": [dict(first, body_file=image["path"], cut_after=200),
                                        {"body_file": image["path"], "ranges": True}]}},
              pki["trusted"])
    assert web.create().returncode == 2
    assert web.images() == []
    assert_created(web.create())
    assert web.cached() == image["data"]
    assert "range" not in headers_of(web.image_requests()[1])


def test_bytes_spliced_from_two_mirrors_are_refused_and_the_partial_goes(web, pki, image):
    modified = "Mon, 21 Dec 2026 09:00:00 GMT"
    mirror_a = "https://mirror.kestrow.test/a/image.qcow2"
    mirror_b = "https://cloud.debian.org/b/image.qcow2"
    with open(image["other"], "rb") as stream:
        other = stream.read()
    web.serve({DIGEST_PATH: digest_reply(image["data"]),
               IMAGE_PATH: {"replies": [{"status": 302, "location": mirror_a},
                                        {"status": 302, "location": mirror_b}]},
               "/a/image.qcow2": {"replies": [{"body_file": image["path"], "cut_after": CUT,
                                               "last_modified": modified}, {"status": 503}]},
               "/b/image.qcow2": {"body_file": image["other"], "last_modified": modified,
                                  "ranges": True}}, pki["trusted"])
    web.create()
    assert web.images() == KEPT
    result = web.create()
    assert_failed(result, 'Get "%s": SHA-512 mismatch: expected %s, got %s'
                  % (mirror_b, sha512(image["data"]), sha512(image["data"][:CUT] + other[CUT:])))
    assert web.images() == []
    # The kept location first, then the catalogue's URL with the same range, redirected.
    paths = [(r["path"], headers_of(r).get("range")) for r in web.image_requests()]
    assert paths[2:] == [("/a/image.qcow2", "bytes=%d-" % CUT), (IMAGE_PATH, "bytes=%d-" % CUT),
                         ("/b/image.qcow2", "bytes=%d-" % CUT)]


def _wait_for_lock_waiters(count):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with open("/proc/locks") as stream:
            if sum(1 for line in stream if "-> FLOCK" in line) >= count:
                return
        time.sleep(0.02)
    raise AssertionError("fewer than %d processes wait for a lock" % count)


def test_concurrent_creates_after_a_cut_resume_it_once(web, pki, image, tmp_path):
    gate = str(tmp_path / "gate")
    reply = {"body_file": image["path"], "etag": '"v1"', "ranges": True}
    web.serve({DIGEST_PATH: digest_reply(image["data"]),
               IMAGE_PATH: {"replies": [dict(reply, cut_after=CUT), dict(reply, wait_for=gate)]}},
              pki["trusted"])
    web.create()
    names = ["vm%d" % i for i in range(8)]
    processes = [web.create(name=name, wait=False) for name in names]
    assert [_first_line(process) for process in processes] == [DOWNLOADING] * 8
    _wait_for_lock_waiters(7)
    open(gate, "w").close()
    for name, process in zip(names, processes):
        stdout, stderr = process.communicate(timeout=60)
        assert (process.returncode, stdout, stderr) == (
            0, ("VM created: %s OS: alpine\n" % name).encode(), b"")
    assert web.replies() == [(200, CUT), (206, len(image["data"]) - CUT)]
    assert [r["path"] for r in web.requests()] == [DIGEST_PATH, IMAGE_PATH] * 2
    assert web.cached() == image["data"]
    assert web.images() == ["alpine-3.22.qcow2"]


def test_local_user_cannot_open_the_files_of_a_download_at_work(web, pki, image):
    web.serve(image_routes(image, etag='"v1"', drip_seconds=3), pki["trusted"])
    process = web.create(wait=False)
    _wait_for_partial_file(web)
    for path in (PARTIAL, METADATA, IMAGES + "/.alpine-3.22.qcow2.lock"):
        attempt = web.box.run(["-n", path, "true"], program="flock", user=65534)
        assert attempt.returncode != 0 and b"Permission denied" in attempt.stderr, attempt
    stdout, stderr = process.communicate(timeout=60)
    assert (process.returncode, stdout, stderr) == (0, DOWNLOADING + CREATED, b"")
    assert web.cached() == image["data"]


def test_interrupt_ends_a_create_that_waits_for_another_creates_download(web, pki, image,
                                                                         tmp_path):
    gate = str(tmp_path / "gate")
    web.serve(image_routes(image, wait_for=gate), pki["trusted"])
    first = web.create(name="first", wait=False)
    assert _first_line(first) == DOWNLOADING
    second = web.create(name="second", wait=False)
    pid = _inner_pid(second)
    _wait_for_lock_waiter(pid)
    os.kill(pid, signal.SIGINT)
    stdout, stderr = second.communicate(timeout=10)
    assert (second.returncode, stdout, stderr) == (-signal.SIGINT, DOWNLOADING, b"")
    open(gate, "w").close()
    stdout, stderr = first.communicate(timeout=60)
    assert (first.returncode, stderr) == (0, b"")
    assert web.cached() == image["data"]


def create_on_terminal(web, term="xterm", **create_args):
    """Runs create with standard error on a pseudo-terminal 100 columns wide (standard output
    stays a pipe). Returns (exit status, standard output, everything the terminal got)."""
    master, slave = pty.openpty()
    # Raw: the bytes arrive as written, line feeds without an added carriage return.
    tty.setraw(slave)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 100, 0, 0))
    args = ["create", create_args.pop("name", "web"), "--os", create_args.pop("os_name", "alpine"),
            "--pubkey-path", web.key_path]
    process = web.box.spawn([web.box.binary] + args, env={"TERM": term}, stdout=subprocess.PIPE,
                            stderr=slave)
    os.close(slave)
    terminal = b""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO: the last holder of the terminal's other end has closed it
            break
        if not data:
            break
        terminal += data
    os.close(master)
    stdout = process.stdout.read()
    process.wait(timeout=60)
    return process.returncode, stdout, terminal.decode()


def frames(terminal):
    """Every text that a redraw put on the line, in order."""
    return [part.replace("\x1b[K", "").rstrip("\n") for part in re.split(r"\r", terminal)
            if part.replace("\x1b[K", "").strip("\n")]


def screen(terminal):
    """The lines the terminal shows at the end: a carriage return starts the line over, and every
    redraw erases what is left of the line after it."""
    return [line.rsplit("\r", 1)[-1].replace("\x1b[K", "") for line in terminal.split("\n")]


# The test image is 192.0 KiB.
FRAME = re.compile(r"^(\d+(?:\.\d)?) (B|KiB) of 192\.0 KiB  (\d+)%")
FINAL = re.compile(r"^192\.0 KiB in 0:0\d, [\d.]+ (KiB|MiB)/s, SHA-512 digest matched$")


def test_terminal_shows_bytes_percent_and_a_final_line_while_logs_get_todays_bytes(web, pki,
                                                                                   image):
    web.serve(image_routes(image, drip_seconds=3), pki["trusted"])
    status, stdout, terminal = create_on_terminal(web)
    assert (status, stdout) == (0, DOWNLOADING + CREATED)
    shown = [FRAME.match(text) for text in frames(terminal)[:-1]]
    assert all(shown), frames(terminal)
    done = [float(match.group(1)) * (1024 if match.group(2) == "KiB" else 1) for match in shown]
    assert done == sorted(done) and done[0] < done[-1] == 192 * 1024, frames(terminal)
    assert int(shown[-1].group(3)) == 100 and int(shown[0].group(3)) < 100
    assert any(re.search(r"  [\d.]+ KiB/s  0:0\d left$", text) for text in frames(terminal))
    assert FINAL.match(screen(terminal)[-2]) and screen(terminal)[-1] == "", repr(terminal)
    # Nothing but the line: no other output goes to standard error.
    assert len(screen(terminal)) == 2


@pytest.mark.parametrize("stderr_on_terminal, term", [(True, "dumb"), (False, "xterm")],
                         ids=["TERM=dumb", "a pipe"])
def test_no_progress_where_no_one_watches_a_terminal(web, pki, image, stderr_on_terminal, term):
    web.serve(image_routes(image, drip_seconds=1), pki["trusted"])
    if stderr_on_terminal:
        assert create_on_terminal(web, term=term) == (0, DOWNLOADING + CREATED, "")
    else:
        assert_created(web.create(env={"TERM": term}))


def test_terminal_shows_the_hash_of_the_kept_bytes_and_where_the_resume_starts(web, pki, image):
    reply = {"body_file": image["path"], "etag": '"v1"', "ranges": True}
    web.serve({DIGEST_PATH: digest_reply(image["data"]),
               IMAGE_PATH: {"replies": [dict(reply, cut_after=CUT), reply]}}, pki["trusted"])
    web.create()
    status, stdout, terminal = create_on_terminal(web)
    assert (status, stdout) == (0, DOWNLOADING + CREATED)
    shown = screen(terminal)
    assert shown[0] == "resuming at 97.7 KiB of 192.0 KiB", repr(terminal)
    assert FINAL.match(shown[1]) and shown[2:] == [""], repr(terminal)
    assert frames(terminal)[0] == "checking the kept 97.7 KiB  100%"
    assert web.replies() == [(200, CUT), (206, len(image["data"]) - CUT)]


def test_panic_after_a_progress_line_starts_on_a_line_of_its_own(web, pki, image):
    web.serve({DIGEST_PATH: digest_reply(b"the real image"),
               IMAGE_PATH: {"body_file": image["path"], "drip_seconds": 1}}, pki["trusted"])
    status, stdout, terminal = create_on_terminal(web)
    assert (status, stdout) == (2, DOWNLOADING)
    assert FRAME.match(frames(terminal)[0]), repr(terminal)
    assert screen(terminal) == ['panic: Get "%s": SHA-512 mismatch: expected %s, got %s'
                                % (IMAGE_URL, sha512(b"the real image"), sha512(image["data"])),
                                ""]


@pytest.mark.parametrize("proxied", [False, True], ids=["direct", "through a proxy"])
@pytest.mark.parametrize("os_name", ["alpine", "ubuntu"])
def test_cold_create_fetches_checksum_files_and_image_over_one_tls_connection(web, pki, image,
                                                                              os_name, proxied):
    if os_name == "alpine":
        web.serve(image_routes(image, etag='"v1"'), pki["trusted"])
        host, paths = "dl-cdn.alpinelinux.org", [DIGEST_PATH, IMAGE_PATH]
    else:
        # Ubuntu's own signature of a list without our image: the two checksum files are fetched
        # and the image is refused before its request (test bytes cannot pass for ubuntu's).
        names = {"SHA256SUMS": "ubuntu-bionic-core-SHA256SUMS",
                 "SHA256SUMS.gpg": "ubuntu-bionic-core-SHA256SUMS.gpg"}
        web.serve({UBUNTU_DIRECTORY + name: {"body": fixture(source)}
                   for name, source in names.items()}, pki["trusted"])
        host, paths = "cloud-images.ubuntu.com", [UBUNTU_DIRECTORY + name for name in names]
    env = None
    if proxied:
        web.proxy()
        env = {"HTTPS_PROXY": PROXY}
    result = web.create(os_name=os_name, env=env)
    assert result.returncode == (0 if os_name == "alpine" else 2), result
    assert [r["path"] for r in web.requests()] == paths
    # The server logs a connection once its TLS handshake is done.
    assert [e["scheme"] for e in web.log() if e["event"] == "connection"] == ["https"]
    if proxied:
        assert [(e["method"], e["target"]) for e in web.log("proxy")] == [
            ("CONNECT", host + ":443")]

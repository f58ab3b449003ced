"""The base image download through `kestrow create`, against real HTTPS servers on loopback.

Each test runs in a sandbox whose /etc/hosts sends the image servers' names (and a few of our
own) to 127.0.0.1 and whose trusted roots (/etc/ssl/certs/ca-certificates.crt) are a test CA made
here, so the binary runs with its real URLs and its real TLS verification.
"""

import json
import os
import select
import signal
import stat
import subprocess
import time

import pytest

import webserver

HERE = os.path.dirname(os.path.abspath(__file__))
WEBSERVER = os.path.join(HERE, "webserver.py")

IMAGE_PATH = "/noble/current/noble-server-cloudimg-amd64.img"
IMAGE_URL = "https://cloud-images.ubuntu.com" + IMAGE_PATH
IMAGES = "/var/lib/kestrow/images"
CACHE = IMAGES + "/ubuntu-24.04.qcow2"
DOWNLOADING = b"Downloading ubuntu cloud image...\n"
CREATED = b"VM created: web OS: ubuntu\n"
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
    return {"path": path, "data": data}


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

    def create(self, env=None, wait=True, name="web", **run_args):
        args = ["create", name, "--os", "ubuntu", "--pubkey-path", self.key_path]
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


@pytest.fixture
def web(make_sandbox, pki, tmp_path):
    box = make_sandbox(binds=[(pki["hosts"], "/etc/hosts"),
                              (pki["trusted"]["ca"], "/etc/ssl/certs/ca-certificates.crt")])
    return Web(box, str(tmp_path))


def headers_of(request):
    return {name.lower(): value for name, value in request["headers"]}


def assert_created(result):
    assert (result.returncode, result.stdout, result.stderr) == (0, DOWNLOADING + CREATED, b"")


def assert_failed(result, message):
    expected = (2, DOWNLOADING, ("panic: %s\n" % message).encode())
    assert (result.returncode, result.stdout, result.stderr) == expected


def test_image_is_stored_byte_for_byte_with_mode_0644(web, pki, image):
    web.serve({IMAGE_PATH: {"body_file": image["path"]}}, pki["trusted"])
    result = web.create()
    assert_created(result)
    assert web.cached() == image["data"]
    assert stat.S_IMODE(os.stat(web.box.host_path(CACHE)).st_mode) == 0o644
    assert web.images() == ["ubuntu-24.04.qcow2"]
    [request] = web.requests()
    assert (request["method"], request["path"], request["version"]) == ("GET", IMAGE_PATH,
                                                                         "HTTP/1.1")
    headers = headers_of(request)
    assert headers["host"] == "cloud-images.ubuntu.com"
    assert headers["accept-encoding"] == "gzip"
    for absent in ("user-agent", "cookie", "referer"):
        assert absent not in headers


@pytest.mark.parametrize("http2, protocol", [(True, "HTTP/2.0"), (False, "HTTP/1.1")],
                         ids=["offered", "not offered"])
def test_http2_is_used_where_the_server_offers_it(web, pki, image, http2, protocol):
    web.nginx({IMAGE_PATH: image["path"]}, pki["trusted"], http2)
    assert_created(web.create())
    assert web.cached() == image["data"]
    assert web.log("nginx") == ["%s GET %s 200" % (protocol, IMAGE_PATH)]


@pytest.mark.parametrize("present", ["empty file", "image", "directory"])
def test_anything_at_the_cache_path_is_used_without_a_line_or_a_connection(web, pki, image,
                                                                          present):
    web.serve({IMAGE_PATH: {"body_file": image["path"]}}, pki["trusted"])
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


def test_gzip_coded_reply_is_stored_decoded(web, pki, image):
    web.serve({IMAGE_PATH: {"body_file": image["path"], "gzip": True}}, pki["trusted"])
    assert_created(web.create())
    assert web.cached() == image["data"]
    [request] = web.requests()
    assert headers_of(request)["accept-encoding"] == "gzip"


def test_empty_success_reply_is_cached_as_an_empty_file(web, pki):
    web.serve({IMAGE_PATH: {"status": 200, "body": ""}}, pki["trusted"])
    result = web.create()
    assert result.stdout.startswith(DOWNLOADING)
    assert web.images() == ["ubuntu-24.04.qcow2"]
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


def test_nine_redirects_are_followed_each_a_get_naming_the_last_location(web, pki, image):
    routes, urls = redirect_chain(9, {"body_file": image["path"]})
    # A relative Location is resolved against the hop that sent it.
    routes["/hop/4"]["location"] = "/hop/5"
    urls[5] = "https://mirror.kestrow.test/hop/5"
    web.serve(routes, pki["trusted"])
    assert_created(web.create())
    assert web.cached() == image["data"]
    requests = web.requests()
    assert ["https://%s%s" % (headers_of(r)["host"], r["path"]) for r in requests] == urls
    assert [r["method"] for r in requests] == ["GET"] * 10
    assert [headers_of(r).get("referer") for r in requests] == [None] + urls[:-1]
    for request in requests:
        assert "cookie" not in headers_of(request)
        assert "user-agent" not in headers_of(request)


def test_tenth_redirect_in_a_row_is_refused_with_its_location(web, pki, image):
    routes, urls = redirect_chain(10, {"body_file": image["path"]})
    web.serve(routes, pki["trusted"])
    result = web.create()
    assert_failed(result, 'Get "%s": stopped after 10 redirects' % urls[10])
    assert len(web.requests()) == 10
    assert web.images() == []


def test_no_referer_from_https_to_plain_http(web, pki, image):
    web.serve({IMAGE_PATH: {"status": 302, "location": "http://mirror.kestrow.test/a"},
               "/a": {"status": 302, "location": "http://mirror.kestrow.test/b"},
               "/b": {"status": 302, "location": "https://mirror.kestrow.test/c"},
               "/c": {"body_file": image["path"]}}, pki["trusted"])
    assert_created(web.create())
    requests = web.requests()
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
     'Get "file:///etc/passwd": protocol "file" not supported or disabled in libcurl'),
], ids=["404", "500 after a redirect", "300 is no redirect", "302 without Location",
        "redirect to a local file"])
def test_reply_that_is_no_image_is_refused_and_nothing_is_cached(web, pki, routes, message):
    web.serve(routes, pki["trusted"])
    assert_failed(web.create(), message)
    assert web.images() == []


@pytest.mark.parametrize("setup, message", [
    ("cut", 'Get "%s": transfer closed with 100000 bytes remaining to read' % IMAGE_URL),
    ("untrusted", 'Get "%s": SSL certificate problem: unable to get local issuer certificate'
     % IMAGE_URL),
    ("unreachable", 'Get "%s": failed to connect to cloud-images.ubuntu.com port 443: '
     "connection refused" % IMAGE_URL),
    ("proxy unreachable", 'Get "%s": failed to connect to proxy.kestrow.test port 3128: '
     "connection refused" % IMAGE_URL),
])
def test_failed_transfer_leaves_nothing_in_the_cache(web, pki, setup, message):
    body = {"body": "x" * 200000, "cut_after": 100000}
    env = {}
    if setup == "cut":
        web.serve({IMAGE_PATH: body}, pki["trusted"])
    elif setup == "untrusted":
        web.serve({IMAGE_PATH: body}, pki["unknown"])
    elif setup == "proxy unreachable":
        web.serve({IMAGE_PATH: body}, pki["trusted"])
        env = {"HTTPS_PROXY": "http://proxy.kestrow.test:3128"}
    result = web.create(env=env)
    assert_failed(result, message)
    assert web.images() == []


def test_tls_handshake_that_never_ends_fails_after_10_seconds(web, pki):
    web.stall()
    started = time.monotonic()
    result = web.create(timeout=60)
    elapsed = time.monotonic() - started
    assert_failed(result, 'Get "%s": TLS handshake timed out after 10 s' % IMAGE_URL)
    assert 9.5 < elapsed < 15, elapsed
    assert len(web.log()) == 1
    assert web.images() == []


def test_slow_transfer_has_no_time_limit(web, pki, image):
    web.serve({IMAGE_PATH: {"body_file": image["path"], "drip_seconds": 11}}, pki["trusted"])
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


def _wait_for_partial_file(web):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            if any(".part-" in name for name in os.listdir(web.box.host_path(IMAGES))):
                return
        except FileNotFoundError:
            pass  # the store is not made yet
        time.sleep(0.02)
    raise AssertionError("no partial file appeared")


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_termination_signal_during_the_transfer_leaves_nothing(web, pki, signal_number):
    web.serve({IMAGE_PATH: {"stall_after": 300000}}, pki["trusted"])
    process = web.create(wait=False)
    pid = _inner_pid(process)
    _wait_for_partial_file(web)
    os.kill(pid, signal_number)
    stdout, stderr = process.communicate(timeout=30)
    # nsenter passes on the death by the signal.
    assert (process.returncode, stdout, stderr) == (-signal_number, DOWNLOADING, b"")
    assert web.images() == []


def test_leftover_of_an_interrupted_download_of_the_same_image_is_removed(web, pki, image):
    web.serve({IMAGE_PATH: {"body_file": image["path"]}}, pki["trusted"])
    os.makedirs(web.box.host_path(IMAGES))
    for leftover in ("ubuntu-24.04.qcow2.part-0badf00d", "ubuntu-24.04.qcow2.part-1",
                     "debian-13.qcow2.part-0badf00d"):
        with open(os.path.join(web.box.host_path(IMAGES), leftover), "wb") as stream:
            stream.write(b"half an image")
    assert_created(web.create())
    assert web.images() == ["debian-13.qcow2.part-0badf00d", "ubuntu-24.04.qcow2"]
    assert web.cached() == image["data"]


def test_full_disk_fails_the_write_and_leaves_nothing(web, pki):
    web.serve({IMAGE_PATH: {"body": "x" * (1 << 20)}}, pki["trusted"])
    os.makedirs(web.box.host_path(IMAGES))
    web.box.sh("mount -t tmpfs -o size=64k tmpfs %s" % IMAGES)
    assert_failed(web.create(), "write %s: no space left on device" % CACHE)
    assert web.images() == []


@pytest.mark.parametrize("fault, reason", [("unprivileged", "permission denied"),
                                           ("read-only", "read-only file system")])
def test_images_directory_that_cannot_take_the_file_fails_the_open(web, pki, image, fault,
                                                                  reason):
    web.serve({IMAGE_PATH: {"body_file": image["path"]}}, pki["trusted"])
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
    assert len(web.requests()) == 1
    assert web.images() == []


PROXY = "http://proxy.kestrow.test:3128"


@pytest.mark.parametrize("env", [{"HTTPS_PROXY": PROXY}, {"https_proxy": PROXY},
                                 {"HTTPS_PROXY": PROXY, "https_proxy": "http://127.0.0.1:9"},
                                 {"HTTPS_PROXY": "", "https_proxy": PROXY}], ids=repr)
def test_https_proxy_from_the_environment_tunnels_the_request(web, pki, image, env):
    web.serve({IMAGE_PATH: {"body_file": image["path"]}}, pki["trusted"])
    web.proxy()
    assert_created(web.create(env=env))
    assert web.cached() == image["data"]
    assert [(e["method"], e["target"]) for e in web.log("proxy")] == [
        ("CONNECT", "cloud-images.ubuntu.com:443")]
    assert len(web.requests()) == 1


@pytest.mark.parametrize("env", [
    {"HTTPS_PROXY": PROXY, "NO_PROXY": "cloud-images.ubuntu.com"},
    {"HTTPS_PROXY": PROXY, "NO_PROXY": "example.org, .ubuntu.com"},
    {"HTTPS_PROXY": PROXY, "no_proxy": "ubuntu.com"},
    {"HTTPS_PROXY": PROXY, "NO_PROXY": "*"},
    {"ALL_PROXY": PROXY, "all_proxy": PROXY},
    {"HTTP_PROXY": PROXY, "http_proxy": PROXY},
], ids=repr)
def test_request_goes_direct_when_no_proxy_lists_the_host_or_none_is_for_https(web, pki, image,
                                                                              env):
    web.serve({IMAGE_PATH: {"body_file": image["path"]}}, pki["trusted"])
    web.proxy()
    assert_created(web.create(env=env))
    assert web.log("proxy") == []
    assert len(web.requests()) == 1


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy"])
def test_http_proxy_serves_a_plain_http_hop_reached_by_a_redirect(web, pki, image, variable):
    web.serve({IMAGE_PATH: {"status": 302, "location": "http://mirror.kestrow.test/plain"},
               "/plain": {"body_file": image["path"]}}, pki["trusted"])
    web.proxy()
    assert_created(web.create(env={variable: PROXY}))
    assert web.cached() == image["data"]
    assert [(e["method"], e["target"]) for e in web.log("proxy")] == [
        ("GET", "http://mirror.kestrow.test/plain")]
    assert [(r["scheme"], r["path"]) for r in web.requests()] == [("https", IMAGE_PATH),
                                                                 ("http", "/plain")]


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
    web.serve({IMAGE_PATH: {"body_file": image["path"], "wait_for": gate}}, pki["trusted"])
    names = ["vm%d" % i for i in range(8)]
    processes = [web.create(name=name, wait=False) for name in names]
    # The reply waits until each create has found the image absent.
    assert [_first_line(process) for process in processes] == [DOWNLOADING] * 8
    open(gate, "w").close()
    for name, process in zip(names, processes):
        stdout, stderr = process.communicate(timeout=60)
        assert (process.returncode, stdout, stderr) == (
            0, ("VM created: %s OS: ubuntu\n" % name).encode(), b"")
        assert _backing_file(web, name) == CACHE
    assert len(web.requests()) == 1
    assert web.images() == ["ubuntu-24.04.qcow2"]
    assert web.cached() == image["data"]


@pytest.mark.parametrize("end", ["failed", "killed"])
def test_create_waiting_for_a_download_that_does_not_succeed_downloads_itself(web, pki, image,
                                                                             tmp_path, end):
    gate = str(tmp_path / "gate")
    first_reply = ({"status": 503, "body": "busy\n", "wait_for": gate} if end == "failed"
                   else {"stall_after": 300000})
    web.serve({IMAGE_PATH: {"replies": [first_reply, {"body_file": image["path"]}]}},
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
                                                   b"ubuntu\n", b"")
    assert len(web.requests()) == 2
    assert web.images() == ["ubuntu-24.04.qcow2"]
    assert web.cached() == image["data"]


@pytest.mark.parametrize("cache", ["holds the image", "is empty and the download fails"])
def test_next_create_of_the_os_removes_what_killed_downloads_left(web, pki, image, cache):
    web.serve({IMAGE_PATH: {"status": 404}}, pki["trusted"])
    images = web.box.host_path(IMAGES)
    os.makedirs(images)
    if cache == "holds the image":
        with open(os.path.join(images, "ubuntu-24.04.qcow2"), "wb") as stream:
            stream.write(image["data"])
    for leftover in ("ubuntu-24.04.qcow2.part-0badf00d", ".ubuntu-24.04.qcow2.lock",
                     "debian-13.qcow2.part-0badf00d"):
        with open(os.path.join(images, leftover), "wb") as stream:
            stream.write(b"half an image")
    # A partial file that a download still at work holds locked stays.
    in_use = "ubuntu-24.04.qcow2.part-inuse"
    open(os.path.join(images, in_use), "w").close()
    web.box.spawn(["flock", IMAGES + "/" + in_use, "sleep", "600"])
    _wait_for_lock_holder(os.stat(os.path.join(images, in_use)).st_ino)
    result = web.create()
    if cache == "holds the image":
        assert (result.returncode, result.stdout, result.stderr) == (0, CREATED, b"")
        assert web.requests() == []
    else:
        assert_failed(result, 'Get "%s": unexpected HTTP status 404' % IMAGE_URL)
    assert [name for name in web.images() if name != "ubuntu-24.04.qcow2"] == [
        "debian-13.qcow2.part-0badf00d", "ubuntu-24.04.qcow2.part-inuse"]

"""Small servers for the download tests and the download benchmark.

Run inside a sandbox, each prints "ready" once it listens:

  webserver.py serve LOG ROUTES CERT KEY   HTTPS on 127.0.0.1:443 and plain HTTP on 127.0.0.1:80
  webserver.py proxy LOG                   an HTTP proxy on 127.0.0.1:3128 (CONNECT and plain GET)
  webserver.py stall LOG                   accepts TCP on 127.0.0.1:443 and never says a word
  webserver.py wait PORT                   (no server) waits until 127.0.0.1:PORT accepts

ROUTES is a JSON object from request path to a reply, whose fields are all optional:
  status (200), body (text) or body_file (path), gzip (send the body gzip-coded),
  location, set_cookie, cut_after (declare the whole length, send this many bytes, close),
  drip_seconds (send the body in pieces over this many seconds),
  stall_after (send this many bytes of the body, or of a declared 1 GiB body of "x" when the route
  has none, then wait forever), wait_for (a path: the reply waits until a file stands there),
  etag, last_modified (sent as those headers), ranges (answer a Range: bytes=<start>- request
  whose If-Range, if any, is the etag or the last_modified: 206 with the rest, or 416 when start
  is at or past the end, with Content-Range "bytes */<length>" unless bare_416), range_skew (a 206 that starts this many bytes after the start asked
  for, and says so), headers (more [name, value] pairs).
A route may instead be {"replies": [reply, ...]}: the first request of its path gets the first
reply, the next the next, and every request after the last reply gets the last one again.
A path without a route gets 404. LOG receives one JSON line per connection, per request and per reply (its status and the number of
body bytes it sent).

Imported, it makes the test PKI (make_pki) and an nginx configuration for HTTP/2 (nginx_config).
"""

import gzip
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

_log_lock = threading.Lock()


def _openssl(directory, *args):
    subprocess.run(["openssl"] + list(args), cwd=directory, check=True, capture_output=True)


def make_pki(directory, hosts, name):
    """A CA and a server certificate for hosts and 127.0.0.1 signed by it, made in directory.

    Returns the paths: {"ca": ..., "cert": ..., "key": ...}."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl(directory, "req", "-x509", *ec, "-keyout", name + "-ca.key", "-out", name + "-ca.crt",
             "-days", "2", "-subj", "/CN=kestrow test CA " + name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _openssl(directory, "req", *ec, "-keyout", name + ".key", "-out", name + ".csr",
             "-subj", "/CN=" + hosts[0])
    with open(os.path.join(directory, name + ".ext"), "w") as stream:
        stream.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                     % ",".join(["DNS:" + host for host in hosts] + ["IP:127.0.0.1"]))
    _openssl(directory, "x509", "-req", "-in", name + ".csr", "-CA", name + "-ca.crt",
             "-CAkey", name + "-ca.key", "-CAcreateserial", "-out", name + ".crt", "-days", "2",
             "-extfile", name + ".ext")
    return {"ca": os.path.join(directory, name + "-ca.crt"),
            "cert": os.path.join(directory, name + ".crt"),
            "key": os.path.join(directory, name + ".key")}


def nginx_config(prefix, root, certificate, http2=True, log_bytes=False):
    """Writes prefix/nginx.conf: static files from root over HTTPS on 127.0.0.1:443, each request
    logged to prefix/access.log as "<protocol> <method> <uri> <status>", followed by the number of
    body bytes sent with log_bytes. Returns the command line that runs it in the foreground."""
    for directory in ("logs", "tmp"):
        os.makedirs(os.path.join(prefix, directory), exist_ok=True)
    temp_paths = "".join("  %s_temp_path %s/tmp/%s;\n" % (kind, prefix, kind)
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    config = (
        "user root;\n"
        "worker_processes 1;\n"
        "pid %(prefix)s/nginx.pid;\n"
        "error_log %(prefix)s/error.log;\n"
        "events {}\n"
        "http {\n"
        "  log_format protocol '$server_protocol $request_method $request_uri $status%(bytes)s';\n"
        "  access_log %(prefix)s/access.log protocol;\n"
        "%(temp_paths)s"
        "  sendfile on;\n"
        "  server {\n"
        "    listen 127.0.0.1:443 ssl%(http2)s;\n"
        "    ssl_certificate %(cert)s;\n"
        "    ssl_certificate_key %(key)s;\n"
        "    root %(root)s;\n"
        "  }\n"
        "}\n") % {"prefix": prefix, "temp_paths": temp_paths, "root": root,
                  "cert": certificate["cert"], "key": certificate["key"],
                  "http2": " http2" if http2 else "",
                  "bytes": " $body_bytes_sent" if log_bytes else ""}
    path = os.path.join(prefix, "nginx.conf")
    with open(path, "w") as stream:
        stream.write(config)
    return ["nginx", "-p", prefix, "-c", path, "-g", "daemon off;"]


def wait_for_port(port, seconds=15):
    """Waits until something accepts TCP connections on 127.0.0.1:port; False on time-out."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def log(log_path, **entry):
    with _log_lock, open(log_path, "a") as stream:
        stream.write(json.dumps(entry) + "\n")


def ready():
    sys.stdout.write("ready\n")
    sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        log(self.server.log_path, event="connection", scheme=self.server.scheme)

    def do_GET(self):
        self._reply()

    def do_POST(self):
        self._reply()

    def do_HEAD(self):
        self._reply()

    def _reply(self):
        log(self.server.log_path, event="request", scheme=self.server.scheme,
            method=self.command, path=self.path, version=self.request_version,
            headers=[[name, value] for name, value in self.headers.items()])
        route = self.server.routes.get(self.path)
        if route is None:
            route = {"status": 404, "body": "no route\n"}
        if "replies" in route:
            with _log_lock:
                count = self.server.reply_counts.get(self.path, 0)
                self.server.reply_counts[self.path] = count + 1
            route = route["replies"][min(count, len(route["replies"]) - 1)]
        while "wait_for" in route and not os.path.exists(route["wait_for"]):
            time.sleep(0.02)
        body = route.get("body", "").encode()
        if "body_file" in route:
            with open(route["body_file"], "rb") as stream:
                body = stream.read()
        status, content_range, body = self._range(route, body)
        log(self.server.log_path, event="reply", path=self.path, status=status,
            sent=min(len(body), route.get("cut_after", len(body)),
                     route.get("stall_after", len(body))))
        self.send_response(status)
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        if "etag" in route:
            self.send_header("ETag", route["etag"])
        if "last_modified" in route:
            self.send_header("Last-Modified", route["last_modified"])
        if content_range:
            self.send_header("Content-Range", content_range)
        if route.get("gzip"):
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        if "location" in route:
            self.send_header("Location", route["location"])
        if "set_cookie" in route:
            self.send_header("Set-Cookie", route["set_cookie"])
        if "stall_after" in route:
            whole = body if body else b"x" * (1 << 30)
            self.send_header("Content-Length", str(len(whole)))
            self.end_headers()
            self.wfile.write(whole[:route["stall_after"]])
            self.wfile.flush()
            time.sleep(3600)
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if "drip_seconds" in route:
            # A slow server: the body in pieces, one a second.
            pieces = route["drip_seconds"] + 1
            step = -(-len(body) // pieces)
            for start in range(0, len(body), step):
                if start:
                    time.sleep(1)
                self.wfile.write(body[start:start + step])
                self.wfile.flush()
            return
        if "cut_after" in route:
            self.wfile.write(body[:route["cut_after"]])
            self.wfile.flush()
            self.close_connection = True
            return
        if self.command != "HEAD":
            self.wfile.write(body)


    def _range(self, route, body):
        """The status, Content-Range and body of the reply to this request."""
        asked = self.headers.get("Range", "")
        if not (route.get("ranges") and asked.startswith("bytes=") and asked.endswith("-")):
            return route.get("status", 200), None, body
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range not in (route.get("etag"), route.get("last_modified")):
            return route.get("status", 200), None, body
        start = int(asked[len("bytes="):-1]) + route.get("range_skew", 0)
        if start >= len(body):
            return 416, None if route.get("bare_416") else "bytes */%d" % len(body), b""
        return 206, "bytes %d-%d/%d" % (start, len(body) - 1, len(body)), body[start:]


class PlainServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    scheme = "http"


class TLSServer(PlainServer):
    scheme = "https"

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so that one client that never
        # completes it does not hold up the others.
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            request.close()


def serve(log_path, routes_path, cert, key):
    with open(routes_path) as stream:
        routes = json.load(stream)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    servers = []
    for server_class, port in ((TLSServer, 443), (PlainServer, 80)):
        server = server_class(("127.0.0.1", port), Handler)
        server.routes, server.log_path, server.context = routes, log_path, context
        server.reply_counts = {}
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ready()
    threading.Event().wait()


def _pump(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [])
        for source in readable:
            data = source.recv(65536)
            if not data:
                return
            (b if source is a else a).sendall(data)


class ProxyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(65536)
            if not data:
                return
            head += data
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = [line.split(": ", 1) for line in lines[1:]]
        log(self.server.log_path, event="proxy", method=method, target=target, headers=headers)
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)))
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
        else:
            url = urllib.parse.urlsplit(target)
            upstream = socket.create_connection((url.hostname, url.port or 80))
            forwarded = ["%s %s HTTP/1.1" % (method, url.path or "/")]
            forwarded += ["%s: %s" % (name, value) for name, value in headers
                          if not name.lower().startswith("proxy-") and name.lower() != "connection"]
            forwarded.append("Connection: close")
            upstream.sendall(("\r\n".join(forwarded) + "\r\n\r\n").encode("latin-1") + rest)
        with upstream:
            _pump(self.request, upstream)


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def proxy(log_path):
    server = ProxyServer(("127.0.0.1", 3128), ProxyHandler)
    server.log_path = log_path
    ready()
    server.serve_forever()


def stall(log_path):
    listener = socket.create_server(("127.0.0.1", 443))
    held = []
    ready()
    while True:
        connection, _ = listener.accept()
        held.append(connection)
        log(log_path, event="connection", scheme="tcp")


def wait(port):
    sys.exit(0 if wait_for_port(int(port)) else 1)


if __name__ == "__main__":
    command, arguments = sys.argv[1], sys.argv[2:]
    {"serve": serve, "proxy": proxy, "stall": stall, "wait": wait}[command](*arguments)

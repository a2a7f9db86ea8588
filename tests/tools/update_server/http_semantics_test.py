#!/usr/bin/python3
"""veldrith-update-server's HTTP semantics, checked with raw requests against the real program.

Every response is also parsed by h11, an independent HTTP/1.1 implementation, so a malformed answer
fails whatever its status. Where nginx is the reference, the same request goes to nginx serving the
same tree, and the table says whether the two agree or how and why they differ.

Usage: http_semantics_test.py SERVER_BINARY [NGINX_BINARY]   (run by CTest; loopback only)
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import h11

SERVER = None
NGINX = "/usr/sbin/nginx"
OURS_ADDRESS = "127.0.31.1"
NGINX_ADDRESS = "127.0.31.2"
PORT = 80
OLD = "Tue, 15 Dec 2020 08:30:00 GMT"


def wait_for_port(address, port, seconds=5.0):
    end = time.time() + seconds
    while time.time() < end:
        try:
            with socket.create_connection((address, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Exchange:
    """One raw request and the response as h11 read it."""

    def __init__(self):
        self.interim = []       # h11.InformationalResponse events
        self.response = None    # the h11.Response
        self.body = b""
        self.raw = b""
        self.closed = False     # the server closed the connection
        self.seconds = 0.0      # until the final response was complete

    @property
    def status(self):
        return self.response.status_code if self.response else None

    def header(self, name):
        if not self.response:
            return None
        values = [v.decode("latin-1") for n, v in self.response.headers if n.decode().lower() == name.lower()]
        return ", ".join(values) if values else None

    def raw_head(self, status):
        """The raw field lines of the head with this status (for what h11 does not show, such as a 1xx's
        fields); empty for a head without fields."""
        start = re.search(rb"HTTP/1\.[01] %d [^\r\n]*\r\n" % status, self.raw)
        if not start:
            return None
        rest = self.raw[start.end():]
        return rest[:rest.find(b"\r\n")].decode("latin-1") if rest.startswith(b"\r\n") else \
            rest[:rest.find(b"\r\n\r\n")].decode("latin-1")


def exchange(address, raw, method="GET", seconds=10.0, send_after_interim=b""):
    """Sends raw bytes, reads until the final response is complete or the server closes."""
    client = h11.Connection(our_role=h11.CLIENT)
    # h11 needs a request of the same method to know how the response is framed (HEAD has no body).
    client.send(h11.Request(method=method if method == "HEAD" else "GET", target="/", headers=[("Host", "x")]))
    client.send(h11.EndOfMessage())
    result = Exchange()
    start = time.time()
    with socket.create_connection((address, PORT), timeout=seconds) as s:
        s.sendall(raw)
        end = start + seconds
        done = False
        while not done and time.time() < end:
            s.settimeout(max(0.05, end - time.time()))
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                data = b""
            result.raw += data
            if not data:
                result.closed = True
            client.receive_data(data)
            while True:
                event = client.next_event()
                if event is h11.NEED_DATA or event is h11.PAUSED:
                    break
                if isinstance(event, h11.InformationalResponse):
                    result.interim.append(event)
                    if send_after_interim:
                        s.sendall(send_after_interim)
                elif isinstance(event, h11.Response):
                    result.response = event
                elif isinstance(event, h11.Data):
                    result.body += bytes(event.data)
                elif isinstance(event, (h11.EndOfMessage, h11.ConnectionClosed)):
                    done = True
                    break
            if not data:
                break
        result.seconds = time.time() - start
        if done and not result.closed:
            # Does the server end the connection after this answer? Wait a little for it.
            s.settimeout(1.0)
            try:
                result.closed = s.recv(65536) == b""
            except ConnectionResetError:
                result.closed = True
            except socket.timeout:
                pass
    return result


class Servers:
    """veldrith-update-server and nginx on the same tree, each on its own loopback address."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="http-semantics-")
        self.root = os.path.join(self.dir, "site")
        os.makedirs(os.path.join(self.root, "d"))
        with open(os.path.join(self.root, "d", "b.bin"), "wb") as f:
            f.write(bytes(range(256)) * 12)
        with open(os.path.join(self.root, "d", "a.txt"), "wb") as f:
            f.write(b"hello\n")
        hour_ago = time.time() - 3600
        for name in ("b.bin", "a.txt"):
            os.utime(os.path.join(self.root, "d", name), (hour_ago, hour_ago))
        self.log_path = os.path.join(self.dir, "server.log")
        self.log = open(self.log_path, "wb")
        self.ours = subprocess.Popen([SERVER, "--root", self.root, "--listen", "%s:%d" % (OURS_ADDRESS, PORT)],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.nginx = None
        if NGINX and os.path.exists(NGINX):
            prefix = os.path.join(self.dir, "nginx")
            os.makedirs(prefix)
            conf = os.path.join(prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write("daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\n"
                        "pid %s/nginx.pid;\nerror_log %s/error.log;\nevents { worker_connections 64; }\n"
                        "http {\n  access_log off;\n  client_body_temp_path %s;\n"
                        "  types { text/plain txt; }\n  default_type application/octet-stream;\n"
                        # RFC 9110's rule for If-Modified-Since ("not modified since"), not nginx's
                        # default exact match, so that both servers answer by the same rule.
                        "  if_modified_since before;\n"
                        "  server { listen %s:%d; root %s; }\n}\n"
                        % (prefix, prefix, prefix, NGINX_ADDRESS, PORT, self.root))
            self.nginx = subprocess.Popen([NGINX, "-p", prefix, "-c", conf], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        if not wait_for_port(OURS_ADDRESS, PORT):
            raise RuntimeError("veldrith-update-server did not listen")
        if self.nginx and not wait_for_port(NGINX_ADDRESS, PORT):
            raise RuntimeError("nginx did not listen")

    def validators(self, address):
        head = exchange(address, b"HEAD /d/b.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HEAD")
        return head.header("ETag"), head.header("Last-Modified")

    def server_log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1")

    def stop(self):
        for p in (self.ours, self.nginx):
            if p:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


SAME = "same"

# Raw requests, one per line of the table: name, request ({etag} and {date} are each server's own
# validators of /d/b.bin), method for framing, our status, nginx's status (SAME, or a status and the
# reason the two differ), and further checks of our answer.
C = "Connection: close\r\n"
CASES = [
    # Conditional requests (RFC 9110 section 13.2.2: If-Match, If-Unmodified-Since, If-None-Match,
    # If-Modified-Since, then If-Range).
    ("If-None-Match with the current tag", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-None-Match: {etag}\r\n" + C,
     "GET", 304, SAME),
    ("If-None-Match with the tag made weak", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-None-Match: W/{etag}\r\n" + C,
     "GET", 304, SAME),
    ("If-None-Match: *", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-None-Match: *\r\n" + C, "GET", 304, SAME),
    ("If-None-Match with another tag", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"other\"\r\n" + C,
     "GET", 200, SAME),
    ("If-None-Match with a list holding the tag",
     "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"other\", {etag}\r\n" + C, "GET", 304, SAME),
    ("If-None-Match on two lines", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"other\"\r\n"
     "If-None-Match: {etag}\r\n" + C, "GET", 304,
     (400, "nginx refuses a repeated If-None-Match; RFC 9110 section 5.3 makes the lines one list")),
    ("HEAD with If-None-Match", "HEAD /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-None-Match: {etag}\r\n" + C,
     "HEAD", 304, SAME),
    ("If-Modified-Since with Last-Modified", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: {date}\r\n" + C,
     "GET", 304, SAME),
    ("If-Modified-Since long ago", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " + OLD + "\r\n" + C,
     "GET", 200, SAME),
    ("If-Modified-Since unreadable", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: yesterday\r\n" + C,
     "GET", 200, SAME),
    ("If-None-Match decides before If-Modified-Since",
     "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"other\"\r\nIf-Modified-Since: {date}\r\n" + C,
     "GET", 200, SAME),
    ("If-Match with another tag", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Match: \"other\"\r\n" + C,
     "GET", 412, SAME),
    ("If-Match with the current tag", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Match: {etag}\r\n" + C,
     "GET", 200, SAME),
    ("If-Match: *", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Match: *\r\n" + C, "GET", 200, SAME),
    ("If-Match compares strongly", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Match: W/{etag}\r\n" + C,
     "GET", 412, SAME),
    ("If-Unmodified-Since long ago",
     "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Unmodified-Since: " + OLD + "\r\n" + C, "GET", 412, SAME),
    ("If-Unmodified-Since with Last-Modified",
     "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Unmodified-Since: {date}\r\n" + C, "GET", 200, SAME),
    ("If-Match decides before If-Unmodified-Since",
     "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Match: {etag}\r\nIf-Unmodified-Since: " + OLD + "\r\n" + C,
     "GET", 200, (412, "nginx evaluates If-Unmodified-Since even when If-Match is present")),
    ("If-Match decides before If-None-Match",
     "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Match: \"other\"\r\nIf-None-Match: {etag}\r\n" + C,
     "GET", 412, SAME),
    ("If-Match with another tag and a Range",
     "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Match: \"other\"\r\nRange: bytes=0-9\r\n" + C, "GET", 412, SAME),
    ("If-Match with the tag and a Range",
     "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Match: {etag}\r\nRange: bytes=0-9\r\n" + C, "GET", 206, SAME),
    ("If-None-Match with the tag and a Range",
     "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-None-Match: {etag}\r\nRange: bytes=0-9\r\n" + C, "GET", 304, SAME),
    ("If-Range with the tag", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Range: {etag}\r\nRange: bytes=0-9\r\n" + C,
     "GET", 206, SAME),
    ("If-Range with another tag",
     "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nIf-Range: \"other\"\r\nRange: bytes=0-9\r\n" + C, "GET", 200, SAME),
    # Expectations and methods.
    ("a body without Expect", "GET /d/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "GET", 200, SAME),
    ("Expect: 100-continue with a body",
     "GET /d/a.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "GET", 200,
     (200, "nginx answers a GET at once without 100 Continue, which RFC 9110 section 10.1.1 also allows")),
    ("an unknown expectation", "GET /d/a.txt HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n" + C, "GET", 417,
     (200, "nginx ignores expectations other than 100-continue")),
    ("100-continue beside another expectation",
     "GET /d/a.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue, teapot\r\n" + C, "GET", 417,
     (200, "nginx ignores expectations other than 100-continue")),
    ("POST", "POST /d/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "POST", 405, SAME),
    ("POST with Expect: 100-continue",
     "POST /d/a.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "POST", 405, SAME),
    ("PUT", "PUT /d/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "PUT", 405, SAME),
    ("DELETE", "DELETE /d/a.txt HTTP/1.1\r\nHost: x\r\n" + C, "DELETE", 405, SAME),
    ("OPTIONS", "OPTIONS /d/a.txt HTTP/1.1\r\nHost: x\r\n" + C, "OPTIONS", 405, SAME),
    # Requests RFC 9112 says to refuse.
    ("HTTP/1.1 without Host", "GET /d/a.txt HTTP/1.1\r\n" + C, "GET", 400, SAME),
    ("HTTP/1.0 without Host", "GET /d/a.txt HTTP/1.0\r\n\r\n", "GET", 200, SAME),
    ("two Host fields", "GET /d/a.txt HTTP/1.1\r\nHost: x\r\nHost: y\r\n" + C, "GET", 400, SAME),
    ("HTTP/2.0 in the request line", "GET /d/a.txt HTTP/2.0\r\nHost: x\r\n" + C, "GET", 505, SAME),
    ("HTTP/3.0 in the request line", "GET /d/a.txt HTTP/3.0\r\nHost: x\r\n" + C, "GET", 505, SAME),
    ("a malformed version", "GET /d/a.txt HTTP/1.x\r\nHost: x\r\n" + C, "GET", 400, SAME),
    ("a NUL in a field value", "GET /d/a.txt HTTP/1.1\r\nHost: x\r\nX-Note: a\0b\r\n" + C, "GET", 400, SAME),
    # Small things a client sees (content types, caching of errors).
    ("a binary file", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\n" + C, "GET", 200, SAME),
    ("a text file", "GET /d/a.txt HTTP/1.1\r\nHost: x\r\n" + C, "GET", 200, SAME),
    ("a missing file", "GET /d/missing.bin HTTP/1.1\r\nHost: x\r\n" + C, "GET", 404, SAME),
    ("a range past the end", "GET /d/b.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=99999-\r\n" + C, "GET", 416, SAME),
]


def no_long_lived_cache(test, ex, name):
    value = ex.header("Cache-Control") or ""
    test.assertNotIn("max-age=31536000", value, name)
    test.assertNotIn("immutable", value, name)


# Further checks of our own answers, by case name.
def check_ours(test, name, ex, etag, date):
    if ex.status == 304:
        test.assertEqual(ex.body, b"", name)
        test.assertEqual(ex.header("ETag"), etag, name)
        test.assertIsNotNone(ex.header("Date"), name)
        test.assertIsNotNone(ex.header("Cache-Control"), name)
        test.assertIsNone(ex.header("Content-Type"), name)
    if ex.status >= 400:
        no_long_lived_cache(test, ex, name)
    if name == "a body without Expect":
        test.assertEqual(ex.interim, [], "no 100 Continue unasked")
        test.assertNotIn(b" 100 ", ex.raw.split(b"\r\n", 1)[0])
    if name == "Expect: 100-continue with a body":
        test.assertEqual([e.status_code for e in ex.interim], [100], ex.raw)
        test.assertNotIn("content-length", (ex.raw_head(100) or "").lower(), "a 1xx carries no Content-Length")
        test.assertEqual(ex.body, b"hello\n")
    if name.startswith("POST") or name in ("PUT", "DELETE", "OPTIONS"):
        test.assertEqual(ex.header("Allow"), "GET, HEAD", name)
        test.assertEqual(ex.interim, [], "no 100 Continue for a request that is refused")
    if name == "an unknown expectation":
        test.assertEqual(ex.interim, [])
    if name == "a binary file":
        test.assertEqual(ex.header("Content-Type"), "application/octet-stream")
        test.assertEqual(len(ex.body), 3072)
    if name == "a text file":
        test.assertEqual(ex.header("Content-Type"), "text/plain; charset=utf-8")
    if name.startswith("If-Range with the tag") or name == "If-Match with the tag and a Range":
        test.assertEqual(ex.body, bytes(range(10)))
    if name == "HTTP/1.1 without Host" or name == "HTTP/2.0 in the request line":
        test.assertTrue(ex.closed, name)


class HttpSemantics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.getuid() != 0:
            raise unittest.SkipTest("servers on port 80 need root")
        cls.servers = Servers()

    @classmethod
    def tearDownClass(cls):
        cls.servers.stop()

    def run_case(self, address, template, method, etag, date):
        raw = template.replace("{etag}", etag or "").replace("{date}", date or "")
        if not raw.endswith("\r\n\r\n") and "Content-Length" not in raw:
            raw += "\r\n"
        return exchange(address, raw.encode("latin-1"), method)

    def test_table_against_our_server_and_nginx(self):
        ours_etag, ours_date = self.servers.validators(OURS_ADDRESS)
        self.assertTrue(ours_etag and ours_date)
        nginx_etag = nginx_date = None
        if self.servers.nginx:
            nginx_etag, nginx_date = self.servers.validators(NGINX_ADDRESS)
        for name, template, method, ours, nginx in CASES:
            with self.subTest(case=name):
                ex = self.run_case(OURS_ADDRESS, template, method, ours_etag, ours_date)
                self.assertIsNotNone(ex.response, "%s: h11 read no response from %r" % (name, ex.raw))
                self.assertEqual(ex.status, ours, "%s: %r" % (name, ex.raw[:400]))
                check_ours(self, name, ex, ours_etag, ours_date)
                if not self.servers.nginx:
                    continue
                theirs = self.run_case(NGINX_ADDRESS, template, method, nginx_etag, nginx_date)
                expected = ours if nginx == SAME else nginx[0]
                self.assertEqual(theirs.status, expected, "nginx, %s: %r" % (name, theirs.raw[:400]))

    def test_an_unasked_body_gets_no_interim_answer_and_the_answer_is_complete(self):
        # The body arrives after the head: nothing but the final answer may come back.
        ex = exchange(OURS_ADDRESS, b"PUT /d/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "PUT")
        self.assertEqual(ex.status, 405)
        self.assertTrue(ex.raw.startswith(b"HTTP/1.1 405 "), ex.raw)

    def test_100_continue_then_the_body_is_taken(self):
        # A client that waits for 100 Continue before sending its body gets it, then the answer.
        ex = exchange(OURS_ADDRESS,
                      b"GET /d/a.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "GET",
                      send_after_interim=b"abc")
        self.assertEqual([e.status_code for e in ex.interim], [100])
        self.assertEqual(ex.status, 200)
        self.assertEqual(ex.body, b"hello\n")

    def test_a_bare_carriage_return_is_refused_at_once(self):
        # No line feed ever follows: the answer may not wait for the head time-out (15 s). nginx
        # answers the same, at once.
        addresses = [OURS_ADDRESS] + ([NGINX_ADDRESS] if self.servers.nginx else [])
        for raw in (b"GET /d/a.txt HTTP/1.1\rX", b"GET /d/a.txt HTTP/1.1\r\nHost: x\rY",
                    b"GET /d/a.txt HTTP/1.1\r\nHost: x\r\nX-Note: a\rb"):
            for address in addresses:
                with self.subTest(raw=raw, server=address):
                    ex = exchange(address, raw, "GET", seconds=5.0)
                    self.assertEqual(ex.status, 400, ex.raw)
                    self.assertTrue(ex.closed, "the connection ends after the refusal")
                    self.assertLess(ex.seconds, 4.0)

    def test_the_refused_request_is_never_served_from_bytes_behind_it(self):
        # The bytes after a refused head are not read as a request of their own.
        ex = exchange(OURS_ADDRESS, b"GET /d/a.txt HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"
                                    b"GET /d/b.bin HTTP/1.1\r\nHost: x\r\n\r\n", "GET")
        self.assertEqual(ex.status, 400)
        self.assertEqual(ex.raw.count(b"HTTP/1.1 "), 1, ex.raw)

    def test_one_combined_log_line_per_response(self):
        ex = exchange(OURS_ADDRESS, b"GET /d/b.bin HTTP/1.1\r\nHost: x\r\nReferer: http://example.test/p?q=\"1\"\r\n"
                                    b"User-Agent: veldrith-launcher/9.9 (test)\r\nConnection: close\r\n\r\n", "GET")
        self.assertEqual(ex.status, 200)
        pattern = re.compile(r'^(\S+) - - \[(\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] "(.*?)" (\d{3}) '
                             r'(\d+) "(.*?)" "(.*?)"(.*)$')
        end = time.time() + 5
        line = None
        while time.time() < end and not line:
            for candidate in self.servers.server_log().splitlines():
                if "veldrith-launcher/9.9" in candidate:
                    line = candidate
            time.sleep(0.05)
        self.assertIsNotNone(line, self.servers.server_log())
        m = pattern.match(line)
        self.assertIsNotNone(m, line)
        self.assertEqual(m.group(1), "127.0.0.1")
        self.assertEqual(m.group(3), "GET /d/b.bin HTTP/1.1")
        self.assertEqual(m.group(4), "200")
        self.assertEqual(m.group(5), "3072", "body bytes sent")
        self.assertEqual(m.group(6), "http://example.test/p?q=\\x221\\x22", "quotes escaped as nginx does")
        self.assertEqual(m.group(7), "veldrith-launcher/9.9 (test)")
        self.assertEqual(m.group(8), "")
        # The time is the server's clock at the response, in UTC.
        logged = time.strptime(m.group(2), "%d/%b/%Y:%H:%M:%S +0000")
        self.assertLess(abs(time.mktime(logged) - time.mktime(time.gmtime())), 60)


if __name__ == "__main__":
    SERVER = sys.argv[1]
    if len(sys.argv) > 2:
        NGINX = sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])

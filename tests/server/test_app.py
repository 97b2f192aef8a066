"""Tests of the reference application server, run as the launcher runs it."""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(HERE, "..", "..", "server", "app.py")
sys.path.insert(0, os.path.dirname(APP))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import app  # noqa: E402  (its bounds and texts; nothing runs on import)
import harness  # noqa: E402  (another user's processes)
ANNOUNCEMENT = re.compile(r"http://127\.0\.0\.1:[0-9]+/\?key=[A-Za-z0-9_-]+")

# Connections that send nothing, held open: each one closed by the server is opened again when
# the first argument is "renew". Prints "ready" once all are connected, then the indices of
# those closed so far, one line each time it reads a line on standard input; ends when its
# standard input does.
IDLE_CLIENTS = r"""
import select, socket, sys
port, count, renew = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "renew"
def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=60)
held = {}
for index in range(count):
    held[connect().detach()] = index
closed = []
print("ready", flush=True)
poll = select.poll()
poll.register(sys.stdin.fileno(), select.POLLIN)
for fd in held:
    poll.register(fd, select.POLLIN)
while True:
    for fd, _ in poll.poll():
        if fd == sys.stdin.fileno():
            if not sys.stdin.readline():
                sys.exit(0)
            print(" ".join(map(str, sorted(closed))), flush=True)
            continue
        poll.unregister(fd)
        closed.append(held.pop(fd))
        socket.socket(fileno=fd).close()
        if renew:
            fd = connect().detach()
            held[fd] = count + len(closed)
            poll.register(fd, select.POLLIN)
"""


class IdleClients:
    """`count` idle connections to `server`, held by user nobody (loopback shows the server
    no user, so another user's are as a page's)."""

    def __init__(self, test, server, count, renew):
        self.process = subprocess.Popen(
            ["setpriv", "--reuid=%d" % harness.NOBODY, "--regid=%d" % harness.NOBODY,
             "--clear-groups", "/usr/bin/python3", "-I", "-c", IDLE_CLIENTS, str(server.port),
             str(count), "renew" if renew else "keep"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd="/", text=True)
        test.addCleanup(self.stop)
        test.assertEqual(self.process.stdout.readline(), "ready\n")

    def closed(self):
        """Indices, in the order they were opened, of the connections the server closed."""
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        return [int(i) for i in self.process.stdout.readline().split()]

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(30)
        self.process.stdout.close()


class Server:
    """app.py in a bundle-shaped directory, with or without a (fake) earshot beside it."""

    def __init__(self, test, with_earshot=True, stderr=subprocess.PIPE):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="qm-app-")
        test.addCleanup(shutil.rmtree, self.root, True)
        contents = os.path.join(self.root, "Quillmere.app", "Contents")
        server_dir = os.path.join(contents, "Resources", "server")
        os.makedirs(server_dir)
        os.makedirs(os.path.join(contents, "MacOS"))
        shutil.copy(APP, server_dir)
        if with_earshot:
            earshot = os.path.join(contents, "MacOS", "earshot")
            shutil.copy(os.path.join(HERE, "fake_earshot.py"), earshot)
            os.chmod(earshot, 0o755)
        self.released = os.path.join(self.root, "released")
        self.data = os.path.join(self.root, "data")
        env = dict(os.environ, FAKE_EARSHOT_RELEASED=self.released)
        self.process = subprocess.Popen(
            [sys.executable, "-B", "-u", os.path.join(server_dir, "app.py"), "--no-open",
             "--port", "0", "--data-dir", self.data],
            cwd=server_dir, env=env, stdout=subprocess.PIPE, stderr=stderr)
        test.addCleanup(self.stop)
        self.line = self.process.stdout.readline().decode()
        match = ANNOUNCEMENT.search(self.line)
        test.assertIsNotNone(match, self.line)
        self.address = match.group(0)
        self.base, self.key = self.address.split("/?key=")
        self.port = int(self.base.rsplit(":", 1)[1])
        self.host = "127.0.0.1:%d" % self.port

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        if self.process.stderr:
            self.process.stderr.close()

    def log(self):
        """Everything the server logged; it is stopped first."""
        self.process.kill()
        self.process.wait()
        return self.process.stderr.read().decode("utf-8", "replace")

    def connect(self):
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.test.addCleanup(connection.close)
        return connection

    def raw(self, data):
        """Sends `data` on a fresh connection; returns the whole answer (empty when the
        connection was closed without one)."""
        connection = self.connect()
        connection.sendall(data)
        answer = b""
        while True:
            try:
                chunk = connection.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            answer += chunk
        return answer

    def exchange(self, method, path, headers, body=b""):
        """(status, body) of one request whose headers are exactly `headers`."""
        head = "%s %s HTTP/1.1\r\n" % (method, path)
        head += "".join("%s: %s\r\n" % item for item in headers.items())
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        return parse(self.raw(head.encode() + body))

    def request(self, path, body=None, key=None):
        url = "%s%s?key=%s" % (self.base, path, self.key if key is None else key)
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()


def parse(answer):
    """(status, body) of a raw HTTP answer; (None, b"") for none."""
    if not answer:
        return None, b""
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def headers(answer):
    """{lower-case name: value} of a raw HTTP answer's headers."""
    head = answer.partition(b"\r\n\r\n")[0].decode("iso-8859-1")
    return {name.strip().lower(): value.strip()
            for name, _, value in (line.partition(":") for line in head.split("\r\n")[1:])}


class AppServerTest(unittest.TestCase):
    def test_announces_one_keyed_address_and_a_fresh_key_each_start(self):
        first, second = Server(self), Server(self)
        self.assertTrue(first.line.endswith("\n"))
        self.assertGreaterEqual(len(first.key), 16)
        self.assertNotEqual(first.key, second.key)
        self.assertTrue(os.path.isdir(first.data))

    def test_page_only_with_the_right_key(self):
        server = Server(self)
        status, page = server.request("/")
        self.assertEqual(status, 200)
        self.assertIn('class="artist-credit"', page)
        for key in ("", "wrong", server.key[:-1], server.key + "x"):
            status, body = server.request("/", key=key)
            self.assertEqual(status, 403, key)
            self.assertNotIn("artist-credit", body)
            self.assertEqual(server.request("/api/sources", key=key)[0], 403)
            self.assertEqual(server.request("/api/capture", {"source": "app:87:512"},
                                            key=key)[0], 403)

    def test_the_key_stays_with_the_page(self):
        # No referrer takes the page's address, key and all, to another origin, no cache keeps
        # it, and the page loads nothing from elsewhere.
        server = Server(self)
        for path in ("/", "/api/sources"):
            url = "%s%s?key=%s" % (server.base, path, server.key)
            with urllib.request.urlopen(url, timeout=20) as r:
                self.assertEqual(r.headers["Referrer-Policy"], "no-referrer", path)
                self.assertEqual(r.headers["Cache-Control"], "no-store", path)
                body = r.read().decode()
            if path == "/":
                self.assertIn('<meta name="referrer" content="no-referrer">', body)
                self.assertNotRegex(body, r"<script[^>]*\ssrc=|<link[^>]*\shref=|//[a-z0-9.-]+[:/]")

    def test_no_other_page_can_frame_the_page_or_the_api(self):
        # A local file's frame would show the page, key and all, under a disguise whose
        # clicks land on Capture and Stop. Every answer says so, errors included.
        server = Server(self)
        own = {"Host": server.host, "Content-Type": "application/json"}
        capture = json.dumps({"source": "device:85"}).encode()
        cases = [
            ("GET", "/?key=" + server.key, own, b"", 200),
            ("GET", "/api/sources?key=" + server.key, own, b"", 200),
            ("POST", "/api/capture?key=" + server.key, own, capture, 200),
            ("POST", "/api/capture?key=" + server.key, own, b"{", 400),
            ("GET", "/elsewhere?key=" + server.key, own, b"", 404),
            ("GET", "/?key=wrong", own, b"", 403),
            ("GET", "//[/?key=" + server.key, own, b"", 404),
        ]
        answers = []
        for method, path, given, body, status in cases:
            head = "%s %s HTTP/1.1\r\n" % (method, path)
            head += "".join("%s: %s\r\n" % item for item in given.items())
            head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
            answers.append((path, status, server.raw(head.encode() + body)))
        answers.append(("a malformed line", 400, server.raw(b"GET / HTTP/one.one\r\n\r\n")))
        for path, status, answer in answers:
            with self.subTest(path=path[:20], status=status):
                self.assertEqual(parse(answer)[0], status)
                got = headers(answer)
                self.assertEqual(got.get("x-frame-options"), "DENY")
                self.assertEqual(got.get("content-security-policy"), "frame-ancestors 'none'")

    def test_sources_and_captures_through_earshot(self):
        server = Server(self)
        status, body = server.request("/api/sources")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)[0], {"key": "app:87:512", "label": "Music (512)"})

        status, body = server.request("/api/capture", {"source": "device:85"})
        self.assertEqual((status, json.loads(body)),
                         (200, {"id": None, "input": "Studio", "output": "Speakers"}))

        status, body = server.request("/api/capture", {"source": "app:1:1"})
        self.assertEqual(status, 409)
        self.assertIn("Source unavailable", json.loads(body)["error"])

        status, body = server.request("/api/capture", {"source": "app:87:512"})
        reply = json.loads(body)
        self.assertEqual(status, 200)
        self.assertEqual(reply["input"], "Quillmere Input 3F2A9C10")
        self.assertFalse(os.path.exists(server.released))
        status, body = server.request("/api/capture/stop", {"id": reply["id"]})
        self.assertEqual(status, 200)
        with open(server.released) as f:
            self.assertEqual(f.read(), "released\n")
        self.assertEqual(server.request("/api/capture/stop", {"id": reply["id"]})[0], 404)

    def test_without_earshot_no_sources_are_available(self):
        server = Server(self, with_earshot=False)
        status, page = server.request("/")
        self.assertIn("No audio sources are available.", page)
        self.assertEqual(server.request("/api/sources"), (200, "[]"))

    def test_sigterm_ends_it_with_status_0_and_releases_captures(self):
        server = Server(self)
        server.request("/")
        status, body = server.request("/api/capture", {"source": "app:87:512"})
        self.assertEqual(status, 200)
        server.process.send_signal(signal.SIGTERM)
        self.assertEqual(server.process.wait(timeout=10), 0)
        with open(server.released) as f:
            self.assertEqual(f.read(), "released\n")
        log = server.process.stderr.read().decode()
        self.assertIn("GET /", log)
        self.assertNotIn(server.key, log)


class HostileRequestTest(unittest.TestCase):
    """Requests from other sites' pages, from names pointed at the loopback interface, and
    malformed or hostile requests: each gets an answer and one short log line."""

    def assertOneShortLinePer(self, server, count):
        lines = server.log().splitlines()
        self.assertEqual(lines[0], "serving on port %d" % server.port)
        self.assertEqual(len(lines), 1 + count, lines[:5])
        for line in lines:
            self.assertLess(len(line), app.LOGGED_METHOD + app.LOGGED_PATH + 10, line[:100])
        self.assertNotIn(server.key, "\n".join(lines))

    def test_only_the_page_s_own_host_and_origin_are_served(self):
        server = Server(self)
        own, other = server.host, "127.0.0.1:%d" % (server.port + 1)
        page = "/?key=" + server.key
        capture = "/api/capture?key=" + server.key
        body = json.dumps({"source": "device:85"}).encode()
        cases = [
            # (method, path, headers, status)
            ("GET", page, {"Host": own}, 200),
            ("GET", page, {"Host": "localhost:%d" % server.port}, 200),
            ("GET", page, {"Host": "LocalHost:%d" % server.port}, 200),
            ("GET", page, {"Host": "evil.example"}, 403),
            ("GET", page, {"Host": "evil.example:%d" % server.port}, 403),
            ("GET", page, {"Host": other}, 403),
            ("GET", page, {"Host": "127.0.0.1"}, 403),
            ("GET", page, {}, 403),
            ("POST", capture, {"Host": "evil.example", "Content-Type": "application/json"}, 403),
            # A page of another site posts text/plain, which needs no preflight.
            ("POST", capture, {"Host": own, "Origin": "http://evil.example",
                               "Content-Type": "text/plain"}, 403),
            ("POST", capture, {"Host": own, "Origin": "http://" + other}, 403),
            ("POST", capture, {"Host": own, "Origin": "https://" + own}, 403),
            ("POST", capture, {"Host": own, "Origin": "null"}, 403),
            ("POST", capture, {"Host": own, "Origin": "http://" + own}, 200),
            ("POST", capture, {"Host": "localhost:%d" % server.port,
                               "Origin": "http://localhost:%d" % server.port}, 200),
            # A caller that is no browser's page, with the key.
            ("POST", capture, {"Host": own}, 200),
        ]
        for method, path, headers, status in cases:
            with self.subTest(method=method, headers=headers):
                got, answer = server.exchange(method, path, headers,
                                              body if method == "POST" else b"")
                self.assertEqual(got, status, answer[:200])
                if status == 403:
                    self.assertNotIn(b"artist-credit", answer)
                    self.assertNotIn(b"Studio", answer)

    def test_malformed_requests_are_answered_and_logged_in_one_short_line(self):
        server = Server(self)
        cases = [
            (b"GET / HTTP/1.x\r\n\r\n", 400),
            (b"GET / HTTP/one.one\r\n\r\n", 400),
            (b"GET / HTTP/1.1 extra words\r\n\r\n", 400),
            (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400),
            (b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n", 414),
            (b"A" * 60000 + b" / HTTP/1.1\r\n\r\n", 501),
            (b"GET /\x1b[2J HTTP/1.0\r\n\r\n", 403),
            # A target that does not split as an address.
            (b"GET http://[::1/?key=x HTTP/1.1\r\n\r\n", 403),
            (b"GET //[/?key=" + server.key.encode() + b" HTTP/1.1\r\n\r\n", 403),
        ]
        for request, status in cases:
            with self.subTest(request=request[:40]):
                self.assertEqual(parse(server.raw(request))[0], status)
        # The server still serves the page.
        self.assertEqual(server.request("/")[0], 200)
        self.assertOneShortLinePer(server, len(cases) + 1)

    def test_control_bytes_of_the_request_line_reach_the_log_escaped(self):
        # The log is read in a terminal: no byte of a request may move its cursor, retitle it,
        # ring it or pass for a line of the server's. Each is logged as its escape, and so is a
        # backslash, so that no escape can be forged.
        server = Server(self)
        cases = [
            # (request line, how its method and path are logged)
            (b"\x1b]0;owned\x07GET /x", r"\x1b]0;owned\x07GET /x"),
            (b"GET\x08\x08\x08POST /\x1b[2J\x1b[H", r"GET\x08\x08\x08POST /\x1b[2J\x1b[H"),
            (b"G\x00ET /a\x00b", r"G\x00ET /a\x00b"),
            (b"\x9b31mGET /\xc2\x9b2J", r"\x9b31mGET /\xc2\x9b2J"),
            (b"GET\x7f /\\x1b", r"GET\x7f /\x5cx1b"),
            (b"\xc2\x9b0m\xe2\x80\xae /", r"\xc2\x9b0m\xe2\x80\xae /"),
        ]
        for line, _ in cases:
            self.assertIsNotNone(parse(server.raw(line + b" HTTP/1.0\r\n\r\n"))[0], line)
        log = server.log()
        self.assertRegex(log, r"\A[\x20-\x7e\n]*\Z")
        logged = log.splitlines()[1:]
        self.assertEqual(len(logged), len(cases))
        for (line, shown), got in zip(cases, logged):
            with self.subTest(line=line):
                self.assertEqual(got.rsplit(" ", 1)[0], shown)

    def test_hostile_values_from_a_key_holder_get_a_json_error(self):
        server = Server(self)
        bodies = [
            b'{"source": "app:87:512\\u0000"}',
            b'{"source": "\\ud800"}',
            b'{"source": "app:87:\\udfff512"}',
            b'{"source": ' + b"[" * 6000 + b"]" * 6000 + b"}",
            b'{"source": {"key": "app:87:512"}}',
            b'{"id": "\\ud800"}',
            b"[" * 6000 + b"]" * 6000,
            b"\xff\xfe",
        ]
        for body in bodies:
            with self.subTest(body=body[:40]):
                path = "/api/capture/stop" if b'"id"' in body else "/api/capture"
                status, answer = server.exchange(
                    "POST", path + "?key=" + server.key,
                    {"Host": server.host, "Content-Type": "application/json"}, body)
                self.assertIn(status, (400, 404), answer)
                self.assertIn("error", json.loads(answer))
        self.assertEqual(server.request("/api/sources")[0], 200)
        self.assertOneShortLinePer(server, len(bodies) + 1)

    def test_a_full_disk_does_not_stop_the_server_answering(self):
        # The log is on a device that is always full, from the server's first line on.
        with open("/dev/full", "w") as full:
            server = Server(self, stderr=full)
        for _ in range(300):
            self.assertEqual(server.request("/")[0], 200)
        status, body = server.request("/api/capture", {"source": "app:87:512"})
        self.assertEqual(status, 200, body)
        self.assertEqual(server.request("/api/capture/stop", {"id": json.loads(body)["id"]})[0],
                         200)


class BoundsTest(unittest.TestCase):
    def earshot_runs(self, server):
        """The server's children: the earshot runs holding captures."""
        children = set()
        tasks = "/proc/%d/task" % server.process.pid
        for task in os.listdir(tasks):
            try:
                with open(os.path.join(tasks, task, "children")) as f:
                    children.update(f.read().split())
            except FileNotFoundError:  # a thread that has ended since
                pass
        return len(children)

    def test_live_captures_are_capped_and_the_page_gets_the_reason(self):
        server = Server(self)
        results = []

        def capture():
            results.append(server.request("/api/capture", {"source": "app:87:512"}))

        # More at once than the cap, fewer than the connections served at once.
        threads = [threading.Thread(target=capture) for _ in range(app.MAX_CAPTURES + 8)]
        self.assertLess(len(threads), app.MAX_CONNECTIONS)
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        held = [json.loads(body)["id"] for status, body in results if status == 200]
        refused = [json.loads(body) for status, body in results if status != 200]
        self.assertEqual(len(held), app.MAX_CAPTURES)
        self.assertEqual(refused, [{"error": app.TOO_MANY_CAPTURES}] * 8)
        self.assertIn(str(app.MAX_CAPTURES), app.TOO_MANY_CAPTURES)
        self.assertEqual(self.earshot_runs(server), app.MAX_CAPTURES)
        # A stopped capture makes room for one more; a device source holds nothing but is
        # refused as well while the cap is reached.
        self.assertEqual(server.request("/api/capture", {"source": "device:85"})[0], 409)
        self.assertEqual(server.request("/api/capture/stop", {"id": held[0]})[0], 200)
        self.assertEqual(server.request("/api/capture", {"source": "app:87:512"})[0], 200)
        self.assertEqual(server.request("/api/capture", {"source": "app:87:512"})[0], 409)

    def test_slow_and_silent_clients_are_cut_off_and_hold_few_threads(self):
        server = Server(self)
        # Silent clients, more than are let wait; then two clients that send a byte at a time,
        # each well within any per-read timeout: one its request line and headers (it is cut
        # off while its line is awaited), one its headers after a whole keyed line (cut off
        # while it is served); and one whose body never comes.
        silent = [server.connect() for _ in range(200)]
        head = ("GET /?key=%s HTTP/1.1\r\nHost: %s\r\nX-Slow: %s\r\n\r\n"
                % (server.key, server.host, "x" * 200)).encode()
        line_length = head.index(b"\n") + 1
        slow_line, slow_headers = server.connect(), server.connect()
        slow_headers.sendall(head[:line_length])
        bodiless = server.connect()
        bodiless.sendall(("POST /api/capture?key=%s HTTP/1.1\r\nHost: %s\r\n"
                          "Content-Length: 40\r\n\r\n{" % (server.key, server.host)).encode())
        time.sleep(0.5)
        threads = len(os.listdir("/proc/%d/task" % server.process.pid))
        # The main thread, the serving thread and one per connection served.
        self.assertLessEqual(threads, app.MAX_CONNECTIONS + 2)
        begun = time.monotonic()
        sending = {slow_line: iter(head), slow_headers: iter(head[line_length:])}
        closed = {}
        while sending:
            for connection, rest in list(sending.items()):
                try:
                    connection.send(bytes([next(rest)]))
                except (BrokenPipeError, ConnectionResetError):
                    closed[connection] = time.monotonic() - begun
                    del sending[connection]
                except StopIteration:
                    del sending[connection]
            time.sleep(0.1)
        for name, connection in (("line", slow_line), ("headers", slow_headers)):
            self.assertIn(connection, closed, "a client sending its %s slowly was never cut "
                          "off" % name)
            self.assertLess(closed[connection], app.REQUEST_TIMEOUT + 2, name)
        bodiless.settimeout(app.REQUEST_TIMEOUT + 2)
        self.assertIn(parse(bodiless.recv(65536))[0], (400, None))
        for connection in silent:
            connection.settimeout(app.REQUEST_TIMEOUT + 2)
            try:
                self.assertEqual(connection.recv(1), b"")
            except ConnectionResetError:
                pass
        self.assertEqual(server.request("/")[0], 200)


@harness.requires_other_user
class CrowdTest(unittest.TestCase):
    """Another user's connections that never send a request: the key holder is served all
    the same, and they cost the server no threads."""

    def page_loads(self, server, count):
        for attempt in range(count):
            self.assertEqual(server.request("/")[0], 200, "attempt %d" % attempt)
            self.assertEqual(server.request("/api/sources")[0], 200, "attempt %d" % attempt)

    def test_the_key_holder_is_served_while_another_user_holds_idle_connections(self):
        server = Server(self)
        # As many as the key holder's room, renewed whenever one is closed.
        IdleClients(self, server, app.MAX_CONNECTIONS, renew=True)
        self.page_loads(server, 20)
        threads = len(os.listdir("/proc/%d/task" % server.process.pid))
        self.assertLessEqual(threads, 2 + app.MAX_UNKEYED)

    def test_the_longest_waiting_are_let_go_when_more_wait_than_the_room(self):
        server = Server(self)
        count = 2 * app.MAX_WAITING
        begun = time.monotonic()
        idle = IdleClients(self, server, count, renew=False)
        self.page_loads(server, 10)
        # Every connection so far has been taken in (they are taken in turn), and the oldest,
        # more than the room holds, have been let go; the other user's process sees each close
        # when its end of the connection has the server's, hence the wait.
        self.assertTrue(harness.wait_for(lambda: len(idle.closed()) >= count - app.MAX_WAITING))
        closed = idle.closed()
        # Always the longest waiting: what is closed is the first ones opened, whether they
        # were pushed out or waited too long.
        self.assertEqual(closed, list(range(len(closed))))
        if time.monotonic() - begun < app.REQUEST_TIMEOUT:  # none has waited too long yet
            self.assertLess(len(closed), count)


class ShutdownTest(unittest.TestCase):
    CYCLES = 500
    # How fast the exit is belongs to bench/ (the reference server's stop); here every SIGTERM
    # must end the server with status 0. A server that misses the request never exits on its
    # own, so the wait's bound only has to be far beyond any loaded machine's delay.
    UNHEEDED = 10

    def test_every_sigterm_ends_the_server_with_status_0(self):
        for cycle in range(self.CYCLES):
            server = Server(self, with_earshot=False)
            self.assertEqual(server.request("/")[0], 200)
            exited = os.pidfd_open(server.process.pid)
            try:
                server.process.send_signal(signal.SIGTERM)
                ready = select.select([exited], [], [], self.UNHEEDED)[0]
            finally:
                os.close(exited)
            self.assertTrue(ready, "cycle %d: SIGTERM went unheeded" % cycle)
            self.assertEqual(server.process.wait(), 0, "cycle %d" % cycle)
            server.stop()
            self.doCleanups()


if __name__ == "__main__":
    unittest.main()

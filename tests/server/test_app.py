"""Tests of the reference application server, run as the launcher runs it."""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(HERE, "..", "..", "server", "app.py")
ANNOUNCEMENT = re.compile(r"http://127\.0\.0\.1:[0-9]+/\?key=[A-Za-z0-9_-]+")


class Server:
    """app.py in a bundle-shaped directory, with or without a (fake) earshot beside it."""

    def __init__(self, test, with_earshot=True):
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
            cwd=server_dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.stop)
        self.line = self.process.stdout.readline().decode()
        match = ANNOUNCEMENT.search(self.line)
        test.assertIsNotNone(match, self.line)
        self.address = match.group(0)
        self.base, self.key = self.address.split("/?key=")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()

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


class ShutdownTest(unittest.TestCase):
    CYCLES = 500
    # The orderly exit takes 1-3 ms (bench/README.md); the bound leaves room for a loaded
    # machine. A server that misses the request never exits on its own.
    BOUND = 0.1

    def test_every_sigterm_ends_the_server_at_once_with_status_0(self):
        late = []
        for cycle in range(self.CYCLES):
            server = Server(self, with_earshot=False)
            self.assertEqual(server.request("/")[0], 200)
            exited = os.pidfd_open(server.process.pid)
            try:
                started = time.monotonic()
                server.process.send_signal(signal.SIGTERM)
                ready = select.select([exited], [], [], 10)[0]
                took = time.monotonic() - started
            finally:
                os.close(exited)
            self.assertTrue(ready, "cycle %d: SIGTERM went unheeded" % cycle)
            self.assertEqual(server.process.wait(), 0, "cycle %d" % cycle)
            if took > self.BOUND:
                late.append((cycle, round(took * 1e3, 1)))
            server.stop()
            self.doCleanups()
        self.assertEqual(late, [], "cycles that took longer than %d ms (cycle, ms)"
                         % (self.BOUND * 1e3))


if __name__ == "__main__":
    unittest.main()

"""The key holder's page against another user's idle connections.

    python3 bench/crowd_bench.py [other-app.py ...]

Another user (nobody, through setpriv: run as root) holds idle connections to the reference
server, each one closed by the server opened again at once; meanwhile the key holder loads the
page 60 times, one GET each with no retry, one after another. Printed for each server (this
checkout's, then each one named) and each number of idle connections: how many loads came with
status 200 and the page, and the median time of those that did. The rounds of the servers are
interleaved.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))
import test_app  # noqa: E402  (the idle clients and the announcement)

LOADS = int(os.environ.get("QM_CROWD_LOADS", "60"))
CROWDS = [0, 32, 200]
ROUNDS = 3


class Quiet:
    """What test_app's helpers need of a test case, outside one."""

    def __init__(self):
        self.cleanups = []

    def addCleanup(self, function, *args):
        self.cleanups.append((function, args))

    def assertEqual(self, a, b, message=None):
        assert a == b, (a, b, message)

    def assertIsNotNone(self, a, message=None):
        assert a is not None, message

    def done(self):
        for function, args in reversed(self.cleanups):
            function(*args)


def start(app):
    root = tempfile.mkdtemp(prefix="qm-crowd-")
    server = subprocess.Popen([sys.executable, "-B", "-u", app, "--no-open", "--port", "0",
                               "--data-dir", os.path.join(root, "data")],
                              cwd=os.path.dirname(app), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    line = server.stdout.readline().decode()
    return server, test_app.ANNOUNCEMENT.search(line).group(0)


def loads(address):
    good, seconds = 0, []
    for _ in range(LOADS):
        begun = time.monotonic()
        try:
            with urllib.request.urlopen(address, timeout=10) as r:
                if r.status == 200 and b"artist-credit" in r.read():
                    good += 1
                    seconds.append(time.monotonic() - begun)
        except OSError:
            pass
    return good, seconds


class Port:
    def __init__(self, address):
        self.port = int(address.split(":")[2].split("/")[0])


def main():
    apps = [os.path.join(ROOT, "server", "app.py")] + sys.argv[1:]
    results = {(app, crowd): ([], []) for app in apps for crowd in CROWDS}
    for _ in range(ROUNDS):
        for crowd in CROWDS:
            for app in apps:
                case = Quiet()
                server, address = start(app)
                try:
                    if crowd:
                        test_app.IdleClients(case, Port(address), crowd, renew=True)
                    good, seconds = loads(address)
                finally:
                    case.done()
                    server.kill()
                    server.wait()
                    server.stdout.close()
                results[app, crowd][0].append(good)
                results[app, crowd][1].extend(seconds)
    for (app, crowd), (good, seconds) in results.items():
        print("%s, %3d idle connections of another user: %s of %d loads served, median %.1f ms"
              % (os.path.relpath(app, ROOT), crowd, "/".join(map(str, good)), LOADS,
                 statistics.median(seconds) * 1e3 if seconds else float("nan")))


if __name__ == "__main__":
    main()

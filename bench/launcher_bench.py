"""Launcher benchmarks: overhead of --self-test against the same work done directly,
announcement scanning at 10 MB and 100 MB of output, and CPU use while idle.

    python3 bench/launcher_bench.py [build-dir]
"""

import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ["QM_BUILD"] = BUILD
import harness  # noqa: E402

PATTERN = re.compile(rb"http://127\.0\.0\.1:[0-9]+/\?key=[A-Za-z0-9_-]+")
RUNS = 11


class Bench:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qm-bench-")

    def workspace(self, server=None):
        ws = harness.Workspace.__new__(harness.Workspace)
        ws.root = tempfile.mkdtemp(dir=self.root)
        ws.home = ws.path("home")
        ws.tmp = ws.path("tmp")
        os.makedirs(ws.home)
        os.makedirs(ws.tmp)
        return ws, ws.bundle(server)


def run_measured(argv, env):
    """Runs argv; returns (seconds, peak RSS of that process alone in MiB, returncode). GNU
    time reports the RSS of the command alone: a child forked from this interpreter would
    count the interpreter's pages."""
    with tempfile.NamedTemporaryFile("r") as rss:
        started = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name] + argv, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        seconds = time.monotonic() - started
        return seconds, int(rss.read().split()[-1]) / 1024, done.returncode


def direct_self_test(python, app, data):
    started = time.monotonic()
    server = subprocess.Popen([python, "-B", "-u", app, "--no-open", "--port", "0",
                               "--data-dir", data], cwd=os.path.dirname(app),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL)
    buffer = b""
    while not PATTERN.search(buffer):
        buffer += server.stdout.read1(65536)
    address = PATTERN.search(buffer).group(0).decode()
    with urllib.request.urlopen(address) as r:
        assert r.status == 200 and b"artist-credit" in r.read()
    server.send_signal(signal.SIGTERM)
    server.wait()
    server.stdout.close()
    return time.monotonic() - started


class Cleanups:
    """Stands in for a test case's clean-up list for the desktop helpers."""

    def __init__(self):
        self.actions = []

    def addCleanup(self, function, *args):
        self.actions.append((function, args))

    def run(self):
        for function, args in reversed(self.actions):
            function(*args)


def startup_to_address(bench, extra_env):
    """Median seconds from start to the page opening, and peak RSS (MiB) of the launcher."""
    times, peak = [], 0.0
    for _ in range(RUNS):
        ws, launcher = bench.workspace()
        record, xdg = ws.url_handler()
        with tempfile.NamedTemporaryFile("r") as rss:
            started = time.monotonic()
            p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name, launcher],
                                 env=ws.env(**xdg, **extra_env), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            harness.wait_for(lambda: harness.read(record), 20, 0.005)
            times.append(time.monotonic() - started)
            time.sleep(0.3)
            os.kill(int(subprocess.check_output(["pgrep", "-P", str(p.pid)]).split()[0]),
                    signal.SIGTERM)
            p.wait()
            peak = max(peak, int(rss.read().split()[-1]) / 1024)
    return statistics.median(times), peak


def main():
    bench = Bench()
    try:
        from desktop import Desktop
        cleanups = Cleanups()
        desktop = Desktop(cleanups, harness.Workspace(cleanups))
        try:
            gui = startup_to_address(bench, desktop.env)
        finally:
            cleanups.run()
        headless = startup_to_address(bench, {})
        print("start-up to address known: GUI %.1f ms (peak RSS %.1f MiB, target < 40 MB), "
              "headless %.1f ms (peak RSS %.1f MiB), median of %d"
              % (gui[0] * 1e3, gui[1], headless[0] * 1e3, headless[1], RUNS))

        ws, launcher = bench.workspace()
        app = os.path.join(os.path.dirname(os.path.dirname(launcher)), "Resources", "server",
                           "app.py")
        python = "/usr/bin/python3"
        launched, direct = [], []
        for i in range(RUNS):
            seconds, _, rc = run_measured([launcher, "--self-test"], ws.env())
            assert rc == 0
            launched.append(seconds)
            direct.append(direct_self_test(python, app, ws.path("direct-%d" % i)))
        ml, md = statistics.median(launched), statistics.median(direct)
        print("overhead: --self-test median %.1f ms, direct median %.1f ms, ratio %.2f "
              "(target <= 1.2), %d runs each" % (ml * 1e3, md * 1e3, ml / md, RUNS))

        ws, launcher = bench.workspace(harness.FAKE_SERVER)
        timings = {}
        for size in (10 * 2**20, 100 * 2**20):
            env = ws.env(QM_SCENARIO="flood", QM_FLOOD=str(size))
            seconds, rss, rc = run_measured([launcher, "--self-test"], env)
            assert rc == 0, rc
            timings[size] = seconds
            print("scanning: %4d MB before the announcement: %.2f s, launcher peak RSS %.1f MiB"
                  % (size // 2**20, seconds, rss))
        print("scanning: 100 MB / 10 MB time ratio %.1f (target < 10)"
              % (timings[100 * 2**20] / timings[10 * 2**20]))
        env = ws.env(QM_SCENARIO="flood", QM_FLOOD=str(100 * 2**20), QM_LINE=str(2**21))
        seconds, rss, rc = run_measured([launcher, "--self-test"], env)
        print("scanning: 100 MB in 2 MB lines: %.2f s, launcher peak RSS %.1f MiB" % (seconds, rss))

        ws, launcher = bench.workspace()
        record, xdg = ws.url_handler()
        p = subprocess.Popen([launcher], env=ws.env(**xdg), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_for(lambda: harness.read(record), 20)
        time.sleep(1)
        tick = os.sysconf("SC_CLK_TCK")

        def cpu():
            with open("/proc/%d/stat" % p.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / tick
        before = cpu()
        time.sleep(10)
        used = cpu() - before
        p.send_signal(signal.SIGTERM)
        p.wait()
        print("idle: launcher CPU time over 10 s with the server running: %.0f ms (target < 10)"
              % (used * 1e3))
    finally:
        shutil.rmtree(bench.root, True)


if __name__ == "__main__":
    main()

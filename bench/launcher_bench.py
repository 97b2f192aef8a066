"""Launcher and reference-server benchmarks. Every figure is set against a yardstick measured
in the same run, the two interleaved run by run; the machine is shared, so medians.

    python3 bench/launcher_bench.py [build-dir ...] [section ...]

With several build directories, `selftest` runs the launcher of each, interleaved with the
driver, all with this checkout's server/app.py, and `flood` each build's launcher in the same
rounds as the yardstick; the other sections take the first.

Sections (default: all of them):
  selftest  `Quillmere --self-test` against the lean by-hand driver (bench/by_hand.c: the
            probe, the server with the launcher's arguments, its line, one GET, SIGTERM)
  memory    peak RSS of each process alone (bench/rss_hook.c), headless and GUI
  tray      the launcher's peak RSS on a desktop without a tray against one with a tray (the
            indicator made); further builds both ways beside them
  flood     200 MB of output before the announcement against `cat` of the same bytes, for
            each content in FLOODS (each build)
  shutdown  the reference server's SIGTERM to exit against SIGKILL to exit
  end       a self-test's last step: from the server's exit to the launcher's (each build)
  idle      the launcher's CPU time while the server runs
"""

import fcntl
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARGS = [a for a in sys.argv[1:]]
BUILDS = []
while ARGS and os.path.isdir(ARGS[0]):
    BUILDS.append(ARGS.pop(0))
BUILD = BUILDS[0] if BUILDS else os.path.join(ROOT, "build")
SECTIONS = ARGS or ["selftest", "memory", "tray", "flood", "shutdown", "idle"]
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ["QM_BUILD"] = BUILD
import harness  # noqa: E402

PATTERN = re.compile(rb"http://127\.0\.0\.1:[0-9]+/\?key=[A-Za-z0-9_-]+")
PYTHON = "/usr/bin/python3"
RUNS = int(os.environ.get("QM_BENCH_RUNS", "21"))


class Bench:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qm-bench-")
        self.driver = os.path.join(self.root, "by_hand")
        self.hook = os.path.join(self.root, "rss_hook.so")
        subprocess.check_call(["cc", "-O2", "-std=gnu11", "-o", self.driver,
                               os.path.join(ROOT, "bench", "by_hand.c")])
        subprocess.check_call(["cc", "-O2", "-std=gnu11", "-shared", "-fPIC", "-o", self.hook,
                               os.path.join(ROOT, "bench", "rss_hook.c")])

    def workspace(self, server=None, build=BUILD):
        harness.BUNDLE = os.path.join(build, "Quillmere.app")
        harness.LAUNCHER = os.path.join(harness.BUNDLE, "Contents", "MacOS", "Quillmere")
        ws = harness.Workspace.__new__(harness.Workspace)
        ws.root = tempfile.mkdtemp(dir=self.root)
        ws.home = ws.path("home")
        ws.tmp = ws.path("tmp")
        os.makedirs(ws.home)
        os.makedirs(ws.tmp)
        return ws, ws.bundle(server)

    def hooked(self, env):
        """`env` with the RSS hook preloaded; returns it and the file the figures go to."""
        fd, path = tempfile.mkstemp(dir=self.root)
        os.close(fd)
        return dict(env, LD_PRELOAD=self.hook, QM_RSS_FILE=path), path


def figures(path):
    """[(pid, KiB, CPU ms, program basename), ...] from a hook file, in exit order."""
    found = []
    for line in harness.read(path).splitlines():
        pid, kib, cpu, program = line.split(" ", 3)
        found.append((int(pid), int(kib), float(cpu), os.path.basename(program)))
    return found


def own(path, pid):
    """(KiB, CPU ms) of process `pid` from a hook file."""
    return [(kib, cpu) for p, kib, cpu, _ in figures(path) if p == pid][0]


def timed(argv, env):
    """Runs argv; (seconds, exit status, PID)."""
    started = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    code = p.wait()
    return time.monotonic() - started, code, p.pid


def server_dir(launcher):
    return os.path.join(os.path.dirname(os.path.dirname(launcher)), "Resources", "server")


def paired(name, ours, yardstick):
    ratios = [a / b for a, b in zip(ours, yardstick)]
    print("%s: %.1f ms against %.1f ms, ratio of medians %.3f, median of paired ratios %.3f, "
          "%d runs each" % (name, statistics.median(ours) * 1e3,
                            statistics.median(yardstick) * 1e3,
                            statistics.median(ours) / statistics.median(yardstick),
                            statistics.median(ratios), len(ours)))


def selftest(bench):
    builds = BUILDS or [BUILD]
    app = os.path.join(ROOT, "server", "app.py") if len(builds) > 1 else None
    spaces = [bench.workspace(app, build) for build in builds]
    launched, by_hand = [[] for _ in builds], []
    for i in range(RUNS + 2):
        ws, launcher = spaces[0]
        hand, rc, _ = timed([bench.driver, PYTHON, server_dir(launcher), ws.path("hand-%d" % i)],
                            ws.env())
        assert rc == 0, rc
        seconds = []
        for ws, launcher in spaces:
            t, rc, _ = timed([launcher, "--self-test"], ws.env())
            assert rc == 0, rc
            seconds.append(t)
        if i >= 2:  # the first runs warm the page cache
            by_hand.append(hand)
            for k, t in enumerate(seconds):
                launched[k].append(t)
    for build, times in zip(builds, launched):
        paired("self-test / by hand [%s]" % build, times, by_hand)


def server_of(launcher_pid):
    """The PID of the launcher's server child (the one running app.py), once it is there."""
    while True:
        try:
            with open("/proc/%d/task/%d/children" % (launcher_pid, launcher_pid)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            return None
        for child in children:
            try:
                with open("/proc/%d/cmdline" % child, "rb") as f:
                    if b"app.py" in f.read():
                        return child
            except OSError:
                pass
        time.sleep(0.001)


def end_tail(launcher, env):
    """Seconds from the server's exit to the launcher's, in one self-test."""
    p = subprocess.Popen([launcher, "--self-test"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mine = os.pidfd_open(p.pid)
    server = os.pidfd_open(server_of(p.pid))
    select.select([server], [], [], 20)
    server_gone = time.monotonic()
    select.select([mine], [], [], 20)
    tail = time.monotonic() - server_gone
    os.close(server)
    os.close(mine)
    assert p.wait() == 0
    return tail


def end(bench):
    builds = BUILDS or [BUILD]
    spaces = [bench.workspace(None, build) for build in builds]
    tails = [[] for _ in builds]
    for _ in range(RUNS):
        for k, (ws, launcher) in enumerate(spaces):
            tails[k].append(end_tail(launcher, ws.env()))
    for build, times in zip(builds, tails):
        print("end: server exit to launcher exit [%s]: median %.2f ms, %d runs"
              % (build, statistics.median(times) * 1e3, len(times)))


def print_rss(name, kib, program):
    print("memory: %s, %s: peak RSS median %.1f MiB (max %.1f), %d runs"
          % (name, program, statistics.median(kib) / 1024, max(kib) / 1024, len(kib)))


class Cleanups:
    """Stands in for a test case's clean-up list for the desktop helpers."""

    def __init__(self):
        self.actions = []

    def addCleanup(self, function, *args):
        self.actions.append((function, args))

    def run(self):
        for function, args in reversed(self.actions):
            function(*args)


def opened(record, errors):
    """True once the browser has been given the page, or the address printed."""
    return harness.read(record) or harness.printed_addresses(harness.read(errors).splitlines(True))


def startup_to_address(bench, extra_env, runs, build=BUILD):
    """Seconds from start to the page opening, and the launcher's peak RSS, of each run."""
    times, rss = [], []
    for _ in range(runs):
        ws, launcher = bench.workspace(build=build)
        record, xdg = ws.url_handler()
        env, path = bench.hooked(ws.env(**xdg, **extra_env))
        errors = ws.path("launcher.err")
        started = time.monotonic()
        with open(errors, "w") as err:
            p = subprocess.Popen([launcher], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=err)
        # On a desktop the browser gets the page; headless the address is printed.
        harness.wait_for(lambda: opened(record, errors), 20, 0.002)
        times.append(time.monotonic() - started)
        time.sleep(0.3)
        p.send_signal(signal.SIGTERM)
        p.wait()
        rss.append(own(path, p.pid)[0])
    return times, rss


def memory(bench):
    ws, launcher = bench.workspace()
    mine, server, probe = [], [], []
    for i in range(RUNS):
        env, path = bench.hooked(ws.env())
        seconds, rc, pid = timed([launcher, "--self-test"], env)
        assert rc == 0, rc
        mine.append(own(path, pid)[0])
        # The launcher's two Python children: the probe, then the server.
        pythons = [kib for p, kib, _, program in figures(path) if program.startswith("python")]
        probe.append(pythons[0])
        server.append(pythons[1])
    print_rss("headless self-test", mine, "launcher alone")
    print_rss("headless self-test", server, "server alone")
    print_rss("headless self-test", probe, "probe alone")

    from desktop import Desktop
    cleanups = Cleanups()
    desktop = Desktop(cleanups, harness.Workspace(cleanups))
    try:
        gui_times, gui = startup_to_address(bench, desktop.env, 11)
    finally:
        cleanups.run()
    head_times, head = startup_to_address(bench, {}, 11)
    print_rss("GUI start-up", gui, "launcher alone")
    print_rss("headless start-up", head, "launcher alone")
    print("start-up to page opened: GUI %.1f ms, headless %.1f ms, median of 11"
          % (statistics.median(gui_times) * 1e3, statistics.median(head_times) * 1e3))


def tray(bench):
    """The launcher's peak RSS on a desktop without a tray, where it makes no indicator,
    against the same desktop with a tray's StatusNotifier watcher (the indicator made), runs
    interleaved; each further build given (an older launcher) runs both ways in the same
    rounds, set against the first."""
    from desktop import Desktop
    builds = BUILDS or [BUILD]
    cleanups = Cleanups()
    desktop = Desktop(cleanups, harness.Workspace(cleanups))
    bare = [[] for _ in builds]
    with_tray = [[] for _ in builds]
    try:
        for _ in range(RUNS):
            for k, build in enumerate(builds):
                bare[k] += startup_to_address(bench, desktop.env, 1, build)[1]
            watcher = desktop.fake_watcher(harness.Workspace(cleanups))[0]
            for k, build in enumerate(builds):
                with_tray[k] += startup_to_address(bench, desktop.env, 1, build)[1]
            harness.stop(watcher)
    finally:
        cleanups.run()
    def saved(more, less):
        return statistics.median(m - n for m, n in zip(more, less)) / 1024
    for k, build in enumerate(builds):
        print_rss("GUI start-up without a tray [%s]" % build, bare[k], "launcher alone")
        print_rss("GUI start-up with a tray [%s]" % build, with_tray[k], "launcher alone")
        print("tray: the indicator costs %.2f MiB of the launcher's peak RSS where a tray is "
              "[%s] (median of paired differences, %d runs)"
              % (saved(with_tray[k], bare[k]), build, len(bare[k])))
    for k, build in enumerate(builds[1:], 1):
        print("tray: [%s] takes %.2f MiB less than [%s] with a tray, %.2f MiB less without "
              "(medians of paired differences)"
              % (builds[0], saved(with_tray[k], with_tray[0]), build, saved(bare[k], bare[0])))


def cat_run(script, env, pipe_size):
    """Seconds for the flood server to write all of it through a pipe of `pipe_size` bytes
    (none: the kernel's default) into cat."""
    read_end, write_end = os.pipe()
    if pipe_size:
        fcntl.fcntl(read_end, fcntl.F_SETPIPE_SZ, pipe_size)
    started = time.monotonic()
    writer = subprocess.Popen([PYTHON, "-B", "-u", script], env=env, stdin=subprocess.DEVNULL,
                              stdout=write_end, stderr=subprocess.DEVNULL)
    reader = subprocess.Popen(["cat"], stdin=read_end, stdout=subprocess.DEVNULL)
    os.close(read_end)
    os.close(write_end)
    assert writer.wait() == 0 and reader.wait() == 0
    return time.monotonic() - started


# The contents flooded before the announcement: the plain case, and lines that keep the
# announcement finder busy (near misses of the address, or a possible start at every byte),
# text outside ASCII, and output without any line break.
FLOODS = [
    ("benign, 100-byte lines of x", {"QM_LINE": "100"}),
    ("near misses, 33-byte lines carrying http://127.0.0.1:99/ x",
     {"QM_LINE": "33", "QM_LINE_TEXT": "http://127.0.0.1:99/ x"}),
    ("longer near misses, 33-byte lines carrying http://127.0.0.1:8123/?key= x",
     {"QM_LINE": "33", "QM_LINE_TEXT": "http://127.0.0.1:8123/?key= x"}),
    ("a possible start at every byte, 100-byte lines of h", {"QM_LINE": "100", "QM_LINE_TEXT": "h" * 99}),
    ("two-byte characters, lines of 99 \u00e9", {"QM_LINE": "100", "QM_LINE_TEXT": "\u00e9" * 99}),
    ("no line break at all", {"QM_LINE": str(2**16 + 1)}),
]


def flood(bench):
    """Each content against cat of the same bytes, every build in the same rounds."""
    builds = BUILDS or [BUILD]
    size = 200 * 10**6
    spaces = [bench.workspace(harness.FAKE_SERVER, build) for build in builds]
    script = os.path.join(server_dir(spaces[0][1]), "app.py")
    rounds = int(os.environ.get("QM_FLOOD_RUNS", "9"))
    results = {name: {"default": [], "large": [], "ours": [[] for _ in builds],
                      "cpu": [[] for _ in builds], "rss": [[] for _ in builds]}
               for name, _ in FLOODS}
    for _ in range(rounds):
        for name, extra in FLOODS:
            r = results[name]
            env = dict(spaces[0][0].env(QM_SCENARIO="flood", QM_FLOOD=str(size)), **extra)
            r["default"].append(cat_run(script, dict(env, QM_FLOOD_EXIT="1"), None))
            r["large"].append(cat_run(script, dict(env, QM_FLOOD_EXIT="1"), 2**20))
            for k, (ws, launcher) in enumerate(spaces):
                hooked, path = bench.hooked(
                    dict(ws.env(QM_SCENARIO="flood", QM_FLOOD=str(size)), **extra))
                seconds, rc, pid = timed([launcher, "--self-test"], hooked)
                assert rc == 0, rc
                kib, ms = own(path, pid)
                r["ours"][k].append(seconds)
                r["rss"][k].append(kib / 1024)
                r["cpu"][k].append(ms)
    for name, _ in FLOODS:
        r = results[name]
        for k, build in enumerate(builds):
            label = "flood (%s) [%s]" % (name, build)
            paired(label + ": self-test / cat, default pipe", r["ours"][k], r["default"])
            paired(label + ": self-test / cat, 1 MiB pipe", r["ours"][k], r["large"])
            print("%s: launcher alone: CPU median %.0f ms, peak RSS median %.1f MiB (max %.1f)"
                  % (label, statistics.median(r["cpu"][k]), statistics.median(r["rss"][k]),
                     max(r["rss"][k])))


def stop_one(python, app, data, signo):
    """Starts app.py, GETs its page, sends `signo`; seconds from the signal to the reaped
    exit, and the exit status."""
    server = subprocess.Popen([python, "-B", "-u", app, "--no-open", "--port", "0",
                               "--data-dir", data], cwd=os.path.dirname(app),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL)
    buffer = b""
    while not PATTERN.search(buffer):
        buffer += server.stdout.read1(65536)
    with urllib.request.urlopen(PATTERN.search(buffer).group(0).decode()) as r:
        r.read()
    exited = os.pidfd_open(server.pid)
    started = time.monotonic()
    server.send_signal(signo)
    # Waiting with a time-out polls in growing steps; the pidfd wakes at the exit itself.
    ready = select.select([exited], [], [], 10)[0]
    seconds = time.monotonic() - started
    os.close(exited)
    if ready:
        code = server.wait()
    else:
        server.kill()
        server.wait()
        code = "ignored"
    server.stdout.close()
    return seconds, code


def shutdown(bench):
    ws, launcher = bench.workspace()
    app = os.path.join(server_dir(launcher), "app.py")
    runs = int(os.environ.get("QM_SHUTDOWN_RUNS", "200"))
    term, kill, codes = [], [], {}
    for i in range(runs):
        seconds, code = stop_one(PYTHON, app, ws.path("t%d" % i), signal.SIGTERM)
        codes[code] = codes.get(code, 0) + 1
        if code == 0:
            term.append(seconds)
        kill.append(stop_one(PYTHON, app, ws.path("k%d" % i), signal.SIGKILL)[0])
    term.sort()
    print("shutdown: SIGTERM to exit median %.2f ms, 99th percentile %.2f ms, max %.2f ms; "
          "SIGKILL to exit median %.2f ms; exit statuses %s, %d runs"
          % (statistics.median(term) * 1e3, term[int(len(term) * 0.99) - 1] * 1e3,
             term[-1] * 1e3, statistics.median(kill) * 1e3, codes, runs))


def idle(bench):
    ws, launcher = bench.workspace()
    record, xdg = ws.url_handler()
    errors = ws.path("launcher.err")
    with open(errors, "w") as err:
        p = subprocess.Popen([launcher], env=ws.env(**xdg), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
    harness.wait_for(lambda: opened(record, errors), 20)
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


def main():
    bench = Bench()
    try:
        for section in SECTIONS:
            globals()[section](bench)
    finally:
        shutil.rmtree(bench.root, True)


if __name__ == "__main__":
    main()

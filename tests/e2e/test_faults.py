"""The launcher under faults: floods of output, odd servers, kills at every state, odd
homes."""

import json
import os
import signal
import subprocess
import time
import unittest

import harness
from harness import PASS_LINE, Workspace, alive, gone, read, wait_for
from test_launcher import LauncherRun


class OutputFaultTest(unittest.TestCase):
    def test_floods_before_the_announcement(self):
        # Plain lines, one line longer than a read, near misses of the address, and a possible
        # start of it at every byte.
        for flood, line, text in ((200 * 2**20, 100, ""), (2**20, 2**20 + 1, ""),
                                  (20 * 2**20, 33, "http://127.0.0.1:99/ x"),
                                  (20 * 2**20, 100, "h" * 99)):
            with self.subTest(flood=flood, line=line, text=text[:22]):
                run = LauncherRun(self, "flood", ["--self-test"],
                                  extra_env={"QM_FLOOD": str(flood), "QM_LINE": str(line),
                                             "QM_LINE_TEXT": text})
                out, err, rc = run.finish(timeout=120)
                self.assertEqual((out, err, rc), (PASS_LINE, "", 0))
                self.assertTrue(gone(run.server_pid()))

    def test_server_that_closes_its_output_but_runs_on(self):
        run = LauncherRun(self, "closed-stdout", ["--self-test"])
        out, err, rc = run.finish(timeout=60)
        self.assertEqual((out, err, rc),
                         ("", "The local server did not start within 20 seconds.\n", 1))
        self.assertTrue(gone(run.server_pid()))

    def test_server_that_exits_leaving_a_grandchild_on_the_pipe(self):
        run = LauncherRun(self, "grandchild", ["--self-test"])
        started = time.monotonic()
        out, err, rc = run.finish(timeout=60)
        grandchild = int(wait_for(lambda: read(run.pidfile + ".grandchild"), 5))
        self.addCleanup(lambda: alive(grandchild) and os.kill(grandchild, signal.SIGKILL))
        self.assertLess(time.monotonic() - started, 10, "waited for the pipe, not the exit")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("The local server stopped. See "), err)

    def test_standard_input_that_nobody_reads(self):
        # The launcher's standard input, which the server inherits, is a full pipe that stays
        # open: nobody reads it, and nothing waits on it.
        ws = Workspace(self)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, write_end)
        os.set_blocking(write_end, False)
        try:
            while True:
                os.write(write_end, b"x" * 65536)
        except BlockingIOError:
            pass
        child = subprocess.Popen([ws.bundle(), "--self-test"], env=ws.env(), stdin=read_end,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(read_end)
        self.addCleanup(harness.stop, child)
        out, err = child.communicate(timeout=60)
        self.assertEqual((out.decode(), err.decode(), child.returncode), (PASS_LINE, "", 0))


class KillTest(unittest.TestCase):
    def normal(self, scenario):
        ws = Workspace(self)
        record, xdg = ws.url_handler()
        run = LauncherRun(self, scenario, extra_env=xdg)
        run.record = record
        return run

    def test_sigkill_in_every_state_takes_the_server_along(self):
        def quitting(run):
            # Killed while it waits for a server that takes a second to stop.
            run.process.send_signal(signal.SIGTERM)
            time.sleep(0.3)

        states = (("starting", "none", False, None),
                  ("address known", "noise", True, None),
                  ("quitting", "slow-term", True, quitting))
        for state, scenario, opened, before_kill in states:
            run = self.normal(scenario)
            if opened:
                self.assertTrue(wait_for(run.printed), state)
            pid = run.server_pid()
            if before_kill:
                before_kill(run)
            run.process.kill()
            run.process.wait()
            self.assertTrue(gone(pid), state)

    @harness.requires_namespace
    def test_sigkill_during_a_hanging_probe_takes_the_probe_along(self):
        from test_launcher import interpreter, places
        ws = Workspace(self)
        hang = interpreter(ws, "hang", "hang")
        child = subprocess.Popen(harness.in_namespace(places(ws, homebrew=hang),
                                                      [ws.bundle(), "--self-test"]),
                                 env=ws.env(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, child)
        self.assertTrue(wait_for(lambda: read(ws.path("probes.log")), 10))

        # The launcher is what the namespace's shell execs: the child itself.
        def probes():
            done = subprocess.run(["pgrep", "-P", str(child.pid), "-x", "sleep"],
                                  capture_output=True, text=True)
            return [int(p) for p in done.stdout.split()]
        self.assertTrue(wait_for(lambda: len(probes()) == 1, 5))
        probe = probes()[0]
        child.kill()
        child.wait()
        self.assertTrue(gone(probe, 5), "the probe outlived the launcher")


class HomeTest(unittest.TestCase):
    def check_home(self, home):
        ws = Workspace(self)
        record, xdg = ws.url_handler()
        run = LauncherRun(self, "noise", extra_env=dict(xdg, HOME=home))
        self.assertTrue(wait_for(run.printed), read(run.argsfile))
        data = os.path.join(home, "Library", "Application Support", "Quillmere")
        args = json.loads(read(run.argsfile))["argv"]
        self.assertEqual(args[-2:], ["--data-dir", data])
        self.assertTrue(os.path.isfile(os.path.join(data, "launcher.log")))
        self.assertEqual(os.stat(data).st_mode & 0o777, 0o700)
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish()[2], 0)

    def test_home_with_spaces_and_non_ascii(self):
        ws = Workspace(self)
        self.check_home(ws.path("Hömé dir", "ünïcode ✓"))

    def test_home_that_does_not_exist(self):
        ws = Workspace(self)
        home = ws.path("missing", "home")
        self.assertFalse(os.path.exists(home))
        self.check_home(home)

    def cannot_keep(self, data, reason):
        return ("Quillmere: Quillmere cannot keep its data in %s: %s. Make sure it is a folder "
                "you can write to, then open Quillmere again.\n" % (data, reason))

    def test_a_file_where_the_data_directory_should_be(self):
        for blocker in ("Library", os.path.join("Library", "Application Support", "Quillmere")):
            with self.subTest(blocker=blocker):
                ws = Workspace(self)
                record, xdg = ws.url_handler()
                os.makedirs(os.path.dirname(os.path.join(ws.home, blocker)), exist_ok=True)
                with open(os.path.join(ws.home, blocker), "w") as f:
                    f.write("a file\n")
                run = LauncherRun(self, "noise", extra_env=dict(xdg, HOME=ws.home))
                out, err, rc = run.finish()
                data = os.path.join(ws.home, "Library", "Application Support", "Quillmere")
                self.assertEqual((out, err, rc), ("", self.cannot_keep(data, "Not a directory"), 0))
                self.assertFalse(os.path.exists(run.pidfile), "a server was started")
                self.assertEqual(read(os.path.join(ws.home, blocker)), "a file\n")

    @harness.requires_namespace
    def test_a_read_only_home(self):
        # Made read-only in a mount namespace of the launcher's own: a fresh home, and one
        # that holds the data directory from an earlier launch.
        for existing in (False, True):
            with self.subTest(existing=existing):
                ws = Workspace(self)
                data = os.path.join(ws.home, "Library", "Application Support", "Quillmere")
                if existing:
                    os.makedirs(data, mode=0o700)
                    with open(os.path.join(data, "launcher.log"), "w") as f:
                        f.write("an earlier launch\n")
                env = ws.env(QM_SCENARIO="noise", QM_PIDFILE=ws.path("server.pid"))
                setup = "mount --bind '{0}' '{0}'\nmount -o remount,bind,ro '{0}'".format(ws.home)
                done = subprocess.run(harness.in_namespace(setup, [ws.bundle(harness.FAKE_SERVER)]),
                                      env=env, capture_output=True, text=True, timeout=40,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 ("", self.cannot_keep(data, "Read-only file system"), 0))
                self.assertFalse(os.path.exists(ws.path("server.pid")), "a server was started")

    @harness.requires_namespace
    def test_a_log_that_cannot_be_written_is_not_named(self):
        # The data directory is a file system with room for one file more, which the lock
        # takes: the log cannot be made, and the server's standard error is the launcher's.
        ws = Workspace(self)
        data = os.path.join(ws.home, "Library", "Application Support", "Quillmere")
        os.makedirs(data, mode=0o700)
        env = ws.env(QM_SCENARIO="exit", QM_PIDFILE=ws.path("server.pid"))
        setup = "mount -t tmpfs -o nr_inodes=2,mode=0700 tmpfs '%s'" % data
        done = subprocess.run(harness.in_namespace(setup, [ws.bundle(harness.FAKE_SERVER)]),
                              env=env, capture_output=True, text=True, timeout=40,
                              stdin=subprocess.DEVNULL)
        self.assertTrue(os.path.exists(ws.path("server.pid")), "no server was started")
        self.assertEqual((done.stdout, done.stderr, done.returncode), (
            "", "boom: the server could not start\nQuillmere: The local server stopped.\n", 0))


if __name__ == "__main__":
    unittest.main()

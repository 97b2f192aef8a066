"""End-to-end tests of the real Quillmere launcher."""

import json
import os
import re
import secrets
import select
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import (FAKE_SERVER, INSTALL_PYTHON, PASS_LINE, Workspace, address_line, alive,
                     gone, read, requires_namespace, wait_for)

REAL_PYTHON = os.path.realpath("/usr/bin/python3")

requires_root = unittest.skipUnless(
    os.geteuid() == 0, "giving a directory and files to another user needs root")


def have_display_tools():
    return all(shutil.which(t) for t in ("Xvfb", "dbus-daemon", "gdbus")) and \
        os.path.exists("/usr/libexec/at-spi-bus-launcher")


def interpreter(ws, name, kind):
    """Writes a test interpreter; returns its path. Every run appends '$0 $1' to probes.log."""
    path = ws.path("interp-" + name)
    log = ws.path("probes.log")
    record = 'echo "$0 $1" >> "%s"\n' % log
    noise = "echo PROBE-STDOUT; echo PROBE-STDERR >&2\n"
    body = {
        "pass": '#!/bin/sh\n%sif [ "$1" = -c ]; then %sexit 0; fi\n'
                'PYTHONHOME=/usr exec "%s" "$@"\n' % (record, noise, ws.path("realpython")),
        "old": "#!/bin/sh\n%s%sexit 1\n" % (record, noise),
        "hang": "#!/bin/sh\n%sexec sleep 30\n" % record,
        "noexec": "#!/bin/sh\n%sexit 0\n" % record,
        "garbage": None,
    }[kind]
    if body is None:
        with open(path, "wb") as f:
            f.write(b"\x7fELF\x00\x01\x02 not a program\n")
    else:
        with open(path, "w") as f:
            f.write(body)
    os.chmod(path, 0o644 if kind == "noexec" else 0o755)
    return path


def places(ws, homebrew=None, local=None, system=None, homebrew_link=False):
    """Shell lines that put test interpreters at the fixed places and hide all others."""
    hidden = ws.path("hidden")
    open(hidden, "w").close()
    os.chmod(hidden, 0o644)
    open(ws.path("realpython"), "w").close()
    lines = [
        "mount --bind %s %s" % (REAL_PYTHON, ws.path("realpython")),
        "mount -t tmpfs tmpfs /opt",
        "mkdir -p /opt/homebrew/bin",
        "mount -t tmpfs tmpfs /usr/local/bin",
        "if [ -d /Library ]; then mount -t tmpfs tmpfs /Library; fi",
    ]
    if homebrew:
        if homebrew_link:
            lines.append("ln -s %s /opt/homebrew/bin/python3" % homebrew)
        else:
            lines.append("cp -p %s /opt/homebrew/bin/python3" % homebrew)
    if local:
        lines.append("cp -p %s /usr/local/bin/python3" % local)
    lines.append("mount --bind %s /usr/bin/python3" % (system or hidden))
    return "\n".join(lines)


def probes(ws):
    return read(ws.path("probes.log")).splitlines()


@requires_namespace
class DiscoveryTest(unittest.TestCase):
    def run_self_test(self, ws, setup, timeout=60):
        launcher = ws.bundle()
        return subprocess.run(harness.in_namespace(setup, [launcher, "--self-test"]),
                              env=ws.env(), capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def test_old_and_non_executable_candidates_are_skipped_and_probe_output_is_hidden(self):
        ws = Workspace(self)
        setup = places(ws, homebrew=interpreter(ws, "old", "old"),
                       local=interpreter(ws, "noexec", "noexec"),
                       system=interpreter(ws, "pass", "pass"))
        done = self.run_self_test(ws, setup)
        self.assertEqual(done.stdout, PASS_LINE)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.returncode, 0)
        lines = probes(ws)
        self.assertEqual(lines[0], "/opt/homebrew/bin/python3 -c")
        self.assertEqual(lines[1], "/usr/bin/python3 -c")
        self.assertFalse(any(l.startswith("/usr/local/bin/python3") for l in lines))
        # The server runs under the accepted candidate.
        self.assertEqual(lines[2], "/usr/bin/python3 -B")

    def test_first_fixed_place_wins_and_a_link_is_returned_as_its_own_path(self):
        ws = Workspace(self)
        setup = places(ws, homebrew=interpreter(ws, "pass", "pass"),
                       local=interpreter(ws, "pass2", "pass"), homebrew_link=True)
        done = self.run_self_test(ws, setup)
        self.assertEqual((done.stdout, done.returncode), (PASS_LINE, 0), done.stderr)
        self.assertEqual(probes(ws), ["/opt/homebrew/bin/python3 -c",
                                      "/opt/homebrew/bin/python3 -B"])

    def test_hanging_and_unstartable_candidates_fail_and_the_next_is_tried(self):
        ws = Workspace(self)
        setup = places(ws, homebrew=interpreter(ws, "hang", "hang"),
                       local=interpreter(ws, "garbage", "garbage"),
                       system=interpreter(ws, "pass", "pass"))
        started = time.monotonic()
        done = self.run_self_test(ws, setup)
        self.assertEqual((done.stdout, done.returncode), (PASS_LINE, 0), done.stderr)
        self.assertGreaterEqual(time.monotonic() - started, 4.5)
        self.assertEqual(probes(ws)[:2], ["/opt/homebrew/bin/python3 -c", "/usr/bin/python3 -c"])

    def test_an_interpreter_that_cannot_answer_says_why(self):
        # Settings of the user's that keep the interpreter from running the probe: it ends
        # with status 1, as an old one does, but says why on its standard error.
        for env, wrote in (({"PYTHONHOME": "/nowhere"}, "Fatal Python error"),
                           ({"PYTHONINSPECT": "1"}, "SystemExit: 0")):
            with self.subTest(env=env):
                ws = Workspace(self)
                done = subprocess.run(
                    harness.in_namespace(places(ws, system=REAL_PYTHON), [ws.bundle()]),
                    env=ws.env(**env), capture_output=True, text=True, timeout=30,
                    stdin=subprocess.DEVNULL)
                # No launch log is written: the launcher's standard error says it, and the
                # alert is the same.
                self.assertTrue(done.stderr.startswith(
                    "Quillmere: The version probe of /usr/bin/python3 ended with exit status 1. "
                    "It wrote:\n"), done.stderr)
                self.assertIn(wrote, done.stderr)
                self.assertTrue(done.stderr.endswith("\nQuillmere: " + INSTALL_PYTHON),
                                done.stderr)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(os.listdir(ws.home), [])

        # When a later one passes, the launch log says it.
        ws = Workspace(self)
        setup = places(ws, homebrew=interpreter(ws, "garbage", "garbage"),
                       system=interpreter(ws, "pass", "pass"))
        done = self.run_self_test(ws, setup)
        self.assertEqual((done.stdout, done.stderr, done.returncode), (PASS_LINE, "", 0))
        [directory] = ws.self_test_dirs()
        log = read(os.path.join(ws.tmp, directory, "launcher.log"))
        self.assertTrue(log.startswith(
            "The version probe of /opt/homebrew/bin/python3 could not be started: Failed to "
            "execute child process \u201C/opt/homebrew/bin/python3\u201D (Exec format error).\n"),
            log)

    def test_no_usable_interpreter_in_self_test_mode(self):
        ws = Workspace(self)
        setup = places(ws, homebrew=interpreter(ws, "old", "old"))
        done = self.run_self_test(ws, setup)
        self.assertEqual(done.stderr, INSTALL_PYTHON)
        self.assertEqual(done.stdout, "")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(ws.self_test_dirs(), [])
        self.assertEqual(os.listdir(ws.home), [])

    def test_no_usable_interpreter_in_normal_mode_alerts_and_quits(self):
        # With no display, and with one named that cannot be opened, the alert is the
        # headless one.
        for display in (None, ":54321"):
            with self.subTest(display=display):
                ws = Workspace(self)
                launcher = ws.bundle()
                env = ws.env(**({"DISPLAY": display} if display else {}))
                done = subprocess.run(harness.in_namespace(places(ws), [launcher]), env=env,
                                      capture_output=True, text=True, timeout=30,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(done.stderr, "Quillmere: " + INSTALL_PYTHON)
                self.assertEqual(done.returncode, 0)


class LauncherRun:
    """One launcher started with a scripted server. Its standard error is read as it comes."""

    def __init__(self, test, scenario, args=(), extra_env=None, server=FAKE_SERVER):
        self.ws = Workspace(test)
        self.pidfile = self.ws.path("server.pid")
        self.argsfile = self.ws.path("server.args")
        env = self.ws.env(QM_SCENARIO=scenario, QM_PIDFILE=self.pidfile,
                          QM_ARGSFILE=self.argsfile, **(extra_env or {}))
        self.env = env
        self.out = self.err = None  # what it wrote, once read
        self.process = subprocess.Popen([self.ws.bundle(server)] + list(args), env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        test.addCleanup(harness.stop, self.process)
        test.addCleanup(self.kill_server)
        test.addCleanup(self.report_if_failed, test)
        self.err_lines = []
        self.err_reader = threading.Thread(target=self.read_err, daemon=True)
        self.err_reader.start()

    def read_err(self):
        for line in self.process.stderr:
            self.err_lines.append(line)

    def printed(self):
        """The addresses the launcher printed for the user to open, so far."""
        return harness.printed_addresses(self.err_lines)

    def report_if_failed(self, test):
        """On a failed test, what the launcher was doing: whether it still ran, its standard
        streams and its launch log, on standard error."""
        result = getattr(getattr(test, "_outcome", None), "result", None)
        failed = getattr(result, "failures", []) + getattr(result, "errors", [])
        if not any(getattr(case, "test_case", case) is test for case, _ in failed):
            return
        state = "still running" if self.process.poll() is None else \
            "exited with status %d" % self.process.returncode
        if self.process.poll() is None:
            self.process.kill()
        if self.out is None:
            try:
                self.finish(timeout=10)
            except (ValueError, OSError, subprocess.TimeoutExpired):
                self.out = self.err = "(read by the test)"
        log = os.path.join(self.ws.home, "Library", "Application Support", "Quillmere",
                           "launcher.log")
        sys.stderr.write("--- the launcher (%s) %s\n--- its standard output:\n%s\n"
                         "--- its standard error:\n%s\n--- %s:\n%s\n---\n" % (
                             self.process.pid, state, self.out, self.err, log, read(log)))

    def finish(self, timeout=40):
        self.process.wait(timeout=timeout)
        self.out = self.process.stdout.read()
        self.err_reader.join(timeout)
        self.err = "".join(self.err_lines)
        return self.out, self.err, self.process.returncode

    def server_pid(self):
        text = wait_for(lambda: read(self.pidfile), 10)
        return int(text) if text else None

    def kill_server(self):
        pid = self.server_pid() if os.path.exists(self.pidfile) else None
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)


class SelfTestTest(unittest.TestCase):
    def check_pass(self, scenario):
        run = LauncherRun(self, scenario, ["--self-test"])
        out, err, rc = run.finish()
        self.assertEqual((out, err, rc), (PASS_LINE, "", 0), scenario)
        self.assertTrue(gone(run.server_pid()), "server outlived the launcher")
        return run

    def test_announcements_that_pass(self):
        for scenario in ("noise", "split", "multibyte", "unfinished", "latin1", "two"):
            with self.subTest(scenario):
                self.check_pass(scenario)

    def test_server_gets_the_fixed_command_line_and_a_fresh_directory(self):
        run = self.check_pass("noise")
        ws = run.ws
        dirs = ws.self_test_dirs()
        self.assertEqual(len(dirs), 1)
        data = os.path.join(ws.tmp, dirs[0])
        self.assertEqual(dirs[0], dirs[0].upper())
        self.assertEqual(os.stat(data).st_mode & 0o777, 0o700)
        # The paths as the user sees them: absolute and clean.
        server = os.path.join(os.path.realpath(ws.root), "Quillmere.app", "Contents",
                              "Resources", "server")
        args = json.loads(read(run.argsfile))
        self.assertEqual(args["argv"][1:], ["--no-open", "--port", "0", "--data-dir", data])
        self.assertEqual(args["argv"][0], os.path.join(server, "app.py"))
        self.assertEqual(args["cwd"], server)
        self.assertEqual(read(os.path.join(data, "launcher.log")), "server log line\n")
        self.assertEqual(os.listdir(ws.home), [])

    def test_probe_failures(self):
        for scenario in ("nomarker", "500", "capital", "refused"):
            with self.subTest(scenario):
                run = LauncherRun(self, scenario, ["--self-test"])
                out, err, rc = run.finish()
                self.assertEqual((out, err, rc),
                                 ("", "Application server self-test failed.\n", 1))
                self.assertTrue(gone(run.server_pid()))

    def test_a_server_that_cannot_be_started_is_named_by_a_clean_path(self):
        ws = Workspace(self)
        launcher = ws.bundle(FAKE_SERVER)
        contents = os.path.join(os.path.realpath(ws.root), "Quillmere.app", "Contents")
        shutil.rmtree(os.path.join(contents, "Resources", "server"))
        done = subprocess.run([launcher, "--self-test"], env=ws.env(), capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         ("", "Failed to change to directory \u201c%s\u201d (No such file or "
                          "directory)\n" % os.path.join(contents, "Resources", "server"), 1))

    def test_without_its_glib_module_the_launcher_says_so_and_writes_nothing(self):
        for args in ([], ["--self-test"]):
            with self.subTest(args=args):
                ws = Workspace(self)
                launcher = ws.bundle(FAKE_SERVER)
                os.remove(os.path.join(ws.root, "Quillmere.app", "Contents", "Frameworks",
                                       "libquillmere_launcher.so"))
                done = subprocess.run([launcher] + args, env=ws.env(), capture_output=True,
                                      text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 ("", "Quillmere: its bundle is incomplete "
                                  "(Contents/Frameworks). Install Quillmere again.\n", 1))
                self.assertEqual((os.listdir(ws.home), os.listdir(ws.tmp)), ([], []))

    def test_server_that_exits_names_the_log_in_the_self_test_directory(self):
        run = LauncherRun(self, "exit", ["--self-test"])
        out, err, rc = run.finish()
        dirs = run.ws.self_test_dirs()
        self.assertEqual(len(dirs), 1)
        log = os.path.join(run.ws.tmp, dirs[0], "launcher.log")
        self.assertEqual((out, err, rc), ("", "The local server stopped. See %s for details.\n"
                                          % log, 1))
        self.assertEqual(read(log), "boom: the server could not start\n")


class SilentServerTest(unittest.TestCase):
    def test_no_announcement_within_20_seconds(self):
        # A localhost URL and a URL without a key are no announcement.
        started = time.monotonic()
        run = LauncherRun(self, "none", ["--self-test"])
        out, err, rc = run.finish(timeout=60)
        self.assertEqual((out, err, rc),
                         ("", "The local server did not start within 20 seconds.\n", 1))
        self.assertGreaterEqual(time.monotonic() - started, 19.5)
        self.assertTrue(gone(run.server_pid()))


class RealServerTest(unittest.TestCase):
    def test_two_self_tests_use_two_directories_and_never_touch_home(self):
        ws = Workspace(self)
        launcher = ws.bundle()
        for _ in range(2):
            done = subprocess.run([launcher, "--self-test"], env=ws.env(), capture_output=True,
                                  text=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual((done.stdout, done.stderr, done.returncode), (PASS_LINE, "", 0))
        dirs = ws.self_test_dirs()
        self.assertEqual(len(dirs), 2)
        for d in dirs:
            self.assertTrue(os.path.exists(os.path.join(ws.tmp, d, "launcher.log")))
        self.assertEqual(os.listdir(ws.home), [])

    def test_paths_with_spaces_and_non_ascii_reach_the_server_whole(self):
        ws = Workspace(self)
        odd = ws.path("Tëmp dir")
        os.makedirs(odd)
        done = subprocess.run([ws.bundle(), "--self-test"], env=ws.env(TMPDIR=odd),
                              capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        self.assertEqual((done.stdout, done.returncode), (PASS_LINE, 0), done.stderr)
        self.assertEqual(len([d for d in os.listdir(odd) if len(d) == 36]), 1)


class NormalModeTest(unittest.TestCase):
    def start(self, scenario="noise", args=(), bus=False, **env):
        ws_probe = Workspace(self)
        record, xdg = ws_probe.url_handler()
        # As over SSH with a browser installed: its entry is the default, BROWSER names it.
        extra = dict(xdg, BROWSER=ws_probe.path("record-url.sh"), **env)
        if bus:
            extra["DBUS_SESSION_BUS_ADDRESS"] = ws_probe.session_bus(self)
        run = LauncherRun(self, scenario, args, extra_env=extra)
        run.record = record
        run.env_extra = extra
        return run

    def opened(self, run, count=1):
        """The addresses printed once `count` are there. Without a display the address is
        printed and nothing is started for it, though a browser is installed (and named by
        BROWSER): one would only die at once without a display."""
        printed = wait_for(lambda: len(run.printed()) >= count and run.printed())
        self.assertEqual(read(run.record + ".given"), "", "a browser was started headless")
        return printed

    def test_page_opens_and_sigterm_quits_with_status_0(self):
        for args in ([], ["--self-test=1"], ["--Self-Test"], ["-self-test"]):
            with self.subTest(args=args):
                run = self.start(args=args)
                urls = self.opened(run)
                self.assertTrue(urls, "the address was not printed")
                self.assertRegex(urls[0], r"^http://127\.0\.0\.1:\d+/\?key=k3y_-Z9$")
                # Only a self-test makes a request: nothing of the HTTP client is loaded.
                maps = read("/proc/%d/maps" % run.process.pid)
                self.assertNotIn("libcurl", maps)
                self.assertNotIn("libquillmere_http", maps)
                pid = run.server_pid()
                run.process.send_signal(signal.SIGTERM)
                out, err, rc = run.finish()
                self.assertEqual((out, err, rc), ("", address_line(urls[0]), 0))
                self.assertFalse(alive(pid), "the server was not waited for")
                data = os.path.join(run.ws.home, "Library", "Application Support", "Quillmere")
                self.assertTrue(os.path.isfile(os.path.join(data, "launcher.log")))
                # Nothing reads a page: none with the key was written.
                self.assertEqual(sorted(os.listdir(data)), ["launcher.lock", "launcher.log"])
                self.assertEqual(read(run.record + ".given"), "")

    def test_quit_before_the_announcement_reports_nothing(self):
        run = self.start(scenario="none")
        pid = run.server_pid()
        run.process.send_signal(signal.SIGINT)
        out, err, rc = run.finish()
        self.assertEqual((out, err, rc), ("", "", 0))
        self.assertFalse(alive(pid))

    def test_server_that_ignores_sigterm_is_killed_within_the_bound(self):
        run = self.start(scenario="ignore-term")
        self.assertTrue(self.opened(run))
        pid = run.server_pid()
        started = time.monotonic()
        run.process.send_signal(signal.SIGTERM)
        out, err, rc = run.finish()
        self.assertEqual(rc, 0)
        self.assertLess(time.monotonic() - started, 8)
        self.assertFalse(alive(pid))

    def test_the_quit_wait_drains_a_server_that_writes_while_it_stops(self):
        # In both modes: SIGTERM in normal mode, the quit after a passed self-test.
        for args in ([], ["--self-test"]):
            with self.subTest(args=args):
                run = self.start(scenario="loud-term", args=args)
                if not args:
                    self.assertTrue(self.opened(run))
                    run.process.send_signal(signal.SIGTERM)
                started = time.monotonic()
                out, err, rc = run.finish()
                self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.exists(run.pidfile + ".stopped"),
                                "the server was killed before it had stopped")
                self.assertLess(time.monotonic() - started, 4)

    def test_a_second_launch_while_the_first_quits_takes_its_place(self):
        # The first launch is in its quit wait (its server takes 2 s to stop) and cannot
        # answer on the bus; the second becomes the running instance once the first has gone.
        run = self.start(scenario="slow-term", bus=True, QM_TERM_DELAY="2")
        first = self.opened(run)
        self.assertTrue(first)
        run.process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        env = run.ws.env(**dict(run.env_extra, QM_TERM_DELAY="0"))
        second = subprocess.Popen([run.ws.bundle()], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(harness.stop, second)
        self.assertEqual(run.finish(), ("", address_line(first[0]), 0))
        # The second prints its own server's address.
        line = wait_for(lambda: select.select([second.stderr], [], [], 0.1)[0] and
                        second.stderr.readline(), 20)
        urls = harness.printed_addresses([line or ""])
        self.assertTrue(urls, "the second launch printed no address: %r" % (
            second.poll() is not None and second.communicate(),))
        self.assertNotEqual(urls[0], first[0], "the page of the first server was printed again")
        self.assertIsNone(second.poll())
        quit_ = subprocess.run(["gapplication", "action", "local.quillmere.Quillmere", "quit"],
                               env=env, capture_output=True, text=True, timeout=20)
        self.assertEqual(quit_.returncode, 0, quit_.stderr)
        out, err = second.communicate(timeout=20)
        self.assertEqual((out, err, second.returncode), ("", "", 0))
        self.assertEqual(read(run.record + ".given"), "", "a browser was started headless")

    def test_a_second_launch_that_can_neither_reach_nor_replace_the_first_says_so(self):
        # The name is held by a process that answers nothing the launcher asks.
        ws = Workspace(self)
        env = ws.env(DBUS_SESSION_BUS_ADDRESS=ws.session_bus(self), QM_SCENARIO="noise",
                     QM_PIDFILE=ws.path("server.pid"))
        owner = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "from gi.repository import Gio, GLib\n"
             "Gio.bus_own_name(Gio.BusType.SESSION, 'local.quillmere.Quillmere', 0, None,\n"
             "                 lambda *a: print('owned', flush=True), None)\n"
             "GLib.MainLoop().run()\n"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.addCleanup(harness.stop, owner)
        self.assertEqual(owner.stdout.readline(), "owned\n")
        done = subprocess.run([ws.bundle(FAKE_SERVER)], env=env, capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         ("", "Quillmere: Quillmere is already running but does not respond.\n", 1))
        self.assertFalse(os.path.exists(ws.path("server.pid")))

    def test_without_a_browser_the_address_is_shown_on_the_headless_path(self):
        ws = Workspace(self)
        nothing = ws.path("no-handlers")
        os.makedirs(nothing)
        run = LauncherRun(self, "noise", extra_env={
            "XDG_DATA_HOME": nothing, "XDG_DATA_DIRS": nothing, "XDG_CONFIG_HOME": nothing,
            "XDG_CONFIG_DIRS": nothing})
        self.assertTrue(wait_for(run.printed), "nothing on standard error")
        line = run.err_lines[0]
        self.assertRegex(line, r"^Quillmere: open http://127\.0\.0\.1:\d+/\?key=k3y_-Z9 in your "
                               r"browser\n$")
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), ("", line, 0))
        # The key is the user's own: it is in no file.
        data = os.path.join(run.ws.home, "Library", "Application Support", "Quillmere")
        for name in os.listdir(data):
            self.assertNotIn("k3y_-Z9", read(os.path.join(data, name)), name)

    def test_a_second_launch_that_cannot_reach_the_first_leaves_it_alone(self):
        # No session bus: the second launch finds the data directory in use.
        run = self.start()
        self.assertTrue(self.opened(run))
        log = os.path.join(run.ws.home, "Library", "Application Support", "Quillmere",
                           "launcher.log")
        self.assertEqual(read(log), "server log line\n")
        second_pid = run.ws.path("second.pid")
        env = run.ws.env(**dict(run.env_extra, QM_SCENARIO="noise", QM_PIDFILE=second_pid))
        second = subprocess.run([run.ws.bundle()], env=env, capture_output=True, text=True,
                                timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual((second.stdout, second.stderr, second.returncode),
                         ("", "Quillmere: Quillmere is already running.\n", 0))
        self.assertFalse(os.path.exists(second_pid), "a second server was started")
        self.assertEqual(read(log), "server log line\n")
        self.assertIsNone(run.process.poll())
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), ("", address_line(self.opened(run)[0]), 0))

    def test_server_stopping_while_open_alerts_and_ends(self):
        run = self.start()
        urls = self.opened(run)
        self.assertTrue(urls)
        pid = run.server_pid()
        os.kill(pid, signal.SIGKILL)
        out, err, rc = run.finish()
        log = os.path.join(run.ws.home, "Library", "Application Support", "Quillmere",
                           "launcher.log")
        self.assertEqual(err, address_line(urls[0]) +
                         "Quillmere: The local server stopped. See %s for details.\n" % log)
        self.assertEqual(rc, 0)

    def test_killed_launcher_takes_the_server_with_it(self):
        run = self.start()
        self.assertTrue(self.opened(run))
        pid = run.server_pid()
        run.process.kill()
        run.process.wait()
        self.assertTrue(gone(pid), "the server outlived a killed launcher")

    def test_open_action_and_second_launch_open_the_page_again(self):
        run = self.start(bus=True)
        first = self.opened(run)
        self.assertTrue(first)
        env = run.ws.env(**run.env_extra)
        menus = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "local.quillmere.Quillmere", "--object-path",
             "/local/quillmere/Quillmere/menus/menubar", "--method", "org.gtk.Menus.Start",
             "[0, 1, 2, 3]"], env=env, capture_output=True, text=True, timeout=20)
        self.assertEqual(menus.returncode, 0, menus.stderr)
        # The menubar: "Quillmere" whose submenu holds two one-item sections (the separator
        # stands between them).
        self.assertIn("{'label': <'Quillmere'>, ':submenu': <(uint32 1, uint32 0)>}",
                      menus.stdout)
        self.assertIn("(1, 0, [{':section': <(uint32 1, uint32 1)>}, "
                      "{':section': <(uint32 1, uint32 2)>}])", menus.stdout)
        for section, action, accel, label in ((1, "app.open", "<Control>o", "Open Quillmere"),
                                              (2, "app.quit", "<Control>q", "Quit Quillmere")):
            item = re.search(r"\(1, %d, \[\{([^}]*)\}\]\)" % section, menus.stdout)
            self.assertIsNotNone(item, menus.stdout)
            for entry in ("'action': <'%s'>" % action, "'accel': <'%s'>" % accel,
                          "'label': <'%s'>" % label):
                self.assertIn(entry, item.group(1))
        done = subprocess.run(["gapplication", "action", "local.quillmere.Quillmere", "open"],
                              env=env, capture_output=True, text=True, timeout=20)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.opened(run, 2), first * 2)
        second = subprocess.run([run.ws.bundle()], env=env, capture_output=True, text=True,
                                timeout=20, stdin=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(self.opened(run, 3), first * 3)
        quit_ = subprocess.run(["gapplication", "action", "local.quillmere.Quillmere", "quit"],
                               env=env, capture_output=True, text=True, timeout=20)
        self.assertEqual(quit_.returncode, 0, quit_.stderr)
        out, err, rc = run.finish()
        self.assertEqual((out, err, rc), ("", address_line(first[0]) * 3, 0))


# A browser that stays, holding what it was given in its arguments as a browser does; writes
# its pid into the file named by its own path plus ".pid".
HOLDING_BROWSER = """#!{python}
import os, sys, time
# Not the launcher's streams: whoever reads those waits for their end.
null = os.open(os.devnull, os.O_WRONLY)
for fd in (1, 2):
    os.dup2(null, fd)
with open(sys.argv[0] + ".pid", "w") as f:
    f.write(str(os.getpid()))
time.sleep(600)
"""


def modes(root, names):
    """{name: permission bits} of the entries `names` under `root`, never following a link."""
    return {name: stat.S_IMODE(os.lstat(os.path.join(root, name)).st_mode) for name in names}


class PrivacyTest(unittest.TestCase):
    """The key and the files in the data directory stay the user's."""

    def start(self, then=None, key=None, umask=None, prepare=None, display=False, scenario="noise"):
        """With `display`, on a desktop of its own: only there is a browser started."""
        ws = Workspace(self)
        record, xdg = ws.url_handler(then=then)
        if display:
            if not have_display_tools():
                self.skipTest("Xvfb, dbus or at-spi are not installed")
            from desktop import Desktop
            xdg.update(Desktop(self, Workspace(self)).env)
        env = ws.env(QM_SCENARIO=scenario, QM_PIDFILE=ws.path("server.pid"),
                     QM_KEY=key or "k3y_-Z9", **xdg)
        data = os.path.join(ws.home, "Library", "Application Support", "Quillmere")
        if prepare:
            prepare(data)
        process = subprocess.Popen([ws.bundle(FAKE_SERVER)], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   umask=-1 if umask is None else umask)
        self.addCleanup(harness.stop, process)
        self.addCleanup(self.kill_pid_in, ws.path("server.pid"))
        return ws, process, record, data

    def kill_pid_in(self, path):
        pid = int(read(path) or 0)
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)

    def quit(self, process):
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=40)
        self.assertEqual((out, err, process.returncode), ("", "", 0))

    @harness.requires_other_user
    def test_another_user_finds_the_key_in_no_process_s_arguments(self):
        key = "k" + secrets.token_urlsafe(18)
        ws = Workspace(self)
        browser = ws.path("browser.py")
        with open(browser, "w") as f:
            f.write(HOLDING_BROWSER.format(python=sys.executable))
        os.chmod(browser, 0o755)
        self.addCleanup(self.kill_pid_in, browser + ".pid")
        ws, process, record, data = self.start(then=browser, key=key, display=True)
        self.assertTrue(wait_for(lambda: read(browser + ".pid")), "no browser was started")
        browser_pid = int(read(browser + ".pid"))
        # The browser ends at the keyed address.
        self.assertRegex(read(record), r"^http://127\.0\.0\.1:\d+/\?key=%s\n$" % key)
        seen = harness.arguments_seen_by_another_user()
        # Nobody reads the launcher's and the browser's arguments ...
        self.assertIn(process.pid, seen)
        self.assertIn(browser_pid, seen)
        # ... and finds the key in none.
        self.assertEqual({pid: args for pid, args in seen.items() if key in args}, {})
        # The browser was given the redirect page by its file URL, which the desktop may hand
        # on as the path.
        page = os.path.join(data, "open.html")
        given = read(record + ".given").splitlines()
        self.assertEqual(len(given), 1)
        self.assertIn(given[0], (page, "file://" + page.replace(" ", "%20")))
        self.assertIn(given[0], seen[browser_pid])
        # The page is the user's alone, and goes with the launcher.
        self.assertEqual(modes(data, ["", "open.html"]), {"": 0o700, "open.html": 0o600})
        self.assertIn(key, read(page))
        self.quit(process)
        self.assertFalse(os.path.lexists(page), "the redirect page outlived the launcher")
        for name in os.listdir(data):
            self.assertNotIn(key, read(os.path.join(data, name)), name)

    def test_links_and_other_non_files_at_the_log_and_the_lock_are_refused(self):
        def link_to_file(path, other):
            with open(other, "w") as f:
                f.write("precious\n" * 155)
            os.symlink(other, path)

        cases = [
            ("launcher.log", link_to_file),
            ("launcher.log", lambda path, other: os.symlink(other, path)),
            ("launcher.log", lambda path, other: os.mkfifo(path)),
            ("launcher.lock", link_to_file),
            ("launcher.lock", lambda path, other: os.symlink(other, path)),
            ("launcher.lock", lambda path, other: os.mkfifo(path)),
        ]
        for name, plant in cases:
            with self.subTest(name=name, plant=plant):
                other = None

                def prepare(data):
                    nonlocal other
                    os.makedirs(data, mode=0o700)
                    other = os.path.join(os.path.dirname(data), "elsewhere")
                    plant(os.path.join(data, name), other)

                ws, process, record, data = self.start(prepare=prepare)
                before = read(other)
                out, err = process.communicate(timeout=40)
                path = os.path.join(data, name)
                self.assertEqual((out, err, process.returncode), (
                    "", "Quillmere: %s is a symbolic link or not a regular file, and Quillmere "
                    "does not write through it. Remove it, then open Quillmere again.\n" % path,
                    0))
                self.assertEqual(read(other), before, "what the link points at was changed")
                self.assertEqual(os.path.lexists(other), bool(before))
                self.assertFalse(os.path.exists(ws.path("server.pid")), "a server was started")

    def refused(self, ws, process, message):
        out, err = process.communicate(timeout=40)
        self.assertEqual((out, err, process.returncode), ("", "Quillmere: %s\n" % message, 0))
        self.assertFalse(os.path.exists(ws.path("server.pid")), "a server was started")

    @requires_root
    def test_another_user_s_data_directory_or_files_are_refused(self):
        # Another user made the data directory open to all, or put files of theirs in the
        # user's: the launcher would write the page with the key where they can swap it, and
        # the server's log where they can read it.
        def theirs(path, mode, text=None):
            if text is None:
                os.mkdir(path)
            else:
                with open(path, "w") as f:
                    f.write(text)
            os.chown(path, harness.NOBODY, harness.NOBODY)
            os.chmod(path, mode)

        def their_directory(data):
            os.makedirs(os.path.dirname(data), mode=0o700)
            theirs(data, 0o777)
            theirs(os.path.join(data, "open.html"), 0o666, "their page\n")
            theirs(os.path.join(data, "launcher.log"), 0o666, "")

        def their_file(name):
            def prepare(data):
                os.makedirs(data, mode=0o700)
                theirs(os.path.join(data, name), 0o666, "their file\n")
            return prepare

        for name, prepare in (("", their_directory), ("launcher.log", their_file("launcher.log")),
                              ("launcher.lock", their_file("launcher.lock"))):
            with self.subTest(name=name or "the data directory"):
                ws, process, record, data = self.start(prepare=prepare)
                before = {entry: (os.lstat(os.path.join(data, entry)), read(os.path.join(data, entry)))
                          for entry in os.listdir(data)}
                path = os.path.join(data, name) if name else data
                self.refused(ws, process, "%s belongs to another user, and Quillmere does not use "
                             "it. Remove it, then open Quillmere again." % path)
                self.assertEqual(read(record), "", "the browser was started")
                # Nothing of theirs was written, made private or taken from them.
                after = {entry: (os.lstat(os.path.join(data, entry)), read(os.path.join(data, entry)))
                         for entry in os.listdir(data)}
                self.assertLessEqual(set(before), set(after))
                for entry, (st, text) in before.items():
                    self.assertEqual((stat.S_IMODE(after[entry][0].st_mode), after[entry][0].st_uid,
                                      after[entry][1]),
                                     (stat.S_IMODE(st.st_mode), st.st_uid, text), entry)
                self.assertEqual(stat.S_IMODE(os.stat(data).st_mode),
                                 0o777 if not name else 0o700)

    @harness.requires_other_user
    def test_a_user_who_is_not_root_is_refused_the_same(self):
        # The launcher run as nobody, whose files another user (root here) planted: their log,
        # open to all, which a launcher that cannot make it private must not hand to the
        # server; their data directory, open to all.
        def plant(data, theirs_directory):
            os.makedirs(data, mode=0o700)
            for path in (os.path.dirname(os.path.dirname(data)), os.path.dirname(data), data):
                os.chown(path, harness.NOBODY, harness.NOBODY)
            log = os.path.join(data, "launcher.log")
            with open(log, "w"):
                pass
            os.chmod(log, 0o666)
            if theirs_directory:
                os.chown(data, 0, 0)
                os.chmod(data, 0o777)
            return log

        for theirs_directory in (False, True):
            with self.subTest(theirs_directory=theirs_directory):
                ws = Workspace(self)
                os.chmod(ws.root, 0o755)
                launcher = ws.bundle(FAKE_SERVER)
                for path in (ws.home, ws.tmp):
                    os.chown(path, harness.NOBODY, harness.NOBODY)
                data = os.path.join(ws.home, "Library", "Application Support", "Quillmere")
                log = plant(data, theirs_directory)
                pidfile = os.path.join(ws.tmp, "server.pid")
                env = ws.env(QM_SCENARIO="noise", QM_PIDFILE=pidfile)
                process = subprocess.Popen(
                    ["setpriv", "--reuid=%d" % harness.NOBODY, "--regid=%d" % harness.NOBODY,
                     "--clear-groups", launcher], env=env, cwd="/", stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(harness.stop, process)
                self.addCleanup(self.kill_pid_in, pidfile)
                # A launcher that used their log would run on: what it wrote there shows why.
                ended = wait_for(lambda: process.poll() is not None, 20)
                self.assertEqual(read(log), "", "the server's log went into their file")
                self.assertTrue(ended, "the launcher runs on")
                out, err = process.communicate(timeout=40)
                refused = data if theirs_directory else log
                self.assertEqual((out, err, process.returncode), (
                    "", "Quillmere: %s belongs to another user, and Quillmere does not use it. "
                    "Remove it, then open Quillmere again.\n" % refused, 0))
                self.assertFalse(os.path.exists(pidfile), "a server was started")
                self.assertEqual((read(log), os.stat(log).st_uid, modes(data, ["launcher.log"])),
                                 ("", 0, {"launcher.log": 0o666}))

    def test_a_file_with_another_name_is_not_written_through(self):
        # A file of the user's linked at the log or the lock: it would be made 0600 and get the
        # server's log, and keep it after the quit.
        def linked(name):
            def prepare(data):
                os.makedirs(data, mode=0o700)
                precious = os.path.join(os.path.dirname(data), "precious")
                with open(precious, "w") as f:
                    f.write("precious\n" * 155)
                os.chmod(precious, 0o644)
                os.link(precious, os.path.join(data, name))
            return prepare

        for name in ("launcher.log", "launcher.lock"):
            with self.subTest(name=name):
                ws, process, record, data = self.start(prepare=linked(name))
                precious = os.path.join(os.path.dirname(data), "precious")
                self.refused(ws, process, "%s has other names (hard links), and Quillmere does not "
                             "write to it. Remove it, then open Quillmere again."
                             % os.path.join(data, name))
                self.assertEqual((read(precious), modes(os.path.dirname(data), ["precious"])),
                                 ("precious\n" * 155, {"precious": 0o644}))

        # At the page, the name is removed at the start, and the page the browser gets is a
        # file of its own.
        key = "k" + secrets.token_urlsafe(18)
        ws, process, record, data = self.start(prepare=linked("open.html"), key=key,
                                               display=True)
        precious = os.path.join(os.path.dirname(data), "precious")
        self.assertTrue(wait_for(lambda: read(record)), "the page was not opened")
        self.assertRegex(read(record), r"^http://127\.0\.0\.1:\d+/\?key=%s\n$" % key)
        self.assertEqual((read(precious), modes(os.path.dirname(data), ["precious"])),
                         ("precious\n" * 155, {"precious": 0o644}))
        self.assertEqual(os.stat(precious).st_nlink, 1)
        self.quit(process)
        self.assertNotIn(key, read(precious))

    def test_a_page_left_by_a_killed_launcher_is_removed_at_the_next_start(self):
        def stale(data):
            os.makedirs(data, mode=0o700)
            with open(os.path.join(data, "open.html"), "w") as f:
                f.write('<meta http-equiv="refresh" content="0;url=http://127.0.0.1:9/?key=old">')
            os.chmod(os.path.join(data, "open.html"), 0o600)

        # A server that never announces: no page of this launch is written.
        ws, process, record, data = self.start(prepare=stale, scenario="none")
        self.assertTrue(wait_for(lambda: read(ws.path("server.pid"))), "no server was started")
        # The server is started after the page was removed.
        self.assertFalse(os.path.lexists(os.path.join(data, "open.html")))
        self.quit(process)

    def test_directories_and_files_are_private_whatever_the_umask(self):
        def open_to_all(data):
            os.makedirs(data)
            os.chmod(data, 0o777)
            for name in ("launcher.log", "launcher.lock"):
                with open(os.path.join(data, name), "w"):
                    pass
                os.chmod(os.path.join(data, name), 0o666)

        for prepare in (None, open_to_all):
            with self.subTest(existing=bool(prepare)):
                ws, process, record, data = self.start(umask=0, prepare=prepare, display=True)
                self.assertTrue(wait_for(lambda: read(record)), "the page was not opened")
                self.assertEqual(modes(data, ["", "launcher.log", "launcher.lock"]),
                                 {"": 0o700, "launcher.log": 0o600, "launcher.lock": 0o600})
                self.assertEqual(modes(data, ["open.html"]), {"open.html": 0o600})
                if not prepare:
                    home = ws.home
                    self.assertEqual(modes(home, ["Library", "Library/Application Support"]),
                                     dict.fromkeys(["Library", "Library/Application Support"],
                                                   0o700))
                self.quit(process)


if __name__ == "__main__":
    unittest.main()

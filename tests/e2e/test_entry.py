"""The installed desktop entry and session-bus service: how a desktop without a tray reaches
the launcher's two commands."""

import configparser
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import FAKE_SERVER, Workspace, alive, gone, read, wait_for

APP_ID = "local.quillmere.Quillmere"
OBJECT_PATH = "/local/quillmere/Quillmere"
URL = r"^http://127\.0\.0\.1:\d+/\?key=[A-Za-z0-9_-]+$"


def call(env, method, *args):
    """A call on the launcher's org.freedesktop.Application, as a desktop shell makes it."""
    return subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                           OBJECT_PATH, "--method", "org.freedesktop.Application." + method,
                           "--"] + list(args), env=env, capture_output=True, text=True,
                          timeout=30)


def activate_action(env, name, startup_id=None):
    """`startup_id`: the startup sequence a desktop's launch hands over with the action."""
    platform = "{'desktop-startup-id': <'%s'>}" % startup_id if startup_id else "@a{sv} {}"
    return call(env, "ActivateAction", name, "@av []", platform)


def owner_pid(env):
    """The PID of the process that holds the application id on the bus, or None."""
    done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                           "--object-path", "/org/freedesktop/DBus", "--method",
                           "org.freedesktop.DBus.GetConnectionUnixProcessID", APP_ID],
                          env=env, capture_output=True, text=True, timeout=30)
    return int(done.stdout.strip("()\n, ").split()[-1]) if done.returncode == 0 else None


def servers(pid):
    """The application servers that `pid` started (not the URL handler it may be running)."""
    done = subprocess.run(["pgrep", "-P", str(pid), "-f", "/server/app.py"],
                          capture_output=True, text=True)
    return [int(p) for p in done.stdout.split()]


class EntryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="qm-install-")
        done = subprocess.run(["cmake", "--install", harness.BUILD, "--prefix", cls.prefix],
                              capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError("cmake --install failed: " + done.stderr)
        cls.share = os.path.join(cls.prefix, "share")
        cls.entry = os.path.join(cls.share, "applications", APP_ID + ".desktop")
        cls.service = os.path.join(cls.share, "dbus-1", "services", APP_ID + ".service")
        cls.executable = os.path.join(cls.prefix, "lib", "quillmere", "Quillmere.app",
                                      "Contents", "MacOS", "Quillmere")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, True)

    def test_the_entry_validates_and_holds_the_two_commands(self):
        done = subprocess.run(["desktop-file-validate", self.entry], capture_output=True,
                              text=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(self.entry)
        main = entry["Desktop Entry"]
        self.assertEqual(main["DBusActivatable"], "true")
        # A click shows that the launch is under way until the launcher ends it.
        self.assertEqual(main["StartupNotify"], "true")
        self.assertEqual(main["Exec"], '"%s"' % self.executable)
        self.assertEqual(main["Actions"], "open;quit;")
        self.assertEqual(entry["Desktop Action open"]["Name"], "Open Quillmere")
        self.assertEqual(entry["Desktop Action quit"]["Name"], "Quit Quillmere")
        service = configparser.ConfigParser(interpolation=None)
        service.optionxform = str
        service.read(self.service)
        self.assertEqual(service["D-BUS Service"]["Name"], APP_ID)
        self.assertEqual(service["D-BUS Service"]["Exec"],
                         '"%s" --gapplication-service' % self.executable)
        self.assertTrue(os.access(self.executable, os.X_OK))

    def test_the_actions_reach_a_running_launcher(self):
        ws = Workspace(self)
        record, xdg = ws.url_handler()
        env = ws.env(DBUS_SESSION_BUS_ADDRESS=ws.session_bus(self), QM_SCENARIO="noise",
                     QM_PIDFILE=ws.path("server.pid"), **xdg)
        errors = ws.path("launcher.err")
        with open(errors, "w") as err_file:
            launcher = subprocess.Popen([ws.bundle(FAKE_SERVER)], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=err_file, text=True)
        self.addCleanup(harness.stop, launcher)

        def printed():
            return harness.printed_addresses(read(errors).splitlines(True))
        # Without a display the address is printed, for the first start and the action alike.
        first = wait_for(printed)
        self.assertTrue(first, "the address was not printed")
        done = activate_action(env, "open")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(wait_for(lambda: len(printed()) == 2 and printed()), first * 2)
        server = int(read(ws.path("server.pid")))
        done = activate_action(env, "quit")
        self.assertEqual(done.returncode, 0, done.stderr)
        out, _ = launcher.communicate(timeout=30)
        self.assertEqual((out, read(errors), launcher.returncode),
                         ("", harness.address_line(first[0]) * 2, 0))
        self.assertFalse(alive(server), "the server was not stopped")
        self.assertEqual(read(record), "", "a browser was started without a display")

    @unittest.skipUnless(shutil.which("Xvfb") and shutil.which("gtk-launch"),
                         "gtk-launch (package libgtk-3-bin) or Xvfb is not installed")
    def test_gtk_launch_starts_it_through_the_bus_and_its_actions_reach_it(self):
        from desktop import Desktop, startup_id
        ws = Workspace(self)
        record, xdg = ws.url_handler()
        # Private data directories: the installed entry and service, and the URL handler.
        xdg["XDG_DATA_DIRS"] = self.share + ":" + xdg["XDG_DATA_HOME"]
        desktop = Desktop(self, ws, bus_env=ws.env(**xdg))
        messages = desktop.startup_messages(ws)
        env = ws.env(**xdg, **desktop.env)
        done = subprocess.run(["gtk-launch", APP_ID], env=env, capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        first = wait_for(lambda: read(record).splitlines(), 30)
        self.assertTrue(first, "the page was not opened")
        self.assertRegex(first[0], URL)
        # The entry asks for startup feedback: gtk-launch begins a sequence and hands it to the
        # launcher with the activation, which ends it once the page is opened.
        begun = [m for m in messages() if m.startswith("new: ") and 'NAME="Quillmere"' in m]
        self.assertEqual(len(begun), 1, messages())
        ended = 'remove: ID="%s"' % startup_id(begun[0])
        self.assertTrue(wait_for(lambda: ended in messages(), 10), messages())
        launcher = owner_pid(env)
        self.assertTrue(launcher)
        server = servers(launcher)
        self.assertEqual(len(server), 1)

        done = activate_action(env, "open")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(wait_for(lambda: len(read(record).splitlines()) == 2 and
                                  read(record).splitlines()), first * 2)
        # "Quit Quillmere" from the shell's menu shows nothing: its sequence ends at once.
        done = activate_action(env, "quit", "qm-quit_TIME40")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(gone(launcher), "the launcher did not quit")
        self.assertTrue(wait_for(lambda: 'remove: ID="qm-quit_TIME40"' in messages(), 10),
                        messages())
        self.assertFalse(alive(server[0]), "the server was not waited for")

        # "Quit Quillmere" when it does not run: the bus starts it, and it ends with nothing
        # started (the launch log is not emptied again).
        log = os.path.join(ws.home, "Library", "Application Support", "Quillmere",
                           "launcher.log")
        before = os.stat(log).st_mtime_ns
        done = activate_action(env, "quit")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(wait_for(lambda: owner_pid(env) is None, 20))
        self.assertEqual(os.stat(log).st_mtime_ns, before)
        self.assertEqual(len(read(record).splitlines()), 2)


if __name__ == "__main__":
    unittest.main()

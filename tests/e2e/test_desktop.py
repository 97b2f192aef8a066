"""The launcher as a desktop application: under Xvfb, a private session bus and the
accessibility bus, all started here."""

import json
import os
import shlex
import shutil
import signal
import subprocess
import time
import unittest

import harness
from desktop import (APP_ID, APPINDICATOR_EXTENSION, INDICATOR_PATH, Desktop, GnomeShell, Sway,
                     Weston, Xfce, have_appindicator_extension, have_gnome_shell, have_sway,
                     have_weston, have_xfce, startup_id)
from harness import INSTALL_PYTHON, Workspace, alive, gone, read, wait_for
from test_launcher import LauncherRun, places

ARTIFACTS = os.path.join(harness.BUILD, "test-artifacts")
# The program of a desktop entry the shell launches, and of its session-bus service: records
# the token and startup id it was given, then runs the launcher with its arguments and the
# environment in launch.env (its standard streams into files of their own).
LAUNCH_WRAPPER = """#!/bin/sh
printf '%s\\n' "${{XDG_ACTIVATION_TOKEN-}}" > '{dir}/launcher.token'
printf '%s\\n' "${{DESKTOP_STARTUP_ID-}}" > '{dir}/launcher.startup'
. '{dir}/launch.env'
echo $$ > '{dir}/launcher.pid'
exec "$QM_LAUNCHER" "$@" > '{dir}/launcher.out' 2> '{dir}/launcher.err'
"""
# Enough launches for a start-up race that one start in a few dozen loses to show.
LAUNCHES_IN_A_ROW = 40


def have_desktop_tools():
    return all(shutil.which(t) for t in ("Xvfb", "xdotool", "xwd", "dbus-daemon", "gdbus")) and \
        os.path.exists("/usr/libexec/at-spi-bus-launcher")


@unittest.skipUnless(have_desktop_tools(), "Xvfb, xdotool, xwd, dbus or at-spi are not installed")
class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop(self, Workspace(self))

    def launch(self, scenario="noise", args=(), **env):
        ws_handler = Workspace(self)
        record, xdg = ws_handler.url_handler()
        run = LauncherRun(self, scenario, args, extra_env=dict(xdg, **self.desktop.env, **env))
        run.record = record
        run.env_extra = dict(xdg, **self.desktop.env)
        return run

    def opened(self, run, count=1):
        return wait_for(lambda: len(read(run.record).splitlines()) >= count and
                        read(run.record).splitlines())

    def dialog_text(self, expected):
        return wait_for(lambda: expected in self.desktop.labels(), 20, 0.3)

    @harness.requires_namespace
    def test_a_failed_launch_shows_the_dialog_and_ok_quits(self):
        ws = Workspace(self)
        messages = self.desktop.startup_messages(ws)
        env = ws.env(**self.desktop.env, DESKTOP_STARTUP_ID="qm-alert_TIME100")
        child = subprocess.Popen(harness.in_namespace(places(ws), [ws.bundle()]), env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(harness.stop, child)
        window = self.desktop.window()
        self.assertIsNotNone(window, self.desktop.no_window(child))
        self.assertTrue(self.dialog_text(INSTALL_PYTHON.strip()), self.desktop.labels())
        self.assertIn("Quillmere", self.desktop.labels())
        # The application's own window, with its icon, which shells group with its entry;
        # showing it ends the launch's busy cursor.
        props = self.desktop.properties(window)
        self.assertIn('_GTK_APPLICATION_ID(UTF8_STRING) = "%s"' % APP_ID, props)
        self.assertIn("_NET_WM_ICON(CARDINAL) = \tIcon (48 x 48)", props)
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", props)
        self.assertTrue(wait_for(lambda: 'remove: ID="qm-alert_TIME100"' in messages(), 10),
                        messages())
        os.makedirs(ARTIFACTS, exist_ok=True)
        width, height, colours = self.desktop.screenshot(
            window, os.path.join(ARTIFACTS, "install-python-dialog.png"))
        self.assertGreater(width, 150)
        self.assertGreater(height, 60)
        self.assertGreater(colours, 1, "the screenshot is one flat colour")
        self.assertIsNone(child.poll())
        self.desktop.press_return(window)
        out, err = child.communicate(timeout=20)
        self.assertEqual((out, err, child.returncode), ("", "", 0))

    def test_server_stopping_while_open_shows_the_stopped_message(self):
        run = self.launch()
        self.assertTrue(self.opened(run))
        os.kill(run.server_pid(), signal.SIGKILL)
        window = self.desktop.window()
        self.assertIsNotNone(window, self.desktop.no_window(run.process))
        log = os.path.join(run.ws.home, "Library", "Application Support", "Quillmere",
                           "launcher.log")
        message = "The local server stopped. See %s for details." % log
        self.assertTrue(self.dialog_text(message), self.desktop.labels())
        self.desktop.press_return(window)
        out, err, rc = run.finish()
        self.assertEqual((out, err, rc), ("", "", 0))

    def test_sigterm_while_the_dialog_is_shown_ends_with_status_0(self):
        run = self.launch(scenario="exit")
        self.assertIsNotNone(self.desktop.window(), self.desktop.no_window(run.process))
        run.process.send_signal(signal.SIGTERM)
        out, err, rc = run.finish()
        self.assertEqual((out, err, rc), ("", "", 0))

    def test_indicator_menu_and_second_launch(self):
        self.desktop.fake_watcher(Workspace(self))
        # As a desktop's launcher starts it: GTK takes the startup notification id for itself.
        run = self.launch(DESKTOP_STARTUP_ID="qm-test_TIME0")
        first = self.opened(run)
        self.assertTrue(first)
        # The server gets the launcher's environment unchanged.
        self.assertEqual(json.loads(read(run.argsfile))["env"], run.env)
        self.assertTrue(wait_for(self.desktop.indicator_exported), "no indicator")
        done = self.desktop.menu_event("Open Quillmere")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.opened(run, 2), first * 2)

        env = run.ws.env(**run.env_extra)
        second = subprocess.run([run.ws.bundle()], env=env, capture_output=True, text=True,
                                timeout=20, stdin=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(self.opened(run, 3), first * 3)

        pid = run.server_pid()
        done = self.desktop.menu_event("Quit Quillmere")
        self.assertEqual(done.returncode, 0, done.stderr)
        out, err, rc = run.finish()
        self.assertEqual((out, err, rc), ("", "", 0))
        self.assertFalse(alive(pid))

    def test_a_host_that_asks_for_the_menu_gets_it_where_it_asks(self):
        # A host without a menu of its own asks the item for its menu at the pointer.
        self.desktop.fake_watcher(Workspace(self))
        run = self.launch()
        first = self.opened(run)
        self.assertTrue(first)
        self.assertTrue(wait_for(self.desktop.indicator_exported), "no indicator")
        before = set(self.desktop.visible_windows("."))
        done = self.desktop.item_call("ContextMenu", "300", "200")
        self.assertEqual(done.returncode, 0, done.stderr)
        # The menu's window, and no 1x1 helper window that a popup's grab may use.
        menu = lambda: [self.desktop.geometry(w) for w in
                        set(self.desktop.visible_windows(".")) - before
                        if self.desktop.geometry(w)[2] > 20]
        self.assertTrue(wait_for(menu, 10), "no menu")
        x, y, width, height = menu()[0]
        self.assertTrue(x <= 300 < x + width and y <= 200 < y + height, menu())
        self.assertEqual(self.desktop.run("xdotool", "key", "Down", "Return").returncode, 0)
        self.assertEqual(self.opened(run, 2), first * 2)
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), ("", "", 0))

    def test_a_tray_that_refuses_the_indicator_is_no_fault_and_the_next_one_gets_it(self):
        watcher, refused = self.desktop.fake_watcher(Workspace(self), "refuse")
        run = self.launch()
        self.assertTrue(self.opened(run))
        launcher = self.desktop.owner(APP_ID)
        self.assertTrue(wait_for(lambda: any(r.split()[1] == launcher for r in refused())),
                        refused())
        harness.stop(watcher)
        watcher, registered = self.desktop.fake_watcher(Workspace(self))
        self.assertTrue(wait_for(lambda: any(r.split()[1] == launcher for r in registered())),
                        registered())
        self.assertTrue(wait_for(self.desktop.indicator_exported))
        # Nothing on standard error for the refusal.
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), ("", "", 0))

    def test_every_launch_with_a_tray_there_registers_its_indicator_quietly(self):
        # As at every login with a tray: the watcher is there before the launcher starts, so
        # the indicator is made as soon as the launcher is on the bus. Launches in a row, each
        # checked on its own: one that misses its registration or prints anything fails.
        watcher, registered = self.desktop.fake_watcher(Workspace(self))
        for launch in range(LAUNCHES_IN_A_ROW):
            with self.subTest(launch=launch):
                run = self.launch()
                # Each launch ends before the next, whatever it showed: a launcher left
                # running would take the next one's start as a second start.
                try:
                    opened = self.opened(run)
                    launcher = self.desktop.owner(APP_ID)
                    registration = opened and launcher and wait_for(
                        lambda: [r for r in registered() if r.split()[1] == launcher], 10)
                    exported = registration and self.desktop.item_exported(registration[0])
                finally:
                    run.process.send_signal(signal.SIGTERM)
                    ended = run.finish()
                self.assertEqual(ended, ("", "", 0))
                self.assertTrue(opened)
                self.assertTrue(registration, registered()[-3:])
                self.assertTrue(exported)

    def startup_ids(self, run, count):
        """The startup ids the browser was started with, once it has been started `count`
        times."""
        path = run.record + ".startup"
        return wait_for(lambda: len(read(path).splitlines()) >= count and read(path).splitlines())

    def test_startup_sequences_end_with_the_page_and_the_browser_gets_its_own(self):
        messages = self.desktop.startup_messages(Workspace(self))
        run = self.launch(DESKTOP_STARTUP_ID="qm-first_TIME10")
        self.assertTrue(self.opened(run))
        self.assertTrue(wait_for(lambda: 'remove: ID="qm-first_TIME10"' in messages(), 10),
                        messages())
        # A second start hands over to the running launcher, which ends its sequence too.
        env = run.ws.env(**run.env_extra, DESKTOP_STARTUP_ID="qm-second_TIME20")
        second = subprocess.run([run.ws.bundle()], env=env, capture_output=True, text=True,
                                timeout=20, stdin=subprocess.DEVNULL)
        self.assertEqual((second.returncode, second.stderr), (0, ""))
        self.assertTrue(self.opened(run, 2))
        self.assertTrue(wait_for(lambda: 'remove: ID="qm-second_TIME20"' in messages(), 10),
                        messages())
        # The browser is launched with a sequence of its own each time, announced on the
        # display, and carrying the time of the launch it answers.
        ids = self.startup_ids(run, 2)
        self.assertTrue(ids)
        for browser, launch in zip(ids, ("_TIME10", "_TIME20")):
            self.assertTrue(browser.endswith(launch), ids)
            self.assertNotIn(browser, ("qm-first_TIME10", "qm-second_TIME20"))
            self.assertTrue(any(m.startswith('new: ID="%s"' % browser) for m in messages()),
                            messages())
        self.assertNotEqual(ids[0], ids[1])
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), ("", "", 0))

    def test_a_second_start_before_the_page_ends_both_sequences(self):
        messages = self.desktop.startup_messages(Workspace(self))
        run = self.launch(scenario="gated", DESKTOP_STARTUP_ID="qm-early_TIME50")
        self.assertTrue(run.server_pid())
        env = run.ws.env(**run.env_extra, DESKTOP_STARTUP_ID="qm-eager_TIME60")
        second = subprocess.run([run.ws.bundle()], env=env, capture_output=True, text=True,
                                timeout=20, stdin=subprocess.DEVNULL)
        self.assertEqual((second.returncode, second.stderr), (0, ""))
        self.assertEqual(messages(), [])
        open(run.pidfile + ".go", "w").close()
        self.assertTrue(self.opened(run))
        for ended in ('remove: ID="qm-early_TIME50"', 'remove: ID="qm-eager_TIME60"'):
            self.assertTrue(wait_for(lambda: ended in messages(), 10), messages())
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), ("", "", 0))

    def test_a_second_start_during_the_alert_brings_it_forward(self):
        messages = self.desktop.startup_messages(Workspace(self))
        run = self.launch(scenario="exit")
        window = self.desktop.window()
        self.assertIsNotNone(window, self.desktop.no_window(run.process))
        env = run.ws.env(**run.env_extra, DESKTOP_STARTUP_ID="qm-again_TIME30")
        second = subprocess.run([run.ws.bundle()], env=env, capture_output=True, text=True,
                                timeout=20, stdin=subprocess.DEVNULL)
        self.assertEqual((second.returncode, second.stderr), (0, ""))
        self.assertTrue(wait_for(lambda: 'remove: ID="qm-again_TIME30"' in messages(), 10),
                        messages())
        self.assertEqual(self.desktop.window(timeout=1), window)
        self.desktop.press_return(window)
        self.assertEqual(run.finish(), ("", "", 0))
        self.assertEqual(read(run.record), "")

    def test_the_indicator_is_made_only_while_a_tray_is_there(self):
        run = self.launch()
        self.assertTrue(self.opened(run))
        # No tray: no indicator, and none of the legacy tray icon it would fall back to.
        self.assertFalse(self.desktop.indicator_exported())
        watcher, registered = self.desktop.fake_watcher(Workspace(self))
        launcher = self.desktop.owner(APP_ID)
        self.assertTrue(wait_for(lambda: any(r.split()[1] == launcher for r in registered())),
                        registered())
        self.assertTrue(self.desktop.indicator_exported())
        done = self.desktop.menu_event("Open Quillmere")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(self.opened(run, 2))
        # The tray goes, and comes back.
        harness.stop(watcher)
        self.assertTrue(wait_for(lambda: not self.desktop.indicator_exported()))
        watcher, registered = self.desktop.fake_watcher(Workspace(self))
        self.assertTrue(wait_for(lambda: registered()), "the indicator did not register again")
        self.assertTrue(wait_for(self.desktop.indicator_exported))
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), ("", "", 0))

    def test_a_lost_display_is_an_orderly_quit(self):
        # The server takes a second to stop: it is waited for, not left to the parent-death
        # signal.
        run = self.launch(scenario="slow-term")
        self.assertTrue(self.opened(run))
        pid = run.server_pid()
        self.desktop.xvfb.kill()
        out, err, rc = run.finish()
        self.assertFalse(alive(pid), "the server was not waited for")
        self.assertEqual((out, err, rc), ("", "", 0))

    def test_self_test_shows_no_dialog_with_a_display(self):
        run = self.launch(scenario="exit", args=["--self-test"])
        out, err, rc = run.finish()
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("The local server stopped."), err)
        self.assertIsNone(self.desktop.window(timeout=1))
        self.assertTrue(gone(run.server_pid()))


# An editor's entry that owns HTML files: records what it was given, and exits 0.
EDITOR = """#!/bin/sh
printf '%s\\n' "$*" >> '{record}'
"""
NO_BROWSER_MESSAGE = "Quillmere could not open your browser."
NO_BROWSER_INFORMATIVE = "Open this address in your browser:"
ADDRESS = r"^http://127\.0\.0\.1:\d+/\?key=k3y_-Z9$"


@unittest.skipUnless(have_desktop_tools(), "Xvfb, xdotool, xwd, dbus or at-spi are not installed")
class BrowserChoiceTest(unittest.TestCase):
    maxDiff = None
    """Which program gets the page on a desktop, and what the user sees when none shows it."""

    def setUp(self):
        self.desktop = Desktop(self, Workspace(self))
        self.programs()

    def programs(self):
        """A fresh workspace with a recording browser and editor."""
        self.ws = Workspace(self)
        self.browser, self.browser_record = self.ws.recorder("browser")
        self.editor_record = self.ws.path("editor.txt")
        editor = self.ws.path("editor.sh")
        with open(editor, "w") as f:
            f.write(EDITOR.format(record=self.editor_record))
        os.chmod(editor, 0o755)
        self.editor = editor + " %f"

    def launch(self, entries, defaults, system=True, **env):
        xdg = self.ws.applications(entries, defaults, system)
        run = LauncherRun(self, "noise", extra_env=dict(xdg, **self.desktop.env, **env))
        run.env_extra = dict(xdg, **self.desktop.env)
        self.addCleanup(lambda: run.process.poll() is None and run.process.kill())
        return run

    def data(self, run):
        return os.path.join(run.ws.home, "Library", "Application Support", "Quillmere")

    def address_window(self, run):
        """The launcher's window with the address, once it shows: (window, address)."""
        window = self.desktop.window()
        self.assertIsNotNone(window, self.desktop.no_window(run.process))
        labels = wait_for(lambda: NO_BROWSER_MESSAGE in self.desktop.labels() and
                          self.desktop.labels(), 20, 0.3)
        self.assertTrue(labels, self.desktop.labels())
        self.assertIn(NO_BROWSER_INFORMATIVE, labels)
        # The address alone, in a label whose text can be selected and copied.
        addresses = [t for t in self.desktop.labels(selectable=True) if t.startswith("http")]
        self.assertEqual(len(addresses), 1, labels)
        self.assertRegex(addresses[0], ADDRESS)
        return window, addresses[0]

    def quit(self, run):
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), ("", "", 0))

    def test_the_page_goes_to_the_web_browser_and_never_to_the_owner_of_html_files(self):
        cases = {
            # The user's editor owns HTML files; the browser owns web addresses.
            "html bound to an editor": lambda: (
                {"qm-editor": (self.editor, "text/html"),
                 "qm-browser": (self.browser, "x-scheme-handler/http;x-scheme-handler/https;"
                                              "text/html")},
                {"text/html": "qm-editor", "x-scheme-handler/https": "qm-browser",
                 "x-scheme-handler/http": "qm-browser"}),
            # No defaults at all: the first program registered for HTML files is an editor,
            # and the browser registers http alone.
            "no defaults, an editor registered for html": lambda: (
                {"qm-editor": (self.editor, "text/html"),
                 "qm-browser": (self.browser, "x-scheme-handler/http")}, {}, False),
        }
        for name, setting in cases.items():
            with self.subTest(name):
                if name.startswith("no defaults") and not shutil.which("update-desktop-database"):
                    self.skipTest("update-desktop-database (desktop-file-utils) is not "
                                  "installed: without its index GIO knows only the defaults")
                self.programs()
                run = self.launch(*setting())
                opened = wait_for(lambda: read(self.browser_record).splitlines())
                self.assertTrue(opened, "the browser was not given the page; the editor was "
                                        "given %r" % read(self.editor_record))
                self.assertRegex(opened[0], ADDRESS)
                self.assertEqual(read(self.editor_record), "")
                # It exits 0 at once, as a browser that hands the page to its running window
                # does: that is success, and no window of the launcher follows.
                self.assertIsNone(self.desktop.window(timeout=1), "the address window showed")
                self.quit(run)
                self.assertEqual(read(self.editor_record), "", "the editor got the page")

    def test_without_a_browser_the_address_shows_in_a_window_and_nothing_else_gets_it(self):
        messages = self.desktop.startup_messages(Workspace(self))
        # No browser among the programs: only an editor, which owns HTML files.
        run = self.launch({"qm-editor": (self.editor, "text/html")},
                          {"text/html": "qm-editor"}, system=False,
                          DESKTOP_STARTUP_ID="qm-none_TIME30")
        window, address = self.address_window(run)
        self.assertTrue(wait_for(lambda: 'remove: ID="qm-none_TIME30"' in messages(), 10),
                        messages())
        # The key went into no file that nothing reads, and to no other program.
        self.assertFalse(os.path.exists(os.path.join(self.data(run), "open.html")))
        self.assertEqual(read(self.editor_record), "")
        # Closing it leaves the launcher running; "Open Quillmere" shows it again.
        self.desktop.press_return(window)
        self.assertTrue(wait_for(lambda: self.desktop.window(timeout=0) is None, 10))
        self.assertIsNone(run.process.poll())
        done = subprocess.run(["gapplication", "action", APP_ID, "open"],
                              env=run.ws.env(**run.env_extra), capture_output=True, text=True,
                              timeout=20)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.address_window(run)[1], address)
        self.quit(run)
        self.assertEqual(read(self.editor_record), "")

    def test_a_browser_that_fails_at_once_leaves_the_address_in_a_window(self):
        messages = self.desktop.startup_messages(Workspace(self))
        run = self.launch({"qm-false": ("/bin/false %u", "x-scheme-handler/https;"
                                                         "x-scheme-handler/http;text/html")},
                          {"x-scheme-handler/https": "qm-false",
                           "x-scheme-handler/http": "qm-false", "text/html": "qm-false"},
                          DESKTOP_STARTUP_ID="qm-fail_TIME40")
        self.address_window(run)
        # The launcher's sequence ends, and so does the one the failed browser was given.
        self.assertTrue(wait_for(lambda: 'remove: ID="qm-fail_TIME40"' in messages(), 10),
                        messages())
        begun = [startup_id(m) for m in messages()
                 if m.startswith("new: ") and 'NAME="qm-false"' in m]
        self.assertEqual(len(begun), 1, messages())
        self.assertTrue(wait_for(lambda: 'remove: ID="%s"' % begun[0] in messages(), 10),
                        messages())
        self.assertFalse(os.path.exists(os.path.join(self.data(run), "open.html")),
                         "the key stayed in a page that nothing reads")
        self.quit(run)

    def test_kde_s_activation_token_goes_with_the_browser_s_launch(self):
        watcher, registered = self.desktop.fake_watcher(Workspace(self))
        run = self.launch({"qm-browser": (self.browser, "x-scheme-handler/https;text/html")},
                          {"x-scheme-handler/https": "qm-browser", "text/html": "qm-browser"})
        self.assertTrue(wait_for(lambda: read(self.browser_record)))
        self.assertTrue(wait_for(self.desktop.indicator_exported), "no indicator")
        name = self.desktop.owner(APP_ID)
        item = ("org.kde.StatusNotifierItem.ProvideXdgActivationToken",
                "org.kde.StatusNotifierItem.Activate")
        # As KDE Plasma asks on a click: the token, then Activate.
        done = self.desktop.bus_call(name, "/StatusNotifierItem", item[0], "kde-token-1")
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.desktop.bus_call(name, "/StatusNotifierItem", item[1], "0", "0")
        self.assertEqual(done.returncode, 0, done.stderr)
        tokens = self.browser_record + ".token"
        self.assertTrue(wait_for(lambda: len(read(tokens).splitlines()) >= 2), read(tokens))
        # Before its menu: the token, then the entry's click.
        done = self.desktop.bus_call(name, "/StatusNotifierItem", item[0], "kde-token-2")
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.desktop.menu_event("Open Quillmere")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(wait_for(lambda: len(read(tokens).splitlines()) >= 3), read(tokens))
        # A token serves one launch: a second start brings none of its own here.
        second = subprocess.run([run.ws.bundle()], env=run.ws.env(**run.env_extra),
                                capture_output=True, text=True, timeout=20,
                                stdin=subprocess.DEVNULL)
        self.assertEqual((second.returncode, second.stderr), (0, ""))
        self.assertTrue(wait_for(lambda: len(read(tokens).splitlines()) >= 4), read(tokens))
        self.assertEqual(read(tokens).splitlines(), ["", "kde-token-1", "kde-token-2", ""])
        self.quit(run)


@unittest.skipUnless(have_desktop_tools() and have_xfce(),
                     "Xvfb, xdotool, xwd, dbus, at-spi, xprop, xfwm4 or xfce4-panel is not installed")
class XfceTest(DesktopTest):
    """The same, under XFCE's window manager, and with its panel where a case asks for it."""

    def setUp(self):
        ws = Workspace(self)
        # The session's services (xfconf) get the private home as theirs.
        self.desktop = Desktop(self, ws, bus_env=ws.env())
        self.xfce = Xfce(self.desktop, ws)

    def test_the_panels_tray_shows_the_indicator_once_it_starts(self):
        run = self.launch()
        self.assertTrue(self.opened(run))
        self.assertFalse(self.desktop.indicator_exported())
        self.assertTrue(self.xfce.start_panel(), read(self.xfce.ws.path("panel.log")))
        launcher = self.desktop.owner(APP_ID)
        self.assertTrue(wait_for(lambda: any(i.startswith(launcher)
                                             for i in self.xfce.tray_items())),
                        self.xfce.tray_items())
        # The panel draws the item's icon on its button (the bundle's icon, not a flat
        # placeholder)...
        button = wait_for(self.xfce.tray_button, 20, 0.2)
        self.assertTrue(button, "no tray on the panel")
        self.assertGreater(self.desktop.colours(button), 8)
        # ... a primary click on it is the item's own action (the page), and a secondary one
        # shows the menu it read from the launcher: its first entry opens the page, its last
        # quits.
        self.assertTrue(self.xfce.tray_click(1))
        self.assertTrue(self.opened(run, 2))
        self.assertTrue(self.xfce.tray_choose(["Down", "Return"]), "no menu")
        self.assertTrue(self.opened(run, 3))
        pid = run.server_pid()
        self.assertTrue(self.xfce.tray_choose(["Up", "Return"]), "no menu")
        self.assertEqual(run.finish(), ("", "", 0))
        self.assertFalse(alive(pid))
        self.assertEqual(len(read(run.record).splitlines()), 3)

    @harness.requires_namespace
    def test_the_alert_in_its_frame_and_on_the_task_list(self):
        self.assertTrue(self.xfce.start_panel(), read(self.xfce.ws.path("panel.log")))
        ws = Workspace(self)
        child = subprocess.Popen(harness.in_namespace(places(ws), [ws.bundle()]),
                                 env=ws.env(**self.desktop.env), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(harness.stop, child)
        window = self.desktop.window()
        self.assertIsNotNone(window, self.desktop.no_window(child))
        self.assertTrue(self.dialog_text(INSTALL_PYTHON.strip()), self.desktop.labels())
        os.makedirs(ARTIFACTS, exist_ok=True)
        width, height, colours = self.desktop.screenshot(
            window, os.path.join(ARTIFACTS, "install-python-dialog-xfce.png"), frame=True)
        self.assertGreater(colours, 1, "the screenshot is one flat colour")
        self.desktop.press_return(window)
        out, err = child.communicate(timeout=20)
        self.assertEqual((out, err, child.returncode), ("", "", 0))


@unittest.skipUnless(have_gnome_shell(), "gnome-shell is not installed")
class GnomeShellTest(unittest.TestCase):
    """On GNOME Shell (headless, Wayland), a desktop without a tray, the shell's own view."""

    def setUp(self):
        ws = Workspace(self)
        # The program of the entries the shell launches as a click on them does: it records
        # what it was given and starts the launcher with the environment a test writes into
        # launch.env.
        self.launched = ws.path("launched")
        os.makedirs(self.launched)
        wrapper = os.path.join(self.launched, "launch.sh")
        with open(wrapper, "w") as f:
            f.write(LAUNCH_WRAPPER.format(dir=self.launched))
        os.chmod(wrapper, 0o755)
        # The desktop entry, where the shell finds it: what it groups the windows under, and
        # what it starts on the session bus, as the installed entry and service are.
        applications = ws.path("share", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, APP_ID + ".desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Quillmere\nExec=%s\n"
                    "Icon=quillmere\nStartupNotify=true\nDBusActivatable=true\n"
                    "Actions=open;quit;\n\n[Desktop Action open]\nName=Open Quillmere\n"
                    "Exec=%s\n\n[Desktop Action quit]\nName=Quit Quillmere\n"
                    "Exec=gapplication action %s quit\n" % (wrapper, wrapper, APP_ID))
        services = ws.path("share", "dbus-1", "services")
        os.makedirs(services)
        with open(os.path.join(services, APP_ID + ".service"), "w") as f:
            f.write("[D-BUS Service]\nName=%s\nExec=%s --gapplication-service\n"
                    % (APP_ID, wrapper))
        with open(os.path.join(applications, "qm-launch.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Launch\nExec=%s\n"
                    "StartupNotify=true\n" % wrapper)
        self.shell = GnomeShell(self, ws, ws.path("share") + ":/usr/share",
                                favorites=[APP_ID + ".desktop"])

    def launch_with(self, launcher, **env):
        """Makes the shell's launches run `launcher` with `env` and a private home; returns
        the workspace."""
        ws = Workspace(self)
        env = dict(env, HOME=ws.home, TMPDIR=ws.tmp,
                   WAYLAND_DISPLAY=self.shell.env["WAYLAND_DISPLAY"], QM_LAUNCHER=launcher)
        with open(os.path.join(self.launched, "launch.env"), "w") as f:
            f.write("".join("export %s=%s\n" % (k, shlex.quote(v)) for k, v in env.items()))
        return ws

    def launched_pid(self):
        """The pid of the launcher the shell launched last, once it has been launched."""
        return int(wait_for(lambda: read(os.path.join(self.launched, "launcher.pid"))) or 0)

    def show_overview(self):
        """The overview, as the Activities button or the Super key shows it, once it takes
        clicks."""
        self.shell.eval("Main.overview.show(); true")
        return wait_for(lambda: self.shell.eval("Main.overview.visible && "
                                                "!Main.overview.animationInProgress"), 10)

    @harness.requires_namespace
    def test_the_shells_own_menus_work_after_open_quillmere_and_so_does_the_alert(self):
        # As a user clicks: the entry in the dash starts the launcher (the page), then from
        # the entry's menu "Open Quillmere" and the shell's own "New Window" (the page each
        # time), then the application grid; once the launcher has quit, a start that finds no
        # Python shows its alert.
        record, xdg = Workspace(self).url_handler()
        ws = self.launch_with(Workspace(self).bundle(harness.FAKE_SERVER), QM_SCENARIO="noise",
                              QM_PIDFILE=Workspace(self).path("server.pid"), **xdg)
        self.assertTrue(wait_for(self.shell.ready, 30), "the shell did not finish starting")
        icon = self.shell.dash_icon(APP_ID)
        self.assertTrue(self.show_overview())
        self.assertTrue(self.shell.click(icon), "no icon in the dash")
        self.assertTrue(wait_for(lambda: read(record)), "the page was not opened")
        pid = self.launched_pid()
        self.addCleanup(lambda: alive(pid) and os.kill(pid, signal.SIGKILL))
        for pages, label in enumerate(("Open Quillmere", "New Window"), 2):
            self.assertTrue(self.show_overview(), label)
            self.assertTrue(self.shell.click(icon, "BUTTON_SECONDARY"), label)
            # A click on an entry before the menu has finished opening is dropped by the
            # shell (it is not one a user makes): the entry is clicked once the menu takes
            # clicks, which it does at the end of its animation.
            self.assertTrue(wait_for(lambda: self.shell.menu_takes_clicks(
                self.shell.app_menu(APP_ID)), 5), "the menu did not open for %r" % label)
            self.assertTrue(wait_for(lambda: self.shell.click(
                self.shell.app_menu_item(APP_ID, label)), 5), "no menu item %r" % label)
            self.assertTrue(wait_for(lambda: len(read(record).splitlines()) >= pages, 10),
                            "%r opened no page; the launcher %s, its standard error: %r; the "
                            "shell's open startup sequences: %r" % (
                                label, "runs" if alive(pid) else "has gone",
                                read(os.path.join(self.launched, "launcher.err")),
                                self.shell.startup_sequences()))
        self.assertEqual(len(read(record).splitlines()), 3)
        self.assertTrue(self.show_overview())
        self.assertTrue(self.shell.click("Main.overview.dash.showAppsButton"))
        self.assertTrue(wait_for(lambda: self.shell.eval(
            "Main.overview.dash.showAppsButton.checked && "
            "Main.overview._overview._controls._appDisplay.visible"), 10),
            "the application grid did not open")
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(pid)))
        self.assertEqual(read(os.path.join(self.launched, "launcher.err")), "")

        # The next start finds no Python, and shows its alert: a window of the entry.
        alone = Workspace(self)
        script = alone.path("no-python.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % shlex.join(
                harness.in_namespace(places(alone), [alone.bundle()])))
        os.chmod(script, 0o755)
        os.remove(os.path.join(self.launched, "launcher.pid"))
        self.launch_with(script)
        self.assertTrue(self.show_overview())
        self.assertTrue(self.shell.click(icon), "no icon in the dash")
        pid = self.launched_pid()
        self.addCleanup(lambda: alive(pid) and os.kill(pid, signal.SIGKILL))
        self.assertTrue(wait_for(lambda: ["Quillmere", APP_ID + ".desktop"] in
                                 (self.shell.windows() or [])), self.shell.windows())
        # The shell is still there, and the launcher still has its display.
        self.assertEqual(self.shell.eval("1 + 1"), 2)
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(pid)))
        self.assertEqual(read(os.path.join(self.launched, "launcher.err")), "")

    def test_without_a_tray_the_launcher_makes_no_indicator_and_logs_nothing(self):
        record, xdg = Workspace(self).url_handler()
        run = LauncherRun(self, "noise", extra_env=dict(xdg, **self.shell.env))
        self.assertTrue(wait_for(lambda: read(record)), "the page was not opened")
        self.assertFalse(self.shell.indicator_exported())
        # "Open Quillmere" from the entry's menu, a round trip through the running launcher.
        done = self.shell.bus_call(APP_ID, "/local/quillmere/Quillmere",
                                   "org.freedesktop.Application.ActivateAction", "open",
                                   "@av []", "@a{sv} {}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(wait_for(lambda: len(read(record).splitlines()) == 2))
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), ("", "", 0))

    def test_a_launch_from_the_shell_ends_its_activation_and_the_browser_gets_its_own(self):
        # As a click launches them, with the time of the click: the entry that runs its
        # program (given the sequence in its environment), and the launcher's own entry, which
        # the session bus starts (given it with the activation). A launch without a time would
        # be left to the shell's timeout at once.
        for entry in ("qm-launch.desktop", APP_ID + ".desktop"):
            with self.subTest(entry=entry):
                self.a_launch_from_the_shell_ends_its_activation(entry)

    def a_launch_from_the_shell_ends_its_activation(self, entry):
        record, xdg = Workspace(self).url_handler()
        pidfile = Workspace(self).path("server.pid")
        self.launch_with(Workspace(self).bundle(harness.FAKE_SERVER), QM_SCENARIO="gated",
                         QM_PIDFILE=pidfile, **xdg)
        for kind in ("pid", "token", "startup"):
            path = os.path.join(self.launched, "launcher." + kind)
            if os.path.exists(path):
                os.remove(path)
        before = set(self.shell.startup_sequences() or [])
        self.assertTrue(self.shell.eval(
            "imports.gi.Shell.AppSystem.get_default().lookup_app(%s).launch("
            "global.display.get_current_time_roundtrip(), -1, "
            "imports.gi.Shell.AppLaunchGpu.DEFAULT)"
            % json.dumps(entry)))
        pid = self.launched_pid()
        self.assertTrue(pid)
        try:
            self.the_launch_ends_with_the_page(entry, pid, before, pidfile, record)
        finally:
            # The next launch starts a launcher of its own.
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
                wait_for(lambda: not alive(pid))

    def the_launch_ends_with_the_page(self, entry, pid, before, pidfile, record):
        # The shell shows the launch as started until the page opens (the server announces
        # only once the gate is opened)...
        self.assertTrue(wait_for(lambda: read(pidfile)), "the server did not start")
        launches = set(self.shell.startup_sequences() or []) - before
        self.assertEqual(len(launches), 1, launches)
        launch = launches.pop()
        given = [read(os.path.join(self.launched, "launcher." + kind)).strip()
                 for kind in ("token", "startup")]
        if entry == "qm-launch.desktop":
            self.assertIn(launch, given, "the shell gave no activation token or startup id")
        open(pidfile + ".go", "w").close()
        self.assertTrue(wait_for(lambda: read(record)), "the page was not opened")
        # ... and then no more: ended by the launcher, not left to the shell's timeout (15 s;
        # the shell looks at its sequences once a second).
        self.assertTrue(wait_for(lambda: launch not in (self.shell.startup_sequences() or
                                                        [launch]), 5),
                        self.shell.startup_sequences())
        # The browser was started with a sequence of the shell's own, not the launcher's.
        browser = read(record + ".token").strip() or read(record + ".startup").strip()
        self.assertTrue(browser, "the browser got no activation token or startup id")
        self.assertNotEqual(browser, launch)
        self.assertIn(browser, self.shell.startup_sequences())
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(pid)))
        self.assertEqual(read(os.path.join(self.launched, "launcher.err")), "")

    @harness.requires_namespace
    def test_the_alert_is_a_window_of_the_entry(self):
        ws = Workspace(self)
        child = subprocess.Popen(harness.in_namespace(places(ws), [ws.bundle()]),
                                 env=ws.env(**self.shell.env), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(harness.stop, child)
        self.assertTrue(wait_for(lambda: ["Quillmere", APP_ID + ".desktop"] in
                                 (self.shell.windows() or [])), self.shell.windows())
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=20)
        self.assertEqual((out, err, child.returncode), ("", "", 0))


@unittest.skipUnless(have_gnome_shell() and have_appindicator_extension(),
                     "gnome-shell or its AppIndicator extension is not installed")
class GnomeShellTrayTest(unittest.TestCase):
    """GNOME Shell (headless, Wayland) with its AppIndicator extension, a StatusNotifier host
    in the top bar: the indicator as the shell shows it, driven through the shell."""

    def setUp(self):
        self.shell = GnomeShell(self, Workspace(self), "/usr/share",
                                extensions=[APPINDICATOR_EXTENSION])
        self.assertTrue(wait_for(lambda: self.shell.extension_state(APPINDICATOR_EXTENSION) == 1),
                        self.shell.extension_state(APPINDICATOR_EXTENSION))
        self.assertTrue(wait_for(lambda: self.shell.owner("org.kde.StatusNotifierWatcher")))

    def test_the_top_bar_shows_the_indicator_and_its_menu_drives_the_launcher(self):
        record, xdg = Workspace(self).url_handler()
        run = LauncherRun(self, "noise", extra_env=dict(xdg, **self.shell.env))
        self.assertTrue(wait_for(lambda: read(record)), "the page was not opened")
        launcher = self.shell.owner(APP_ID)
        # The shell's own menu, as it read it from the launcher: the labels it shows.
        ours = lambda: [i for i in self.shell.tray_items() or [] if launcher in i[0]]
        self.assertTrue(wait_for(lambda: ours() and ours()[0][1] ==
                                 ["Open Quillmere", "", "Quit Quillmere"]),
                        self.shell.tray_items())
        item = ours()[0][0]
        # Clicks of the shell's virtual pointer: on the icon (the menu opens), then on the
        # entry. Two clicks on the icon within the double-click time would be a double click
        # (the shell activates the item then): the second comes after it, as a user's would.
        pause = self.shell.eval("imports.gi.Clutter.Settings.get_default().double_click_time")
        for label in ("Open Quillmere", "Quit Quillmere"):
            self.assertTrue(self.shell.click(self.shell.tray_icon(item)))
            # The entry is clicked once the menu takes clicks, at the end of its opening
            # animation: the shell drops a click before it.
            self.assertTrue(wait_for(lambda: self.shell.menu_takes_clicks(
                self.shell.tray_menu(item)), 5), "the menu did not open")
            self.assertTrue(wait_for(lambda: self.shell.click(
                self.shell.tray_menu_item(item, label)), 5), label)
            if label == "Open Quillmere":
                self.assertTrue(wait_for(lambda: len(read(record).splitlines()) == 2))
                self.assertTrue(wait_for(lambda: not self.shell.tray_menu_open(item), 5))
                pid = run.server_pid()
                time.sleep(pause / 1000 * 1.5)
        self.assertEqual(run.finish(), ("", "", 0))
        self.assertFalse(alive(pid))
        self.assertEqual(len(read(record).splitlines()), 2)
        # Gone from the top bar with the launcher.
        self.assertTrue(wait_for(lambda: not ours()), self.shell.tray_items())



@unittest.skipUnless(have_sway(), "sway, swaybar or setpriv is not installed, or the tests do "
                     "not run as root (sway runs here as user nobody)")
class SwayTest(unittest.TestCase):
    """sway (headless, Wayland, without a keyboard; a virtual pointer for the clicks) and
    swaybar, whose tray is a StatusNotifier watcher and a host that shows no menu of an
    item's."""

    def setUp(self):
        self.sway = Sway(self, Workspace(self))

    def test_the_bars_clicks_open_the_page_and_nothing_is_logged(self):
        record, xdg = Workspace(self).url_handler()
        run = LauncherRun(self, "noise", extra_env=dict(xdg, **self.sway.env))
        self.assertTrue(wait_for(lambda: read(record)), "the page was not opened")
        launcher = self.sway.owner(APP_ID)
        self.assertTrue(wait_for(lambda: any(launcher in i for i in self.sway.tray_items())),
                        self.sway.tray_items())
        # The bar sends a click by what the item says it is: a primary click to Activate only
        # to an item that is not a menu only, else every click to ContextMenu, and it has no
        # menu of an item's to show. Its primary button opens the page; the middle one does
        # nothing; the secondary one asks for the menu, which cannot be placed on Wayland: the
        # page again.
        said = self.sway.bus_call(launcher, INDICATOR_PATH, "org.freedesktop.DBus.Properties.Get",
                                  "org.kde.StatusNotifierItem", "ItemIsMenu")
        self.assertEqual(said.stdout.strip(), "(<false>,)")
        for button, pages in (("left", 2), ("middle", 2), ("right", 3)):
            self.assertTrue(self.sway.click_tray(button), button)
            self.assertTrue(wait_for(lambda: len(read(record).splitlines()) == pages), button)
        run.process.send_signal(signal.SIGTERM)
        # Nothing on standard error, also without a keyboard on the seat.
        self.assertEqual(run.finish(), ("", "", 0))
        self.assertEqual(len(read(record).splitlines()), 3)


@unittest.skipUnless(have_weston(), "weston is not installed")
class WestonTest(unittest.TestCase):
    """weston (headless, Wayland), a compositor whose seat has neither keyboard nor pointer."""

    def setUp(self):
        self.weston = Weston(self, Workspace(self))

    def test_without_a_keyboard_on_the_seat_the_launcher_logs_nothing(self):
        record, xdg = Workspace(self).url_handler()
        run = LauncherRun(self, "noise", extra_env=dict(xdg, **self.weston.env))
        self.assertTrue(wait_for(lambda: read(record)), "the page was not opened")
        done = self.weston.bus_call(APP_ID, "/local/quillmere/Quillmere",
                                    "org.freedesktop.Application.ActivateAction", "open", "@av []",
                                    "@a{sv} {}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(wait_for(lambda: len(read(record).splitlines()) == 2))
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), ("", "", 0))


if __name__ == "__main__":
    unittest.main()

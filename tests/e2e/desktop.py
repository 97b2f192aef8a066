"""A private desktop for tests: Xvfb, a session bus and the accessibility bus; XFCE and GNOME
Shell as real shells."""

import ast
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import zlib

import harness

SYSTEM_PYTHON = "/usr/bin/python3"
A11Y_TEXT = os.path.join(harness.HERE, "a11y_text.py")
STARTUP_MESSAGES = os.path.join(harness.HERE, "startup_messages.py")
FAKE_WATCHER = os.path.join(harness.HERE, "fake_watcher.py")
APP_ID = "local.quillmere.Quillmere"
# Where a host looks for an item registered by its bus name.
INDICATOR_PATH = "/StatusNotifierItem"
# One panel with a task list and a tray (a StatusNotifier watcher and host), in place of
# XFCE's default panels, which ask on first start which layout to use.
XFCE_PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="tasklist"/>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
"""


def xfce_config(ws):
    """Writes the panel's configuration into `ws`'s home (where xfconf looks)."""
    conf = os.path.join(ws.home, ".config", "xfce4", "xfconf", "xfce-perchannel-xml")
    os.makedirs(conf, exist_ok=True)
    with open(os.path.join(conf, "xfce4-panel.xml"), "w") as f:
        f.write(XFCE_PANEL)


class SessionBus:
    """Calls on the session bus of `self.env`, through `self.run`."""

    def bus_call(self, dest, path, method, *args):
        return self.run("gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                        "--method", method, "--", *args)

    def owner(self, name):
        """The unique bus name that owns `name`, or None."""
        done = self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.GetNameOwner", name)
        return done.stdout.strip().strip("(),'") if done.returncode == 0 else None

    def indicator_exported(self):
        """True when the launcher exports its tray indicator on the bus."""
        owner = self.owner(APP_ID)
        done = self.run("gdbus", "introspect", "--session", "--dest", owner or APP_ID,
                        "--object-path", INDICATOR_PATH)
        return "org.kde.StatusNotifierItem" in done.stdout

    def item_exported(self, registration):
        """True when the item of a watcher's line "registered SENDER SERVICE" is on the bus
        where a host looks for it: SERVICE is a bus name (the item at INDICATOR_PATH) or an
        object path of SENDER's."""
        _, sender, service = registration.split()
        name, path = (sender, service) if service.startswith("/") else (service, INDICATOR_PATH)
        done = self.run("gdbus", "introspect", "--session", "--dest", name, "--object-path", path)
        return "org.kde.StatusNotifierItem" in done.stdout

    def run(self, *argv, **kw):
        return subprocess.run(list(argv), env=dict(os.environ, **self.env), capture_output=True,
                              text=True, timeout=30, **kw)


class Desktop(SessionBus):
    def __init__(self, test, ws, bus_env=None):
        """`bus_env`: the session bus's environment (the display is added to it)."""
        self.test = test
        read, write = os.pipe()
        # -noreset: by default the server resets whenever its last client leaves (every
        # xdotool run), and a program connecting during a reset is turned away.
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset", "-screen", "0",
             "1024x768x24"],
            pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()
        test.addCleanup(harness.stop, self.xvfb)
        self.bus = ws.session_bus(test, bus_env and dict(bus_env, DISPLAY=self.display))
        self.env = {"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus,
                    "GTK_A11Y": "atspi", "NO_AT_BRIDGE": "0"}
        # With the workspace's environment the accessibility bus's socket goes under its
        # runtime directory, so it is this desktop's own. The bus launcher and the bus it
        # starts form one process group, ended together.
        a11y = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                env=ws.env(**self.env),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        test.addCleanup(harness.stop_group, a11y)
        # As in a desktop session, programs start only once the accessibility bus is up; the
        # dialog's texts are read through it.
        if not harness.wait_for(self.a11y_bus_ready, 20, 0.05):
            raise RuntimeError("the accessibility bus did not come up")

    def a11y_bus_ready(self):
        done = self.run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.NameHasOwner", "org.a11y.Bus")
        return done.stdout.strip() == "(true,)"

    def start(self, argv, ws, log):
        """Starts a program of the desktop (a shell's part) with its output into `log`."""
        out = open(log, "w")
        process = subprocess.Popen(argv, env=ws.env(**self.env), stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.test.addCleanup(harness.stop, process)
        return process

    def listen(self, argv, ws, name):
        """Starts `argv`, which prints "ready" and then one line per event, into the file
        `name` of `ws`; returns the process and a function giving the lines so far."""
        path = ws.path(name)
        process = self.start(argv, ws, path)
        if not harness.wait_for(lambda: harness.read(path).startswith("ready"), 20, 0.05):
            raise RuntimeError("%s did not start: %s" % (argv, harness.read(path)))
        return process, lambda: harness.read(path).splitlines()[1:]

    def startup_messages(self, ws):
        """Listens for X11 startup-notification messages; a function giving them so far."""
        return self.listen([SYSTEM_PYTHON, STARTUP_MESSAGES], ws, "startup-messages.txt")[1]

    def fake_watcher(self, ws, *mode):
        """A tray's StatusNotifier watcher; (process, function giving the registrations).
        `mode`: "refuse" for one that refuses every item."""
        return self.listen([SYSTEM_PYTHON, FAKE_WATCHER, *mode], ws, "watcher.txt")

    def properties(self, window):
        """The X properties of `window`, as xprop prints them."""
        return self.run("xprop", "-id", window).stdout

    def window(self, title="^Quillmere$", timeout=20):
        """The X window id of the first visible window named `title`, or None."""
        def find():
            done = self.run("xdotool", "search", "--onlyvisible", "--name", title)
            ids = done.stdout.split()
            return ids[0] if ids else None
        return harness.wait_for(find, timeout, 0.2)

    def no_window(self, child):
        """Why no dialog came: the launcher's state and the windows the display has."""
        names = self.run("xdotool", "search", "--name", ".").stdout.split()
        titles = [self.run("xdotool", "getwindowname", w).stdout.strip() for w in names[:20]]
        if child.poll() is None:
            return "no window titled Quillmere; the launcher runs; windows: %r" % titles
        out, err = child.communicate()
        return "no window titled Quillmere; the launcher ended with %s, stdout %r, stderr %r" % (
            child.returncode, out, err)

    def labels(self, app="Quillmere", selectable=False):
        done = self.run(SYSTEM_PYTHON, A11Y_TEXT, app, *(["selectable"] if selectable else []))
        try:
            return json.loads(done.stdout)
        except ValueError:
            return []

    def visible_windows(self, window_class):
        """The ids of the visible windows whose X class matches `window_class` (a regular
        expression)."""
        return self.run("xdotool", "search", "--onlyvisible", "--class", window_class).stdout.split()

    def press_return(self, window):
        self.run("xdotool", "windowfocus", "--sync", window)
        return self.run("xdotool", "key", "--window", window, "Return")

    def frame(self, window):
        """The window manager's frame around `window`: its ancestor just below the root."""
        while True:
            tree = self.run("xwininfo", "-tree", "-id", window).stdout
            root = re.search(r"Root window id: (0x[0-9a-f]+)", tree).group(1)
            parent = re.search(r"Parent window id: (0x[0-9a-f]+)", tree).group(1)
            if parent == root:
                return window
            window = parent

    def screenshot(self, window, path, frame=False):
        """Saves the window (with the window manager's frame: `frame`) as a PNG; returns
        (width, height, distinct colours)."""
        if frame:
            window = self.frame(window)
        raw = subprocess.run(["xwd", "-silent", "-id", window], env=dict(os.environ, **self.env),
                             capture_output=True, timeout=30, check=True).stdout
        width, height, pixels = parse_xwd(raw)
        write_png(path, width, height, pixels)
        return width, height, len(set(pixels[i:i + 3] for i in range(0, len(pixels), 3 * 97)))

    def colours(self, box):
        """The number of distinct colours on the screen in `box` [x, y, width, height]."""
        raw = subprocess.run(["xwd", "-silent", "-root"], env=dict(os.environ, **self.env),
                             capture_output=True, timeout=30, check=True).stdout
        width, _, pixels = parse_xwd(raw)
        x, y, w, h = box
        return len({pixels[3 * (row * width + col):3 * (row * width + col) + 3]
                    for row in range(y, y + h) for col in range(x, x + w)})

    def item_call(self, method, *args):
        """Calls `method` of the launcher's tray item, as a host does."""
        return self.bus_call(self.owner(APP_ID), INDICATOR_PATH,
                             "org.kde.StatusNotifierItem." + method, *args)

    def geometry(self, window):
        """[x, y, width, height] of `window` on the screen."""
        shell = self.run("xdotool", "getwindowgeometry", "--shell", window).stdout
        box = dict(line.split("=", 1) for line in shell.split())
        return [int(box[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")]

    def menu_event(self, label):
        """Presses the indicator's menu item `label` through its exported menu, found as a
        host finds it: the item's Menu property."""
        name = self.owner(APP_ID)
        menu = self.bus_call(name, INDICATOR_PATH, "org.freedesktop.DBus.Properties.Get",
                             "org.kde.StatusNotifierItem", "Menu").stdout
        found = re.search(r"objectpath '([^']+)'", menu)
        self.test.assertTrue(found, "no Menu property: %r" % menu)
        path = found.group(1)
        layout = self.run("gdbus", "call", "--session", "--dest", name, "--object-path", path,
                          "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1",
                          "@as []").stdout
        for item_id, item_label in re.findall(
                r"<\((\d+), \{'label': <'([^']*)'>", layout):
            if item_label == label:
                return self.run("gdbus", "call", "--session", "--dest", name, "--object-path",
                                path, "--method", "com.canonical.dbusmenu.Event", "--", item_id,
                                "clicked", "<int32 0>", "0")
        self.test.fail("no menu item %r in %s" % (label, layout))


class Xfce:
    """XFCE's window manager on `desktop`, and its panel (a task list and a tray) when asked
    for: a real shell whose tray is a StatusNotifier host."""

    def __init__(self, desktop, ws):
        self.desktop = desktop
        self.ws = ws
        xfce_config(ws)
        desktop.start(["xfwm4", "--compositor=off"], ws, ws.path("xfwm4.log"))
        if not harness.wait_for(self.managed, 20, 0.1):
            raise RuntimeError("xfwm4 did not start: " + harness.read(ws.path("xfwm4.log")))

    def managed(self):
        done = self.desktop.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
        return "window id" in done.stdout

    def start_panel(self):
        self.panel = self.desktop.start(["xfce4-panel"], self.ws, self.ws.path("panel.log"))
        return harness.wait_for(lambda: self.desktop.owner("org.kde.StatusNotifierWatcher"), 20)

    def tray_button(self):
        """[x, y, width, height] on the screen of the panel's tray, or None. The tray plugin
        runs in a process of its own whose window the panel embeds; with one item in it, the
        item's button fills that window."""
        for window in self.desktop.visible_windows("^wrapper-2.0$"):
            shell = self.desktop.run("xdotool", "getwindowgeometry", "--shell", window).stdout
            box = dict(line.split("=", 1) for line in shell.split())
            found = [int(box[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")]
            if found[2] > 10 and found[3] > 10:
                return found
        return None

    def tray_click(self, button):
        """Clicks `button` (1 the primary, 3 the secondary) on the panel's tray button (the
        indicator's); False when there is none."""
        found = harness.wait_for(self.tray_button, 20, 0.2)
        if not found:
            return False
        x, y, width, height = found
        return self.desktop.run("xdotool", "mousemove", str(x + width // 2),
                                str(y + height // 2), "click", str(button)).returncode == 0

    def tray_choose(self, keys):
        """Clicks the panel's tray button (the indicator's) with the secondary button, and in
        the menu the panel shows for it presses `keys` (xdotool key names); False when no menu
        came."""
        before = set(self.desktop.visible_windows("."))
        if not self.tray_click(3):
            return False
        # The menu is a window of its own, shown once the panel has read the layout.
        if not harness.wait_for(lambda: set(self.desktop.visible_windows(".")) - before, 10):
            return False
        return self.desktop.run("xdotool", "key", *keys).returncode == 0

    def tray_items(self):
        """The indicators registered with the panel's tray."""
        done = self.desktop.bus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                     "org.freedesktop.DBus.Properties.Get",
                                     "org.kde.StatusNotifierWatcher",
                                     "RegisteredStatusNotifierItems")
        return re.findall(r"'([^']*)'", done.stdout)


class GnomeShell(SessionBus):
    """GNOME Shell headless on Wayland, a desktop without a tray, with `--unsafe-mode` so that
    its state is read through org.gnome.Shell.Eval. It has a session bus of its own, and a bus
    of its own stands in for the system bus (it finds no login manager there). `data_dirs`: where
    it finds desktop entries. `self.env`: what a program needs to run on it."""

    def __init__(self, test, ws, data_dirs, extensions=(), favorites=()):
        """`extensions`: the uuids of the installed shell extensions to enable; `favorites`:
        the desktop entries in the dash."""
        os.chmod(ws.tmp, 0o700)  # the runtime directory, which holds the Wayland socket
        xdg = {"XDG_DATA_DIRS": data_dirs}
        if extensions or favorites:
            # The shell's settings from a key file of the private home, not from dconf.
            settings = os.path.join(ws.home, ".config", "glib-2.0", "settings")
            os.makedirs(settings, exist_ok=True)
            with open(os.path.join(settings, "keyfile"), "w") as f:
                f.write("[org/gnome/shell]\nenabled-extensions=%r\nfavorite-apps=%r\n"
                        % (list(extensions), list(favorites)))
            xdg["GSETTINGS_BACKEND"] = "keyfile"
        self.env = {"DBUS_SESSION_BUS_ADDRESS": ws.session_bus(test, ws.env(**xdg)),
                    "XDG_SESSION_TYPE": "wayland"}
        shell_env = ws.env(DBUS_SYSTEM_BUS_ADDRESS=ws.session_bus(test, ws.env()), **xdg,
                           **self.env)
        # The headless shell can hang while it starts, before anything of Quillmere runs: once,
        # in a loaded run, its log ended at the Wayland display's name and it never answered.
        # A start that does not answer is the shell's own fault, so it gets one more try.
        for attempt in range(2):
            log = open(ws.path("gnome-shell.log"), "w")
            shell = subprocess.Popen(["gnome-shell", "--headless", "--unsafe-mode", "--wayland",
                                      "--no-x11", "--virtual-monitor", "1024x768"],
                                     env=shell_env, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
            log.close()
            try:
                started = harness.wait_for(lambda: self.eval("1 + 1") == 2, 30, 0.2)
            except BaseException:
                harness.stop_group(shell)
                raise
            if started:
                test.addCleanup(harness.stop_group, shell)
                break
            harness.stop_group(shell)
        else:
            raise RuntimeError("gnome-shell did not start: " + harness.read(ws.path("gnome-shell.log")))
        self.env["WAYLAND_DISPLAY"] = os.path.join(ws.tmp, "wayland-0")

    def eval(self, script):
        """The value of the JavaScript `script` in the shell (JSON-compatible), or None."""
        done = self.bus_call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Eval",
                             script)
        # (true, 'JSON text') in GVariant's notation, whose string escapes are Python's.
        found = re.match(r"^\(true, ('.*')\)$", done.stdout.strip(), re.S)
        return json.loads(ast.literal_eval(found.group(1))) if found else None

    def extension_state(self, uuid):
        """The state of the extension `uuid` (1: enabled), or None."""
        return self.eval("Main.extensionManager.lookup(%s)?.state ?? null" % json.dumps(uuid))

    def tray_items(self):
        """[id the extension gives it, its menu's labels] of every item in the top bar's tray."""
        return self.eval(
            "Object.entries(Main.panel.statusArea).filter(([k, v]) => v && "
            "k.startsWith('appindicator-')).map(([k, v]) => [k, v.menu._getMenuItems()"
            ".map(i => i.label ? i.label.text : '-')])")

    def tray_menu(self, item):
        """The menu of the tray item `item`, as a JavaScript expression."""
        return "Main.panel.statusArea[%s].menu" % json.dumps(item)

    def tray_menu_open(self, item):
        """Whether the menu of the tray item `item` is open."""
        return self.eval("%s.isOpen" % self.tray_menu(item))

    def click(self, actor, button="BUTTON_PRIMARY"):
        """Clicks the middle of the shell's `actor` (a JavaScript expression) with `button` (a
        name of Clutter's, the primary one by default) of a virtual pointer, as a user's click;
        False when there is no such actor showing."""
        target = self.eval(
            "(() => { const a = %s; if (!a || !a.mapped) return null; "
            "const [x, y] = a.get_transformed_position(); const [w, h] = a.get_transformed_size(); "
            "const C = imports.gi.Clutter; if (!global._qmPointer) global._qmPointer = "
            "C.get_default_backend().get_default_seat().create_virtual_device("
            "C.InputDeviceType.POINTER_DEVICE); const p = [Math.round(x + w / 2), "
            "Math.round(y + h / 2)]; global._qmPointer.notify_absolute_motion("
            "imports.gi.GLib.get_monotonic_time(), p[0], p[1]); return p; })()" % actor)
        if not target:
            return False
        # The seat takes the motion in on its own thread, and the stage finds what is under
        # the pointer when it handles it: the press comes once the stage has the actor under
        # the pointer, each event from a call of its own, as from a device.
        if not harness.wait_for(lambda: self.eval(
                "(() => { const a = %s; const under = global.stage.get_device_actor("
                "imports.gi.Clutter.get_default_backend().get_default_seat().get_pointer(), "
                "null); return !!(a && under && a.contains(under)); })()" % actor), 5):
            return False
        for state in ("PRESSED", "RELEASED"):
            self.eval("global._qmPointer.notify_button(imports.gi.GLib.get_monotonic_time(), "
                      "imports.gi.Clutter.%s, imports.gi.Clutter.ButtonState.%s); true"
                      % (button, state))
        return True

    def ready(self):
        """Whether the shell has finished starting (its start-up animation included), so that
        it takes clicks."""
        return self.eval("!Main.layoutManager._startingUp")

    def dash_icon(self, app_id):
        """The dash's icon of the application `app_id`, as a JavaScript expression."""
        return ("Main.overview.dash._box.get_children().map(c => c.child).find(c => c && c.app "
                "&& c.app.get_id() === %s)" % json.dumps(app_id + ".desktop"))

    def app_menu(self, app_id):
        """The menu of the dash's icon of `app_id` (once it has been opened), as a JavaScript
        expression."""
        return "%s?._menu" % self.dash_icon(app_id)

    def app_menu_item(self, app_id, label):
        """The entry `label` of the menu of the dash's icon of `app_id` (once it has been
        opened), as a JavaScript expression."""
        return ("%s?._getMenuItems().flatMap(i => i._getMenuItems ? i._getMenuItems() "
                ": [i]).find(i => i.label && i.label.text === %s && i.visible)"
                % (self.app_menu(app_id), json.dumps(label)))

    def menu_takes_clicks(self, menu):
        """Whether the shell's popup menu `menu` (a JavaScript expression) is open and takes
        clicks. It is open, and its items are mapped under the pointer, from the start of its
        opening animation (up to 150 ms), but until that animation ends its box pointer drops
        every button press and release that reaches it: a click then is lost. A user sees the
        menu open before clicking; once it has, it takes clicks until it closes."""
        return self.eval("(() => { const m = %s; return !!(m && m.isOpen && m._boxPointer && "
                         "!m._boxPointer._muteInput); })()" % menu)

    def tray_icon(self, item):
        """The top bar's button of the tray item `item`, as a JavaScript expression."""
        return "Main.panel.statusArea[%s]" % json.dumps(item)

    def tray_menu_item(self, item, label):
        """The entry `label` of the tray item `item`'s menu, as a JavaScript expression."""
        return ("%s._getMenuItems().find(i => i.label && i.label.text === %s)"
                % (self.tray_menu(item), json.dumps(label)))

    def startup_sequences(self):
        """The ids of the startup sequences the shell shows as running (its busy pointer, for
        Wayland launches their activation tokens). A completed one is dropped from the shell's
        list only when it next looks (once a second)."""
        return self.eval("imports.gi.Shell.WindowTracker.get_default().get_startup_sequences()"
                         ".filter(s => !s.get_completed()).map(s => s.get_id())")

    def windows(self):
        """[title, id of the application the shell counts it to] of every window."""
        return self.eval("global.display.list_all_windows().map(w => [w.get_title(), "
                         "imports.gi.Shell.WindowTracker.get_default().get_window_app(w)"
                         ".get_id()])")


# A session bus that the user running sway and the user running the tests may both use.
SHARED_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default"><allow user="*"/></policy>
</busconfig>
"""
# One output, and the bar on top with its tray, which is a StatusNotifier watcher and host:
# with one item, the item's icon is at the bar's right end.
SWAY_SIZE = (1024, 768)
SWAY_BAR = 30
SWAY_CONFIG = """output HEADLESS-1 resolution %dx%d
bar {
  position top
  height %d
}
""" % (SWAY_SIZE + (SWAY_BAR,))
VIRTUAL_POINTER = os.path.join(harness.BUILD, "tests", "virtual_pointer")
# Linux input codes of the buttons.
BUTTONS = {"left": 272, "right": 273, "middle": 274}


class Sway(SessionBus):
    """sway headless (Wayland, no input devices), with swaybar and its tray. sway refuses to
    run as root, so it runs as user nobody in a directory of its own, on a session bus that
    both users may use. `self.env`: what a program needs to run on it."""

    def __init__(self, test, ws):
        self.dir = tempfile.mkdtemp(prefix="qm-sway-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write(SWAY_CONFIG)
        for path in (self.dir, runtime):
            os.chown(path, harness.NOBODY, harness.NOBODY)
        conf = ws.path("shared-bus.conf")
        with open(conf, "w") as f:
            f.write(SHARED_BUS)
        daemon = subprocess.Popen(["dbus-daemon", "--config-file", conf, "--nofork",
                                   "--print-address=1"], stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True,
                                  start_new_session=True, env=ws.env())
        test.addCleanup(harness.stop_group, daemon)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": daemon.stdout.readline().strip(),
                    "XDG_SESSION_TYPE": "wayland"}
        env = dict(self.env, PATH=os.environ["PATH"], HOME=self.dir, XDG_RUNTIME_DIR=runtime,
                   WLR_BACKENDS="headless", WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1")
        log = open(ws.path("sway.log"), "w")
        sway = subprocess.Popen(["setpriv", "--reuid=%d" % harness.NOBODY,
                                 "--regid=%d" % harness.NOBODY, "--clear-groups", "sway", "-c",
                                 os.path.join(self.dir, "config")],
                                env=env, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        test.addCleanup(harness.stop_group, sway)
        sockets = lambda: [n for n in os.listdir(runtime) if n.startswith("wayland-") and
                           not n.endswith(".lock")]
        if not harness.wait_for(lambda: sockets() and self.owner("org.kde.StatusNotifierWatcher"),
                                30, 0.1):
            raise RuntimeError("sway or its bar did not start: " + harness.read(ws.path("sway.log")))
        self.env["WAYLAND_DISPLAY"] = os.path.join(runtime, sockets()[0])
        # A mouse, there from the start as a user's is: the bar has a pointer long before the
        # item shows.
        self.pointer = subprocess.Popen([VIRTUAL_POINTER, *map(str, SWAY_SIZE)],
                                        env=dict(os.environ, **self.env), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        test.addCleanup(harness.stop, self.pointer)
        if self.pointer.stdout.readline().strip() != "ready":
            raise RuntimeError("no virtual pointer on sway")

    def click_tray(self, button):
        """Clicks `button` ("left", "right", "middle") on the icon at the bar's right end."""
        x, y = SWAY_SIZE[0] - SWAY_BAR // 2, SWAY_BAR // 2
        self.pointer.stdin.write("%d %d %d\n" % (x, y, BUTTONS[button]))
        self.pointer.stdin.flush()
        return self.pointer.stdout.readline().strip() == "done"

    def tray_items(self):
        """The items registered with the bar's tray."""
        done = self.bus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                             "org.freedesktop.DBus.Properties.Get",
                             "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
        return re.findall(r"'([^']*)'", done.stdout)


class Weston(SessionBus):
    """weston headless (Wayland), whose seat has no keyboard and no pointer, with its desktop
    shell; a session bus of its own. `self.env`: what a program needs to run on it."""

    SOCKET = "wayland-qm"

    def __init__(self, test, ws):
        os.chmod(ws.tmp, 0o700)  # the runtime directory, which holds the Wayland socket
        self.env = {"DBUS_SESSION_BUS_ADDRESS": ws.session_bus(test, ws.env()),
                    "XDG_SESSION_TYPE": "wayland"}
        log = open(ws.path("weston.log"), "w")
        weston = subprocess.Popen(["weston", "--backend=headless-backend.so",
                                   "--socket=" + self.SOCKET],
                                  env=ws.env(**self.env), stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        test.addCleanup(harness.stop_group, weston)
        self.env["WAYLAND_DISPLAY"] = os.path.join(ws.tmp, self.SOCKET)
        if not harness.wait_for(lambda: os.path.exists(self.env["WAYLAND_DISPLAY"]), 30, 0.05):
            raise RuntimeError("weston did not start: " + harness.read(ws.path("weston.log")))


def have_weston():
    return bool(shutil.which("weston"))


def have_sway():
    return all(shutil.which(t) for t in ("sway", "swaybar", "setpriv")) and \
        os.geteuid() == 0 and os.path.exists(VIRTUAL_POINTER)


def have_gnome_shell():
    return bool(shutil.which("gnome-shell"))


# GNOME Shell's StatusNotifier host, as Debian ships it.
APPINDICATOR_EXTENSION = "ubuntu-appindicators@ubuntu.com"


def have_appindicator_extension():
    return os.path.isdir(os.path.join("/usr/share/gnome-shell/extensions",
                                      APPINDICATOR_EXTENSION))


def have_xfce():
    return all(shutil.which(t) for t in ("xfwm4", "xfce4-panel", "xprop"))


def startup_id(message):
    """The ID of a startup-notification message, as written in it (quoted, escaped)."""
    found = re.search(r'\bID="((?:[^"\\]|\\.)*)"', message)
    return found and found.group(1)


def parse_xwd(raw):
    """(width, height, RGB bytes) of a 24/32-bit ZPixmap XWD image."""
    header = struct.unpack(">25I", raw[:100])
    header_size, width, height = header[0], header[4], header[5]
    bits_per_pixel, bytes_per_line, ncolors = header[11], header[12], header[19]
    byte_order = header[7]
    data = raw[header_size + ncolors * 12:]
    step = bits_per_pixel // 8
    out = bytearray()
    for y in range(height):
        row = data[y * bytes_per_line:(y + 1) * bytes_per_line]
        for x in range(width):
            p = row[x * step:x * step + step]
            if byte_order == 0:  # LSB first: B G R
                out += bytes((p[2], p[1], p[0]))
            else:
                out += bytes((p[-3], p[-2], p[-1]))
    return width, height, bytes(out)


def write_png(path, width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\x00" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                                  0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

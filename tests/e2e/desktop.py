"""A private desktop for tests: Xvfb, a session bus and the accessibility bus."""

import json
import os
import struct
import subprocess
import zlib

import harness

SYSTEM_PYTHON = "/usr/bin/python3"
A11Y_TEXT = os.path.join(harness.HERE, "a11y_text.py")


class Desktop:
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

    def run(self, *argv, **kw):
        return subprocess.run(list(argv), env=dict(os.environ, **self.env), capture_output=True,
                              text=True, timeout=30, **kw)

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

    def labels(self, app="Quillmere"):
        done = self.run(SYSTEM_PYTHON, A11Y_TEXT, app)
        try:
            return json.loads(done.stdout)
        except ValueError:
            return []

    def press_return(self, window):
        self.run("xdotool", "windowfocus", "--sync", window)
        return self.run("xdotool", "key", "--window", window, "Return")

    def screenshot(self, window, path):
        """Saves the window as a PNG; returns (width, height, distinct colours)."""
        raw = subprocess.run(["xwd", "-silent", "-id", window], env=dict(os.environ, **self.env),
                             capture_output=True, timeout=30, check=True).stdout
        width, height, pixels = parse_xwd(raw)
        write_png(path, width, height, pixels)
        return width, height, len(set(pixels[i:i + 3] for i in range(0, len(pixels), 3 * 97)))

    def menu_event(self, label):
        """Presses the indicator's menu item `label` through its exported menu."""
        owner = self.run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                         "--object-path", "/org/freedesktop/DBus", "--method",
                         "org.freedesktop.DBus.GetNameOwner", "local.quillmere.Quillmere")
        name = owner.stdout.strip().strip("(),'")
        path = "/org/ayatana/NotificationItem/quillmere/Menu"
        layout = self.run("gdbus", "call", "--session", "--dest", name, "--object-path", path,
                          "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1",
                          "@as []").stdout
        for item_id, item_label in __import__("re").findall(
                r"<\((\d+), \{'label': <'([^']*)'>", layout):
            if item_label == label:
                return self.run("gdbus", "call", "--session", "--dest", name, "--object-path",
                                path, "--method", "com.canonical.dbusmenu.Event", "--", item_id,
                                "clicked", "<int32 0>", "0")
        self.test.fail("no menu item %r in %s" % (label, layout))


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

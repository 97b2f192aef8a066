"""Shared helpers for the end-to-end tests of the real binaries."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("QM_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BUNDLE = os.path.join(BUILD, "Quillmere.app")
LAUNCHER = os.path.join(BUNDLE, "Contents", "MacOS", "Quillmere")
EARSHOT = os.path.join(BUNDLE, "Contents", "MacOS", "earshot")
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_SERVER = os.path.join(HERE, "fake_server.py")
PASS_LINE = "PASS Quillmere.app launched Python and served the updated HTML.\n"
INSTALL_PYTHON = ("Quillmere needs Python 3.10 or later. Install it from python.org, "
                  "then open Quillmere again.\n")

# The default browser of `Workspace.url_handler`, in the shell: it starts in a millisecond or
# two, which start-up timings see. Of a file URL's escapes only the space's is undone: the
# tests' paths have no other.
RECORD_URL = """#!/bin/sh
printf '%s\\n' "$1" >> '{record}.given'
printf '%s\\n' "${{DESKTOP_STARTUP_ID-}}" >> '{record}.startup'
printf '%s\\n' "${{XDG_ACTIVATION_TOKEN-}}" >> '{record}.token'
case "$1" in
  file://*) page=$(printf '%s' "${{1#file://}}" | sed 's/%20/ /g') ;;
  /*) page=$1 ;;
  *) page= ;;
esac
address=$1
if [ -n "$page" ]; then
  address=$(sed -n 's/.*<meta http-equiv="refresh" content="0;url=\\([^"]*\\)">.*/\\1/p' \\
            "$page" 2>/dev/null)
  [ -n "$address" ] || address="no redirect page at $1"
fi
printf '%s\\n' "$address" >> '{record}'
{then}
"""


ADDRESS_LINE = re.compile(r"^Quillmere: open (\S+) in your browser\n$")


def address_line(address):
    """The line the launcher prints for the user to open `address` without a display."""
    return "Quillmere: open %s in your browser\n" % address


def printed_addresses(lines):
    """The addresses in the lines of the launcher's standard error that print one."""
    return [m.group(1) for m in map(ADDRESS_LINE.match, lines) if m]


class Workspace:
    """A temporary directory with a private HOME and TMPDIR."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="qm-e2e-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.home = self.path("home")
        self.tmp = self.path("tmp")
        os.makedirs(self.home)
        os.makedirs(self.tmp)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def env(self, **extra):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        env.update(HOME=self.home, TMPDIR=self.tmp, XDG_RUNTIME_DIR=self.path("tmp"))
        env.update(extra)
        return env

    def bundle(self, server_script=None, earshot=None):
        """A copy of the bundle whose server is `server_script` (default: the real app.py),
        with `earshot` as its audio-source tool when given."""
        bundle = self.path("Quillmere.app")
        macos = os.path.join(bundle, "Contents", "MacOS")
        server = os.path.join(bundle, "Contents", "Resources", "server")
        launcher = os.path.join(macos, "Quillmere")
        if os.path.exists(launcher):
            return launcher
        os.makedirs(macos, exist_ok=True)
        os.makedirs(server, exist_ok=True)
        shutil.copy2(LAUNCHER, macos)
        shutil.copytree(os.path.join(BUNDLE, "Contents", "Frameworks"),
                        os.path.join(bundle, "Contents", "Frameworks"))
        shutil.copy2(os.path.join(BUNDLE, "Contents", "Resources", "quillmere.png"),
                     os.path.join(bundle, "Contents", "Resources"))
        source = server_script or os.path.join(BUNDLE, "Contents", "Resources", "server", "app.py")
        shutil.copy2(source, os.path.join(server, "app.py"))
        if earshot:
            shutil.copy(earshot, os.path.join(macos, "earshot"))
            os.chmod(os.path.join(macos, "earshot"), 0o755)
        return launcher

    def self_test_dirs(self):
        return sorted(d for d in os.listdir(self.tmp) if len(d) == 36 and d.count("-") == 4)

    def url_handler(self, then=None):
        """Registers a recording handler for web addresses and HTML files as the default browser;
        returns the file it records into. It records the address the browser ends at (for the
        launcher's redirect page, the address the page sends it on to), and what it was given
        in the file of that name plus ".given". Like a browser's entry it asks for startup
        notification: the startup id of each launch ("" for none) goes into the file of that
        name plus ".startup". With `then`, the handler goes on to run that program with what it
        was given."""
        record = self.path("opened.txt")
        script = self.path("record-url.sh")
        with open(script, "w") as f:
            f.write(RECORD_URL.format(record=record,
                                      then='exec "%s" "$1"' % then if then else ""))
        os.chmod(script, 0o755)
        return record, self.applications(
            {"qm-record": (script + " %u",
                           "x-scheme-handler/http;x-scheme-handler/https;text/html")},
            {"x-scheme-handler/http": "qm-record", "x-scheme-handler/https": "qm-record",
             "text/html": "qm-record"})

    def recorder(self, name="record"):
        """The recording browser of `url_handler` under the name `name`, which exits 0; returns
        (its command line for an entry, the file it records into)."""
        record = self.path(name + ".txt")
        script = self.path(name + ".sh")
        with open(script, "w") as f:
            f.write(RECORD_URL.format(record=record, then=""))
        os.chmod(script, 0o755)
        return script + " %u", record

    def applications(self, entries, defaults, system=True):
        """Private data and configuration directories holding the entries `entries` (id:
        (Exec, MimeType list)), each asking for startup notification, and the defaults
        `defaults` (type: id) in mimeapps.list; returns their environment. Without `system`,
        the system's entries (a browser installed here) are not among them."""
        data = self.path("xdg-data")
        config = self.path("xdg-config")
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(config)
        # The types of files (an HTML file's is found by its name), whatever the data
        # directories a test names.
        os.symlink("/usr/share/mime", os.path.join(data, "mime"))
        for name, (command, types) in entries.items():
            with open(os.path.join(data, "applications", name + ".desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=%s\n"
                        "MimeType=%s;\nNoDisplay=true\nStartupNotify=true\n"
                        % (name, command, types))
        # The desktop's index of who registers which type, as package installs keep it:
        # without it GIO knows only the defaults.
        if shutil.which("update-desktop-database"):
            subprocess.run(["update-desktop-database", os.path.join(data, "applications")],
                           check=True, timeout=30)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for kind, name in defaults.items():
                f.write("%s=%s.desktop\n" % (kind, name))
        return {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config,
                "XDG_DATA_DIRS": data + (":/usr/local/share:/usr/share" if system else ""),
                "XDG_CONFIG_DIRS": config}

    def session_bus(self, test, env=None):
        """Starts a private session bus; returns its address. Stopped with every service it
        started, as one process group. `env` is the bus's environment, which the services it
        starts inherit, and whose XDG_DATA_DIRS names where it finds their service files."""
        daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            text=True, start_new_session=True, env=env)
        test.addCleanup(stop_group, daemon)
        return daemon.stdout.readline().strip()


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream:
            stream.close()


def stop_group(process):
    """`stop` for `process` and every process of the group it leads. The group is signalled
    before the leader is reaped, so its id cannot have been reused."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    stop(process)


def wait_for(predicate, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def alive(pid):
    """True while `pid` runs (a zombie counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def gone(pid, timeout=10.0):
    return wait_for(lambda: not alive(pid), timeout)


def can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def in_namespace(setup, command):
    """`command` run in a private mount namespace after the shell lines `setup`."""
    script = "set -e\n" + setup + '\nexec "$@"\n'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"] + command


requires_namespace = unittest.skipUnless(
    can_unshare(), "a private mount namespace cannot be made here (needs root and unshare -m)")


NOBODY = 65534
# Every process's arguments, as far as the user running it can read them, as JSON: pid to
# the arguments joined by spaces.
LIST_ARGUMENTS = r"""
import json, os
seen = {}
for pid in os.listdir("/proc"):
    if pid.isdigit():
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                seen[pid] = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
print(json.dumps(seen))
"""


def arguments_seen_by_another_user():
    """{pid: arguments} of every process, read as user nobody."""
    done = subprocess.run(
        ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
         "/usr/bin/python3", "-I", "-c", LIST_ARGUMENTS],
        capture_output=True, text=True, timeout=30, cwd="/", stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AssertionError("could not list the arguments as nobody: " + done.stderr)
    return {int(pid): args for pid, args in json.loads(done.stdout).items()}


requires_other_user = unittest.skipUnless(
    os.geteuid() == 0 and shutil.which("setpriv"),
    "reading processes as another user needs root and setpriv (util-linux)")

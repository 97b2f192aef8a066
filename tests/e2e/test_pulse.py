"""earshot against a real, private sound server started by the test itself: the contract every
backend keeps. The cases are written against "the server" fixture, so each runs for every
backend and server pair: the pulse backend on PulseAudio with a bare module set and with the
policy modules a desktop loads, the native backend on PipeWire, and the pulse backend on
PipeWire's pulse server (what earshot uses when the PipeWire socket cannot be reached)."""

import array
import contextlib
import functools
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import wave

import harness
from stalling_proxy import LOAD_MODULE, StallingProxy

TONE_STREAMS = os.path.join(harness.BUILD, "tests", "tone_streams")
FAULT_TOOL = os.path.join(harness.BUILD, "tests", "earshot_fault_tool")
UNAVAILABLE = {"error": "Source unavailable. Play audio in the source app and refresh the list."}
REFUSAL = {"error": "Choose headphones or speakers as your sound output before using a loopback "
                    "input."}
# A tap refused because the server moves none of the app's streams.
UNMOVABLE = {"error": "This app does not let the sound server move its sound, so it cannot be "
                      "captured on this sound server. If it plays through OpenAL Soft, set "
                      "allow-moves = true under [pulse] in ~/.alsoftrc, then start the app again."}
RATE = 44100
# How long a run over a server that has fallen silent may take to end: far above the answer
# bound earshot waits per round (2 s) on a loaded machine, and well under the 30 s a client
# waits per request when it has no bound of its own.
SILENCE_BOUND = 15
SILENT = 50  # RMS below which a recording counts as silence
# Captures of one app started together, wave after wave: more than the five connections a
# PulseAudio server holds before it accepts them.
AT_ONCE = 10
WAVES = 6
# How long a server may take to settle after a change, through which a check of what a device
# carries waits: sound that a moved stream had buffered plays out first (a pulse client's
# default target length is 2 s), and PipeWire's session manager relinks a stream in its own
# time. Past it, what a device carries is what the change made.
SETTLE = 6.0
# A state holds once this many recordings in a row show it: one lucky recording is not enough.
HOLD = 2

SCRIPT = """
load-module module-native-protocol-unix socket={dir}/native auth-anonymous=1
load-module module-null-sink sink_name=speakers channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=other channels=2 sink_properties=device.description=Other
load-module module-null-source source_name=studio channels=2 description=Studio
load-module module-null-source source_name=mono channels=1 description=Mono
load-module module-null-source source_name=lookalike channels=2 description=Speakers
set-default-sink speakers
"""
# The policy modules of Debian's default.pa (routing memory, device and role routing), with no
# hardware detection.
POLICY = """
load-module module-device-restore
load-module module-stream-restore
load-module module-card-restore
load-module module-device-manager
load-module module-role-ducking
load-module module-intended-roles
load-module module-switch-on-port-available
load-module module-position-event-sounds
load-module module-role-cork
load-module module-filter-heuristics
load-module module-filter-apply
"""
EXPECTED_SINKS = {"speakers", "other"}
EXPECTED_SOURCES = {"studio", "mono", "lookalike", "speakers.monitor", "other.monitor"}


class PulseServer:
    """A private PulseAudio daemon: no hardware, a socket in a temporary directory."""

    modules = ""
    routing_memory = False  # whether the server keeps a routing memory a client can read
    # Whether earshot captures here with its native PipeWire backend (links into a tap of its
    # own) rather than by moving streams into a tap sink through PulseAudio modules.
    native_pipewire = False
    # Whether a recording of nothing but digital zeros may come from a recorder that was handed
    # nothing, whatever the device carries.
    BLANK_RECORDINGS = False

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qm-pulse-")
        with open(os.path.join(self.dir, "default.pa"), "w") as f:
            f.write(SCRIPT.format(dir=self.dir) + self.modules)
        self.env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir,
                        XDG_CONFIG_HOME=self.dir, PULSE_SERVER="unix:%s/native" % self.dir)
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(name, None)
        self.log = os.path.join(self.dir, "pulse.log")
        self.daemon = subprocess.Popen(
            ["pulseaudio", "-n", "-F", os.path.join(self.dir, "default.pa"), "--daemonize=no",
             "--exit-idle-time=-1", "--log-target=file:" + self.log, "--disable-shm=yes"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        # A bad script line does not stop the daemon: check what it made.
        ready = harness.wait_for(lambda: self.names("sinks") == EXPECTED_SINKS and
                                 self.names("sources") == EXPECTED_SOURCES, 15, 0.1)
        if not ready:
            log = harness.read(self.log)
            self.stop()
            raise RuntimeError("the sound server did not come up as scripted:\n" + log)

    def pactl(self, *args):
        done = subprocess.run(["pactl"] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=20)
        return done.stdout

    def names(self, kind):
        return {line.split("\t")[1] for line in self.pactl("list", "short", kind).splitlines()
                if "\t" in line}

    def our_modules(self):
        return [l for l in self.pactl("list", "short", "modules").splitlines() if "quillmere" in l]

    def pactl_list(self, kind):
        """`pactl list KIND` as the objects its JSON form holds."""
        return json.loads(self.pactl("-f", "json", "list", kind))

    def devices(self, kind):
        """[(name, description)] of the sinks or sources."""
        return [(e["name"], e.get("description", "")) for e in self.pactl_list(kind)]

    def named(self, kind, label):
        """The names of the sinks or sources named `label`, or else described so (how a
        reply's "input" or "output" is found)."""
        found = self.devices(kind)
        return ([n for n, _ in found if n == label] or
                [n for n, description in found if description == label])

    def leftovers(self):
        """What earshot left on the server: modules, and sinks or sources of its own."""
        left = self.our_modules()
        for kind in ("sinks", "sources"):
            left += ["%s %s" % (kind, name) for name, description in self.devices(kind)
                     if "quillmere" in (name + description).lower()]
        return left

    def captured_streams(self):
        """The indices of the client streams that play into a tap."""
        taps = {self.sink_index(n) for n in self.names("sinks") if n.startswith("quillmere_tap_")}
        return {s for s, sink in self.sink_inputs().items() if sink in taps}

    def sink_inputs(self):
        """{stream index: sink index} of the client streams."""
        out = {}
        for line in self.pactl("list", "short", "sink-inputs").splitlines():
            fields = line.split("\t")
            if fields[2] != "-":
                out[int(fields[0])] = int(fields[1])
        return out

    def sink_index(self, name):
        for line in self.pactl("list", "short", "sinks").splitlines():
            fields = line.split("\t")
            if fields[1] == name:
                return int(fields[0])
        return None

    def stop(self):
        if self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        shutil.rmtree(self.dir, True)

    @property
    def earshot_env(self):
        """The environment earshot runs with: the server's, and what chooses the backend."""
        return self.env

    def pause_session_manager(self, seconds):
        """Makes the session manager late by `seconds`, as on a loaded machine: here there is
        none, the server routes streams itself."""

    def earshot(self, *args, **kw):
        return subprocess.run([harness.EARSHOT] + list(args), env=self.earshot_env,
                              capture_output=True, timeout=30, **kw)

    def start(self, argv, **kw):
        """Starts `argv` as a client of the server (earshot with `earshot_env`)."""
        env = self.earshot_env if argv[0] == harness.EARSHOT else self.env
        return subprocess.Popen(argv, env=env, **kw)

    def record(self, device, seconds=0.6):
        """Samples of the left channel recorded from `device`."""
        rec = subprocess.Popen(["parec", "-d", device, "--raw", "--format=s16le",
                                "--rate=%d" % RATE, "--channels=2", "--latency-msec=20"],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            wanted = int(RATE * 4 * (seconds + 0.3))
            data = b""
            while len(data) < wanted:
                chunk = rec.stdout.read1(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            rec.kill()
            rec.wait()
            rec.stdout.close()
        samples = array.array("h")
        samples.frombytes(data[int(RATE * 4 * 0.3):len(data) // 4 * 4])
        return samples[0::2]


class Recording:
    """A recorder reading `device` into a file of its own, raw 16-bit stereo at RATE: parec,
    or PipeWire's pw-record."""

    FRAME = 4

    def __init__(self, test, server, device, recorder="parec"):
        handle, self.path = tempfile.mkstemp(prefix="reading-", suffix=".raw", dir=server.dir)
        self.out = os.fdopen(handle, "wb")
        test.addCleanup(self.out.close)
        argv = {"parec": ["parec", "-d", device, "--raw", "--format=s16le", "--rate=%d" % RATE,
                          "--channels=2", "--latency-msec=20"],
                "pw-record": ["pw-record", "--target", device, "--format=s16",
                              "--rate=%d" % RATE, "--channels=2", "-"]}[recorder]
        self.process = server.start(argv, stdout=self.out, stderr=subprocess.DEVNULL,
                                    stdin=subprocess.DEVNULL)
        test.addCleanup(self.stop)

    def size(self):
        return os.path.getsize(self.path)

    def left(self, start, end=None):
        """The left channel of what was recorded from byte `start` on."""
        with open(self.path, "rb") as f:
            f.seek(start)
            data = f.read() if end is None else f.read(end - start)
        samples = array.array("h")
        samples.frombytes(data[:len(data) // self.FRAME * self.FRAME])
        return samples[0::2]

    def carries(self, frequency):
        """True when the last half second recorded is a loud tone of `frequency`."""
        end = self.size() // self.FRAME * self.FRAME
        level, measured = tone(self.left(max(0, end - RATE * self.FRAME // 2), end))
        return level > 2000 and abs(measured - frequency) < frequency * 0.06

    def running(self):
        return self.process.poll() is None

    def hears_sound_after_this(self, seconds=1.5, skip=0.3):
        """Whether what the recorder takes from now on holds any sound: it records `seconds`
        more (less when it ends, or when no data comes), and the first `skip` seconds are left
        out, what the device carried before it went (the recorder's buffer)."""
        start = self.size()
        wanted = start + int(RATE * seconds) * self.FRAME
        harness.wait_for(lambda: not self.running() or self.size() >= wanted,
                         seconds + 2.0, 0.05)
        level, _ = tone(self.left(start + int(RATE * skip) * self.FRAME))
        return level >= SILENT

    def stop(self):
        harness.stop(self.process)


def pulse_only(reason):
    """Skips a case on a server where earshot captures natively on PipeWire: it checks how the
    PulseAudio backend builds a capture (moved streams, modules), which has no counterpart
    there."""
    def wrap(test):
        @functools.wraps(test)
        def run(self, *args, **kw):
            if self.server.native_pipewire:
                self.skipTest("PulseAudio backend only: " + reason)
            return test(self, *args, **kw)
        return run
    return wrap


class PolicyPulseServer(PulseServer):
    """The private PulseAudio daemon with the policy modules a desktop session loads."""

    modules = POLICY
    routing_memory = True


class PipeWireServer(PulseServer):
    """A private PipeWire with its pulse server and session manager, on a private session bus,
    laid out like the PulseAudio server above."""

    native_pipewire = True
    # PipeWire 0.3.65 hands a recorder of a sink's monitor, started after another one of it
    # ended, nothing but digital zeros for its whole life now and then: every second one when
    # they follow at once, 6 of 30 with a quarter of a second between them, whether the
    # recorder is a pulse client or a native one and after the last one's links have gone.
    BLANK_RECORDINGS = True

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qm-pipewire-")
        self.env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir,
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                        PULSE_SERVER="unix:%s/pulse/native" % self.dir)
        self.env.pop("DISPLAY", None)
        self.log = os.path.join(self.dir, "pipewire.log")
        self.processes = []
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        bus.stdout.close()
        log = open(self.log, "w")
        for program in ("pipewire", "wireplumber", "pipewire-pulse"):
            self.spawn([program], stdout=log, stderr=log)
            if program == "pipewire":
                harness.wait_for(lambda: os.path.exists(os.path.join(self.dir, "pipewire-0")),
                                 10, 0.05)
        log.close()
        if not harness.wait_for(lambda: "Server Name" in self.pactl("info"), 15, 0.1):
            self.stop()
            raise RuntimeError("PipeWire did not come up:\n" + harness.read(self.log))
        for line in PIPEWIRE_SCRIPT.strip().splitlines():
            self.pactl(*line.split(" "))
        ready = harness.wait_for(lambda: self.names("sinks") == EXPECTED_SINKS and
                                 self.names("sources") == EXPECTED_SOURCES, 15, 0.1)
        if not ready:
            found = (self.names("sinks"), self.names("sources"))
            self.stop()
            raise RuntimeError("PipeWire did not come up as scripted: %r" % (found,))

    def pause_session_manager(self, seconds):
        """Stops WirePlumber for `seconds`: what the server hands it meanwhile (new clients,
        nodes, moves) it handles late, all at once, as on a loaded machine."""
        manager = next(p for p in self.processes if p.args[0] == "wireplumber")
        manager.send_signal(signal.SIGSTOP)
        resume = threading.Timer(seconds, manager.send_signal, (signal.SIGCONT,))
        resume.start()
        return resume

    def spawn(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, **kw)
        self.processes.append(p)
        return p

    def stop(self):
        for p in reversed(self.processes):
            harness.stop(p)
        shutil.rmtree(self.dir, True)

    def dump(self):
        """Every object of the graph. pw-dump writes further arrays when the graph changes
        while it dumps (a removed object with no info): they are applied in order."""
        done = subprocess.run(["pw-dump"], env=self.env, capture_output=True, text=True,
                              timeout=20)
        objects, text, decoder = {}, done.stdout.strip(), json.JSONDecoder()
        while text:
            value, end = decoder.raw_decode(text)
            for o in value:
                if o.get("info"):
                    objects[o["id"]] = o
                else:
                    objects.pop(o["id"], None)
            text = text[end:].strip()
        return list(objects.values())

    def leftovers(self):
        """Also nodes of earshot's that the pulse server does not show as devices."""
        left = super().leftovers()
        left += ["node %s" % o["info"]["props"]["node.name"] for o in self.dump()
                 if o["type"].endswith("Node") and
                 "quillmere" in o["info"]["props"].get("node.name", "").lower() and
                 o["info"]["props"].get("media.class") not in ("Audio/Sink", "Audio/Source",
                                                               "Audio/Source/Virtual")]
        return left

    def captured_streams(self):
        """The pulse indices (object serials) of the stream nodes linked into a tap."""
        objects = self.dump()
        taps = {o["id"] for o in objects if o["type"].endswith("Node") and
                o["info"]["props"].get("node.name", "").startswith("quillmere.tap.")}
        feeding = {o["info"]["output-node-id"] for o in objects if o["type"].endswith("Link")
                   and o["info"]["input-node-id"] in taps}
        return {int(o["info"]["props"]["object.serial"]) for o in objects
                if o["id"] in feeding and "object.serial" in o["info"]["props"]}


class PipeWirePulseServer(PipeWireServer):
    """The private PipeWire, reached by earshot through its pulse server: the PipeWire socket
    earshot would connect to is named as one that is not there, as when a sandbox or a
    container hides it."""

    native_pipewire = False
    # Whether a recording of nothing but digital zeros may come from a recorder that was handed
    # nothing, whatever the device carries.
    BLANK_RECORDINGS = False

    @property
    def earshot_env(self):
        return dict(self.env, PIPEWIRE_REMOTE="pipewire-unreachable")

    def captured_streams(self):
        return PulseServer.captured_streams(self)


PIPEWIRE_SCRIPT = """
load-module module-null-sink sink_name=speakers channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=other channels=2 sink_properties=device.description=Other
load-module module-null-sink sink_name=studio channels=2 media.class=Audio/Source/Virtual sink_properties=device.description=Studio
load-module module-null-sink sink_name=mono channels=1 media.class=Audio/Source/Virtual sink_properties=device.description=Mono
load-module module-null-sink sink_name=lookalike channels=2 media.class=Audio/Source/Virtual sink_properties=device.description=Speakers
set-default-sink speakers
"""


def tone(samples):
    """(RMS level, frequency in Hz by zero crossings)."""
    if not samples:
        return 0.0, 0.0
    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
    return rms, crossings * RATE / len(samples)


def holds(check, settle=SETTLE):
    """True once `check()`, one recording, is true in HOLD consecutive calls, the first made
    within `settle` seconds. A recording that tells nothing (None) neither counts nor breaks
    the run, for as long again."""
    deadline = time.monotonic() + settle
    run = 0
    while run < HOLD:
        shown = check()
        if shown:
            run += 1
        elif shown is None and time.monotonic() <= deadline + settle:
            continue
        elif time.monotonic() > deadline:
            return False
        else:
            run = 0
    return True


def carries(server, device, frequency):
    """True when one recording from `device` carries a loud tone of `frequency`; None when the
    recording is one that tells nothing on this server (BLANK_RECORDINGS)."""
    level, measured = tone(server.record(device))
    if level == 0 and server.BLANK_RECORDINGS:
        return None
    return level > 2000 and abs(measured - frequency) < frequency * 0.06


def heard(server, device, frequency, settle=SETTLE):
    """True once `device` carries a loud tone of `frequency` and goes on carrying it."""
    return holds(lambda: carries(server, device, frequency), settle)


def never_heard(server, device, frequency, recordings=3):
    """True when none of `recordings` recordings in a row from `device` carries the tone."""
    return not any(carries(server, device, frequency) for _ in range(recordings))


def record_float(server, device, rate, seconds=0.5):
    """(left, right) float samples a recorder of `device` gets at `rate` for `seconds`, from
    a quarter of a second after its first sound (a device starts with silence, and sound
    buffered before a move drains first); None when no sound came within 10 seconds."""
    rec = subprocess.Popen(["parec", "-d", device, "--raw", "--format=float32le",
                            "--rate=%d" % rate, "--channels=2", "--latency-msec=20"],
                           env=server.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    frames, start, data = int(rate * seconds), None, b""
    try:
        while len(data) < rate * 8 * 10:
            chunk = rec.stdout.read1(65536)
            if not chunk:
                return None
            data += chunk
            samples = array.array("f")
            samples.frombytes(data[:len(data) // 8 * 8])
            if start is None:
                loud = next((i for i, v in enumerate(samples[0::2]) if abs(v) > 0.05), None)
                if loud is not None:
                    start = loud + rate // 4
            if start is not None and len(samples) // 2 >= start + frames:
                return (samples[0::2][start:start + frames], samples[1::2][start:start + frames])
        return None
    finally:
        rec.kill()
        rec.wait()
        rec.stdout.close()


def sine_fit(samples, frequency, rate):
    """(level of the sine of `frequency` in `samples` in dB RMS of full scale, THD+N: the RMS
    of all else against it in dB), by a least-squares fit of that sine and an offset."""
    n, w = len(samples), 2 * math.pi * frequency / rate
    basis = ([math.cos(w * i) for i in range(n)], [math.sin(w * i) for i in range(n)],
             [1.0] * n)
    # The normal equations of the fit, solved by Gaussian elimination.
    rows = [[sum(a * b for a, b in zip(p, q)) for q in basis] +
            [sum(a * b for a, b in zip(p, samples))] for p in basis]
    for i in range(3):
        for r in range(3):
            if r != i:
                k = rows[r][i] / rows[i][i]
                rows[r] = [x - k * y for x, y in zip(rows[r], rows[i])]
    a, b, offset = (rows[i][3] / rows[i][i] for i in range(3))
    rms = math.hypot(a, b) / math.sqrt(2)
    rest = math.sqrt(sum((v - a * c - b * s - offset) ** 2
                         for v, c, s in zip(samples, *basis[:2])) / n)
    return 20 * math.log10(max(rms, 1e-12)), 20 * math.log10(max(rest, 1e-12) / max(rms, 1e-12))


def hung_runtime_directory(test, *sockets):
    """A runtime directory holding Unix sockets named `sockets` whose server never answers:
    connections are made (they wait in the backlog) and nothing is ever read or written."""
    directory = tempfile.mkdtemp(prefix="qm-hung-")
    test.addCleanup(shutil.rmtree, directory, True)
    for name in sockets:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(directory, name))
        listener.listen(8)
        test.addCleanup(listener.close)
    return directory


def pid_of(entry):
    """The PID an app entry's key names (app:<object ID>:<PID>); None for a device."""
    parts = entry["key"].split(":")
    return int(parts[2]) if parts[0] == "app" else None


def have_pipewire():
    return all(shutil.which(p) for p in ("pipewire", "wireplumber", "pipewire-pulse"))


def have_pulseaudio():
    return shutil.which("pulseaudio") and shutil.which("pactl") and shutil.which("parec")


@unittest.skipUnless(have_pulseaudio(), "pulseaudio, pactl and parec are not installed")
class PulseTestCase(unittest.TestCase):
    server_class = PulseServer

    @classmethod
    def setUpClass(cls):
        cls.server = cls.server_class()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def app(self, streams=1, frequency=440, corked=False):
        argv = [TONE_STREAMS, str(streams), str(frequency)] + (["corked"] if corked else [])
        child = self.server.start(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(harness.stop, child)
        self.assertEqual(child.stdout.readline(), b"ready\n")
        wanted = streams
        self.assertTrue(harness.wait_for(
            lambda: len(self.streams_of(child.pid)) >= wanted, 10), "streams did not appear")
        if not corked:
            # Playing, not only there: PipeWire links a new stream before it runs.
            label = "tone_streams (%d)" % child.pid
            self.assertTrue(harness.wait_for(
                lambda: label in [e["label"] for e in self.listing()], 10, 0.1),
                "the app is not listed")
        return child

    def sandboxed_app(self, name, frequency):
        """A tone player as a sandboxed app shows to the server: it claims PID 1 (of its own
        namespace) and names itself `name` (a property value: text, or hex:BYTES)."""
        env = dict(self.server.env, PULSE_PROP_OVERRIDE="application.process.id=1 "
                   "application.name=%s" % name)
        child = subprocess.Popen([TONE_STREAMS, "1", str(frequency)], env=env,
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(harness.stop, child)
        self.assertEqual(child.stdout.readline(), b"ready\n")
        return child

    def streams_of(self, pid):
        text = self.server.pactl("list", "sink-inputs")
        out = []
        for block in text.split("Sink Input #")[1:]:
            if 'application.process.id = "%d"' % pid in block:
                out.append(int(block.split("\n", 1)[0]))
        return out

    def key_of(self, pid):
        # A new stream may take a moment to start playing (PipeWire links it first).
        def find():
            for e in self.listing():
                if pid_of(e) == pid:
                    return e["key"]
            return None
        key = harness.wait_for(find, 10, 0.1)
        self.assertIsNotNone(key, "pid %d is not listed" % pid)
        return key

    def listing(self):
        done = self.server.earshot()
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(done.stdout.count(b"\n"), 1)
        return json.loads(done.stdout)

    def device_of(self, kind, label):
        """The name pulse clients open the sink or source by whose name, or else whose
        description, is `label` (a reply's "input" or "output"). It carries the UID's digits."""
        names = self.server.named(kind, label)
        self.assertEqual(len(names), 1, (label, self.server.devices(kind)))
        self.assertIn(label[-8:], names[0])
        return names[0]

    def input_source(self, reply):
        return self.device_of("sources", reply["input"])

    def output_sink(self, reply):
        return self.device_of("sinks", reply["output"])

    def capture(self, key):
        child = self.server.start([harness.EARSHOT, key], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(harness.stop, child)
        reply = json.loads(child.stdout.readline())
        return child, reply

    def assert_carried_or_refused(self, child, reply, carried):
        """A capture that `carried` the app holds its device until its input closes; one that
        did not was refused as unmovable."""
        if carried:
            self.assertIn("input", reply)
            child.stdin.close()
            self.assertEqual(child.wait(timeout=20), 0)
        else:
            self.assertEqual(reply, UNMOVABLE)
            self.assertEqual(child.wait(timeout=20), 1)

    def assert_released(self, app):
        speakers = self.server.sink_index("speakers")
        self.assertTrue(harness.wait_for(lambda: self.server.leftovers() == [], 10),
                        self.server.leftovers())
        streams = self.server.sink_inputs()
        for stream in self.streams_of(app.pid):
            self.assertEqual(streams[stream], speakers)

    def reader(self, device):
        """A recorder that keeps reading `device` until stopped."""
        rec = self.server.start(["parec", "-d", device, "--raw", "--latency-msec=20"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, rec)
        return rec

    def silent(self, device):
        """True once `device` records silence and goes on doing so."""
        return holds(lambda: tone(self.server.record(device))[0] < SILENT)


class ListingTest(PulseTestCase):
    def test_listing_holds_playing_apps_and_multichannel_inputs_only(self):
        sox = subprocess.Popen(["sox", "-q", "-n", "-t", "raw", "-r", "44100", "-e", "signed",
                                "-b", "16", "-c", "2", "-", "synth", "600", "sine", "440"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, sox)
        pacat = self.server.start(["pacat", "--playback", "--raw", "--rate=44100",
                                   "--channels=2", "--format=s16le"], stdin=sox.stdout)
        sox.stdout.close()
        self.addCleanup(harness.stop, pacat)
        corked = self.app(corked=True)
        self.assertTrue(harness.wait_for(lambda: self.streams_of(pacat.pid), 10))
        label = "pacat (%d)" % pacat.pid
        self.assertTrue(harness.wait_for(
            lambda: label in [e["label"] for e in self.listing()], 10, 0.1))

        entries = self.listing()
        apps = [e for e in entries if e["key"].startswith("app:")]
        devices = [e for e in entries if e["key"].startswith("device:")]
        self.assertEqual(len(apps), 1, entries)
        self.assertEqual(apps[0]["label"], "pacat (%d)" % pacat.pid)
        self.assertRegex(apps[0]["key"], r"^app:\d+:%d$" % pacat.pid)
        self.assertEqual(sorted(d["label"] for d in devices), ["Speakers", "Studio"])
        self.assertEqual(entries[:1], apps, "app sources come first")
        self.assertNotIn(corked.pid, [pid_of(e) for e in entries], "a corked app is listed")

    def test_device_keys(self):
        entries = {e["label"]: e["key"] for e in self.listing()}
        done = self.server.earshot(entries["Studio"], stdin=subprocess.DEVNULL)
        self.assertEqual((done.returncode, json.loads(done.stdout)),
                         (0, {"input": "Studio", "output": "Speakers"}))
        done = self.server.earshot(entries["Speakers"], stdin=subprocess.DEVNULL)
        self.assertEqual((done.returncode, json.loads(done.stdout)), (1, REFUSAL))
        done = self.server.earshot("device:999", stdin=subprocess.DEVNULL)
        self.assertEqual((done.returncode, json.loads(done.stdout)), (1, UNAVAILABLE))

    def test_a_pipewire_daemon_that_does_not_answer_is_passed_over(self):
        # A PipeWire socket whose daemon never answers: the run gives up on it within its
        # answer bound and lists through the server of the next backend.
        app = self.app()
        directory = hung_runtime_directory(self, "pipewire-0")
        env = dict(self.server.earshot_env, XDG_RUNTIME_DIR=directory)
        for name in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"):
            env.pop(name, None)
        done = subprocess.run([harness.EARSHOT], env=env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=30)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertIn(app.pid, [pid_of(e) for e in json.loads(done.stdout)])

    def test_an_unverified_app_is_listed_whatever_its_name(self):
        # Sandboxed apps (their claimed PID does not hold) named by bytes that are not UTF-8,
        # or that hold a zero byte: the label is the name up to its first zero byte, invalid
        # bytes replaced.
        cases = {"436166e900": "Caf\ufffd", "416c0070686100": "Al"}
        for name, frequency in zip(cases, (440, 1000)):
            self.sandboxed_app("hex:" + name, frequency)

        def labels():
            return [e["label"].rsplit(" (", 1)[0] for e in self.listing()
                    if e["key"].startswith("app:")]

        def held():
            """The names the server holds as they were given. PipeWire 1.4's pulse server
            drops a name that holds a zero byte: that app is still listed, by what else it is
            called there."""
            names = {e["properties"].get("application.name")
                     for e in self.server.pactl_list("sink-inputs")}
            return {name for name in cases if "hex:" + name in names}

        def listed():
            found = labels()
            return len(found) >= len(cases) and {cases[n] for n in held()} <= set(found)
        self.assertTrue(harness.wait_for(listed, 10), labels())
        # A name that is not UTF-8 is held by every server.
        self.assertIn("436166e900", held())

    def test_a_process_with_two_streams_is_one_entry(self):
        child = self.app(streams=2)
        apps = [e for e in self.listing() if e["label"] == "tone_streams (%d)" % child.pid]
        self.assertEqual(len(apps), 1)


class CaptureTest(PulseTestCase):
    def test_capture_carries_the_app_and_ends_with_standard_input(self):
        app = self.app(streams=2, frequency=440)
        child, reply = self.capture(self.key_of(app.pid))
        self.assertRegex(reply["input"], r"^Quillmere Input [0-9A-F]{8}$")
        self.assertEqual(reply["output"], reply["input"])
        source = self.input_source(reply)

        self.assertTrue(heard(self.server, source, 440))
        # While the capture device is read, the app is silent on its own output.
        rec = self.reader(source)
        self.assertTrue(self.silent("speakers.monitor"), "the app still plays on its own output")

        # A stream the app opens during the hold joins the capture.
        app.send_signal(signal.SIGUSR1)
        self.assertTrue(harness.wait_for(lambda: len(self.streams_of(app.pid)) == 3, 10))
        self.assertTrue(harness.wait_for(lambda: set(self.streams_of(app.pid)) <=
                                         self.server.captured_streams(), 10),
                        (self.streams_of(app.pid), self.server.captured_streams()))

        # Sound played into the capture device's output reaches the default output.
        # (Another program than the app: PipeWire routes streams by application name.)
        sox = subprocess.Popen(["sox", "-q", "-n", "-t", "raw", "-r", "44100", "-e", "signed",
                                "-b", "16", "-c", "2", "-", "synth", "600", "sine", "1000"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, sox)
        player = self.server.start(["pacat", "--playback", "--raw", "--rate=44100",
                                    "--channels=2", "--format=s16le",
                                    "--device=" + self.output_sink(reply)],
                                   stdin=sox.stdout)
        sox.stdout.close()
        self.addCleanup(harness.stop, player)
        self.assertTrue(heard(self.server, "speakers.monitor", 1000))
        harness.stop(player)
        harness.stop(sox)
        harness.stop(rec)

        child.stdin.write(b"bytes during the hold change nothing\n")
        child.stdin.flush()
        time.sleep(0.2)
        self.assertIsNone(child.poll())
        child.stdin.close()
        self.assertEqual(child.wait(timeout=20), 0)
        self.assertEqual(child.stderr.read(), b"")
        self.assert_released(app)

    def test_sigterm_during_the_hold_releases_everything(self):
        app = self.app()
        child, reply = self.capture(self.key_of(app.pid))
        self.input_source(reply)  # the capture device is there
        child.send_signal(signal.SIGTERM)
        self.assertEqual(child.wait(timeout=20), -signal.SIGTERM)
        self.assert_released(app)

    def test_a_killed_capture_leaves_nothing_after_the_next_run(self):
        app = self.app()
        child, reply = self.capture(self.key_of(app.pid))
        self.input_source(reply)
        child.kill()
        child.wait()
        if self.server.native_pipewire:
            # The capture's objects belong to earshot's connection and go with it, but for the
            # capture device's source, which lingers, silent, for its readers' sake.
            self.assertTrue(harness.wait_for(
                lambda: self.server.leftovers() == ["sources " + reply["input"]], 5),
                self.server.leftovers())
        else:
            # The killed run's modules stay until the next run sweeps them.
            self.assertEqual(len(self.server.our_modules()), 3)
        entries = self.listing()
        self.assertEqual(self.server.leftovers(), [])
        self.assertNotIn("Quillmere Input", json.dumps(entries))
        # The app's stream is back on an output at once on PulseAudio; PipeWire relinks it a
        # moment later.
        label = "tone_streams (%d)" % app.pid
        self.assertTrue(harness.wait_for(
            lambda: label in [e["label"] for e in self.listing()], 10, 0.2))

    def test_a_reader_left_on_the_device_hears_no_other_source_when_it_goes(self):
        # The default source carries every app here (the output's monitor, as on a desktop
        # without a microphone), and a bystander plays on that output: a reader the server
        # handed to another source would hear it. The device's readers end instead (a pulse
        # client's stream is killed), or, on PipeWire, hear silence while a killed run's
        # device lingers until the next run.
        default = self.server.pactl("get-default-source").strip()
        self.addCleanup(self.server.pactl, "set-default-source", default)
        self.server.pactl("set-default-source", "speakers.monitor")
        app = self.app(frequency=440)
        self.app(frequency=1000)
        recorders = ["parec"] + (["pw-record"] if isinstance(self.server, PipeWireServer) else [])
        for end in ("closed", "killed"):
            for recorder in recorders:
                with self.subTest(end=end, recorder=recorder):
                    self.check_reader_at_the_end(app, end, recorder)

    def check_reader_at_the_end(self, app, end, recorder):
        child, reply = self.capture(self.key_of(app.pid))
        reading = Recording(self, self.server, self.input_source(reply), recorder)
        # The reader hears the app once the server has linked it to the device.
        self.assertTrue(harness.wait_for(lambda: reading.carries(440), 10), recorder)
        if end == "closed":
            child.stdin.close()
            self.assertEqual(child.wait(timeout=20), 0)
        else:
            child.kill()
            child.wait()
            if self.server.native_pipewire:
                # Its device lingers, fed by nothing, and the reader hears silence.
                self.assertFalse(reading.hears_sound_after_this(), "heard after the kill")
                self.assertTrue(reading.running(), "ended before the next run")
            # The next run, whatever it is, removes what the killed one left.
            self.listing()
        self.assertFalse(reading.hears_sound_after_this(), "heard after the device went")
        if recorder == "parec":
            self.assertTrue(harness.wait_for(lambda: not reading.running(), 5),
                            "the reader goes on reading")
        reading.stop()
        self.assertTrue(harness.wait_for(lambda: self.server.leftovers() == [], 10),
                        self.server.leftovers())

    def test_the_pair_captures_with_its_own_backend(self):
        app = self.app()
        child, reply = self.capture(self.key_of(app.pid))
        self.assertIn("input", reply)
        taps = [m for m in self.server.our_modules()
                if "\tmodule-null-sink\tsink_name=quillmere_tap_" in m]
        if self.server.native_pipewire:
            self.assertEqual(taps, [], "the pulse backend made the capture")
        else:
            self.assertEqual(len(taps), 1, self.server.our_modules())
        child.stdin.close()
        self.assertEqual(child.wait(timeout=20), 0)
        self.assert_released(app)

    def test_a_key_of_an_app_gone_silent_is_unavailable(self):
        app = self.app()
        key = self.key_of(app.pid)
        harness.stop(app)
        self.assertTrue(harness.wait_for(lambda: not self.streams_of(app.pid), 10))
        done = self.server.earshot(key, stdin=subprocess.DEVNULL)
        self.assertEqual((done.returncode, json.loads(done.stdout), done.stderr),
                         (1, UNAVAILABLE, b""))


class SessionTest(PulseTestCase):
    """A capture in a real desktop session keeps the tap's promise: the tap holds the captured
    process's output only, leaves where everything plays as it was, and two runs of one app
    both carry it."""

    def setUp(self):
        self.tones = {}

    def tone_file(self, frequency):
        if frequency not in self.tones:
            path = os.path.join(self.server.dir, "tone%d.wav" % frequency)
            subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "2", path, "synth",
                            "120", "sine", str(frequency), "vol", "0.4"], check=True)
            self.tones[frequency] = path
        return self.tones[frequency]

    def player(self, frequency, program="mpv", env=None):
        """A real player playing a tone; returns its process once its stream is listed.
        "pacat" plays on the output `other`, as a user who chose it in the player."""
        tone = self.tone_file(frequency)
        argv = {"mpv": ["mpv", "--no-config", "--no-video", "--really-quiet", "--ao=pulse",
                        "--loop-file=inf", tone],
                "paplay": ["paplay", tone],
                "pacat": ["pacat", "--device=other", tone],
                "alureplay": ["alureplay", tone]}[program]
        child = subprocess.Popen(argv, env=dict(self.server.env, **(env or {})),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, child)
        self.assertTrue(harness.wait_for(lambda: self.streams_of(child.pid), 15), "no stream")
        return child

    def on(self, process, sink):
        index = self.server.sink_index(sink)
        streams = self.server.sink_inputs()
        mine = self.streams_of(process.pid)
        return bool(mine) and all(streams.get(s) == index for s in mine)

    def test_other_programs_never_follow_into_the_tap(self):
        first = self.player(440)
        child, reply = self.capture(self.key_of(first.pid))
        source = self.input_source(reply)
        rec = self.reader(source)  # the capture at its fullest: read, its app silenced
        # Another instance of the same program, and one with the same role.
        for program in ("mpv", "paplay"):
            other = self.player(1000, program)
            self.assertTrue(harness.wait_for(lambda: self.on(other, "speakers"), 5),
                            "%s plays into the tap" % program)
            self.assertTrue(heard(self.server, "speakers.monitor", 1000))
            harness.stop(other)
        self.assertTrue(heard(self.server, source, 440))
        harness.stop(rec)
        child.stdin.close()
        self.assertEqual(child.wait(timeout=20), 0)
        self.assert_released(first)

    def test_release_leaves_the_routing_as_it_was(self):
        app = self.player(440)
        self.addCleanup(self.server.pactl, "set-default-sink", "speakers")
        child, reply = self.capture(self.key_of(app.pid))
        # The user picks another output during the capture (once it carries the app): the app
        # follows it afterwards.
        self.assertTrue(heard(self.server, self.input_source(reply), 440), reply)
        self.server.pactl("set-default-sink", "other")
        child.stdin.close()
        self.assertEqual(child.wait(timeout=20), 0)
        self.assertTrue(harness.wait_for(lambda: self.on(app, "other"), 5),
                        "the app is pinned to the output it left")
        self.server.pactl("set-default-sink", "speakers")
        self.assertTrue(harness.wait_for(lambda: self.on(app, "speakers"), 5),
                        "the app no longer follows the default output")
        if self.server.routing_memory:
            # Nothing the capture moved is remembered: a new player of the same program
            # goes to the default output.
            self.server.pactl("set-default-sink", "other")
            later = self.player(1000)
            self.assertTrue(harness.wait_for(lambda: self.on(later, "other"), 5),
                            "the routing memory pins the program")

    def test_a_capture_carries_the_app_as_its_output_plays_it(self):
        # A 48 kHz float app (mpv, as browsers play) and a 44.1 kHz s16 one (paplay), each
        # captured as soon as it plays, then heard on its output's monitor once the capture
        # ended: gain, response (the top against 1 kHz) and THD+N of the capture match the
        # monitor's. Left 997 Hz, right 20 kHz, both at -10 dBFS.
        for program, rate, encoding in (("mpv", 48000, ["-e", "floating-point", "-b", "32"]),
                                        ("paplay", 44100, ["-e", "signed", "-b", "16"])):
            with self.subTest(program=program):
                path = os.path.join(self.server.dir, "sweep%d.wav" % rate)
                subprocess.run(["sox", "-n", "-r", str(rate), "-c", "2"] + encoding +
                               [path, "synth", "120", "sine", "997", "sine", "20000",
                                "vol", "0.316"], check=True)
                argv = {"mpv": ["mpv", "--no-config", "--no-video", "--really-quiet",
                                "--ao=pulse", "--loop-file=inf", path],
                        "paplay": ["paplay", path]}[program]
                app = subprocess.Popen(argv, env=self.server.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(harness.stop, app)
                child, reply = self.capture(self.key_of(app.pid))
                captured = record_float(self.server, self.input_source(reply), rate)
                child.stdin.close()
                self.assertEqual(child.wait(timeout=20), 0)
                self.assert_released(app)
                heard_on_output = record_float(self.server, "speakers.monitor", rate)
                harness.stop(app)
                self.assertIsNotNone(captured, "the capture carried no sound")
                self.assertIsNotNone(heard_on_output, "the output carried no sound")
                (level, thdn), (top, _) = (sine_fit(captured[0], 997, rate),
                                           sine_fit(captured[1], 20000, rate))
                (out_level, out_thdn), (out_top, _) = (sine_fit(heard_on_output[0], 997, rate),
                                                       sine_fit(heard_on_output[1], 20000, rate))
                figures = "capture %.2f dB, top %.2f dB, THD+N %.1f dB; output %.2f, %.2f, %.1f" % (
                    level, top, thdn, out_level, out_top, out_thdn)
                self.assertAlmostEqual(level, out_level, delta=0.05, msg=figures)
                self.assertAlmostEqual(top - level, out_top - out_level, delta=0.1, msg=figures)
                self.assertLess(thdn, out_thdn + 1, figures)

    def test_an_openal_app_is_captured_where_it_lets_its_stream_move(self):
        # OpenAL Soft's pulse backend opens its stream so that the server will not move it,
        # unless its configuration allows moves (the default of 1.19, Debian 12's); a tap
        # of PipeWire's own links the stream where it plays. (Its later releases play through
        # PipeWire natively where a PipeWire daemon runs: the pulse backend is asked for.)
        home = tempfile.mkdtemp(dir=self.server.dir)
        for allowed in (False, True):
            with self.subTest(allow_moves=allowed):
                with open(os.path.join(home, ".alsoftrc"), "w") as f:
                    f.write("[general]\ndrivers = pulse\n[pulse]\nallow-moves = %s\n" %
                            str(allowed).lower())
                app = self.player(440, "alureplay", env={"HOME": home})
                child, reply = self.capture(self.key_of(app.pid))
                carried = allowed or self.server.native_pipewire
                if carried:
                    self.assertIn("input", reply)
                    self.assertTrue(heard(self.server, self.input_source(reply), 440), reply)
                self.assert_carried_or_refused(child, reply, carried)
                self.assert_released(app)
                self.assertTrue(heard(self.server, "speakers.monitor", 440))
                harness.stop(app)

    def test_two_captures_of_one_app_both_carry_it_in_either_end_order(self):
        for first_out in (0, 1):
            with self.subTest(first_out=first_out):
                app = self.player(440)
                key = self.key_of(app.pid)
                runs = [self.capture(key)]
                # On PipeWire's pulse server a stream just moved into a tap is corked until it
                # is linked there: the app is listed again (and its key accepted) a moment later.
                self.assertEqual(self.key_of(app.pid), key)
                runs.append(self.capture(key))
                for _, reply in runs:
                    self.assertIn("input", reply)
                sources = [self.input_source(reply) for _, reply in runs]
                for source in sources:
                    self.assertTrue(heard(self.server, source, 440), source)
                ending, staying = runs[first_out], runs[1 - first_out]
                ending[0].stdin.close()
                self.assertEqual(ending[0].wait(timeout=20), 0)
                self.assertTrue(heard(self.server, sources[1 - first_out], 440),
                                "the capture that stays lost the app")
                rec = self.reader(sources[1 - first_out])
                self.assertTrue(self.silent("speakers.monitor"),
                                "the app is back on its output while still captured and read")
                harness.stop(rec)
                staying[0].stdin.close()
                self.assertEqual(staying[0].wait(timeout=20), 0)
                self.assert_released(app)
                harness.stop(app)

    def test_captures_of_one_app_that_join_and_leave_at_once_all_carry_it(self):
        # The page, a second window and a script may all ask at once. Each wave of runs starts
        # together, while the wave before ends: runs make the tap side by side, and join it
        # while others leave it.
        if isinstance(self.server, PipeWirePulseServer):
            self.skipTest("Not on PipeWire's pulse server: it shows a stream that moves "
                          "between sinks corked until it is linked again, so a run that lists "
                          "the app then rightly finds it silent")
        # The app plays on an output other than the default one: where it goes back shows
        # whether a run moved it into a tap that another run was letting go.
        app = self.player(440, "pacat")
        self.assertTrue(harness.wait_for(lambda: self.on(app, "other"), 5))
        key = self.key_of(app.pid)
        ending = []
        for wave in range(WAVES):
            runs = [self.server.start([harness.EARSHOT, key], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for _ in range(AT_ONCE)]
            for child in runs:
                self.addCleanup(harness.stop, child)
            for child in ending:
                child.stdin.close()
            replies = [json.loads(child.stdout.readline()) for child in runs]
            self.assertEqual([sorted(r) for r in replies], [["input", "output"]] * AT_ONCE,
                             (wave, replies))
            for child in ending:
                self.assertEqual(child.wait(timeout=20), 0)
            # Once the wave before has gone, every reply still names a device that is there.
            for reply in replies:
                self.input_source(reply)
            ending = runs
        if not self.server.native_pipewire:  # where each run links a tap of its own
            self.assert_joined()
        for reply in (replies[0], replies[-1]):
            self.assertTrue(heard(self.server, self.input_source(reply), 440), reply)
        for child in ending:
            child.stdin.close()
        for child in ending:
            self.assertEqual(child.wait(timeout=20), 0)
        self.assertTrue(harness.wait_for(lambda: self.server.leftovers() == [], 10),
                        self.server.leftovers())
        self.assertTrue(harness.wait_for(lambda: self.on(app, "other"), 5),
                        "the app left the output it played on")

    def assert_joined(self):
        """Two captures of one app hold it in one tap: the second joined the first's."""
        self.assertEqual(len([n for n in self.server.names("sinks")
                              if n.startswith("quillmere_tap_")]), 1,
                         "the second capture did not join the first one's tap")

    def end_all(self, runs, *apps):
        """Ends what a case made, however it went, so that the next starts from nothing: each
        capture in `runs` as a user ends it (standard input closed), or killed if it does not
        end, then a listing, which sweeps what a killed run left; then the `apps`."""
        for child, _ in runs:
            if not child.stdin.closed:
                child.stdin.close()
            try:
                child.wait(timeout=20)
            except subprocess.TimeoutExpired:
                harness.stop(child)
        self.server.earshot()
        harness.wait_for(lambda: self.server.leftovers() == [], 10)
        for app in apps:
            harness.stop(app)

    def test_two_captures_of_an_app_on_another_output_leave_it_there_in_either_end_order(self):
        for first_out in (0, 1):
            with self.subTest(first_out=first_out), contextlib.ExitStack() as undo:
                app = self.player(440, "pacat")
                runs = []
                undo.callback(self.end_all, runs, app)
                self.assertTrue(harness.wait_for(lambda: self.on(app, "other"), 5))
                key = self.key_of(app.pid)
                runs.append(self.capture(key))
                # The reply comes once the app plays in the tap: a run started now finds it
                # there, playing, and joins that tap.
                self.assertTrue(set(self.streams_of(app.pid)) <= self.server.captured_streams(),
                                self.server.pactl("list", "sink-inputs"))
                self.assertIn(key, [e["key"] for e in self.listing()])
                runs.append(self.capture(key))
                self.assertIn("input", runs[1][1])
                if not self.server.native_pipewire:  # where each run links a tap of its own
                    self.assert_joined()
                for _, reply in runs:
                    self.assertTrue(heard(self.server, self.input_source(reply), 440), reply)
                for child, _ in (runs[first_out], runs[1 - first_out]):
                    child.stdin.close()
                    self.assertEqual(child.wait(timeout=20), 0)
                self.assertTrue(harness.wait_for(lambda: self.server.leftovers() == [], 10),
                                self.server.leftovers())
                self.assertTrue(harness.wait_for(lambda: self.on(app, "other"), 5),
                                "the app left the output it played on")

    @pulse_only("a second run joins the tap the first one made")
    def test_a_capture_made_while_the_session_manager_is_late_is_joined_by_the_next(self):
        # The late session manager relinks the moved stream as the capture's nodes come: for a
        # moment the server shows it on the default output, and a run then must still see
        # whose it is.
        app = self.player(440, "pacat")
        self.assertTrue(harness.wait_for(lambda: self.on(app, "other"), 5))
        key = self.key_of(app.pid)
        with contextlib.ExitStack() as undo:
            runs = []
            undo.callback(self.end_all, runs, app)
            resume = self.server.pause_session_manager(0.5)
            if resume:
                undo.callback(resume.join)
            runs.append(self.capture(key))
            runs.append(self.capture(key))
            for _, reply in runs:
                self.assertIn("input", reply)
            self.assert_joined()
            for _, reply in runs:
                self.assertTrue(heard(self.server, self.input_source(reply), 440), reply)

    def test_a_killed_capture_of_an_app_on_another_output_is_undone_by_the_next_run(self):
        # The next run of any kind puts things back: a listing, or a capture of another app.
        for next_run in ("listing", "capture"):
            with self.subTest(next_run=next_run), contextlib.ExitStack() as undo:
                app = self.player(440, "pacat")
                bystander = self.player(1000)
                runs = []
                undo.callback(self.end_all, runs, app, bystander)
                self.assertTrue(harness.wait_for(lambda: self.on(app, "other"), 5))
                bystander_key = self.key_of(bystander.pid)
                runs.append(self.capture(self.key_of(app.pid)))
                child, reply = runs[0]
                self.assertTrue(heard(self.server, self.input_source(reply), 440), reply)
                child.kill()
                child.wait()
                if next_run == "listing":
                    self.listing()
                else:
                    runs.append(self.capture(bystander_key))
                    self.assertIn("input", runs[1][1])
                self.assertTrue(self.on(app, "other"), "the app is not back where it played")
                if next_run == "capture":
                    runs[1][0].stdin.close()
                    self.assertEqual(runs[1][0].wait(timeout=20), 0)
                harness.stop(bystander)
                self.assertTrue(harness.wait_for(lambda: self.server.leftovers() == [], 10),
                                self.server.leftovers())

    def test_a_stream_into_a_capture_device_is_never_tapped(self):
        # The captured program plays the mixer's output into the capture device (a browser
        # whose page plays into the reply's "output").
        device_file = os.path.join(self.server.dir, "device")
        self.addCleanup(lambda: os.path.exists(device_file) and os.remove(device_file))
        child = subprocess.Popen([TONE_STREAMS, "1", "440"], stdout=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL,
                                 env=dict(self.server.env, TONE_DEVICE_FILE=device_file))
        self.addCleanup(harness.stop, child)
        self.assertEqual(child.stdout.readline(), b"ready\n")
        app = child
        capture, reply = self.capture(self.key_of(app.pid))
        output = self.output_sink(reply)
        with open(device_file, "w") as f:
            f.write(output)
        rec = self.reader(self.input_source(reply))  # read: the app's other streams silenced
        before = set(self.streams_of(app.pid))
        app.send_signal(signal.SIGUSR1)
        self.assertTrue(harness.wait_for(lambda: set(self.streams_of(app.pid)) - before, 10))
        (new,) = set(self.streams_of(app.pid)) - before
        time.sleep(0.5)
        self.assertEqual(self.server.sink_inputs()[new], self.server.sink_index(output),
                         "the stream into the capture device was moved")
        self.assertNotIn(new, self.server.captured_streams(),
                         "the stream into the capture device is in the tap")
        self.assertTrue(before <= self.server.captured_streams())
        harness.stop(rec)
        capture.stdin.close()
        self.assertEqual(capture.wait(timeout=20), 0)

    def test_streams_opened_during_set_up_are_captured(self):
        app = self.app(frequency=440)
        key = self.key_of(app.pid)
        child = self.server.start([harness.EARSHOT, key], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(harness.stop, child)
        # The app opens streams all through the capture's start.
        for _ in range(40):
            app.send_signal(signal.SIGUSR1)
            time.sleep(0.003)
        self.assertIn("input", json.loads(child.stdout.readline()))
        # Signals that come close together merge: the app opens as many streams as it saw.
        counts = []
        self.assertTrue(harness.wait_for(
            lambda: counts.append(len(self.streams_of(app.pid))) or counts[-3:] == [counts[-1]] * 3
            and len(counts) >= 3, 10, 0.2))
        self.assertGreater(counts[-1], 2)
        self.assertTrue(harness.wait_for(lambda: set(self.streams_of(app.pid)) <=
                                         self.server.captured_streams(), 5),
                        "a stream opened during set-up stays out of the capture")
        child.stdin.close()
        self.assertEqual(child.wait(timeout=20), 0)

    @pulse_only("a native tap links streams where they play: an unmovable stream is captured "
                "like any other")
    def test_streams_that_cannot_move(self):
        # (streams, outcome): none movable fails with the tap error and leaves nothing;
        # one of two movable keeps the capture.
        for mode, captured in (("fixed", False), ("fixed-first", True)):
            with self.subTest(mode=mode):
                argv = [TONE_STREAMS, "2", "440", mode]
                app = self.server.start(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
                self.addCleanup(harness.stop, app)
                self.assertEqual(app.stdout.readline(), b"ready\n")
                child, reply = self.capture(self.key_of(app.pid))
                self.assert_carried_or_refused(child, reply, captured)
                self.assert_released(app)
                harness.stop(app)

    def test_a_claimed_pid_that_does_not_hold_is_an_entry_of_its_own(self):
        # Two sandboxed apps: each claims PID 1 of its own namespace.
        apps = {}
        for name, frequency in (("Alpha", 440), ("Beta", 1000)):
            self.sandboxed_app(name, frequency)
            apps[name] = frequency

        def entries():
            return {e["label"].rsplit(" (", 1)[0]: e["key"] for e in self.listing()
                    if e["key"].startswith("app:")}
        self.assertTrue(harness.wait_for(lambda: {"Alpha", "Beta"} <= set(entries()), 10),
                        self.listing())
        listed = entries()
        self.assertNotEqual(listed["Alpha"], listed["Beta"])
        self.assertFalse([k for k in listed.values() if k.endswith(":1")], listed)
        # Each is shown by its application's name, its stream's object ID in the PID's place.
        labels = {e["key"]: e["label"] for e in self.listing()}
        for name in ("Alpha", "Beta"):
            _, object_id, pid = listed[name].split(":")
            self.assertEqual((pid, labels.get(listed[name])),
                             (object_id, "%s (%s)" % (name, object_id)), labels)
        child, reply = self.capture(listed["Alpha"])
        source = self.input_source(reply)
        self.assertTrue(heard(self.server, source, 440))
        self.assertTrue(never_heard(self.server, source, 1000), "Beta was captured too")
        rec = self.reader(source)  # Alpha silenced on the speakers, Beta not
        self.assertTrue(heard(self.server, "speakers.monitor", 1000), "Beta was captured too")
        harness.stop(rec)
        child.stdin.close()
        self.assertEqual(child.wait(timeout=20), 0)

    def test_closed_standard_input_ends_the_capture_at_once(self):
        app = self.app()
        child = self.server.start([harness.EARSHOT, self.key_of(app.pid)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  preexec_fn=lambda: os.close(0))
        self.addCleanup(harness.stop, child)
        self.assertIn("input", json.loads(child.stdout.readline()))
        self.assertEqual(child.wait(timeout=10), 0)
        self.assert_released(app)

    def test_names_the_kernel_cut_are_whole(self):
        name = "Tonstudio-Gr\u00f6\u00dfenwahn-\u00dcbertragung-Wiedergabe"
        path = os.path.join(self.server.dir, name)
        shutil.copy(TONE_STREAMS, path)
        child = self.server.start([path, "1", "440"], stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
        self.addCleanup(harness.stop, child)
        self.assertEqual(child.stdout.readline(), b"ready\n")
        whole = name.encode()[:32].decode("utf-8", "ignore")
        label = "%s (%d)" % (whole, child.pid)
        self.assertTrue(harness.wait_for(
            lambda: label in [e["label"] for e in self.listing()], 10, 0.1),
            [e["label"] for e in self.listing()])

    def test_pulse_clients_open_the_device_by_its_name(self):
        app = self.app(frequency=440)
        child, reply = self.capture(self.key_of(app.pid))
        source = self.input_source(reply)
        for recorder in (["parecord", "--latency-msec=20", "-d", source, "--file-format=wav",
                          "--format=s16le", "--rate=%d" % RATE, "--channels=2"],
                         ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "pulse", "-i",
                          source, "-t", "1.5", "-ac", "2", "-ar", str(RATE)]):
            with self.subTest(recorder=recorder[0]):
                out = os.path.join(self.server.dir, "take.wav")
                if os.path.exists(out):
                    os.remove(out)
                rec = self.server.start(recorder + [out], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    rec.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    rec.send_signal(signal.SIGINT)
                    rec.wait(timeout=10)
                with wave.open(out) as w:
                    frames = w.readframes(w.getnframes())
                samples = array.array("h")
                # The end of the take (before the stop): how soon sound starts is measured in
                # the latency benchmark.
                samples.frombytes(frames[len(frames) * 3 // 5 // 4 * 4:len(frames) * 9 // 10 // 4 * 4])
                level, frequency = tone(samples[0::2])
                self.assertGreater(level, 2000)
                self.assertAlmostEqual(frequency, 440, delta=440 * 0.06)
        child.stdin.close()
        self.assertEqual(child.wait(timeout=20), 0)


class FaultTest(PulseTestCase):
    """earshot over the real backend, one call failing on the real server as a server can fail
    it: whichever it is, the run leaves nothing behind and the app plays where it played."""

    def test_a_failed_call_leaves_nothing_behind(self):
        app = self.app()
        key = self.key_of(app.pid)
        # (the call that fails, the members of the run's reply, its exit status)
        for call, members, status in (("createTap", ["error"], 1),
                                      ("createCaptureDevice", ["error"], 1),
                                      ("destroyCaptureDevice", ["input", "output"], 0),
                                      ("destroyTap", ["input", "output"], 0)):
            with self.subTest(call=call):
                child = subprocess.Popen([FAULT_TOOL, key], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         env=dict(self.server.earshot_env, EARSHOT_FAIL=call))
                self.addCleanup(harness.stop, child)
                reply = json.loads(child.stdout.readline())
                self.assertEqual(sorted(reply), members, reply)
                if "error" in reply:
                    self.assertIn("(-1000)", reply["error"])
                else:
                    self.assertTrue(heard(self.server, self.input_source(reply), 440))
                child.stdin.close()
                self.assertEqual(child.wait(timeout=20), status)
                self.assert_released(app)
                self.assertIn(app.pid, [pid_of(e) for e in self.listing()])


class SilentServerTest(PulseTestCase):
    """The server stops answering part-way through a run (a stalling proxy between earshot and
    the server holds everything the server sends from some point on, while earshot's requests
    still reach it): the run ends within earshot's bound, reports the silence as its error,
    and the next run leaves nothing behind."""

    def through(self, proxy, args):
        env = dict(self.server.earshot_env, PULSE_SERVER=proxy.address)
        child = subprocess.Popen([harness.EARSHOT] + args, env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(harness.stop, child)
        return child

    def upstream(self):
        return self.server.env["PULSE_SERVER"][len("unix:"):]

    def assert_left_nothing(self, app):
        # The next run, with the server answering, sweeps what the silent one left. Its own
        # listing may miss the app: the sweep moves the app's streams back, and PipeWire's
        # pulse server shows a stream as paused while it moves. So later listings are looked
        # at too, for as long as a move takes to settle.
        self.assertTrue(harness.wait_for(
            lambda: app.pid in [pid_of(e) for e in self.listing()], 10, 0.2), self.listing())
        self.assert_released(app)

    def test_a_run_whose_server_falls_silent_ends_with_the_silence_as_its_error(self):
        app = self.app()
        key = self.key_of(app.pid)
        tap_error = "The sound server could not capture this app (-8)."
        device_error = "Could not create the app audio input (-8)."
        # (where the server falls silent, the run's arguments, its line, its exit status)
        for case, args, hold, line, status in (
                ("after the handshake", [], {"hold_after_replies": 2}, [], 0),
                ("after the first reply", [], {"hold_after_replies": 3}, [], 0),
                ("after the handshake", [key], {"hold_after_replies": 2}, UNAVAILABLE, 1),
                ("while the tap is made", [key], {"hold_on": (LOAD_MODULE, 1)},
                 {"error": tap_error}, 1),
                ("while the capture device is made", [key], {"hold_on": (LOAD_MODULE, 2)},
                 {"error": device_error}, 1)):
            with self.subTest(case=case, args=args):
                proxy = StallingProxy(self.upstream(), **hold)
                self.addCleanup(proxy.close)
                child = self.through(proxy, args)
                out, err = child.communicate(timeout=SILENCE_BOUND)
                self.assertEqual((json.loads(out), child.returncode, err), (line, status, b""))
                self.assertTrue(proxy.holding.is_set(), "the server never fell silent")
                proxy.close()
                self.assert_left_nothing(app)

    def test_a_capture_whose_server_falls_silent_during_the_hold_ends_with_its_input(self):
        app = self.app(streams=1)
        key = self.key_of(app.pid)
        for case in ("at once", "once it has announced a new stream"):
            with self.subTest(case=case):
                proxy = StallingProxy(self.upstream())
                self.addCleanup(proxy.close)
                child = self.through(proxy, [key])
                reply = json.loads(child.stdout.readline())
                self.assertEqual(sorted(reply), ["input", "output"], reply)
                if case == "at once":
                    proxy.hold()
                else:
                    # The server tells of the app's new stream and then says no more: the
                    # capture, about to take the stream, must not wait for it.
                    proxy.hold_after_event()
                    app.send_signal(signal.SIGUSR1)
                    self.assertTrue(harness.wait_for(proxy.holding.is_set, 10))
                child.stdin.close()
                self.assertEqual(child.wait(timeout=SILENCE_BOUND), 0)
                self.assertEqual((child.stdout.read(), child.stderr.read()), (b"", b""))
                proxy.close()
                self.assert_left_nothing(app)


class HungServerTest(unittest.TestCase):
    """A terminating signal ends a run that waits on a sound server that never answers."""

    def test_sigterm_while_connecting_ends_the_run(self):
        # A pulse server and a PipeWire daemon, neither of which answers.
        directory = hung_runtime_directory(self, "native", "pipewire-0")
        env = dict(os.environ, PULSE_SERVER="unix:%s/native" % directory, HOME=directory,
                   XDG_RUNTIME_DIR=directory)
        for name in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"):
            env.pop(name, None)
        for args in ([], ["app:1073741825:1"]):
            with self.subTest(args=args):
                child = subprocess.Popen([harness.EARSHOT] + args, env=env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                time.sleep(0.5)
                child.send_signal(signal.SIGTERM)
                out, err = child.communicate(timeout=10)
                self.assertEqual((child.returncode, out, err), (-signal.SIGTERM, b"", b""))


# The other backend and server pairs, each running every suite above (the classes above are the
# pulse backend on a bare PulseAudio): PolicyCaptureTest, PipeWireSessionTest and so on.
PAIRS = (("Policy", PolicyPulseServer, False),
         ("PipeWire", PipeWireServer, True),
         ("PipeWirePulse", PipeWirePulseServer, True))
for _prefix, _server, _pipewire in PAIRS:
    for _suite in (ListingTest, CaptureTest, SessionTest, FaultTest, SilentServerTest):
        if _suite is SilentServerTest and _server is PipeWireServer:
            continue  # PipeWireStoppedDaemonTest (test_pipewire.py) holds the native backend
        _pair = type(_prefix + _suite.__name__, (_suite,), {"server_class": _server})
        if _pipewire:
            _pair = unittest.skipUnless(have_pipewire(), "pipewire, wireplumber and "
                                        "pipewire-pulse are not installed")(_pair)
        globals()[_pair.__name__] = _pair


if __name__ == "__main__":
    unittest.main()

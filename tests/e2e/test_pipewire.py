"""earshot's native PipeWire backend against a private PipeWire with WirePlumber and
pipewire-pulse: what only a real process tap can do (captures side by side, mute only while
read, nothing left behind however earshot ends)."""

import array
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import wave

import harness
from test_pulse import (FAULT_TOOL, SETTLE, SILENCE_BOUND, TONE_STREAMS, UNAVAILABLE,
                        PipeWireServer, PulseTestCase, carries, have_pipewire, heard, never_heard,
                        pid_of, tone)

# The application name of the recorder whose mute `saved` turns to tell when WirePlumber has
# written its state.
SENTINEL = "qm-sentinel"
# Rounds of two captures of one app: a fault that shows in one round of seven must show.
ROUNDS = 100
# How long a run may take to end once its input closes.
END_BOUND = 20
# Captures of one native client with a listener on its output: a fault that shows in one capture
# of three must show (all ten pass by chance about once in 60 runs).
LISTENED_ROUNDS = 10
# The longest one of these rounds may take before a check fails it: the capture's reply and its
# first read, a few seconds; its end, END_BOUND; the check of the output, twice SETTLE and a
# recording. The client's tone lasts that long for every round, so that it still plays at the
# last check however loaded the machine (a round takes about 3 s idle and up to 5 s under load,
# and a tone of 30 s ran out in the tenth round).
LISTENED_ROUND_BOUND = int(5 + END_BOUND + 2 * SETTLE + 1)
# Captures of a GStreamer app, each ended as its reader stops: a run that leaves the app with no
# link at the end does so at every end (50 of 50 measured).
GSTREAMER_ROUNDS = 4


def heard_at_once(server, device, frequency):
    """True when one recording of a capture device carries the tone: a capture is heard from
    its first read, with no move or buffer to wait for (unlike an output the app returns to)."""
    return carries(server, device, frequency)


def first_read(server, device, seconds=1.0, rate=44100, float32=False):
    """Stereo samples (16-bit, or 32-bit float) of one recorder started on `device` at once,
    from its very first frame."""
    samples = array.array("f" if float32 else "h")
    rec = subprocess.Popen(["parec", "-d", device, "--raw", "--rate=%d" % rate, "--channels=2",
                            "--format=" + ("float32le" if float32 else "s16le"),
                            "--latency-msec=20"], env=server.env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    frame = 2 * samples.itemsize
    data = b""
    try:
        while len(data) < int(rate * frame * seconds):
            chunk = rec.stdout.read1(65536)
            if not chunk:
                break
            data += chunk
    finally:
        harness.stop(rec)
    samples.frombytes(data[:len(data) // frame * frame])
    return samples


def level_at(samples, frequency, rate=44100):
    """The amplitude of `frequency` in `samples` (Goertzel), in sample units: one tone among
    others on the same output."""
    if not samples:
        return 0.0
    c = 2 * math.cos(2 * math.pi * frequency / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + c * s1 - s2, s1
    return 2 * math.sqrt(max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / len(samples)


def pauses(log):
    """The pauses of its stream that a client's PipeWire log (PIPEWIRE_DEBUG=3) records."""
    return [l for l in harness.read(log).splitlines() if "Command:Node:Pause" in l]


def own_objects(server):
    """Names of nodes earshot made, and the number of links that touch them."""
    objects = server.dump()
    ours = {o["id"]: o["info"]["props"].get("node.name", "") for o in objects
            if o["type"].endswith("Node") and
            o["info"]["props"].get("node.name", "").lower().startswith("quillmere")}
    links = [o for o in objects if o["type"].endswith("Link") and
             (o["info"]["input-node-id"] in ours or o["info"]["output-node-id"] in ours)]
    return sorted(ours.values()), len(links)


def metadata(server):
    """The `default` metadata's entries for the streams, {(subject, key): (value, type)}."""
    done = subprocess.run(["pw-metadata", "-n", "default"], env=server.env,
                          capture_output=True, text=True, timeout=20)
    out = {}
    for line in done.stdout.splitlines():
        if not line.startswith("update: id:") or line.startswith("update: id:0 "):
            continue
        subject = line.split("id:")[1].split()[0]
        key = line.split("key:'")[1].split("'")[0]
        value = line.split("value:'")[1].rsplit("' type:'", 1)[0]
        out[(subject, key)] = (value, line.rsplit("type:'", 1)[1].rstrip("'"))
    return out


def targets(server):
    """The target.object entries of the `default` metadata, {subject: value}."""
    return {subject: value for (subject, key), (value, _) in metadata(server).items()
            if key == "target.object"}


def stream_entries(server, pids):
    """The metadata entries of the stream nodes of the processes `pids`, keyed by key: what
    a user or the session manager set there, exactly (values and types)."""
    nodes = {str(o["id"]) for o in server.dump() if o["type"].endswith("Node") and
             o["info"]["props"].get("media.class") == "Stream/Output/Audio" and
             str(o["info"]["props"].get("application.process.id")) in {str(p) for p in pids}}
    return sorted((key, value) for (subject, key), value in metadata(server).items()
                  if subject in nodes)


def routing_memory(server):
    """WirePlumber's saved stream state for the apps' streams, as {entry: value}, in either of
    its forms: restore-stream keys (WirePlumber 0.4) or stream-properties JSON (0.5). What it
    keeps of the test's recorders is left out."""
    state = os.path.join(server.dir, ".local", "state", "wireplumber")
    memory = {}
    for line in harness.read(os.path.join(state, "restore-stream")).splitlines():
        entry, _, value = line.partition("=")
        if entry.startswith("Output/Audio:") and ":parec" not in entry:
            memory[entry] = value
    for line in harness.read(os.path.join(state, "stream-properties")).splitlines():
        entry, _, value = line.partition("=")
        if entry.startswith("Output/Audio:") and ":parec" not in entry:
            for name, item in json.loads(value).items():
                memory["%s:%s" % (entry, name)] = json.dumps(item)
    return memory


def sentinel_mute(server):
    """The mute WirePlumber has saved for the sentinel recorder, or None."""
    state = os.path.join(server.dir, ".local", "state", "wireplumber")
    prefix = "Input/Audio:application.name:%s" % SENTINEL
    for line in harness.read(os.path.join(state, "restore-stream")).splitlines():
        if line.startswith(prefix + ":mute="):
            return line.endswith("=true")
    for line in harness.read(os.path.join(state, "stream-properties")).splitlines():
        entry, _, value = line.partition("=")
        if entry == prefix:
            return json.loads(value).get("mute")
    return None


def remembered_output(server, program):
    """The output WirePlumber remembers for the streams of `program`, or None. `program` is an
    application name, or the key WirePlumber files a program's streams under (it takes a media
    role before the name: "media.role:Music" for pw-play)."""
    memory = routing_memory(server)
    key = program if ":" in program else "application.name:" + program
    value = memory.get("Output/Audio:%s:target" % key)
    return json.loads(value) if value and value.startswith('"') else value


def linked_version(program):
    """(major, minor) of the library `program` (pipewire, wireplumber) says it is linked with;
    (0, 0) when it cannot be told."""
    try:
        out = subprocess.run([program, "--version"], capture_output=True, text=True,
                             timeout=20).stdout
    except OSError:
        return (0, 0)
    for line in out.splitlines():
        if line.startswith("Linked with lib"):
            return tuple(int(n) for n in line.split()[-1].split(".")[:2])
    return (0, 0)


def wireplumber_version():
    return linked_version("wireplumber")


def write_tone(path, channels, frequency, amplitude, seconds=600, rate=44100):
    """A WAV of `channels` channels that all carry one sine tone."""
    import math
    period = [int(amplitude * 32767 * math.sin(2 * math.pi * frequency * i / rate))
              for i in range(rate)]
    frames = array.array("h")
    for v in period:
        frames.extend([v] * channels)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        for _ in range(seconds):
            w.writeframes(frames.tobytes())


@unittest.skipUnless(have_pipewire(), "pipewire, wireplumber and pipewire-pulse are not installed")
class PipeWireTapCase(PulseTestCase):
    """Each case has a server of its own, so that it starts from a session manager that
    remembers nothing."""

    @classmethod
    def setUpClass(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        pass

    def setUp(self):
        self.server = PipeWireServer()
        self.addCleanup(self.server.stop)
        self.dir = tempfile.mkdtemp(prefix="qm-pw-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def saved(self):
        """Waits until WirePlumber has written its saved state of all that happened before.
        It writes the whole of it a second after the last change it saw, so a change of its
        own that shows in the file carries every earlier one: a recorder's mute, turned. The
        recorder reads a source no case looks at, and WirePlumber keeps it apart from the
        apps' streams (Input/Audio)."""
        if not hasattr(self, "sentinel"):
            self.sentinel = self.server.start(
                ["parec", "-d", "studio", "--raw", "--latency-msec=100",
                 "--property=application.name=" + SENTINEL],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(harness.stop, self.sentinel)
            self.sentinel_muted = False
        index = harness.wait_for(lambda: next(
            (str(o["index"]) for o in self.server.pactl_list("source-outputs")
             if o["properties"].get("application.name") == SENTINEL), None), 10, 0.05)
        self.assertIsNotNone(index, "the sentinel recorder did not start")
        self.sentinel_muted = not self.sentinel_muted
        self.server.pactl("set-source-output-mute", index, "1" if self.sentinel_muted else "0")
        self.assertTrue(harness.wait_for(
            lambda: sentinel_mute(self.server) == self.sentinel_muted, 10, 0.02),
            "WirePlumber did not save its state")

    def capture(self, key):
        child = self.server.start([harness.EARSHOT, key], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(harness.stop, child)
        reply = json.loads(child.stdout.readline())
        self.assertRegex(reply.get("input", ""), r"^Quillmere Input [0-9A-F]{8}$", reply)
        return child, reply

    def read_muted(self, app, output):
        """Captures `app` and reads its device, while which the app is silent on `output`:
        the run, its reply and the reader."""
        child, reply = self.capture(self.key_of(app.pid))
        rec = self.reader(reply["input"])
        self.assertTrue(self.silent(output))
        return child, reply, rec

    def end(self, child):
        child.stdin.close()
        self.assertEqual(child.wait(timeout=END_BOUND), 0)
        self.assertEqual(child.stderr.read(), b"")

    def read_state(self, device):
        """Waits until the daemon shows `device` being read."""
        self.assertTrue(harness.wait_for(
            lambda: "RUNNING" in [l.split("\t")[-1] for l in
                                  self.server.pactl("list", "short", "sources").splitlines()
                                  if l.split("\t")[1:2] == [device]], 10, 0.05))

    def assert_nothing_left(self):
        self.assertTrue(harness.wait_for(lambda: own_objects(self.server) == ([], 0), 10),
                        own_objects(self.server))

    def on(self, app, sink):
        index = self.server.sink_index(sink)
        streams = self.streams_of(app.pid)
        return bool(streams) and all(self.server.sink_inputs().get(s) == index for s in streams)

    def pin(self, app, sink="other", program="tone_streams"):
        """Moves the app to `sink` as a user would, and waits until WirePlumber remembers it
        for `program` (WirePlumber writes its memory a second after a change)."""
        self.assertTrue(harness.wait_for(lambda: self.move(app, sink), 10, 0.5))
        self.assertTrue(harness.wait_for(
            lambda: remembered_output(self.server, program) == sink, 10, 0.2),
            routing_memory(self.server))

    def streams_of(self, pid):
        """Also a native client's streams, which carry no PID the pulse server shows: the
        pulse indices (object serials) of the stream nodes of its clients."""
        streams = super().streams_of(pid)
        if streams:
            return streams
        objects = self.server.dump()
        clients = {o["id"] for o in objects if o["type"].endswith("Client") and
                   o["info"]["props"].get("pipewire.sec.pid") == pid}
        return [int(o["info"]["props"]["object.serial"]) for o in objects
                if o["type"].endswith("Node") and
                o["info"]["props"].get("media.class") == "Stream/Output/Audio" and
                o["info"]["props"].get("client.id") in clients]

    def player(self, argv):
        """`argv` playing, once its stream is there (no earshot run looks for it)."""
        child = self.server.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  stdin=subprocess.DEVNULL)
        self.addCleanup(harness.stop, child)
        self.assertTrue(harness.wait_for(lambda: self.streams_of(child.pid), 10), argv)
        return child

    def muted(self):
        return any(v.startswith("quillmere.mute.") for v in targets(self.server).values())

    def assert_heard_from_the_first_read(self, device, frequency, what=""):
        """One recorder opened on `device` at once hears the tone within a tenth of a second
        and carries it on."""
        left = first_read(self.server, device)[0::2]
        onset = next((i for i, v in enumerate(left) if abs(v) > 1000), len(left))
        self.assertLess(onset, 44100 // 10, "%ssilent for the first %d frames" % (what, onset))
        level, measured = tone(left[onset:])
        self.assertGreater(level, 2000, what)
        self.assertAlmostEqual(measured, frequency, delta=30, msg=what)

    def move(self, app, sink):
        """Moves the app's streams to `sink` as a user would; true once they are there (a move
        made while WirePlumber is still placing a new stream can be lost)."""
        index = self.server.sink_index(sink)
        streams = self.streams_of(app.pid)
        for stream in streams:
            if self.server.sink_inputs().get(stream) != index:
                self.server.pactl("move-sink-input", str(stream), sink)
        time.sleep(0.2)
        return streams and all(self.server.sink_inputs().get(s) == index for s in streams)

    def record_both(self, device):
        """The second half of the first second of one recording of `device`, both sides."""
        samples = first_read(self.server, device)
        return samples[len(samples) // 2 // 2 * 2:]

    def tap_links(self):
        objects = self.server.dump()
        taps = {o["id"] for o in objects if o["type"].endswith("Node") and
                o["info"]["props"].get("node.name", "").startswith("quillmere.tap.")}
        return sum(1 for o in objects if o["type"].endswith("Link") and
                   o["info"]["input-node-id"] in taps)

    def tone_file(self, frequency, seconds=30):
        path = os.path.join(self.dir, "tone%d.wav" % frequency)
        write_tone(path, 2, frequency, 0.5, seconds=seconds)
        return path


class PipeWireTapTest(PipeWireTapCase):
    """What a tap does with the graph: captures side by side, heard from the first read,
    muted only while read, nothing left behind however earshot ends."""

    def test_a_capture_device_whose_output_has_gone_is_refused(self):
        app = self.app()
        child = subprocess.Popen([FAULT_TOOL, self.key_of(app.pid)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=dict(self.server.earshot_env, EARSHOT_FAIL="outputGone"))
        self.addCleanup(harness.stop, child)
        reply = json.loads(child.stdout.readline())
        self.assertEqual(reply, {"error": "Could not create the app audio input (-2)."})
        self.assertEqual(child.wait(timeout=20), 1)
        self.assert_nothing_left()
        self.assertEqual(targets(self.server), {})
        self.assertTrue(heard(self.server, "speakers.monitor", 440))

    def test_a_capture_is_heard_from_its_first_read(self):
        # A native client and a pulse client; the recorder opens the device at once after the
        # reply, and its first recording carries the app from its first moments on.
        native = self.server.start(["pw-play", self.tone_file(440)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, native)
        for player in (native, self.app(frequency=440)):
            child, reply = self.capture(self.key_of(player.pid))
            self.assert_heard_from_the_first_read(reply["input"], 440)
            self.end(child)

    def test_a_native_client_with_a_listener_is_heard_in_every_capture_and_after_it(self):
        # A user records the output (a listener) while the native client on it is captured,
        # again and again: each capture's first read carries the client, and so does the output
        # once the capture has ended, as the client plays on.
        self.reader("speakers.monitor")
        tone_file = self.tone_file(440, seconds=LISTENED_ROUNDS * LISTENED_ROUND_BOUND)
        native = self.server.start(["pw-play", tone_file], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, native)
        key = self.key_of(native.pid)
        for round in range(LISTENED_ROUNDS):
            child, reply = self.capture(key)
            self.assert_heard_from_the_first_read(reply["input"], 440, "round %d: " % round)
            self.end(child)
            # The session manager links the client back to its output in its own time, so the
            # output is listened to until it is heard; a client that went silent never is.
            self.assertTrue(heard(self.server, "speakers.monitor", 440),
                            "round %d: silent on its output after the capture" % round)

    def test_two_captures_of_one_app_both_carry_it_whichever_ends_first(self):
        app = self.app(frequency=440)
        key = self.key_of(app.pid)
        for first_ends_first in (True, False):
            first, one = self.capture(key)
            second, two = self.capture(key)
            self.assertNotEqual(one["input"], two["input"])
            readers = [self.reader(one["input"]), self.reader(two["input"])]
            self.assertTrue(heard_at_once(self.server, one["input"], 440))
            self.assertTrue(heard_at_once(self.server, two["input"], 440))
            self.assertTrue(self.silent("speakers.monitor"))
            ending, staying, device = ((first, second, two["input"]) if first_ends_first
                                       else (second, first, one["input"]))
            self.end(ending)
            self.assertTrue(heard_at_once(self.server, device, 440), "the other capture lost the app")
            self.assertTrue(self.silent("speakers.monitor"), "unmuted while still read")
            self.end(staying)
            for rec in readers:
                harness.stop(rec)
            self.assertTrue(heard(self.server, "speakers.monitor", 440))
            self.assert_nothing_left()
            self.assertEqual(targets(self.server), {})

    def test_a_killed_earshot_leaves_only_its_device_and_the_app_plays_again_at_once(self):
        app = self.app(frequency=440)
        # SIGTERM is an orderly end: the app's target is given back too.
        child, reply, rec = self.read_muted(app, "speakers.monitor")
        child.send_signal(signal.SIGTERM)
        self.assertEqual(child.wait(timeout=20), -signal.SIGTERM)
        self.assert_nothing_left()
        self.assertEqual(targets(self.server), {})
        harness.stop(rec)

        child, reply, rec = self.read_muted(app, "speakers.monitor")
        child.kill()
        child.wait()
        killed = time.monotonic()
        # All but the device's source goes with the run: that lingers for its reader (which
        # hears silence) until the next run.
        self.assertTrue(harness.wait_for(
            lambda: own_objects(self.server)[0] == [reply["input"]], 1, 0.02),
            own_objects(self.server))
        level, frequency = tone(self.server.record("speakers.monitor", 0.3))
        self.assertLess(time.monotonic() - killed, 1.5)
        self.assertGreater(level, 2000, "the app is not back on its output")
        self.assertAlmostEqual(frequency, 440, delta=30)
        harness.stop(rec)
        self.assertTrue(targets(self.server), "the killed run's target is not there to clear")
        # The next capture of the app clears what the killed one left, and works as if it had
        # never been.
        child, reply = self.capture(self.key_of(app.pid))
        self.assertTrue(harness.wait_for(lambda: targets(self.server) == {}, 5))
        rec = self.reader(reply["input"])
        self.assertTrue(heard_at_once(self.server, reply["input"], 440))
        self.assertTrue(self.silent("speakers.monitor"))
        self.end(child)
        harness.stop(rec)
        self.assertTrue(heard(self.server, "speakers.monitor", 440))
        self.assert_nothing_left()

    def test_a_new_default_output_during_the_capture_leaves_the_app_in_it(self):
        app = self.app(frequency=440)
        child, reply, rec = self.read_muted(app, "speakers.monitor")
        self.server.pactl("set-default-sink", "other")
        self.addCleanup(self.server.pactl, "set-default-sink", "speakers")
        time.sleep(0.3)
        self.assertTrue(heard_at_once(self.server, reply["input"], 440))
        self.assertTrue(self.silent("other.monitor"))
        self.assertTrue(self.silent("speakers.monitor"))
        # Unread, the app follows the default the user chose.
        harness.stop(rec)
        self.assertTrue(heard(self.server, "other.monitor", 440))
        self.end(child)
        self.assertTrue(heard(self.server, "other.monitor", 440))
        self.server.pactl("set-default-sink", "speakers")
        self.assertTrue(heard(self.server, "speakers.monitor", 440))

    def test_the_capture_follows_new_streams_and_mixes_them_down_to_stereo(self):
        # A mono stream feeds both sides; a six-channel one is mixed down without clipping.
        mono = os.path.join(self.dir, "mono.wav")
        surround = os.path.join(self.dir, "surround.wav")
        write_tone(mono, 1, 660, 0.5, seconds=60)
        write_tone(surround, 6, 660, 0.6, seconds=60)
        for path in (mono, surround):
            player = self.server.start(["pw-play", "-P", "{ stream.dont-remix = true }", path],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(harness.stop, player)
            child, reply = self.capture(self.key_of(player.pid))
            device = reply["input"]
            samples = self.record_both(device)
            left, right = samples[0::2], samples[1::2]
            self.assertGreater(tone(left)[0], 4000, path)
            self.assertGreater(tone(right)[0], 4000, path)
            self.assertLess(max(abs(s) for s in samples), 32000, "clipped: " + path)
            self.end(child)
            harness.stop(player)

        # Streams the app opens during the hold are linked into the tap as well.
        app = self.app(frequency=440)
        child, reply = self.capture(self.key_of(app.pid))
        app.send_signal(signal.SIGUSR1)
        self.assertTrue(harness.wait_for(lambda: len(self.streams_of(app.pid)) == 2, 10))
        self.assertTrue(harness.wait_for(lambda: self.tap_links() == 4, 10), self.tap_links())
        self.end(child)

    def test_a_full_scale_surround_source_stays_within_full_scale(self):
        # The same full-scale sine in every channel: the worst case of a mix-down. A stereo
        # source keeps its level (gain 0 dB); a 5.1 one, mixed down by its own stream node for
        # the output (pw-play, paplay) or by the tap's links (stream.dont-remix), is scaled so
        # that it cannot exceed full scale. 48 kHz throughout, so nothing is resampled.
        stereo = os.path.join(self.dir, "stereo.wav")
        surround = os.path.join(self.dir, "surround51.wav")
        write_tone(stereo, 2, 480, 1.0, seconds=60, rate=48000)
        write_tone(surround, 6, 480, 1.0, seconds=60, rate=48000)
        players = [(["pw-play", stereo], "stereo"), (["pw-play", surround], "pw-play 5.1"),
                   (["pw-play", "-P", "{ stream.dont-remix = true }", surround], "unmixed 5.1"),
                   (["paplay", surround], "paplay 5.1")]
        for argv, what in players:
            player = self.server.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(harness.stop, player)
            child, reply = self.capture(self.key_of(player.pid))
            samples = first_read(self.server, reply["input"], rate=48000, float32=True)
            samples = samples[len(samples) // 2 // 2 * 2:]
            peak = max(abs(v) for v in samples)
            self.assertLessEqual(peak, 1.0, what)
            if what == "stereo":
                self.assertAlmostEqual(peak, 32767 / 32768, delta=0.002)
            else:
                self.assertGreater(peak, 0.25, what)
            self.end(child)
            harness.stop(player)

    def test_the_device_opens_by_its_name_and_its_output_plays_into_the_default(self):
        app = self.app(frequency=440)
        child, reply = self.capture(self.key_of(app.pid))
        name = reply["input"]
        self.assertEqual(reply["output"], name)
        # earshot's own nodes are no sources to offer.
        self.assertNotIn("Quillmere", json.dumps(self.listing()))
        wav = os.path.join(self.dir, "parecord.wav")
        subprocess.run(["timeout", "1.5", "parecord", "-d", name, "--latency-msec=20",
                        "--file-format=wav", wav], env=self.server.env, timeout=10)
        with wave.open(wav) as w:
            samples = array.array("h")
            samples.frombytes(w.readframes(w.getnframes()))
        self.assertGreater(tone(samples[len(samples) // 2::2])[0], 2000, "parecord")
        if shutil.which("ffmpeg"):
            out = os.path.join(self.dir, "ffmpeg.wav")
            subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "pulse", "-i", name, "-t",
                            "1", "-ac", "2", "-ar", "44100", out], env=self.server.env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
            with wave.open(out) as w:
                samples = array.array("h")
                samples.frombytes(w.readframes(w.getnframes()))
            self.assertGreater(tone(samples[len(samples) // 2::2])[0], 2000, "ffmpeg")
        # Sound played into the output half reaches the default output, heard there alone.
        harness.stop(app)
        player = self.server.start(["pw-play", "--target", name,
                                    self.tone_file(1000)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, player)
        self.assertTrue(heard(self.server, "speakers.monitor", 1000))
        harness.stop(player)
        self.end(child)
        self.assert_nothing_left()

    @unittest.skipUnless(shutil.which("gst-launch-1.0"), "gstreamer1.0-tools is not installed")
    def test_a_gstreamer_app_is_listed_captured_and_given_back(self):
        # A GStreamer player (playbin) of a file as it plays on either generation: on its
        # default sink (the pulse one, as on a desktop) and on PipeWire's own sink. On PipeWire
        # 0.3.65 the first recorder of a GStreamer app's capture finds it silent for its whole
        # first second now and then (the relink into the mute sink), so the capture is
        # listened to until the app is heard there.
        ogg = os.path.join(self.dir, "tone.ogg")
        subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", "freq=660", "num-buffers=2600",
                        "!", "audio/x-raw,channels=2", "!", "audioconvert", "!", "vorbisenc",
                        "!", "oggmux", "!", "filesink", "location=" + ogg],
                       check=True, stdin=subprocess.DEVNULL, timeout=60)
        player = ["playbin", "uri=file://" + ogg]
        apps = {"default sink": (player, False),
                "PipeWire's sink": (player + ["audio-sink=pipewiresink"], True)}
        for what, (pipeline, native) in apps.items():
            with self.subTest(sink=what):
                if native and linked_version("pipewire") < (1, 0):
                    self.skipTest("Known fault: on PipeWire 0.3.65 a client of its GStreamer "
                                  "sink, which keeps its own time there, is now and then not "
                                  "asked for data while it is held in the mute sink")
                app = self.server.start(["gst-launch-1.0", "-q"] + pipeline,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                self.addCleanup(harness.stop, app)
                label = "gst-launch-1.0 (%d)" % app.pid
                self.assertTrue(harness.wait_for(
                    lambda: label in [e["label"] for e in self.listing()], 10, 0.1),
                    self.listing())
                self.assertTrue(heard(self.server, "speakers.monitor", 660))
                child, reply = self.capture(self.key_of(app.pid))
                rec = self.reader(reply["input"])
                self.assertTrue(heard(self.server, reply["input"], 660), "not captured")
                self.assertTrue(self.silent("speakers.monitor"), "plays on while read")
                harness.stop(rec)
                self.end(child)
                self.assertTrue(heard(self.server, "speakers.monitor", 660),
                                "silent on its output after the capture")
                self.assert_nothing_left()
                harness.stop(app)

    @unittest.skipUnless(shutil.which("gst-launch-1.0"), "gstreamer1.0-tools is not installed")
    @unittest.skipIf(linked_version("pipewire") >= (1, 0), "PipeWire 0.3 only: the pause of a "
                     "stream left without a link is a fault of that generation, and on 1.4 "
                     "this live pipeline, synced on its sink's clock, never starts")
    def test_a_gstreamer_app_keeps_a_link_while_captures_end_as_their_reader_stops(self):
        # A GStreamer pipeline that keeps its own time (a live source, resampled) beside a pulse
        # bystander on the same output, captured again and again, each capture ended at once
        # as its reader stops. The session manager moves the app back from the mute sink by
        # unlinking it first: a run that went before the app was on its output again left it
        # with no link for a moment, which PipeWire 0.3.65 answers by pausing the stream, and
        # such a pipeline paused while it plays was then silent on its output for about 12 s
        # in some captures. The app is never paused, and plays on its output after each
        # capture.
        log = os.path.join(self.dir, "app.log")
        app = subprocess.Popen(
            ["gst-launch-1.0", "-q", "audiotestsrc", "freq=820", "is-live=true", "!",
             "audioconvert", "!", "audioresample", "!", "pipewiresink"],
            env=dict(self.server.env, PIPEWIRE_DEBUG="3", PIPEWIRE_LOG=log),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, app)
        self.app(frequency=440)
        key = self.key_of(app.pid)
        before = len(pauses(log))
        for round in range(GSTREAMER_ROUNDS):
            child, reply = self.capture(key)
            rec = self.reader(reply["input"])
            self.assertTrue(any(level_at(self.server.record("speakers.monitor"), 820) < 200
                                for _ in range(10)), "round %d: plays on while read" % round)
            harness.stop(rec)
            self.end(child)
            # The session manager links the app back to its output in its own time, so the
            # output is listened to until the app is heard there.
            self.assertTrue(any(level_at(self.server.record("speakers.monitor"), 820) > 2000
                                for _ in range(20)),
                            "round %d: silent on its output after the capture" % round)
        self.assertEqual(pauses(log)[before:], [], "the app was left with no link")

    @unittest.skipUnless(harness.can_unshare(), "needs root and unshare for a PID namespace")
    def test_a_sandboxed_app_is_that_app_alone(self):
        players = []
        for frequency in (440, 880):
            p = self.server.start(["unshare", "--pid", "--fork", "--kill-child", "pw-play",
                                   self.tone_file(frequency)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            self.addCleanup(harness.stop, p)
            players.append(p)
        # A pulse client in a namespace claims PID 1, which names another program here.
        pulse = self.server.start(["unshare", "--pid", "--fork", "--kill-child", harness.BUILD +
                                   "/tests/tone_streams", "1", "300"], stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
        self.addCleanup(harness.stop, pulse)
        self.assertEqual(pulse.stdout.readline(), b"ready\n")

        def sandboxed():
            return [e for e in self.listing() if e["label"].startswith("pw-play (")]
        self.assertTrue(harness.wait_for(lambda: len(sandboxed()) == 2, 10), self.listing())
        entries = self.listing()
        self.assertFalse([e for e in entries if e["key"].endswith(":1")], entries)
        # Each is its own process, under its real PID, and its capture carries it alone.
        pids = {int(e["key"].split(":")[2]) for e in sandboxed()}
        children = [int(harness.read("/proc/%d/task/%d/children" % (p.pid, p.pid)).split()[0])
                    for p in players]
        self.assertEqual(pids, set(children))
        by_pid = {int(e["key"].split(":")[2]): e["key"] for e in sandboxed()}
        for child_pid, frequency, other in ((children[0], 440, 880), (children[1], 880, 440)):
            capture, reply = self.capture(by_pid[child_pid])
            self.assertTrue(heard_at_once(self.server, reply["input"], frequency))
            self.assertTrue(never_heard(self.server, reply["input"], other))
            self.end(capture)


class PipeWireMemoryTest(PipeWireTapCase):
    """What the session manager remembers of the apps a tap holds, and where they go back."""

    def test_muted_on_its_output_only_while_the_capture_device_is_read(self):
        # An app that follows the default output, and one the user put on another output.
        for sink in ("speakers", "other"):
            app = self.app(frequency=440)
            if sink != "speakers":
                self.assertTrue(harness.wait_for(lambda: self.move(app, sink), 10, 0.5))
            output = sink + ".monitor"
            self.assertTrue(heard(self.server, output, 440), "not on %s before" % sink)
            self.saved()  # what WirePlumber saves of the stream and the move
            memory = routing_memory(self.server)
            self.assertEqual(remembered_output(self.server, "tone_streams"),
                             "other" if sink == "other" else None)
            before = stream_entries(self.server, [app.pid])
            child, reply = self.capture(self.key_of(app.pid))
            device = reply["input"]
            # Unread, the app plays on its output as usual.
            self.assertTrue(heard(self.server, output, 440))
            for _ in range(2):
                rec = self.reader(device)
                self.assertTrue(self.silent(output), "plays on while read")
                self.assertTrue(heard_at_once(self.server, device, 440))
                harness.stop(rec)
                self.assertTrue(heard(self.server, output, 440), "still muted unread")
            rec = self.reader(device)
            self.assertTrue(self.silent(output))
            self.end(child)
            harness.stop(rec)
            self.assertTrue(heard(self.server, output, 440))
            self.assert_nothing_left()
            self.assertEqual(stream_entries(self.server, [app.pid]), before)
            self.saved()
            self.assertEqual(routing_memory(self.server), memory)
            harness.stop(app)

    def test_a_capture_killed_while_read_leaves_the_programs_remembered_output(self):
        # A program the user once moved to another output starts there again, from the session
        # manager's memory. A capture of it killed while its device is read leaves that memory
        # as it was, with no later run of earshot to put anything back: the program's next
        # instance starts there too. A pulse client and a native one.
        programs = {"pulse": ([TONE_STREAMS, "1", "440"], "tone_streams"),
                    "native": (["pw-play", self.tone_file(440)], "media.role:Music")}
        for kind, (argv, program) in programs.items():
            with self.subTest(program=kind):
                first = self.player(argv)
                self.pin(first, program=program)
                harness.stop(first)
                app = self.player(argv)
                self.assertTrue(harness.wait_for(lambda: self.on(app, "other"), 10),
                                "not placed from the memory")
                child, reply, rec = self.read_muted(app, "other.monitor")
                self.saved()  # what WirePlumber saves while the device is read
                child.kill()
                child.wait()
                harness.stop(rec)
                self.saved()  # and what it saves once the run has gone
                self.assertEqual(remembered_output(self.server, program), "other",
                                 routing_memory(self.server))
                harness.stop(app)
                again = self.player(argv)
                self.assertTrue(harness.wait_for(lambda: self.on(again, "other"), 10),
                                "the next instance starts elsewhere")
                harness.stop(again)
                self.listing()  # the next run sweeps what the killed one left

    def test_an_app_placed_by_the_session_managers_memory_goes_back_there(self):
        first = self.app()
        self.pin(first)
        harness.stop(first)
        # A new instance of the program: WirePlumber places it from its memory (0.4 through
        # target.node, 0.5 through target.object naming the output's serial).
        app = self.app()
        self.assertTrue(harness.wait_for(lambda: self.on(app, "other"), 10))
        entries = stream_entries(self.server, [app.pid])
        self.assertTrue(entries, "placed without an entry in the metadata")
        self.saved()
        memory = routing_memory(self.server)
        child, reply, rec = self.read_muted(app, "other.monitor")
        self.saved()  # what WirePlumber saves while the device is read
        self.end(child)
        harness.stop(rec)
        self.assertTrue(heard(self.server, "other.monitor", 440))
        self.assertEqual(stream_entries(self.server, [app.pid]), entries)
        self.saved()
        self.assertEqual(routing_memory(self.server), memory)
        # The program's next instance starts there too.
        again = self.app(frequency=660)
        self.assertTrue(harness.wait_for(lambda: self.on(again, "other"), 10))

    def test_two_captures_of_a_pinned_app_keep_its_target_when_the_first_ends_first(self):
        # The first run gives the target back and drops its mute sink while the second still
        # reads: the second may see the sink go before the target comes back.
        app = self.app()
        self.pin(app)
        key = self.key_of(app.pid)
        entries = stream_entries(self.server, [app.pid])
        memory = routing_memory(self.server)
        for round in range(ROUNDS):
            first, one = self.capture(key)
            second, two = self.capture(key)
            readers = [self.reader(one["input"]), self.reader(two["input"])]
            self.read_state(one["input"])
            self.read_state(two["input"])
            self.assertTrue(harness.wait_for(self.muted, 10), "round %d" % round)
            self.end(first)
            # The second still reads: it holds the app in its own mute sink.
            self.assertTrue(harness.wait_for(self.muted, 10), "round %d" % round)
            self.end(second)
            for rec in readers:
                harness.stop(rec)
            self.assertEqual(stream_entries(self.server, [app.pid]), entries, "round %d" % round)
        self.assertTrue(heard(self.server, "other.monitor", 440))
        self.saved()
        self.assertEqual(routing_memory(self.server), memory)

    def test_the_next_run_puts_back_an_app_whose_capture_was_killed_while_read(self):
        # An app that follows the default output, then one the user put on another output.
        for sink in ("speakers", "other"):
            app = self.app()
            if sink != "speakers":
                self.pin(app)
            entries = stream_entries(self.server, [app.pid])
            self.saved()
            memory = routing_memory(self.server)
            child, reply, rec = self.read_muted(app, sink + ".monitor")
            self.saved()  # what WirePlumber saves while the device is read
            child.kill()
            child.wait()
            harness.stop(rec)
            self.listing()  # the next run, whatever it is
            self.assertEqual(stream_entries(self.server, [app.pid]), entries, sink)
            self.assertTrue(heard(self.server, sink + ".monitor", 440), sink)
            self.saved()
            self.assertEqual(routing_memory(self.server), memory, sink)
            harness.stop(app)
            # Where the program's next instance goes.
            again = self.app(frequency=660)
            self.assertTrue(harness.wait_for(lambda: self.on(again, sink), 10), sink)
            harness.stop(again)

    @unittest.skipIf(wireplumber_version() < (0, 5),
                     "WirePlumber 0.4 links no stream again after it restarts (its log: "
                     "\"pending linkable(s) not activated\"), with or without a capture")
    def test_a_capture_spanning_a_session_manager_restart_mutes_while_read(self):
        # The app the user put on another output, held in the mute sink while WirePlumber
        # starts again: its new `default` metadata knows nothing of the hold.
        app = self.app()
        self.pin(app)
        before = targets(self.server)
        child, reply, rec = self.read_muted(app, "other.monitor")
        self.saved()  # what WirePlumber saves while the device is read
        manager = [p for p in self.server.processes if p.args == ["wireplumber"]][0]
        harness.stop(manager)
        self.server.processes.remove(manager)
        self.server.spawn(["wireplumber"])
        self.assertTrue(harness.wait_for(
            lambda: "default.audio.sink" in subprocess.run(
                ["pw-metadata", "-n", "default", "0"], env=self.server.env,
                capture_output=True, text=True, timeout=20).stdout, 15, 0.2))
        self.assertTrue(heard(self.server, reply["input"], 440))
        self.assertTrue(self.silent("other.monitor"), "plays on while read")
        harness.stop(rec)
        self.assertTrue(heard(self.server, "other.monitor", 440), "not back where it played")
        self.end(child)
        self.assertTrue(heard(self.server, "other.monitor", 440))
        self.assertEqual(targets(self.server), before)


class PipeWireHungDaemonTest(unittest.TestCase):
    """A terminating signal ends a run whose PipeWire daemon never answers."""

    def test_sigterm_ends_the_run_at_once(self):
        directory = tempfile.mkdtemp(prefix="qm-pw-hung-")
        self.addCleanup(shutil.rmtree, directory, True)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(directory, "pipewire-0"))
        listener.listen(8)
        self.addCleanup(listener.close)
        env = dict(os.environ, HOME=directory, XDG_RUNTIME_DIR=directory,
                   PULSE_SERVER="unix:%s/no-pulse" % directory)
        env.pop("PIPEWIRE_REMOTE", None)
        for args in ([], ["app:1073741825:1"]):
            with self.subTest(args=args):
                child = subprocess.Popen([harness.EARSHOT] + args, env=env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                # Connected, and waiting for the daemon's first answer (2 s at most).
                self.assertTrue(harness.wait_for(lambda: listener_has_peer(child.pid), 5, 0.01))
                time.sleep(0.2)
                child.send_signal(signal.SIGTERM)
                signalled = time.monotonic()
                out, err = child.communicate(timeout=10)
                ended = time.monotonic() - signalled
                self.assertEqual((child.returncode, out, err), (-signal.SIGTERM, b"", b""))
                self.assertLess(ended, 1.0, "the run waited for the daemon's answer bound")


@unittest.skipUnless(have_pipewire(), "pipewire, wireplumber and pipewire-pulse are not installed")
class PipeWireStoppedDaemonTest(PulseTestCase):
    """The PipeWire daemon stops (SIGSTOP) part-way through a run: the run ends within
    earshot's bound, its pulse fallback (pipewire-pulse, itself waiting on the daemon) too,
    and nothing is left once the daemon goes on."""
    server_class = PipeWireServer

    def daemon(self):
        return next(p for p in self.server.processes if p.args[0] == "pipewire")

    def stop_daemon(self):
        self.daemon().send_signal(signal.SIGSTOP)
        self.addCleanup(self.daemon().send_signal, signal.SIGCONT)

    def assert_left_nothing(self, app, device=None):
        """Nothing of the run is left once the daemon goes on, but the source of its capture
        `device` where it had one: that lingers (its readers hear silence) when the run could
        not remove it, until the next run removes it."""
        self.daemon().send_signal(signal.SIGCONT)
        lingering = ["sources " + device] if device else []
        self.assertTrue(harness.wait_for(
            lambda: self.server.leftovers() in ([], lingering), 10), self.server.leftovers())
        self.assertTrue(harness.wait_for(
            lambda: app.pid in [pid_of(e) for e in self.listing()], 10, 0.2))
        self.assertEqual(self.server.leftovers(), [])

    def test_a_run_started_while_the_daemon_is_stopped(self):
        app = self.app()
        key = self.key_of(app.pid)
        for args, line, status in (([], [], 0), ([key], UNAVAILABLE, 1)):
            with self.subTest(args=args):
                self.stop_daemon()
                child = self.server.start([harness.EARSHOT] + args, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(harness.stop, child)
                out, err = child.communicate(timeout=SILENCE_BOUND)
                self.assertEqual((json.loads(out), child.returncode, err), (line, status, b""))
                self.assert_left_nothing(app)

    def test_a_capture_whose_daemon_stops_during_the_hold_ends_with_its_input(self):
        app = self.app()
        child, reply = self.capture(self.key_of(app.pid))
        self.assertIn("input", reply)
        self.stop_daemon()
        child.stdin.close()
        self.assertEqual(child.wait(timeout=SILENCE_BOUND), 0)
        self.assertEqual((child.stdout.read(), child.stderr.read()), (b"", b""))
        self.assert_left_nothing(app, reply["input"])


def listener_has_peer(pid):
    """True once `pid` holds a connected Unix socket (earshot has reached the daemon)."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    links = []
    for fd in fds:
        try:
            links.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass  # closed since the listing (earshot opens and closes files as it starts)
    return any(link.startswith("socket:") for link in links)


@unittest.skipUnless(have_pipewire(), "pipewire, wireplumber and pipewire-pulse are not installed")
class PipeWireDefaultSourceTest(PulseTestCase):
    """A session with no input device: the capture device must still not become the default
    source (every app's "Default" microphone would record the captured app)."""
    server_class = PipeWireServer

    def test_the_capture_device_is_never_the_default_source(self):
        for line in self.server.pactl("list", "short", "modules").splitlines():
            if "media.class=Audio/Source/Virtual" in line:
                self.server.pactl("unload-module", line.split("\t")[0])
        self.assertTrue(harness.wait_for(
            lambda: self.server.pactl("get-default-source").strip().endswith(".monitor"), 10))
        app = self.app(frequency=440)
        child = self.server.start([harness.EARSHOT, self.key_of(app.pid)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, child)
        reply = json.loads(child.stdout.readline())
        self.assertIn(reply["input"], self.server.names("sources"))
        time.sleep(0.5)
        default = self.server.pactl("get-default-source").strip()
        self.assertTrue(default.endswith(".monitor"), default)
        self.assertNotIn("quillmere", default.lower())
        child.stdin.close()
        self.assertEqual(child.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()

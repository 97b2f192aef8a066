"""How often a GStreamer `pipewiresink` app on PipeWire is silent on its own output after a
capture of it ends, beside a pulse bystander on the same output that plays on. Each build gets
a private server with the bystander (`pacat`, 440 Hz) and the app (`audiotestsrc` at 820 Hz,
live or not) on `speakers`. Each round makes a capture of the app, reads its device for 2.5 s
with parecord (its own defaults, a large latency), closes earshot's input, and records the
output's monitor for 12 s the same way (--low-latency: with parec at 20 ms); the app is
heard there when its tone is. Rounds of the builds are interleaved; each round has an app of
its own unless --same-app (one that went silent then stays in the count until it plays again).

    python3 bench/gstreamer_output_bench.py [rounds] [build-dir ...] [--non-live] [--same-app]
        [--without-earshot] [--low-latency] [--caps=CAPS]
"""

import array
import json
import signal
import tempfile
import math
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402
import common  # noqa: E402 (after harness: this benchmark's arguments are not a build)
from switch_bench import Recorder  # noqa: E402
from test_pulse import PipeWireServer, pid_of  # noqa: E402

RATE = 48000
APP = 820
CAPS = None  # caps the app's pipeline ends in before the sink (--caps=...)
BYSTANDER = 440


def level(samples, frequency, rate=RATE):
    """The amplitude of `frequency` in `samples` (Goertzel), in sample units."""
    if not samples:
        return 0.0
    w = 2 * math.pi * frequency / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + c * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - c * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / len(samples)


def heard_share(samples, frequency, rate):
    """The share of half-second windows of `samples` that carry `frequency`."""
    window = rate // 2
    windows = [samples[i:i + window] for i in range(0, len(samples) - window + 1, window)]
    return sum(level(w, frequency, rate) > 1000 for w in windows) / max(len(windows), 1)


class FileRecorder:
    """`parecord` of `device` into a WAV file with its own defaults, as a user records: the left
    channel once stopped."""

    def __init__(self, server, device, path):
        self.path = path
        self.process = server.start(["parecord", "-d", device, "--file-format=wav", path],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        with open(self.path, "rb") as f:
            data = f.read()
        os.unlink(self.path)
        # The header as parecord wrote it at the start: 16-bit samples after the data chunk.
        at = data.find(b"data")
        rate = int.from_bytes(data[24:28], "little") if len(data) >= 28 else RATE
        channels = int.from_bytes(data[22:24], "little") if len(data) >= 24 else 2
        samples = array.array("h")
        body = data[at + 8:] if at >= 0 else b""
        samples.frombytes(body[:len(body) // (2 * channels) * 2 * channels])
        return samples[0::channels], rate


class LowLatencyRecorder(FileRecorder):
    """`parec` of `device` at 20 ms, as the tests' recorders read: the left channel once
    stopped."""

    def __init__(self, server, device, path):
        self.recorder = Recorder(server, device, RATE)

    def stop(self):
        return self.recorder.stop(), RATE


def leading_zeros(samples):
    return next((i for i, v in enumerate(samples) if v != 0), len(samples))


class Setup:
    def __init__(self, build, live, same_app, recorder=FileRecorder):
        self.recorder = recorder
        self.caps = CAPS
        self.earshot = os.path.join(build, "Quillmere.app", "Contents", "MacOS", "earshot")
        self.server = PipeWireServer()
        self.live = live
        self.same_app = same_app
        self.tone = subprocess.Popen(
            ["sox", "-q", "-n", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c",
             "2", "-", "synth", "36000", "sine", str(BYSTANDER), "vol", "0.3"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.bystander = self.server.start(
            ["pacat", "--playback", "-d", "speakers", "--raw", "--rate=%d" % RATE,
             "--channels=2", "--format=s16le"], stdin=self.tone.stdout,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.tone.stdout.close()
        self.app = None
        self.dir = tempfile.mkdtemp(prefix="qm-gst-bench-")

    def start_app(self):
        if self.app:
            harness.stop(self.app)
        self.app = self.server.start(
            ["gst-launch-1.0", "-q", "audiotestsrc", "freq=%d" % APP,
             "is-live=%s" % ("true" if self.live else "false"), "!", "audioconvert", "!",
             "audioresample"] + (["!", self.caps] if self.caps else []) + ["!", "pipewiresink"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def key(self):
        return harness.wait_for(lambda: next((e["key"] for e in json.loads(
            self.server.earshot().stdout) if pid_of(e) == self.app.pid), None), 10)

    def round(self, with_earshot=True):
        """(app heard on the output after the capture: share of windows, the capture's
        leading zeros in frames, the recordings)."""
        if not self.app or not self.same_app:
            self.start_app()
        key = self.key()
        if key is None:
            return None, None, {}
        time.sleep(0.5)
        first, first_rate = [], RATE
        if with_earshot:
            capture, reply = common.start_capture(self.server.env, self.earshot, key)
            if capture is None:
                return None, None, reply
            read = self.recorder(self.server, reply["input"], os.path.join(self.dir, "read.wav"))
            time.sleep(2.5)
            first, first_rate = read.stop()
            common.end_capture(capture)
        else:
            time.sleep(2.5)
        output = self.recorder(self.server, "speakers.monitor", os.path.join(self.dir, "out.wav"))
        time.sleep(12)
        after, rate = output.stop()
        return heard_share(after, APP, rate), leading_zeros(first) / first_rate, {
            "capture": list(first), "output": list(after)}

    def stop(self):
        for p in (self.app, self.bystander, self.tone):
            if p:
                harness.stop(p)
        self.server.stop()
        subprocess.run(["rm", "-rf", self.dir])


def main():
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))  # the servers stop on the way out
    args = sys.argv[1:]
    live = "--non-live" not in args
    same_app = "--same-app" in args
    with_earshot = "--without-earshot" not in args
    recorder = LowLatencyRecorder if "--low-latency" in args else FileRecorder
    global CAPS
    CAPS = next((a.split("=", 1)[1] for a in args if a.startswith("--caps=")), None)
    args = [a for a in args if not a.startswith("--")]
    rounds = int(args[0]) if args else 10
    builds = args[1:] or [os.path.join(ROOT, "build")]
    setups = [Setup(build, live, same_app, recorder) for build in builds]
    counts = {build: {"silent": 0, "partly": 0, "zeros>=0.5s": 0, "rounds": 0} for build in builds}
    try:
        for n in range(rounds):
            for build, setup in zip(builds, setups):
                share, zeros, recordings = setup.round(with_earshot)
                if share is None:
                    print("round %d %s: refused %r" % (n + 1, build, recordings), flush=True)
                    continue
                c = counts[build]
                c["rounds"] += 1
                c["silent"] += share == 0
                c["partly"] += 0 < share < 1
                c["zeros>=0.5s"] += zeros >= 0.5
                print("round %d %s: app on its output in %.0f%% of the 12 s; capture began "
                      "with %.2f s of zeros" % (n + 1, build, share * 100, zeros), flush=True)
    finally:
        for setup in setups:
            setup.stop()
    for build in builds:
        print("%s (%s): %s" % (build, "live" if live else "non-live", counts[build]))


if __name__ == "__main__":
    main()

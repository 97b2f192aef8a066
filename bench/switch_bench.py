"""What a move between sinks does to a playing stream on PulseAudio: the frames lost or heard
twice where the app's sound leaves its output for the tap and where it comes back.

The app is `tests/tone_streams` in its counter mode (default buffer attributes, each frame
its own number), settled for three seconds. Recorders (parec, 20 ms) run on both sides for
the whole switch, and the frame numbers on either side of it give the frames that never
played (positive) or played twice (negative):

- by hand: the app's stream moved with `pactl move-sink-input` into a new null sink and back,
  both monitors read throughout (the server's own move, with no earshot);
- capture end: the capture device and the default sink's monitor read while the capture ends
  and earshot puts the stream back;
- capture start: the output's monitor read from the app's start and the capture device from
  the reply, for an app settled for three seconds (this build's earshot and, given, another's).

    python3 bench/switch_bench.py [build-dir] [other earshot]
"""

import array
import json
import statistics
import subprocess
import sys
import threading
import time

import common
import harness  # noqa: E402
import test_pulse  # noqa: E402

TRIALS = 7
PERIOD = 32767  # the counter runs 1..PERIOD
# A recorder on a null sink's monitor gets its first data about a second after it starts
# (the start-up figure of latency_bench.py): both run this long before a switch.
PREROLL = 2.5
# Another build's earshot, whose capture start is measured in the same rounds.
EARSHOTS = {"this build": harness.EARSHOT, **({"other": sys.argv[2]} if len(sys.argv) > 2 else {})}


class Recorder:
    """The left channel of `device`, recorded until stopped."""

    def __init__(self, server, device, rate=44100):
        self.data = bytearray()
        self.process = subprocess.Popen(
            ["parec", "-d", device, "--raw", "--format=s16le", "--rate=%d" % rate,
             "--channels=2", "--latency-msec=20"], env=server.env, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while chunk := self.process.stdout.read1(65536):
            self.data.extend(chunk)

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.thread.join()
        self.process.stdout.close()
        samples = array.array("h")
        samples.frombytes(bytes(self.data[:len(self.data) // 4 * 4]))
        return samples[0::2]


def sounding(samples):
    """[(start, end)] of the stretches that are not silent, longer than a few ms."""
    runs, start = [], None
    for i, v in enumerate(samples):
        if v != 0 and start is None:
            start = i
        elif v == 0 and start is not None:
            runs.append((start, i))
            start = None
    if start is not None:
        runs.append((start, len(samples)))
    return [r for r in runs if r[1] - r[0] > 200]


def gap(last, first):
    """Frames between the frame numbered `last` and the next one heard, `first`, less one:
    positive when frames were lost, negative when some were heard twice."""
    return (first - last + PERIOD // 2) % PERIOD - PERIOD // 2 - 1


def app(server):
    child = server.start([test_pulse.TONE_STREAMS, "1", "440", "counter"],
                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    child.stdout.readline()
    time.sleep(3)
    return child


def switches(before, during):
    """(frames at the switch out of `before` into `during`, at the switch back), from the
    recordings of the app's output and of where it went meanwhile."""
    out, into = sounding(before), sounding(during)
    if len(out) < 2 or not into:
        return None
    return (gap(before[out[0][1] - 1], during[into[0][0]]),
            gap(during[into[0][1] - 1], before[out[1][0]]))


def by_hand(server):
    child = app(server)
    module = server.pactl("load-module", "module-null-sink", "sink_name=bench_switch",
                          "channels=2").strip()
    try:
        output = Recorder(server, "speakers.monitor")
        tap = Recorder(server, "bench_switch.monitor")
        time.sleep(PREROLL)
        (stream,) = server.sink_inputs()
        server.pactl("move-sink-input", str(stream), "bench_switch")
        time.sleep(1)
        server.pactl("move-sink-input", str(stream), "speakers")
        time.sleep(1)
        return switches(output.stop(), tap.stop())
    finally:
        server.pactl("unload-module", module)
        harness.stop(child)


def capture_end(server):
    """Frames at the end of a capture: the capture device's last frame against the output's
    first once the stream is back."""
    child = app(server)
    capture = None
    try:
        key = common.app_key(server, child.pid)
        capture = server.start([harness.EARSHOT, key], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        device = server.named("sources", json.loads(capture.stdout.readline())["input"])[0]
        output, tapped = Recorder(server, "speakers.monitor"), Recorder(server, device)
        time.sleep(PREROLL)
        capture.stdin.close()
        capture.wait(20)
        time.sleep(1)
        during, after = tapped.stop(), output.stop()
        into, back = sounding(during), sounding(after)
        if not into or not back:
            return None
        return gap(during[into[-1][1] - 1], after[back[0][0]])
    finally:
        if capture and capture.poll() is None:
            capture.stdin.close()
            capture.wait(20)
        harness.stop(child)


def capture_start(server, earshot, age):
    """Frames at the start of a capture of an app `age` seconds old: the output's last frame
    against the capture device's first. The device's recorder starts with the reply, so its own
    start is in the figure: compare builds, or ages, with each other."""
    child = server.start([test_pulse.TONE_STREAMS, "1", "440", "counter"],
                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    child.stdout.readline()
    output = Recorder(server, "speakers.monitor")
    capture, tapped = None, None
    try:
        key = common.app_key(server, child.pid)
        time.sleep(age)
        capture = server.start([earshot, key], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        tapped = Recorder(server, server.named(
            "sources", json.loads(capture.stdout.readline())["input"])[0])
        time.sleep(PREROLL)
        before, during = output.stop(), tapped.stop()
        out, into = sounding(before), sounding(during)
        if not out or not into:
            return None
        return gap(before[out[-1][1] - 1], during[into[0][0]])
    finally:
        for recorder in (output, tapped):
            if recorder and recorder.process.poll() is None:
                recorder.stop()
        if capture:
            capture.stdin.close()
            capture.wait(20)
        harness.stop(child)


def main():
    server = test_pulse.PolicyPulseServer()
    try:
        moves, ends, starts = [], [], {name: [] for name in EARSHOTS}
        for _ in range(TRIALS):
            moves.append(by_hand(server))
            ends.append(capture_end(server))
            for name, earshot in EARSHOTS.items():
                starts[name].append(capture_start(server, earshot, 3))
        rows = [("by hand, into the new sink", [m[0] for m in moves if m]),
                ("by hand, back to the output", [m[1] for m in moves if m]),
                ("capture end, back to the output", [e for e in ends if e is not None])]
        rows += [("capture start, app 3 s old, %s (includes the recorder's start)" % name,
                  [v for v in values if v is not None]) for name, values in starts.items()]
        for name, values in rows:
            print("%s: median %+d frames, %+d to %+d (%d/%d trials)" %
                  (name, statistics.median(values), min(values), max(values), len(values),
                   TRIALS), flush=True)
    finally:
        server.stop()


if __name__ == "__main__":
    main()

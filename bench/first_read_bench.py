"""How often a capture of a native client (`pw-play`) on PipeWire is silent where it must be
heard: on the capture device's first read, and on the output once the capture has ended (the
app plays there again). Each build gets a private server of its own with `pw-play` playing a
48 kHz sine and a recorder on the output throughout, as a user listening to it would have;
each trial makes a capture, reads its device once for a second from a recorder started at once
after the reply, ends the capture and listens to the output for the next second; each trial
has a player of its own. Trials of the builds are interleaved. The recordings of a trial that was silent are kept in the directory.

    python3 bench/first_read_bench.py [trials] [build-dir ...] [--keep DIR]
"""

import array
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402
import common  # noqa: E402 (after harness: this benchmark's arguments are not a build)
from switch_bench import Recorder  # noqa: E402
from test_pulse import PipeWireServer, pid_of, tone  # noqa: E402
from test_pipewire import write_tone  # noqa: E402

RATE = 48000
FREQUENCY = 440


def heard(samples):
    level, frequency = tone(samples)
    # tone() counts at 44.1 kHz.
    return level > 2000 and abs(frequency * RATE / 44100 - FREQUENCY) < 30


class Setup:
    """A private server with the player and a recorder on its output, and the earshot to run."""

    def __init__(self, build, tone_path):
        self.earshot = os.path.join(build, "Quillmere.app", "Contents", "MacOS", "earshot")
        self.server = PipeWireServer()
        self.tone_path = tone_path
        self.player = None
        self.output = Recorder(self.server, "speakers.monitor", RATE)

    def trial(self):
        """(first read heard, output heard after the end, the recordings). Each trial has a
        player of its own: one that went silent stays silent."""
        if self.player:
            harness.stop(self.player)
        self.player = self.server.start(["pw-play", self.tone_path], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.key = harness.wait_for(lambda: next((e["key"] for e in json.loads(
            self.server.earshot().stdout) if pid_of(e) == self.player.pid), None), 10)
        time.sleep(0.5)
        capture, reply = common.start_capture(self.server.env, self.earshot, self.key)
        if capture is None:
            return None, None, reply
        read = Recorder(self.server, reply["input"], RATE)
        time.sleep(1.0)
        first = read.stop()
        common.end_capture(capture)
        ended = len(self.output.data) // 4 * 4
        time.sleep(1.0)
        after = array.array("h")
        after.frombytes(bytes(self.output.data[ended:ended + RATE * 4]))
        after = after[0::2]
        onset = next((i for i, v in enumerate(first) if abs(v) > 1000), len(first))
        return onset < RATE // 10 and heard(first[onset:]), heard(after[len(after) // 2:]), \
            {"first read": list(first), "output after the end": list(after)}

    def stop(self):
        self.output.stop()
        if self.player:
            harness.stop(self.player)
        self.server.stop()


def main():
    args = sys.argv[1:]
    keep = None
    if "--keep" in args:
        at = args.index("--keep")
        keep = args[at + 1]
        del args[at:at + 2]
    trials = int(args[0]) if args else 10
    builds = args[1:] or [os.path.join(ROOT, "build")]
    work = tempfile.mkdtemp(prefix="qm-first-read-")
    tone_path = os.path.join(work, "sine.wav")
    write_tone(tone_path, 2, FREQUENCY, 0.5, seconds=600, rate=RATE)
    setups = [Setup(build, tone_path) for build in builds]
    counts = {build: {"silent first reads": 0, "silent outputs after the end": 0,
                      "refused": 0} for build in builds}
    try:
        for n in range(trials):
            for build, setup in zip(builds, setups):
                first, after, recordings = setup.trial()
                if first is None:
                    counts[build]["refused"] += 1
                    continue
                counts[build]["silent first reads"] += not first
                counts[build]["silent outputs after the end"] += not after
                print("trial %d %s: first read %s, output after the end %s" % (
                    n + 1, build, "heard" if first else "SILENT",
                    "heard" if after else "SILENT"), flush=True)
                if keep and not (first and after):
                    os.makedirs(keep, exist_ok=True)
                    with open(os.path.join(keep, "%s-%d.json" % (
                            os.path.basename(build), n + 1)), "w") as f:
                        json.dump(recordings, f)
    finally:
        for setup in setups:
            setup.stop()
        subprocess.run(["rm", "-rf", work])
    for build in builds:
        print("%s, %d trials: %s" % (build, trials, counts[build]))


if __name__ == "__main__":
    main()

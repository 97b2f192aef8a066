"""What the switches of a PipeWire capture do to the sound: a 48 kHz sine from `pw-play` (no
resampling anywhere), the default output's monitor recorded throughout, the capture device read
once for a second and the capture ended; then a capture made and ended unread. For each
recording: the largest step against the sine's own largest step, and the gaps of silence inside
the sound (in samples) where the sine breaks off and goes on, counted from a recording's first
sound (a recorder starts with silence of its own).

    python3 bench/pipewire_switch_bench.py [build-dir] [trials]
"""

import json
import math
import os
import subprocess
import sys
import time

import common
import harness  # noqa: E402
from switch_bench import Recorder  # noqa: E402
import test_pulse  # noqa: E402
from test_pipewire import write_tone  # noqa: E402

TRIALS = int(sys.argv[2]) if len(sys.argv) > 2 else 4

RATE = 48000
FREQUENCY = 440
AMPLITUDE = 0.5
OWN_STEP = AMPLITUDE * 32767 * 2 * math.sin(math.pi * FREQUENCY / RATE)


def summary(samples):
    """The largest step against the sine's own, the gaps of silence between sound and the
    silence at the end (in samples)."""
    steps = max((abs(b - a) for a, b in zip(samples, samples[1:])), default=0)
    gaps, run, heard = [], 0, False
    for v in samples:
        if abs(v) < 300:
            run += 1
            continue
        if heard and run > 20:
            gaps.append(run)
        heard, run = True, 0
    if not heard:
        return "silent throughout"
    ending = ", silent for its last %d" % run if run > 20 else ""
    return "step %.1fx, gaps %s%s" % (steps / OWN_STEP, gaps, ending)


def trial(server, key):
    output = Recorder(server, "speakers.monitor", RATE)
    time.sleep(0.5)
    capture = server.start([harness.EARSHOT, key], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    device = json.loads(capture.stdout.readline())["input"]
    time.sleep(0.5)
    read = Recorder(server, device, RATE)
    time.sleep(1.0)
    tapped = read.stop()
    time.sleep(0.5)
    capture.stdin.close()
    capture.wait(20)
    time.sleep(0.5)
    before = output.stop()

    output = Recorder(server, "speakers.monitor", RATE)
    time.sleep(0.5)
    capture = server.start([harness.EARSHOT, key], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    capture.stdout.readline()
    time.sleep(0.5)
    capture.stdin.close()
    capture.wait(20)
    time.sleep(0.5)
    unread = output.stop()
    return {"the capture device from its first read": summary(tapped),
            "the output through a read and the capture's end (muted while read)": summary(before),
            "the output through an unread capture and its end": summary(unread)}


def main():
    server = test_pulse.PipeWireServer()
    try:
        path = os.path.join(server.dir, "sine.wav")
        write_tone(path, 2, FREQUENCY, AMPLITUDE, seconds=600, rate=RATE)
        player = server.start(["pw-play", path], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        key = common.app_key(server, player.pid)
        for n in range(TRIALS):
            for what, result in trial(server, key).items():
                print("trial %d, %s: %s" % (n + 1, what, result), flush=True)
        harness.stop(player)
    finally:
        server.stop()


if __name__ == "__main__":
    main()

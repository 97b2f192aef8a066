"""Time from the start of `earshot KEY` to its reply line on a private PipeWire (with
WirePlumber and pipewire-pulse; earshot talks to it natively) with 1 and 50 playing streams,
against `pactl list short sink-inputs` on the same server and, when given, other builds'
earshot, interleaved run by run, medians.

    python3 bench/reply_bench.py [build-dir] [other earshot binary ...]
"""

import json
import subprocess
import sys
import time

import common  # noqa: F401 (sets up the build and the paths)
import earshot_bench  # noqa: E402
import harness  # noqa: E402
import test_pulse  # noqa: E402

OTHERS = sys.argv[2:]

RUNS = 31


def reply(server, argv):
    """Milliseconds from the start of `argv` to its first line; the run then ends."""
    started = time.monotonic()
    child = server.start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    line = child.stdout.readline()
    elapsed = (time.monotonic() - started) * 1e3
    child.stdin.close()
    child.wait()
    child.stdout.close()
    return elapsed, line


def main():
    server = test_pulse.PipeWireServer()

    def contenders(count):
        harness.wait_for(lambda: len(json.loads(server.earshot().stdout)) >= count, 20)
        key = json.loads(server.earshot().stdout)[0]["key"]
        argvs = {"earshot": [harness.EARSHOT, key],
                 "pactl": ["pactl", "list", "short", "sink-inputs"]}
        for other in OTHERS:
            argvs[other] = [other, key]
        return argvs

    def measure(name, argv):
        elapsed, line = reply(server, argv)
        if name != "pactl" and b'"input"' not in line:
            raise RuntimeError("%s gave no capture: %r" % (name, line))
        return elapsed

    earshot_bench.against_pactl(server, RUNS, contenders, measure)


if __name__ == "__main__":
    main()

"""earshot's listing against `pactl list short sink-inputs` and, when given, other builds'
earshot, interleaved run by run, medians, on a private PulseAudio server with 1 and 50
playing streams. `pactl list short sources` runs in the same rounds: a listing asks for the
sources too (the input devices it lists), which the yardstick does not.

    python3 bench/listing_bench.py [build-dir] [other earshot binary ...]
"""

import subprocess
import sys
import time

import common  # noqa: F401 (sets up the build and the paths)
import earshot_bench  # noqa: E402
import harness  # noqa: E402
import test_pulse  # noqa: E402

OTHERS = sys.argv[2:]

RUNS = 41


def timed(argv, env):
    started = time.monotonic()
    subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return (time.monotonic() - started) * 1e3


def main():
    server = test_pulse.PulseServer()
    contenders = {"earshot": [harness.EARSHOT], "pactl": ["pactl", "list", "short", "sink-inputs"],
                  "pactl sources": ["pactl", "list", "short", "sources"]}
    for other in OTHERS:
        contenders[other] = [other]
    earshot_bench.against_pactl(server, RUNS, lambda count: contenders,
                                lambda name, argv: timed(argv, server.env))


if __name__ == "__main__":
    main()

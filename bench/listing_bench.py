"""earshot's listing against `pactl list short sink-inputs` and, when given, another build's
earshot, interleaved run by run, medians, on a private PulseAudio server with 1 and 50
playing streams. `pactl list short sources` runs in the same rounds: a listing asks for the
sources too (the input devices it lists), which the yardstick does not.

    python3 bench/listing_bench.py [build-dir] [other earshot binary]
"""

import statistics
import subprocess
import sys
import time

import common  # noqa: F401 (sets up the build and the paths)
import earshot_bench  # noqa: E402
import harness  # noqa: E402
import test_pulse  # noqa: E402

OTHER = sys.argv[2] if len(sys.argv) > 2 else None

RUNS = 41


def timed(argv, env):
    started = time.monotonic()
    subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return (time.monotonic() - started) * 1e3


def main():
    server = test_pulse.PulseServer()
    apps = []
    contenders = {"earshot": [harness.EARSHOT], "pactl": ["pactl", "list", "short", "sink-inputs"],
                  "pactl sources": ["pactl", "list", "short", "sources"]}
    if OTHER:
        contenders["other earshot"] = [OTHER]
    try:
        for count in (1, 50):
            earshot_bench.play(server, apps, count)
            times = {name: [] for name in contenders}
            for _ in range(RUNS):
                for name, argv in contenders.items():
                    times[name].append(timed(argv, server.env))
            medians = {name: statistics.median(t) for name, t in times.items()}
            print("%2d streams: " % count + ", ".join(
                "%s %.2f ms" % (n, m) for n, m in medians.items()) +
                ", earshot/pactl %.2f" % (medians["earshot"] / medians["pactl"]) +
                (", other/pactl %.2f" % (medians["other earshot"] / medians["pactl"])
                 if OTHER else ""), flush=True)
    finally:
        for p in apps:
            harness.stop(p)
        server.stop()


if __name__ == "__main__":
    main()

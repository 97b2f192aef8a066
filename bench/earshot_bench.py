"""earshot benchmarks against a private PulseAudio server and a private PipeWire (with
WirePlumber and pipewire-pulse; earshot talks to it natively): listing time against
`pactl list short sink-inputs` on the same server with 1 and 50 playing streams, time from
start to the reply line of a capture, and peak memory.

    python3 bench/earshot_bench.py [build-dir]
"""

import json
import os
import statistics
import subprocess
import tempfile
import time

import common  # noqa: F401 (sets up the build and the paths)
import harness  # noqa: E402
import test_pulse  # noqa: E402

RUNS = 21


def measured(argv, env, stdin=subprocess.DEVNULL):
    """(seconds, peak RSS in MiB) of one run. GNU time reports the RSS of the command
    alone: a child forked from this interpreter would count the interpreter's pages."""
    with tempfile.NamedTemporaryFile("r") as rss:
        started = time.monotonic()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name] + argv, env=env,
                       stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.monotonic() - started, int(rss.read().split()[-1]) / 1024


def interleaved(commands, env):
    """{name: (median ms, peak RSS MiB)} of `commands` ({name: argv}), run in turns so that
    the machine's noise falls on all of them alike."""
    runs = {name: [] for name in commands}
    for _ in range(RUNS):
        for name, argv in commands.items():
            runs[name].append(measured(argv, env))
    return {name: (statistics.median(r[0] for r in rs) * 1e3, max(r[1] for r in rs))
            for name, rs in runs.items()}


def reply_time(server, key):
    """Median time from the start of `earshot KEY` to its reply line, and peak RSS."""
    replies, peak = [], 0.0
    for _ in range(RUNS):
        with tempfile.NamedTemporaryFile("r") as rss:
            started = time.monotonic()
            child = server.start(["/usr/bin/time", "-f", "%M", "-o", rss.name,
                                  harness.EARSHOT, key], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            child.stdout.readline()
            replies.append(time.monotonic() - started)
            child.stdin.close()
            child.wait()
            child.stdout.close()
            peak = max(peak, int(rss.read().split()[-1]) / 1024)
    return statistics.median(replies) * 1e3, peak


def report(times, yardstick):
    """Prints each contender's median of `times` (milliseconds by name, run by run), its ratio
    to the yardstick's median and the median of the ratios paired run by run."""
    base = times[yardstick]
    for name, t in times.items():
        line = "  %-40s %7.2f ms" % (name, statistics.median(t))
        if name != yardstick:
            line += "  / %s %.3f, paired %.3f" % (
                yardstick, statistics.median(t) / statistics.median(base),
                statistics.median(a / b for a, b in zip(t, base)))
        print(line, flush=True)


def play(server, apps, count):
    """Tone players added to `apps` until `count` play on `server`."""
    while len(apps) < count:
        p = server.start([test_pulse.TONE_STREAMS, "1", "440"], stdout=subprocess.PIPE,
                         stdin=subprocess.DEVNULL)
        p.stdout.readline()
        apps.append(p)
    harness.wait_for(lambda: len(server.sink_inputs()) >= count, 20)


def against_pactl(server, runs, contenders, measure):
    """With 1, then 50 tone players on `server`: `measure(name, argv)` (milliseconds) of each
    of `contenders(count)` (argv by name, "pactl" the yardstick), interleaved over `runs`
    rounds, reported as medians; then the players and the server stop."""
    apps = []
    try:
        for count in (1, 50):
            play(server, apps, count)
            argvs = contenders(count)
            times = {name: [] for name in argvs}
            for _ in range(runs):
                for name, argv in argvs.items():
                    times[name].append(measure(name, argv))
            print("%2d streams, interleaved medians of %d (load average %.1f):" %
                  (count, runs, os.getloadavg()[0]), flush=True)
            report(times, "pactl")
    finally:
        for p in apps:
            harness.stop(p)
        server.stop()


def bench(name, server):
    apps = []
    try:
        for count in (1, 50):
            play(server, apps, count)
            harness.wait_for(lambda: len(json.loads(server.earshot().stdout)) >= count, 20)
            figures = interleaved({"earshot": [harness.EARSHOT],
                                   "pactl": ["pactl", "list", "short", "sink-inputs"]},
                                  server.env)
            print("%s listing, %2d streams: earshot %.1f ms (%.1f MiB), pactl %.1f ms "
                  "(%.1f MiB), interleaved medians of %d" %
                  ((name, count) + figures["earshot"] + figures["pactl"] + (RUNS,)))

        key = json.loads(server.earshot().stdout)[0]["key"]
        ms, peak = reply_time(server, key)
        print("%s capture: start to reply line median %.1f ms, peak RSS %.1f MiB, %d runs" %
              (name, ms, peak, RUNS))
    finally:
        for p in apps:
            harness.stop(p)
        server.stop()


def main():
    bench("PulseAudio", test_pulse.PulseServer())
    if test_pulse.have_pipewire():
        bench("PipeWire", test_pulse.PipeWireServer())


if __name__ == "__main__":
    main()

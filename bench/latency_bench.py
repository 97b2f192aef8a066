"""Capture latency through a real recorder, against recording the default output's monitor.

For each sound server (PulseAudio with the desktop policy modules, PipeWire with WirePlumber)
and each of the two ways of hearing the app (its capture device, or the default sink's monitor
with no capture at all), interleaved, median of the trials:

- start-up: a recorder (parec, 20 ms latency, as parecord runs) started while the app plays:
  time from its start to its first non-silent frame;
- onset: the recorder runs, the app plays silence and then the tone (SIGUSR2): time from the
  signal to the first non-silent frame (the steady delay, plus the app's own buffer, which is
  the same on both ways).

Then, on PulseAudio, the onset stage by stage, for an app that has just started (as in the
above: captured as soon as it is listed) and for one that has played for three seconds first:
the default sink's monitor; the app's stream moved by hand (pactl) into a new null sink whose
monitor is read, with no earshot at all (also through a second null sink first, and with a
recorder on the new sink while the stream moves); and the capture device. The recorder starts
0.5 s after the move or the capture, and, for the capture device, also at once. Beside each:
where the app's sound waits just before and just after the move (the stream's own queue in
the server, the sink's latency on it, the sink's own latency).

    python3 bench/latency_bench.py [build-dir] [stages] [float] [other earshot]

("stages" runs only the stage by stage part; "float" has the app play float samples at 48 kHz,
as browsers and mpv play, in place of 16-bit ones at 44.1 kHz; another build's earshot is
measured in the same rounds as "capture (other)".)
"""

import array
import json
import os
import signal
import statistics
import subprocess
import sys
import time

import common
import harness  # noqa: E402
import test_pulse  # noqa: E402

TRIALS = 9
ONLY_STAGES = "stages" in sys.argv[2:]
if "float" in sys.argv[2:]:
    os.environ["TONE_FLOAT48"] = "1"  # the app's streams: float at 48 kHz (tone_streams.c)
# Another build's earshot, measured in the same rounds as "capture (other)".
OTHER = next((a for a in sys.argv[2:] if a not in ("stages", "float")), None)
EARSHOTS = {"capture": harness.EARSHOT, **({"capture (other)": OTHER} if OTHER else {})}
NAMES = iter(range(1, 1 << 30))  # by-hand sinks get new names: the routing memory keeps old
RATE = 44100
LOUD = 1000


def first_sound(server, device, started, limit=5.0):
    """Seconds from `started` (a monotonic time, or a callable run once the recorder's data
    flows that returns it) to the first non-silent frame a recorder of `device` gets."""
    rec = subprocess.Popen(["parec", "-d", device, "--raw", "--format=s16le", "--rate=%d" % RATE,
                            "--channels=2", "--latency-msec=20"], env=server.env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        if callable(started):
            rec.stdout.read1(4096)  # flowing
            started = started()
        deadline = started + limit
        while time.monotonic() < deadline:
            chunk = rec.stdout.read1(4096)
            if not chunk:
                return None
            samples = array.array("h")
            samples.frombytes(chunk[:len(chunk) // 2 * 2])
            if any(abs(s) > LOUD for s in samples):
                return time.monotonic() - started
        return None
    finally:
        rec.kill()
        rec.wait()
        rec.stdout.close()


def queued(server):
    """Where the app's sound waits, in ms: (its stream's own queue in the server, "Buffer
    Latency", plus the sink's latency on it, "Sink Latency"; the actual latency of the sink
    it plays on)."""
    stream = server.pactl_list("sink-inputs")[0]  # the app's: nothing else plays
    sink = [s for s in server.pactl_list("sinks") if s["index"] == stream["sink"]][0]
    return (stream["buffer_latency_usec"] / 1e3, stream["sink_latency_usec"] / 1e3,
            sink["latency"]["actual"] / 1e3)


def moved_by_hand(server, way, extra):
    """The app's streams moved into a new null sink, as a tap is made, with no earshot:
    returns the sink's monitor and the modules to unload. "twice": through a second null sink
    that cannot rewind (latency at most 50 ms) first; "read first": a 20 ms recorder on the
    new sink's monitor while the stream moves (the process goes into `extra`)."""
    n = next(NAMES)
    tap, stage = "bench_tap_%d" % n, "bench_stage_%d" % n
    modules = [server.pactl("load-module", "module-null-sink", "sink_name=" + tap,
                            "channels=2").strip()]
    if way == "moved twice":
        modules.append(server.pactl("load-module", "module-null-sink", "sink_name=" + stage,
                                    "channels=2", "norewinds=1").strip())
    if way == "moved, read first":
        extra.append(subprocess.Popen(["parec", "-d", tap + ".monitor", "--raw",
                                       "--latency-msec=20"], env=server.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.1)
    for stream in server.sink_inputs():  # the app's: nothing else plays
        if way == "moved twice":
            server.pactl("move-sink-input", str(stream), stage)
        server.pactl("move-sink-input", str(stream), tap)
    return tap + ".monitor", modules


def onset_stage(server, way, age, wait):
    """(seconds from the tone's start to the first sound of a recorder started `wait` seconds
    after `way` was set up for an app `age` seconds old, `queued` before and after that)."""
    app = server.start([test_pulse.TONE_STREAMS, "1", "440", "quiet"], stdout=subprocess.PIPE,
                       stdin=subprocess.DEVNULL)
    capture, modules, extra = None, [], []
    try:
        app.stdout.readline()
        key = common.app_key(server, app.pid)
        time.sleep(age)
        before = queued(server)
        device = "speakers.monitor"
        if way.startswith("moved"):
            device, modules = moved_by_hand(server, way, extra)
        elif way in EARSHOTS:
            capture = server.start([EARSHOTS[way], key], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            device = server.named("sources", json.loads(capture.stdout.readline())["input"])[0]
        after = queued(server)
        for process in extra:
            harness.stop(process)
        time.sleep(wait)

        def sound():
            app.send_signal(signal.SIGUSR2)
            return time.monotonic()
        return first_sound(server, device, sound), before, after
    finally:
        for process in extra:
            harness.stop(process)
        if capture:
            capture.stdin.close()
            capture.wait(20)
        for module in reversed(modules):
            server.pactl("unload-module", module)
        harness.stop(app)


def stages(server):
    ways = [("monitor", 0.5), ("moved", 0.5), ("moved twice", 0.5), ("moved, read first", 0.5)]
    ways += [(way, wait) for way in EARSHOTS for wait in (0.5, 0)]
    cases = [(way, age, wait) for age in (0, 3) for way, wait in ways]
    results = {case: [] for case in cases}
    for _ in range(TRIALS):
        for case in cases:
            results[case].append(onset_stage(server, *case))
    for (way, age, wait), values in results.items():
        heard = [v[0] for v in values if v[0] is not None]
        med = statistics.median(heard) * 1e3 if heard else float("nan")

        def medians(at):
            return "/".join("%.0f" % statistics.median(v[at][n] for v in values) for n in range(3))
        print("PulseAudio onset, app %d s old, %s read from %.1f s: %.0f ms (%d/%d heard); "
              "queue/sink latency/sink's own, ms: before %s, after %s" %
              (age, way, wait, med, len(heard), len(values), medians(1), medians(2)), flush=True)


def trial(server, way, kind):
    mode = ["quiet"] if kind == "onset" else []
    app = server.start([test_pulse.TONE_STREAMS, "1", "440"] + mode, stdout=subprocess.PIPE,
                       stdin=subprocess.DEVNULL)
    capture = None
    try:
        app.stdout.readline()
        key = common.app_key(server, app.pid)
        device = "speakers.monitor"
        if way in EARSHOTS:
            capture = server.start([EARSHOTS[way], key], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            reply = json.loads(capture.stdout.readline())
            device = server.named("sources", reply["input"])[0]
        time.sleep(0.5)  # the app's buffer is full and playing where it goes
        if kind == "start-up":
            return first_sound(server, device, time.monotonic())

        def sound():
            app.send_signal(signal.SIGUSR2)
            return time.monotonic()
        return first_sound(server, device, sound)
    finally:
        if capture:
            capture.stdin.close()
            capture.wait(20)
        harness.stop(app)


def main():
    if ONLY_STAGES:
        server = test_pulse.PolicyPulseServer()
        try:
            stages(server)
        finally:
            server.stop()
        return
    servers = [("PulseAudio (policy modules)", test_pulse.PolicyPulseServer)]
    if test_pulse.have_pipewire():
        servers.append(("PipeWire", test_pulse.PipeWireServer))
    for name, cls in servers:
        server = cls()
        try:
            for kind in ("start-up", "onset"):
                results = {way: [] for way in ["monitor", *EARSHOTS]}
                for _ in range(TRIALS):
                    for way in results:
                        results[way].append(trial(server, way, kind))
                line = []
                for way, values in results.items():
                    heard = [v for v in values if v is not None]
                    med = statistics.median(heard) * 1e3 if heard else float("nan")
                    line.append("%s %.0f ms (%d/%d heard)" % (way, med, len(heard), len(values)))
                    if way != "monitor":
                        # Paired with the monitor's trial of the same round.
                        over = [(v - m) * 1e3 for v, m in zip(values, results["monitor"])
                                if v is not None and m is not None]
                        if over:
                            line[-1] += ", %+.0f ms over the monitor" % statistics.median(over)
                print("%s, %s: %s" % (name, kind, ", ".join(line)), flush=True)
            if cls is test_pulse.PolicyPulseServer:
                stages(server)
        finally:
            server.stop()


if __name__ == "__main__":
    main()

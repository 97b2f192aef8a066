"""How long the page takes to hear a capture: from the press of Capture to the first meter
reading above -30 dBFS, in Chromium opened by the launcher (as in tests/e2e/test_browser.py),
on a private PulseAudio and on a private PipeWire. Yardstick, interleaved with it: `earshot
KEY` run directly and its capture device recorded with parec, from the start of earshot to the
first loud sample.

    /usr/bin/python3 bench/browser_bench.py [build-dir]

(Debian's own interpreter: it has python3-selenium.)
"""

import array
import json
import statistics
import subprocess
import time
import unittest

import common  # noqa: F401 (sets up the build and the paths)
import harness  # noqa: E402
import test_browser  # noqa: E402
import test_pulse  # noqa: E402

RUNS = 12
LOUD = int(32768 * 10 ** (test_browser.LOUD / 20))  # -30 dBFS as a 16-bit sample


def page_run(browser, server, key):
    """Milliseconds from the press of Capture to the capture's reply on the page and to the
    meter's first loud reading."""
    browser.js(test_browser.WATCH, key, test_browser.LOUD)
    browser.press(key)
    times = harness.wait_for(lambda: (t := browser.js("return window.qmTimes;"))["heard"] and t,
                             test_browser.WAIT, 0.05)
    browser.press(key)
    harness.wait_for(lambda: test_browser.leftovers(server) == [], test_browser.WAIT, 0.1)
    return times["replied"] - times["pressed"], times["heard"] - times["pressed"]


def direct_run(server, key):
    """Milliseconds from the start of `earshot KEY` to parec's first loud sample."""
    started = time.monotonic()
    child = server.start([harness.EARSHOT, key], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    device = json.loads(child.stdout.readline())["input"]
    name = [e["name"] for e in server.pactl_list("sources")
            if e["description"] == device][0]
    rec = server.start(["parec", "-d", name, "--raw", "--format=s16le", "--rate=48000",
                        "--channels=2", "--latency-msec=20"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    heard = None
    while heard is None:
        chunk = rec.stdout.read1(4096)
        if not chunk:
            break
        samples = array.array("h", chunk[:len(chunk) // 2 * 2])
        if any(abs(s) > LOUD for s in samples):
            heard = time.monotonic()
    harness.stop(rec)
    child.stdin.close()
    child.wait()
    child.stdout.close()
    return (heard - started) * 1e3 if heard else float("nan")


def measure(server_class):
    server = server_class()
    case = unittest.TestCase()
    try:
        mpv = server.start([test_browser.MPV, "--no-config", "--no-terminal", "--no-video",
                            "--ao=pulse", "--loop-file=inf",
                            "av://lavfi:sine=frequency=440:sample_rate=48000"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        case.addCleanup(harness.stop, mpv)
        label = "mpv (%d)" % mpv.pid

        def listed():
            for e in json.loads(server.earshot().stdout):
                if e["label"] == label:
                    return e["key"]
        key = harness.wait_for(listed, 20, 0.2)
        browser = test_browser.Browser(case, server)
        browser.source_key(lambda k, text: k == key)
        page, direct = [], []
        for _ in range(RUNS):
            page.append(page_run(browser, server, key))
            direct.append(direct_run(server, key))
        browser.quit()
        # The browser's first capture is reported apart: it opens its audio input side then.
        replied, heard = [p[0] for p in page[1:]], [p[1] for p in page[1:]]
        direct = direct[1:]
        print("%s: the page hears the tone %.0f ms after Capture in a fresh browser (reply "
              "%.0f ms), then %.0f ms (range %.0f-%.0f; reply %.0f ms); earshot + parec %.0f ms "
              "(range %.0f-%.0f); medians of %d interleaved runs" % (
                  server_class.__name__, page[0][1], page[0][0], statistics.median(heard),
                  min(heard), max(heard), statistics.median(replied), statistics.median(direct),
                  min(direct), max(direct), RUNS - 1))
    finally:
        case.doCleanups()
        server.stop()


def main():
    for server_class in (test_pulse.PulseServer, test_pulse.PipeWireServer):
        measure(server_class)


if __name__ == "__main__":
    main()

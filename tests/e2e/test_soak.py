"""earshot soaked against a real, private sound server: hundreds of captures in a row, then a
check that nothing leaked; and earshot under valgrind."""

import json
import os
import re
import shutil
import signal
import subprocess
import unittest

import harness
from test_pulse import PulseTestCase

CYCLES = 500
TERMINATED = 100


def capture_source(modules):
    found = re.search(r"source_name=(quillmere_input_\S+)", "\n".join(modules))
    return found.group(1) if found else None


class SoakTest(PulseTestCase):
    def state(self):
        """Everything that a leak would show in: modules, sinks, sources, streams."""
        s = self.server
        return (s.pactl("list", "short", "modules"), sorted(s.names("sinks")),
                sorted(s.names("sources")), s.sink_inputs())

    def test_many_captures_leave_nothing_behind(self):
        app = self.app(frequency=440)
        key = self.key_of(app.pid)
        before = self.state()
        for cycle in range(CYCLES + TERMINATED):
            child = self.server.start([harness.EARSHOT, key], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                reply = json.loads(child.stdout.readline())
                self.assertIn("input", reply, cycle)
                source = capture_source(self.server.our_modules())
                self.assertIsNotNone(source, cycle)
                # Record a little from the capture device.
                rec = self.record_briefly(source)
                self.assertTrue(rec, cycle)
                if cycle < CYCLES:
                    child.stdin.close()
                    self.assertEqual(child.wait(timeout=20), 0, cycle)
                else:
                    child.send_signal(signal.SIGTERM)
                    self.assertEqual(child.wait(timeout=20), -signal.SIGTERM, cycle)
                self.assertEqual(child.stderr.read(), b"", cycle)
            finally:
                harness.stop(child)
        after = self.state()
        self.assertEqual(after, before)
        speakers = self.server.sink_index("speakers")
        for stream in self.streams_of(app.pid):
            self.assertEqual(self.server.sink_inputs()[stream], speakers)

    def record_briefly(self, source):
        rec = subprocess.Popen(["parec", "-d", source, "--raw", "--format=s16le",
                                "--rate=44100", "--channels=2", "--latency-msec=10"],
                               env=self.server.env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        try:
            return rec.stdout.read1(4096)
        finally:
            rec.kill()
            rec.wait()
            rec.stdout.close()


@unittest.skipIf(os.environ.get("QM_SANITIZE"), "a sanitizer build does not run under valgrind")
@unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
class ValgrindTest(PulseTestCase):
    VALGRIND = ["valgrind", "--quiet", "--leak-check=full", "--errors-for-leak-kinds=definite",
                "--error-exitcode=99"]

    def run_valgrind(self, args, stdin=subprocess.DEVNULL):
        log = os.path.join(self.server.dir, "valgrind-%d.log" % len(args))
        done = subprocess.run(self.VALGRIND + ["--log-file=" + log, harness.EARSHOT] + args,
                              env=self.server.env, capture_output=True, timeout=120, stdin=stdin)
        return done, harness.read(log)

    def test_listing_and_capture_leak_nothing(self):
        app = self.app(frequency=440)
        done, log = self.run_valgrind([])
        self.assertEqual(done.returncode, 0, log)
        self.assertEqual(log, "")
        key = [e["key"] for e in json.loads(done.stdout) if e["key"].startswith("app:")][0]
        done, log = self.run_valgrind([key])
        self.assertEqual(done.returncode, 0, log)
        self.assertEqual(log, "")
        self.assertIn("Quillmere Input", done.stdout.decode())
        self.assertEqual(self.server.our_modules(), [])
        harness.stop(app)


if __name__ == "__main__":
    unittest.main()

"""End-to-end tests of the real earshot binary and of its hold on standard input."""

import json
import os
import plistlib
import signal
import subprocess
import tempfile
import time
import unittest

import harness

HOLD_TOOL = os.path.join(harness.BUILD, "tests", "earshot_hold_tool")
INFO_PLIST = os.path.join(harness.HERE, "..", "..", "earshot", "Info.plist")
UNAVAILABLE = {"error": "Source unavailable. Play audio in the source app and refresh the list."}


class ToolTest(unittest.TestCase):
    def run_earshot(self, *args):
        # No sound server to reach, neither the developer's own PipeWire (its socket in the
        # runtime directory, or the one PIPEWIRE_REMOTE names) nor a pulse server: an empty
        # system.
        runtime = tempfile.mkdtemp(prefix="qm-tool-")
        self.addCleanup(os.rmdir, runtime)
        env = dict(os.environ, PULSE_SERVER="unix:%s/no-server" % runtime,
                   PIPEWIRE_REMOTE=os.path.join(runtime, "pipewire-0"), XDG_RUNTIME_DIR=runtime)
        env.pop("PIPEWIRE_RUNTIME_DIR", None)
        return subprocess.run([harness.EARSHOT] + list(args), env=env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=30)

    def test_listing_and_an_unknown_key(self):
        done = self.run_earshot()
        self.assertEqual((done.stdout, done.stderr, done.returncode), (b"[]\n", b"", 0))
        for key in ("app:1:2", "device:1", "--help"):
            done = self.run_earshot(key, "extra")
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stderr, b"")
            self.assertEqual(done.stdout.count(b"\n"), 1)
            self.assertEqual(json.loads(done.stdout), UNAVAILABLE)

    def test_embedded_bundle_information(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "info.plist")
            subprocess.run(["objcopy", "-O", "binary", "--only-section=__info_plist",
                            harness.EARSHOT, out], check=True)
            with open(out, "rb") as f:
                embedded = f.read()
        with open(INFO_PLIST, "rb") as f:
            committed = f.read()
        self.assertEqual(embedded, committed)
        lines = committed.split(b"\n")
        self.assertEqual(lines[0], b'<?xml version="1.0" encoding="UTF-8"?>')
        self.assertTrue(lines[1].startswith(b'<plist version="1.0">'))
        self.assertEqual(lines[2:], [b""])
        self.assertNotIn(b"DOCTYPE", committed)
        info = plistlib.loads(committed)
        self.assertEqual(list(info.items()), [
            ("CFBundleIdentifier", "local.quillmere.earshot"),
            ("CFBundleName", "Quillmere Audio Input"),
            ("NSAudioCaptureUsageDescription",
             "Route the selected application's sound into a Quillmere track for live "
             "spatial mixing."),
        ])


class HoldTest(unittest.TestCase):
    def start(self, stdin=subprocess.PIPE):
        self.log = tempfile.mktemp(prefix="qm-hold-")
        self.addCleanup(lambda: os.path.exists(self.log) and os.remove(self.log))
        child = subprocess.Popen([HOLD_TOOL, "app:87:512"], stdin=stdin,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=dict(os.environ, EARSHOT_FAKE_LOG=self.log))
        self.addCleanup(harness.stop, child)
        return child

    def steps(self):
        return harness.read(self.log).splitlines()

    def reply(self, child):
        reply = json.loads(child.stdout.readline())
        self.assertEqual(reply, {"input": "Quillmere Input 3F2A9C10",
                                 "output": "Quillmere Input 3F2A9C10"})

    def test_the_reply_comes_before_the_hold_and_input_changes_nothing(self):
        child = self.start()
        self.reply(child)  # read while the tool still holds
        self.assertTrue(harness.wait_for(lambda: self.steps() == ["hold"]))
        for _ in range(3):
            child.stdin.write(b"stop\n\x00 please\n")
            child.stdin.flush()
        time.sleep(0.3)
        self.assertIsNone(child.poll())
        self.assertEqual(self.steps(), ["hold"])
        child.stdin.close()
        self.assertEqual(child.wait(timeout=10), 0)
        self.assertEqual(self.steps(), ["hold", "destroyAggregate", "destroyTap"])
        self.assertEqual(child.stdout.read(), b"")
        self.assertEqual(child.stderr.read(), b"")

    def test_standard_input_at_end_of_file_removes_at_once(self):
        child = self.start(stdin=subprocess.DEVNULL)
        self.reply(child)
        self.assertEqual(child.wait(timeout=10), 0)
        self.assertEqual(self.steps(), ["hold", "destroyAggregate", "destroyTap"])

    def test_terminating_signals_remove_the_capture_then_end_the_run(self):
        for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signo=signo):
                child = self.start()
                self.reply(child)
                self.assertTrue(harness.wait_for(lambda: self.steps() == ["hold"]))
                child.send_signal(signo)
                self.assertEqual(child.wait(timeout=10), -signo)
                self.assertEqual(self.steps(), ["hold", "destroyAggregate", "destroyTap"])

    def test_a_caller_that_has_gone_leads_to_an_orderly_removal(self):
        child = self.start()
        child.stdout.close()  # nobody reads the reply
        child.stdin.close()
        self.assertEqual(child.wait(timeout=10), 0)
        self.assertEqual(self.steps(), ["hold", "destroyAggregate", "destroyTap"])


if __name__ == "__main__":
    unittest.main()

"""What every earshot benchmark starts with: the build it measures (its first argument, else
build/ of this checkout), handed to the test helpers as QM_BUILD, the test helpers and the
other benchmarks on the import path; and the key of a playing app as a listing shows it.

Import it before the test helpers (`harness`, `test_pulse`, ...): they read QM_BUILD when
they load."""

import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
os.environ["QM_BUILD"] = BUILD
for _path in (os.path.join(ROOT, "bench"), os.path.join(ROOT, "tests", "e2e")):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import harness  # noqa: E402


def app_key(server, pid, timeout=10):
    """The key of the app with process `pid` once a listing shows it, else None."""
    def listed():
        return next((e["key"] for e in json.loads(server.earshot().stdout)
                     if e["key"].endswith(":%d" % pid)), None)
    return harness.wait_for(listed, timeout, 0.05)


def start_capture(env, earshot, key):
    """`earshot KEY` started with `env`, and its reply: (the run, the reply) while it holds an
    input device, else (None, the reply) once the run has ended."""
    capture = subprocess.Popen([earshot, key], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    reply = json.loads(capture.stdout.readline())
    if "input" not in reply:
        end_capture(capture)
        return None, reply
    return capture, reply


def end_capture(capture):
    """Ends a capture as its reader does: standard input closed, then the run's exit."""
    capture.stdin.close()
    capture.wait(20)

"""The recorder the switch benchmarks run on each side of a switch: parec of one device (20 ms
latency, as parecord runs), read on a thread until stopped, as the left channel's samples.
The importing script puts tests/e2e on the path first."""

import array
import subprocess
import threading

import harness


class Recorder:
    """The left channel of `device` at `rate`, recorded until stopped."""

    def __init__(self, server, device, rate):
        self.data = bytearray()
        self.process = server.start(["parec", "-d", device, "--raw", "--format=s16le",
                                     "--rate=%d" % rate, "--channels=2", "--latency-msec=20"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while chunk := self.process.stdout.read1(65536):
            self.data.extend(chunk)

    def stop(self):
        harness.stop(self.process)
        self.thread.join()
        samples = array.array("h")
        samples.frombytes(bytes(self.data[:len(self.data) // 4 * 4]))
        return samples[0::2]

"""A relay in front of a sound server's native-protocol socket that stops the server's answers
part-way through a client's run: what a server that hangs after the handshake, or a proxy in
front of it that stalls, looks like to the client. Requests still reach the server (it may act
on them); nothing it sends after the hold reaches the client."""

import os
import select
import shutil
import socket
import struct
import tempfile
import threading

CONTROL = 0xFFFFFFFF  # the channel of command packets (the others carry audio)
REPLY = 2
LOAD_MODULE = 51
HEADER = struct.Struct(">IIIII")  # length, channel, offset (high, low), flags


class Packets:
    """Splits one direction of the byte stream into whole packets."""

    def __init__(self):
        self.data = b""

    def feed(self, data):
        self.data += data
        while len(self.data) >= HEADER.size:
            length, channel = HEADER.unpack_from(self.data)[:2]
            end = HEADER.size + length
            if len(self.data) < end:
                return
            packet, self.data = self.data[:end], self.data[end:]
            yield packet, (command_of(packet) if channel == CONTROL else None)


def command_of(packet):
    """The command of a control packet: its first tagged value (tag 'L', a 32-bit number)."""
    body = packet[HEADER.size:]
    if len(body) >= 5 and body[0] == ord("L"):
        return struct.unpack_from(">I", body, 1)[0]
    return None


class StallingProxy:
    """Listens at `address` (for PULSE_SERVER) and relays each client to `upstream` (a socket
    path). The server falls silent for every client once, on a client's connection, it has
    passed `hold_after_replies` replies, or a client has sent its `hold_on[1]`th request of
    command `hold_on[0]` (the answer to it is held), or once the test calls `hold` (the next
    packet is held) or `hold_after_event` (one more packet that is not a reply passes first,
    such as the announcement of a new stream)."""

    def __init__(self, upstream, hold_after_replies=None, hold_on=None):
        self.upstream = upstream
        self.hold_after_replies = hold_after_replies
        self.hold_on = hold_on
        self.dir = tempfile.mkdtemp(prefix="qm-proxy-")
        self.path = os.path.join(self.dir, "native")
        self.address = "unix:" + self.path
        self.holding = threading.Event()
        self.events_to_pass = None
        self.lock = threading.Lock()
        self.closed = False
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(16)
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def hold(self):
        self.holding.set()

    def hold_after_event(self):
        with self.lock:
            self.events_to_pass = 1

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(self.upstream)
            thread = threading.Thread(target=self.relay, args=(client, server), daemon=True)
            self.threads.append(thread)
            thread.start()

    def passes(self, command):
        """Whether the server's next packet (of `command`) reaches the client."""
        with self.lock:
            if self.holding.is_set():
                return False
            if self.events_to_pass is not None and command != REPLY:
                self.events_to_pass -= 1
                if self.events_to_pass == 0:
                    self.holding.set()
            return True

    def relay(self, client, server):
        upward, downward = Packets(), Packets()
        replies = requests = 0
        try:
            while not self.closed:
                readable, _, _ = select.select([client, server], [], [], 0.2)
                if client in readable:
                    data = client.recv(65536)
                    if not data:
                        return
                    for packet, command in upward.feed(data):
                        if self.hold_on and command == self.hold_on[0]:
                            requests += 1
                            if requests == self.hold_on[1]:
                                self.holding.set()
                        server.sendall(packet)
                if server in readable:
                    data = server.recv(65536)
                    if not data:
                        return
                    for packet, command in downward.feed(data):
                        if not self.passes(command):
                            continue
                        client.sendall(packet)
                        replies += command == REPLY
                        if replies == self.hold_after_replies:
                            self.holding.set()
        except OSError:
            return
        finally:
            client.close()
            server.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.listener.shutdown(socket.SHUT_RDWR)  # ends the accept under way
        self.listener.close()
        for thread in self.threads:
            thread.join(5)
        shutil.rmtree(self.dir, True)

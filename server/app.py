"""Quillmere's reference application server.

Serves the mixer page on the loopback interface behind a per-start random key, lists the
audio sources that earshot offers and starts and stops captures of them. Standard library
only; started by the launcher as

    python3 -B -u app.py --no-open --port 0 --data-dir DIR
"""

import argparse
import hmac
import html
import io
import json
import os
import secrets
import selectors
import signal
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs, urlsplit

HOST = "127.0.0.1"
REPLY_TIMEOUT = 10.0
MAX_BODY = 64 * 1024
# A request's line, headers and body must all arrive within this many seconds of its start
# (for the first, of the connection's); a response must be taken within as long.
REQUEST_TIMEOUT = 5.0
# Every connection is accepted, and its request line read on the serving thread, before it
# gets a thread of its own. Connections whose line has not come yet are held (no thread) up to
# MAX_WAITING; one more lets the longest waiting go. A line that carries the key is served in
# the key holder's room of MAX_CONNECTIONS, any other (a wrong key, none, a malformed line) in
# a room of its own of MAX_UNKEYED; a line that finds its room full has its connection closed.
# Loopback peers all have the same address: what tells them apart is the key.
MAX_CONNECTIONS = 32
MAX_UNKEYED = 4
MAX_WAITING = 64
# The longest request line read, as the request handler reads it: one longer is answered 414.
MAX_LINE = 65536
# Captures held at once. Each earshot run is a client of the sound server, whose clients are
# few: a mixer needs a handful, and the rest stay for every other program.
MAX_CAPTURES = 16
TOO_MANY_CAPTURES = ("Quillmere holds at most %d captures at once. Stop one, then start "
                     "this one again." % MAX_CAPTURES)
BAD_REQUEST = "Bad request."
# Characters of a request's method and of its path that a log line keeps, escapes included.
LOGGED_METHOD = 40
LOGGED_PATH = 200
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)
SERVER_ENDED = b"\0"  # written to the wake-up pipe when serving ends by itself

HERE = os.path.dirname(os.path.abspath(__file__))
EARSHOT = os.path.normpath(os.path.join(HERE, "..", "..", "MacOS", "earshot"))

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="referrer" content="no-referrer">
<title>Quillmere</title>
<style>
body {{ font-family: sans-serif; margin: 2rem; max-width: 48rem; }}
li {{ margin: 0.6rem 0; }}
.reply {{ color: #355; margin-left: 0.5rem; }}
.error {{ color: #a22; }}
.meter {{ display: block; margin: 0.3rem 0 0 1rem; font-size: 0.9rem; color: #333; }}
.meter[hidden] {{ display: none; }}
.bar {{ display: inline-block; position: relative; width: 16rem; height: 0.8rem;
        vertical-align: middle; background: #ddd; border: 1px solid #999; }}
.fill {{ position: absolute; left: 0; top: 0; bottom: 0; width: 0; background: #2a7; }}
.hold {{ position: absolute; top: 0; bottom: 0; width: 2px; left: 0; background: #c33; }}
.reading {{ margin-left: 0.5rem; font-variant-numeric: tabular-nums; }}
</style>
</head>
<body>
<h1>Quillmere</h1>
<h2>Audio sources</h2>
<p id="status">{status}</p>
<ul id="sources"></ul>
<button id="refresh">Refresh</button>
<footer class="artist-credit">Quillmere, live spatial audio mixing</footer>
<script>
const key = new URLSearchParams(location.search).get("key");
const api = (path) => path + "?key=" + encodeURIComponent(key);
const FLOOR = -60;         // dBFS at the meter's left end
const HOLD_MS = 1500;      // how long the peak mark stays before it falls to the level
const LISTING_MS = 3000;   // how long a device just made may take to be listed

async function post(path, body) {{
  const r = await fetch(api(path), {{method: "POST", headers: {{"Content-Type": "application/json"}},
                                     body: JSON.stringify(body)}});
  return r.json();
}}

// The browser's microphone whose label is `label`, or null. Labels stay hidden until the user
// has allowed this page to use microphones; the permission request's own stream is closed at
// once and never read. A device made a moment ago may be listed a little later.
async function inputNamed(label) {{
  const deadline = performance.now() + LISTING_MS;
  let asked = false;
  for (;;) {{
    const inputs = (await navigator.mediaDevices.enumerateDevices())
        .filter((d) => d.kind === "audioinput");
    const match = inputs.find((d) => d.label === label);
    if (match) return match;
    if (!asked && inputs.length && inputs.every((d) => d.label === "")) {{
      asked = true;
      const ask = await navigator.mediaDevices.getUserMedia({{audio: true}});
      ask.getTracks().forEach((t) => t.stop());
      continue;
    }}
    if (performance.now() > deadline) return null;
    await new Promise((done) => setTimeout(done, 100));
  }}
}}

const decibels = (x) => x > 0 ? 20 * Math.log10(x) : -Infinity;
const shown = (db) => db === -Infinity ? "-\u221e" : db.toFixed(1);

// Opens the device `label` and shows its level (sample peak in dBFS, with a peak hold) and
// the strongest frequency in `meter`. Returns what `close` needs.
async function listen(label, meter, onEnded) {{
  const device = await inputNamed(label);
  if (!device) throw new Error(`The input "${{label}}" is not among this browser's microphones.`);
  const stream = await navigator.mediaDevices.getUserMedia({{audio: {{
      deviceId: {{exact: device.deviceId}}, echoCancellation: false, noiseSuppression: false,
      autoGainControl: false}}}});
  stream.getAudioTracks()[0].onended = onEnded;
  let context;
  try {{
    // The meter only reads: the context plays nothing, so it needs no output device.
    try {{ context = new AudioContext({{sinkId: {{type: "none"}}}}); }}
    catch (e) {{ context = new AudioContext(); }}
    context.resume();
  }} catch (e) {{
    stream.getTracks().forEach((t) => t.stop());
    throw e;
  }}
  const source = context.createMediaStreamSource(stream);
  const level = context.createAnalyser();
  level.fftSize = 2048;
  const spectrum = context.createAnalyser();
  spectrum.fftSize = 16384;
  spectrum.smoothingTimeConstant = 0;
  source.connect(level);
  source.connect(spectrum);
  const samples = new Float32Array(level.fftSize);
  const bins = new Float32Array(spectrum.frequencyBinCount);
  const fill = meter.querySelector(".fill"), hold = meter.querySelector(".hold");
  const reading = meter.querySelector(".reading");
  let peak = -Infinity, peakAt = 0;
  const open = {{stream, context, frame: 0}};
  const draw = () => {{
    level.getFloatTimeDomainData(samples);
    let high = 0;
    for (const s of samples) high = Math.max(high, Math.abs(s));
    const db = decibels(high), now = performance.now();
    if (db >= peak || now - peakAt > HOLD_MS) {{ peak = db; peakAt = now; }}
    spectrum.getFloatFrequencyData(bins);
    let top = 1;
    for (let i = 2; i < bins.length - 1; i++) if (bins[i] > bins[top]) top = i;
    // The peak between bins, from a parabola through the strongest bin and its neighbours.
    const a = bins[top - 1], b = bins[top], c = bins[top + 1];
    const bend = a - 2 * b + c;
    const offset = bend < 0 ? 0.5 * (a - c) / bend : 0;
    const hz = b > -100 ? (top + offset) * context.sampleRate / spectrum.fftSize : null;
    const place = (v) => Math.max(0, Math.min(1, (v - FLOOR) / -FLOOR)) * 100 + "%";
    fill.style.width = place(db);
    hold.style.left = place(peak);
    reading.textContent = shown(db) + " dBFS, peak " + shown(peak) + " dBFS" +
        (hz === null ? "" : ", " + hz.toFixed(1) + " Hz");
    meter.dataset.level = db;
    meter.dataset.peak = peak;
    meter.dataset.frequency = hz === null ? "" : hz;
    open.frame = requestAnimationFrame(draw);
  }};
  open.frame = requestAnimationFrame(draw);
  return open;
}}

function close(open) {{
  if (!open) return;
  cancelAnimationFrame(open.frame);
  open.stream.getTracks().forEach((t) => t.stop());
  open.context.close();
}}

// Items of the sources being captured, by source key: a refresh keeps them as they are (a
// capture goes on until its Stop), listed or not.
const capturing = new Map();

function sourceItem(source) {{
  const item = document.createElement("li");
  const button = document.createElement("button");
  const reply = document.createElement("span");
  const meter = document.createElement("span");
  reply.className = "reply";
  meter.className = "meter";
  meter.hidden = true;
  meter.innerHTML = '<span class="bar"><span class="fill"></span><span class="hold"></span>' +
                    '</span><span class="reading"></span>';
  item.append(source.label + " ", button, reply, meter);
  item.dataset.key = source.key;
  let capture = null;
  const release = async () => {{
    close(capture && capture.open);
    meter.hidden = true;
    delete meter.dataset.level;
    delete meter.dataset.peak;
    delete meter.dataset.frequency;
    const id = capture && capture.id;
    capture = null;
    capturing.delete(source.key);
    button.textContent = "Capture";
    // The track is closed before the device goes.
    if (id) await post("/api/capture/stop", {{id}});
  }};
  const fail = async (text) => {{
    await release();
    reply.className = "reply error";
    reply.textContent = text;
  }};
  button.textContent = "Capture";
  button.onclick = async () => {{
    button.disabled = true;
    try {{
      if (capture) {{
        await release();
        reply.textContent = "";
        return;
      }}
      const r = await post("/api/capture", {{source: source.key}});
      if (r.error) {{ reply.className = "reply error"; reply.textContent = r.error; return; }}
      capture = {{id: r.id, open: null}};
      capturing.set(source.key, item);
      button.textContent = "Stop";
      reply.className = "reply";
      reply.textContent = "input: " + r.input + ", output: " + r.output;
      meter.hidden = false;
      try {{
        capture.open = await listen(r.input, meter, () => fail("The input stopped."));
      }} catch (e) {{
        await fail(e.message || String(e));
      }}
    }} finally {{
      button.disabled = false;
    }}
  }};
  return item;
}}

async function refresh() {{
  const button = document.getElementById("refresh");
  button.disabled = true;
  try {{
    const sources = await (await fetch(api("/api/sources"))).json();
    document.getElementById("status").textContent =
        sources.length || capturing.size ? "" : "No audio sources are available.";
    const items = sources.map((s) => capturing.get(s.key) || sourceItem(s));
    for (const item of capturing.values()) if (!items.includes(item)) items.push(item);
    document.getElementById("sources").replaceChildren(...items);
  }} finally {{
    button.disabled = false;
  }}
}}
document.getElementById("refresh").onclick = refresh;
refresh();
</script>
</body>
</html>
"""


def log(message):
    # Best effort: a full disk or a closed log must not stop the server answering.
    try:
        sys.stderr.write(message + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def printable(text, limit):
    """`text` as printable ASCII, at most `limit` characters: every other character (control
    characters, C1 and other non-ASCII ones, the backslash itself) as its escape, never cut
    in two."""
    out, length = [], 0
    for c in text:
        code = ord(c)
        if 0x20 <= code < 0x7F and c != "\\":
            shown = c
        elif code < 0x100:
            shown = "\\x%02x" % code
        else:
            shown = "\\u%04x" % code if code < 0x10000 else "\\U%08x" % code
        if length + len(shown) > limit:
            break
        out.append(shown)
        length += len(shown)
    return "".join(out)


def split_target(target):
    """(path, query) of a request target; a target that does not split as an address (an
    unclosed "[", say) is its text up to the first "?" and what follows it."""
    try:
        parts = urlsplit(target)
    except ValueError:
        path, _, query = target.partition("?")
        return path, query
    return parts.path, parts.query


def carries_key(target, key):
    """True when the request target's query has `key` as its key parameter."""
    given = parse_qs(split_target(target)[1]).get("key", [""])[0]
    return hmac.compare_digest(given.encode("utf-8"), key.encode("utf-8"))


def line_carries_key(line, key):
    """True when the request line that begins `line` (bytes, up to its line break or the
    whole of them) names a target that carries `key`."""
    words = bytes(line).split(b"\n", 1)[0].decode("iso-8859-1").split()
    return len(words) >= 2 and carries_key(words[1], key)


def earshot_argument(value):
    """True when `value` can be passed to earshot as an argument unchanged."""
    if not isinstance(value, str) or "\0" in value:
        return False
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate
        return False
    return True


class Captures:
    """The earshot runs that hold captures; each ends when its standard input closes."""

    def __init__(self, earshot):
        self.earshot = earshot
        self.lock = threading.Lock()
        self.running = {}
        self.starting = 0  # starts under way, which count towards MAX_CAPTURES

    def available(self):
        return os.access(self.earshot, os.X_OK)

    def sources(self):
        if not self.available():
            return []
        try:
            done = subprocess.run([self.earshot], stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=REPLY_TIMEOUT, check=False)
            sources = json.loads(done.stdout.decode("utf-8", "replace").splitlines()[0])
        except (OSError, subprocess.TimeoutExpired, ValueError, IndexError):
            return []
        if not isinstance(sources, list):
            return []
        return [s for s in sources if isinstance(s, dict) and "key" in s and "label" in s]

    def start(self, source):
        if not self.available():
            return {"error": "No audio sources are available."}
        with self.lock:
            if len(self.running) + self.starting >= MAX_CAPTURES:
                return {"error": TOO_MANY_CAPTURES}
            self.starting += 1
        try:
            return self._start(source)
        finally:
            with self.lock:
                self.starting -= 1

    def _start(self, source):
        try:
            child = subprocess.Popen([self.earshot, source], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        except OSError as error:
            return {"error": "Could not run earshot (%s)." % error.strerror}
        line = self._reply(child)
        try:
            reply = json.loads(line.decode("utf-8", "replace"))
        except ValueError:
            reply = None
        if not isinstance(reply, dict) or "error" in reply or "input" not in reply:
            self._finish(child)
            if isinstance(reply, dict) and isinstance(reply.get("error"), str):
                return {"error": reply["error"]}
            return {"error": "earshot gave no reply."}
        if source.startswith("device:"):
            # A device source: earshot answers and ends; there is nothing to hold.
            self._finish(child)
            return {"id": None, "input": reply["input"], "output": reply["output"]}
        capture_id = secrets.token_hex(8)
        with self.lock:
            self.running[capture_id] = child
        log("capture %s started" % capture_id)
        return {"id": capture_id, "input": reply["input"], "output": reply["output"]}

    def stop(self, capture_id):
        with self.lock:
            child = self.running.pop(capture_id, None)
        if child is None:
            return {"error": "No such capture."}
        self._finish(child)
        log("capture %s stopped" % capture_id)
        return {"stopped": capture_id}

    def stop_all(self):
        with self.lock:
            children = list(self.running.values())
            self.running.clear()
        for child in children:
            self._finish(child)

    @staticmethod
    def _reply(child):
        result = []
        reader = threading.Thread(target=lambda: result.append(child.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(REPLY_TIMEOUT)
        return result[0] if result else b""

    @staticmethod
    def _finish(child):
        try:
            child.stdin.close()
        except OSError:
            pass
        try:
            child.wait(REPLY_TIMEOUT)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        child.stdout.close()


class DeadlineReader(io.RawIOBase):
    """A connection's reading side on which every read must end by one deadline, however
    slowly the bytes come. It gives first the bytes already read from the connection."""

    def __init__(self, connection, read, started):
        super().__init__()
        self.connection = connection
        self.read_before = memoryview(bytes(read))
        self.until = started + REQUEST_TIMEOUT

    def restart(self):
        self.until = time.monotonic() + REQUEST_TIMEOUT

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.read_before:
            n = min(len(buffer), len(self.read_before))
            buffer[:n] = self.read_before[:n]
            self.read_before = self.read_before[n:]
            return n
        left = self.until - time.monotonic()
        if left <= 0:
            raise TimeoutError("the request did not arrive in time")
        self.connection.settimeout(left)
        return self.connection.recv_into(buffer)


class Waiting:
    """A connection whose request line has not come yet."""

    __slots__ = ("address", "started", "read")

    def __init__(self, address, started):
        self.address = address
        self.started = started
        self.read = bytearray()


class Server(HTTPServer):
    """Accepts every connection on the serving thread, reads its request line there and then
    serves it on a thread of its own, in the room its line earns (the bounds above)."""

    # Connections waiting to be accepted. With the listening socket's default of 5, a page
    # that opens its requests together, on a busy machine, finds the queue full: the kernel
    # drops its handshake, and the connection is reset once the request is on its way.
    request_queue_size = MAX_CONNECTIONS

    def __init__(self, address, handler):
        super().__init__(address, handler)
        self.key = None  # set before serving
        self.rooms = {True: threading.BoundedSemaphore(MAX_CONNECTIONS),
                      False: threading.BoundedSemaphore(MAX_UNKEYED)}
        self.waiting = {}  # socket: Waiting, the longest waiting first
        self.selector = selectors.DefaultSelector()

    def serve(self):
        """Serves until the listening socket is closed."""
        self.socket.setblocking(False)
        self.selector.register(self.socket, selectors.EVENT_READ)
        while True:
            ready = [key.fileobj for key, _ in self.selector.select(self._next_deadline())]
            # The lines that have come are read before anyone new is let in: a connection
            # taken in never pushes out one whose line is there.
            for connection in ready:
                if connection is not self.socket:
                    self._read_line(connection)
            if self.socket in ready:
                self._accept()
            self._let_late_ones_go()

    def _next_deadline(self):
        if not self.waiting:
            return None
        first = next(iter(self.waiting.values()))
        return max(0.0, first.started + REQUEST_TIMEOUT - time.monotonic())

    def _accept(self):
        for _ in range(MAX_WAITING):
            try:
                connection, address = self.socket.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:  # aborted before it was taken, out of descriptors
                log("accept failed: %s" % type(error).__name__)
                return
            connection.setblocking(False)
            self.waiting[connection] = Waiting(address, time.monotonic())
            self.selector.register(connection, selectors.EVENT_READ)
            # A client sends its line as soon as it is connected: it is usually here already.
            self._read_line(connection)
            if len(self.waiting) > MAX_WAITING:
                self._let_go(next(iter(self.waiting)))

    def _read_line(self, connection):
        waiting = self.waiting.get(connection)
        if waiting is None:
            return
        try:
            data = connection.recv(MAX_LINE + 1 - len(waiting.read))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:  # reset
            data = b""
        if not data:
            self._let_go(connection)
            return
        waiting.read += data
        if b"\n" not in waiting.read and len(waiting.read) <= MAX_LINE:
            return
        self.selector.unregister(connection)
        del self.waiting[connection]
        try:
            keyed = line_carries_key(waiting.read, self.key)
        except Exception:  # one line's fault ends its connection, never the serving
            self.handle_error(connection, waiting.address)
            connection.close()
            return
        room = self.rooms[keyed]
        if not room.acquire(blocking=False):
            connection.close()
            return
        connection.setblocking(True)
        try:
            threading.Thread(target=self._serve_connection, daemon=True,
                             args=(connection, waiting, room)).start()
        except RuntimeError:  # no thread could be started: this one goes, serving goes on
            room.release()
            connection.close()
            self.handle_error(connection, waiting.address)

    def _let_go(self, connection):
        self.selector.unregister(connection)
        del self.waiting[connection]
        connection.close()

    def _let_late_ones_go(self):
        now = time.monotonic()
        while self.waiting:
            connection, waiting = next(iter(self.waiting.items()))
            if now < waiting.started + REQUEST_TIMEOUT:
                return
            self._let_go(connection)

    def _serve_connection(self, connection, waiting, room):
        try:
            self.RequestHandlerClass(connection, waiting.address, self, waiting)
        except Exception:
            self.handle_error(connection, waiting.address)
        finally:
            self.shutdown_request(connection)
            room.release()

    def handle_error(self, request, client_address):
        # One line, never a traceback per request.
        log("request failed: %s" % sys.exc_info()[0].__name__)


def make_handler(key, captures, port):
    # The page's own origins: a Host naming anything else is a name that was pointed at the
    # loopback interface (DNS rebinding), an Origin naming anything else another site's page.
    hosts = ("127.0.0.1:%d" % port, "localhost:%d" % port)
    origins = tuple("http://" + host for host in hosts)

    class Handler(BaseHTTPRequestHandler):
        server_version = "Quillmere"
        # Even a request too malformed to name its version gets a status line.
        default_request_version = "HTTP/1.0"

        def __init__(self, request, client_address, server, waiting):
            self.waiting = waiting
            super().__init__(request, client_address, server)

        def setup(self):
            super().setup()
            self.rfile.close()  # the plain reader, replaced by one with the deadline
            self.reader = DeadlineReader(self.connection, self.waiting.read,
                                         self.waiting.started)
            self.rfile = io.BufferedReader(self.reader)

        def handle_one_request(self):
            super().handle_one_request()
            self.reader.restart()

        def end_headers(self):
            # No other page may frame this one (its buttons could be clicked through a
            # disguise), nor any answer of the server's.
            self.send_header("X-Frame-Options", "DENY")
            self.send_header("Content-Security-Policy", "frame-ancestors 'none'")
            # The response is written with a timeout of its own, not what the reading left.
            self.connection.settimeout(REQUEST_TIMEOUT)
            super().end_headers()

        def log_request(self, code="-", size="-"):
            # The query carries the key: log the method and the path alone, shortened, with
            # every byte that is not printable escaped, so that no line of the log can move
            # the cursor, retitle a terminal or pass for another line. A request too malformed
            # to have a path is logged all the same.
            method = printable(self.command or "", LOGGED_METHOD)
            path = printable(split_target(getattr(self, "path", ""))[0], LOGGED_PATH)
            log("%s %s %s" % (method or "-", path or "-", code))

        def log_error(self, format, *args):
            # What went wrong is in the status that log_request writes.
            pass

        def _authorised(self):
            return carries_key(self.path, key)

        def _allowed(self, changes_state):
            if (self.headers.get("Host") or "").lower() not in hosts:
                return False
            origin = self.headers.get("Origin")
            if changes_state and origin is not None and origin.lower() not in origins:
                return False
            return self._authorised()

        def _send(self, status, body, content_type):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            # The key is in the page's address: no other origin learns it from a referrer.
            self.send_header("Referrer-Policy", "no-referrer")
            self.end_headers()
            self.wfile.write(data)

        def _json(self, status, value):
            self._send(status, json.dumps(value), "application/json; charset=utf-8")

        def _forbidden(self):
            self._send(403, "Forbidden\n", "text/plain; charset=utf-8")

        def _body(self):
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                return None
            if length < 0 or length > MAX_BODY:
                return None
            try:
                data = self.rfile.read(length)
            except OSError:  # timed out or reset
                self.close_connection = True
                return None
            if len(data) != length:
                self.close_connection = True
                return None
            try:
                value = json.loads(data.decode("utf-8"))
            except (ValueError, UnicodeDecodeError, RecursionError):
                return None
            return value if isinstance(value, dict) else None

        def do_GET(self):
            if not self._allowed(changes_state=False):
                return self._forbidden()
            path = split_target(self.path)[0]
            if path == "/":
                status = "" if captures.available() else "No audio sources are available."
                return self._send(200, PAGE.format(status=html.escape(status)),
                                  "text/html; charset=utf-8")
            if path == "/api/sources":
                return self._json(200, captures.sources())
            return self._send(404, "Not found\n", "text/plain; charset=utf-8")

        def do_POST(self):
            if not self._allowed(changes_state=True):
                self.close_connection = True  # its body is left unread
                return self._forbidden()
            path = split_target(self.path)[0]
            body = self._body()
            if body is None:
                return self._json(400, {"error": BAD_REQUEST})
            if path == "/api/capture" and "source" in body:
                if not earshot_argument(body["source"]):
                    return self._json(400, {"error": BAD_REQUEST})
                reply = captures.start(body["source"])
                return self._json(200 if "error" not in reply else 409, reply)
            if path == "/api/capture/stop" and isinstance(body.get("id"), str):
                reply = captures.stop(body["id"])
                return self._json(200 if "error" not in reply else 404, reply)
            return self._json(404, {"error": "Not found."})

    return Handler


def main(argv=None):
    parser = argparse.ArgumentParser(description="Quillmere application server")
    parser.add_argument("--no-open", action="store_true", help="do not open a browser")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--data-dir", required=True)
    args = parser.parse_args(argv)

    os.makedirs(args.data_dir, mode=0o700, exist_ok=True)
    key = secrets.token_urlsafe(24)
    captures = Captures(EARSHOT)
    server = Server((HOST, args.port), None)
    server.key = key
    server.RequestHandlerClass = make_handler(key, captures, server.server_address[1])

    # A stop request is only noted where it arrives: the signal's number goes into a pipe
    # (Python's own wake-up write, done in the C-level handler) and the main thread, which
    # does nothing but read that pipe, ends the server. No exception is raised into
    # whatever code the signal happens to interrupt.
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    for signo in STOP_SIGNALS:
        signal.signal(signo, lambda signo, frame: None)

    def serve():
        try:
            server.serve()
        finally:
            os.write(wake_write, SERVER_ENDED)

    threading.Thread(target=serve, name="serve", daemon=True).start()
    port = server.server_address[1]
    log("serving on port %d" % port)
    # One write, so the address arrives whole.
    os.write(sys.stdout.fileno(),
             ("Quillmere is ready at http://%s:%d/?key=%s\n" % (HOST, port, key)).encode())
    while True:
        woken = os.read(wake_read, 1)
        if woken == SERVER_ENDED or woken[0] in STOP_SIGNALS:
            break
    captures.stop_all()
    server.socket.close()
    # Nothing is left to finalise: the requests still under way end with the process.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0 if woken != SERVER_ENDED else 1)


if __name__ == "__main__":
    sys.exit(main())

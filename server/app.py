"""Quillmere's reference application server.

Serves the mixer page on the loopback interface behind a per-start random key, lists the
audio sources that earshot offers and starts and stops captures of them. Standard library
only; started by the launcher as

    python3 -B -u app.py --no-open --port 0 --data-dir DIR
"""

import argparse
import hmac
import html
import json
import os
import secrets
import signal
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HOST = "127.0.0.1"
REPLY_TIMEOUT = 10.0
MAX_BODY = 64 * 1024
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)
SERVER_ENDED = b"\0"  # written to the wake-up pipe when serving ends by itself

HERE = os.path.dirname(os.path.abspath(__file__))
EARSHOT = os.path.normpath(os.path.join(HERE, "..", "..", "MacOS", "earshot"))

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillmere</title>
<style>
body {{ font-family: sans-serif; margin: 2rem; max-width: 40rem; }}
li {{ margin: 0.4rem 0; }}
.reply {{ color: #355; margin-left: 0.5rem; }}
.error {{ color: #a22; }}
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
async function post(path, body) {{
  const r = await fetch(api(path), {{method: "POST", headers: {{"Content-Type": "application/json"}},
                                     body: JSON.stringify(body)}});
  return r.json();
}}
async function refresh() {{
  const list = document.getElementById("sources");
  const sources = await (await fetch(api("/api/sources"))).json();
  list.replaceChildren();
  document.getElementById("status").textContent =
      sources.length ? "" : "No audio sources are available.";
  for (const source of sources) {{
    const item = document.createElement("li");
    const button = document.createElement("button");
    const reply = document.createElement("span");
    reply.className = "reply";
    item.append(source.label + " ", button, reply);
    let capture = null;
    button.textContent = "Capture";
    button.onclick = async () => {{
      if (capture === null) {{
        const r = await post("/api/capture", {{source: source.key}});
        if (r.error) {{ reply.className = "reply error"; reply.textContent = r.error; return; }}
        capture = r.id;
        reply.className = "reply";
        reply.textContent = "input: " + r.input + ", output: " + r.output;
        button.textContent = "Stop";
      }} else {{
        await post("/api/capture/stop", {{id: capture}});
        capture = null;
        reply.textContent = "";
        button.textContent = "Capture";
      }}
    }};
    list.append(item);
  }}
}}
document.getElementById("refresh").onclick = refresh;
refresh();
</script>
</body>
</html>
"""


def log(message):
    sys.stderr.write(message + "\n")
    sys.stderr.flush()


class Captures:
    """The earshot runs that hold captures; each ends when its standard input closes."""

    def __init__(self, earshot):
        self.earshot = earshot
        self.lock = threading.Lock()
        self.running = {}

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


def make_handler(key, captures):
    class Handler(BaseHTTPRequestHandler):
        server_version = "Quillmere"

        def log_message(self, format, *args):
            # The query carries the key: log the path alone.
            log("%s %s" % (self.command, urlsplit(self.path).path))

        def _authorised(self):
            given = parse_qs(urlsplit(self.path).query).get("key", [""])[0]
            return hmac.compare_digest(given.encode("utf-8"), key.encode("utf-8"))

        def _send(self, status, body, content_type):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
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
                value = json.loads(self.rfile.read(length).decode("utf-8"))
            except (ValueError, UnicodeDecodeError):
                return None
            return value if isinstance(value, dict) else None

        def do_GET(self):
            if not self._authorised():
                return self._forbidden()
            path = urlsplit(self.path).path
            if path == "/":
                status = "" if captures.available() else "No audio sources are available."
                return self._send(200, PAGE.format(status=html.escape(status)),
                                  "text/html; charset=utf-8")
            if path == "/api/sources":
                return self._json(200, captures.sources())
            return self._send(404, "Not found\n", "text/plain; charset=utf-8")

        def do_POST(self):
            if not self._authorised():
                return self._forbidden()
            path = urlsplit(self.path).path
            body = self._body()
            if body is None:
                return self._json(400, {"error": "Bad request."})
            if path == "/api/capture" and isinstance(body.get("source"), str):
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
    server = ThreadingHTTPServer((HOST, args.port), make_handler(key, captures))
    server.daemon_threads = True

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
            server.serve_forever()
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

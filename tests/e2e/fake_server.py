"""A scripted stand-in for the application server, chosen by QM_SCENARIO.

Started by the launcher exactly as app.py is. Writes its PID to QM_PIDFILE and its
arguments and working directory to QM_ARGSFILE when those are set.
"""

import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

scenario = os.environ.get("QM_SCENARIO", "noise")
PAGE = '<html><body><p class="artist-credit">credit</p></body></html>'


def out(data):
    os.write(1, data.encode() if isinstance(data, str) else data)


def serve(status, body):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def url(port, key=os.environ.get("QM_KEY", "k3y_-Z9")):
    return "http://127.0.0.1:%d/?key=%s" % (port, key)


def main():
    if os.environ.get("QM_PIDFILE"):
        with open(os.environ["QM_PIDFILE"], "w") as f:
            f.write(str(os.getpid()))
    if os.environ.get("QM_ARGSFILE"):
        with open(os.environ["QM_ARGSFILE"], "w") as f:
            json.dump({"argv": sys.argv, "cwd": os.getcwd(), "exe": sys.executable,
                       "env": dict(os.environ)}, f)
    if scenario == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    elif scenario == "slow-term":
        delay = float(os.environ.get("QM_TERM_DELAY", "1"))
        signal.signal(signal.SIGTERM, lambda *a: (time.sleep(delay), os._exit(0)))
    elif scenario == "loud-term":
        # Stops writing 1 MiB to standard output (more than a pipe holds), then records that
        # it has stopped in good order.
        def stop(*args):
            data = b"x" * 2**20
            while data:
                data = data[os.write(1, data):]
            open(os.environ["QM_PIDFILE"] + ".stopped", "w").close()
            os._exit(0)
        signal.signal(signal.SIGTERM, stop)
    else:
        signal.signal(signal.SIGTERM, lambda *a: os._exit(0))

    if scenario == "noise":
        port = serve(200, PAGE)
        sys.stderr.write("server log line\n")
        sys.stderr.flush()
        out("warming up\nstill warming up\n")
        time.sleep(0.2)
        out("ready: " + url(port) + "&extra=1\n")
    elif scenario == "flood":
        # QM_FLOOD bytes of output (lines of QM_LINE bytes, each beginning with QM_LINE_TEXT
        # and filled up with "x") before the announcement; with QM_FLOOD_EXIT the server ends
        # right after it.
        port = serve(200, PAGE)
        left = int(os.environ.get("QM_FLOOD", "0"))
        line = int(os.environ.get("QM_LINE", "100"))
        text = os.environ.get("QM_LINE_TEXT", "")
        block = (((text + "x" * line)[:line - 1] + "\n") * (65536 // line + 1))[:65536].encode()
        while left > 0:
            out(block[:left])
            left -= len(block)
        out(url(port) + "\n")
        if os.environ.get("QM_FLOOD_EXIT"):
            os._exit(0)  # the benchmark's yardstick: the same bytes into cat
    elif scenario == "split":
        port = serve(200, PAGE)
        out("http://127.0.0.1:%d" % port)
        time.sleep(0.5)
        out("/?key=abc\n")
    elif scenario == "multibyte":
        port = serve(200, PAGE)
        out(b"caf\xc3")
        time.sleep(0.5)
        out(b"\xa9 " + url(port).encode() + b"\n")
    elif scenario in ("unfinished", "latin1"):
        # A chunk ending in bytes that the next chunk does not complete.
        port = serve(200, PAGE)
        out(b"log caf\xc3" if scenario == "unfinished" else b"caf\xe9")
        time.sleep(0.5)
        out((" X " if scenario == "unfinished" else "\n") + url(port) + "\n")
    elif scenario == "gated":
        # Announces once the file QM_PIDFILE + ".go" exists.
        port = serve(200, PAGE)
        while not os.path.exists(os.environ["QM_PIDFILE"] + ".go"):
            time.sleep(0.02)
        out(url(port) + "\n")
    elif scenario == "two":
        good = serve(200, PAGE)
        bad = serve(500, PAGE)
        out(url(good) + "\n" + url(bad) + "\n")
    elif scenario == "none":
        out("http://localhost:8000/?key=abc\nhttp://127.0.0.1:8000/\n")
    elif scenario == "exit":
        sys.stderr.write("boom: the server could not start\n")
        sys.exit(3)
    elif scenario in ("nomarker", "500", "capital", "refused"):
        status, body = {
            "nomarker": (200, "<html><body>hello</body></html>"),
            "500": (500, PAGE),
            "capital": (200, '<p class="Artist-Credit"></p>'),
            "refused": (200, PAGE),
        }[scenario]
        port = serve(status, body)
        if scenario == "refused":
            port = 1  # nothing listens there
        out(url(port) + "\n")
    elif scenario in ("ignore-term", "slow-term", "loud-term"):
        port = serve(200, PAGE)
        out(url(port) + "\n")
    elif scenario == "closed-stdout":
        os.close(1)
    elif scenario == "grandchild":
        # A grandchild that keeps the output pipe open; the server itself exits.
        import subprocess
        child = subprocess.Popen(["sleep", "30"])
        with open(os.environ["QM_PIDFILE"] + ".grandchild", "w") as f:
            f.write(str(child.pid))
        os._exit(4)
    else:
        raise SystemExit("unknown scenario " + scenario)
    while True:
        time.sleep(3600)


main()

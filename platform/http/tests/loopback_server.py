#!/usr/bin/python3
"""A scripted HTTP server on 127.0.0.1 for the tests.

State folder: "port" (written once listening), "routes.json" (read at every request: a list of
{"match": substring of the request target, "bodymatch": substring of the request body (optional),
"body": file name in the folder or "text": literal,
"mode": "normal" | "stall" | "reset" | "partial" | "chunked" | "nolength", "status": code,
"headers": {name: value}}; a "Location" header with a status of 3xx makes a redirect). "partial"
announces the whole length and sends half; "chunked" sends the body in chunks of 64 KiB;
"nolength" sends no length and closes after the body; "pause" sends half, waits 2 s, then the
rest; "hold" sends half, then the rest once a file "release" (or the route's "release" name) is in
the folder (at most 90 s), so that a test decides when a reply in flight goes on instead of racing
a clock; "drip" sends the
body at "rate" bytes a second (2 unless given), the way a hostile server holds a client.
"requests" (one line per request: the request target), "agents" (one User-Agent per request),
"reqbody<N>" (the body of request N, counted from 0), "connections" (count of TCP connections
accepted), "errors" (one line per request the server could not answer by its routes: the routes
file could not be read; such a request gets status 500 and the cause as its body). Exits after 120 s without a request, or when killed.
"""
import json
import os
import socket
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

state = sys.argv[1]
lock = threading.Lock()
last = [time.time()]
connections = [0]
received = [0]


def append(name, line):
    with lock:
        with open(os.path.join(state, name), "ab") as f:
            f.write(line.encode("latin-1", "replace") + b"\n")


def routes():
    """The routes, or the reason they could not be read. The file stands from the start (the
    owner writes an empty list before the server starts) and is replaced by a rename, so a read
    that fails is a fault of the test's set-up (its folder removed or shared), never "no routes":
    it is answered as such and recorded in "errors"."""
    path = os.path.join(state, "routes.json")
    try:
        with open(path) as f:
            return json.load(f), None
    except (OSError, ValueError) as e:
        return None, "the routes file %s could not be read: %s" % (path, e)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body go out at once: no wait for a delayed acknowledgement between them.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_POST(self):
        self.do_GET()

    def do_GET(self):
        last[0] = time.time()
        length = int(self.headers.get("Content-Length", "0") or "0")
        data = self.rfile.read(length) if length > 0 else b""
        with lock:
            index = received[0]
            received[0] += 1
            with open(os.path.join(state, "reqbody%d" % index), "wb") as f:
                f.write(data)
        append("requests", self.path)
        append("agents", self.headers.get("User-Agent", ""))
        text = data.decode("latin-1")
        table, error = routes()
        route = None if table is None else next(
            (r for r in table if r.get("match", "") in self.path
             and r.get("bodymatch", "") in text), None)
        if error is not None:
            append("errors", "%s (request %s)" % (error, self.path))
            body = ("loopback server: " + error).encode("utf-8", "replace")
            mode, status, headers = "normal", 500, {}
        elif route is None:
            body, mode, status, headers = b"<html>>0", "normal", 200, {}
        else:
            if "body" in route:
                with open(os.path.join(state, route["body"]), "rb") as f:
                    body = f.read()
            else:
                body = route.get("text", "").encode("utf-8")
            mode = route.get("mode", "normal")
            status = route.get("status", 200)
            headers = route.get("headers", {})
        if mode == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            self.close_connection = True
            return
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif mode == "nolength":
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if mode == "stall":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(90)
            self.close_connection = True
            return
        if mode == "drip":
            rate = route.get("rate", 2)
            piece = max(1, rate // 20)
            self.close_connection = True
            try:
                for at in range(0, len(body), piece):
                    self.wfile.write(body[at:at + piece])
                    self.wfile.flush()
                    last[0] = time.time()
                    time.sleep(piece / rate)
            except OSError:
                pass  # the client gave up
            return
        if mode == "chunked":
            for at in range(0, len(body), 65536):
                piece = body[at:at + 65536]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        if mode == "hold":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            waited = time.time()
            release = os.path.join(state, route.get("release", "release"))
            while not os.path.exists(release) and time.time() - waited < 90:
                last[0] = time.time()
                time.sleep(0.02)
            self.wfile.write(body[len(body) // 2:])
            return
        if mode == "pause":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(2)
            self.wfile.write(body[len(body) // 2:])
            return
        if mode == "partial":
            self.wfile.write(body[: len(body) // 2])
            self.close_connection = True
            return
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        conn, addr = super().get_request()
        with lock:
            connections[0] += 1
            with open(os.path.join(state, "connections"), "w") as f:
                f.write(str(connections[0]))
        return conn, addr


def watchdog(server):
    while time.time() - last[0] < 120:
        time.sleep(1)
    os._exit(0)


server = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=watchdog, args=(server,), daemon=True).start()
with open(os.path.join(state, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(state, "port.tmp"), os.path.join(state, "port"))
server.serve_forever()

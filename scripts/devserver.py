#!/usr/bin/env python3
"""Local development server for the updater, on 127.0.0.1 only.

It answers what the update's servers answer:
  - the UDP version query and the news query (default port 17384),
  - the UDP banner query (default port 2009),
  - HTTP GET of a channel folder made by the release tool (the version
    folders with their product descriptions, signatures and payloads).

Every request is logged (stderr, and --log FILE when given). A port of 0
picks a free one; once all sockets listen, one line
  READY {"http": 8080, "udp": 17384, "banner": 2009}
is printed on stdout, so a test can read the ports it got.

Faults for tests (each --fault repeatable; PATTERN is a shell pattern on the
URL path without the leading "/", COUNT how many matching requests suffer it,
default 1, "*" for every one):
  404:PATTERN[:COUNT]          answer 404 Not Found
  stall:PATTERN:BYTES[:COUNT]  send BYTES of the body, then nothing more (the
                               connection stays open until the client leaves)
  drop:PATTERN:BYTES[:COUNT]   send BYTES of the body, then close the connection
  corrupt:PATTERN:OFFSET[:COUNT]  flip the body's byte at OFFSET
Faults can also be replaced while the server runs: PUT /_devserver/faults with
one fault per line (an empty body clears them); GET /_devserver/log returns
the request log, one line per request.
"""

import argparse
import fnmatch
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

HOST = "127.0.0.1"
CONTROL = "/_devserver/"


class Faults:
    """The fault list, shared by the HTTP handler threads."""

    def __init__(self):
        self._lock = threading.Lock()
        self._faults = []

    @staticmethod
    def parse(text):
        parts = text.split(":")
        kind = parts[0]
        if kind == "404" and len(parts) in (2, 3):
            arg, rest = None, parts[2:]
        elif kind in ("stall", "drop", "corrupt") and len(parts) in (3, 4):
            arg, rest = int(parts[2]), parts[3:]
            if arg < 0:
                raise ValueError("negative byte count in fault %r" % text)
        else:
            raise ValueError("unknown fault %r" % text)
        count = rest[0] if rest else "1"
        count = None if count == "*" else int(count)
        return {"kind": kind, "pattern": parts[1], "arg": arg, "left": count, "text": text}

    def replace(self, lines):
        faults = [self.parse(line.strip()) for line in lines if line.strip()]
        with self._lock:
            self._faults = faults

    def take(self, path):
        """The first fault with uses left that matches the path, used once."""
        with self._lock:
            for fault in self._faults:
                if fault["left"] == 0 or not fnmatch.fnmatchcase(path, fault["pattern"]):
                    continue
                if fault["left"] is not None:
                    fault["left"] -= 1
                return dict(fault)
        return None


class Log:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._lines = []
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, line):
        stamp = time.strftime("%H:%M:%S")
        with self._lock:
            self._lines.append(line)
            sys.stderr.write("devserver %s %s\n" % (stamp, line))
            sys.stderr.flush()
            if self._file:
                self._file.write("%s %s\n" % (stamp, line))
                self._file.flush()

    def text(self):
        with self._lock:
            return "".join(line + "\n" for line in self._lines)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vn-devserver"

    def log_message(self, *args):  # the server's own log replaces this
        pass

    def _send(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _local_path(self, url_path):
        """The file below the root that the URL names, or None."""
        relative = urllib.parse.unquote(url_path).lstrip("/")
        if not relative or "\\" in relative or "\0" in relative:
            return None
        if any(part in ("", ".", "..") for part in relative.split("/")):
            return None
        root = self.server.root
        full = os.path.realpath(os.path.join(root, relative))
        if os.path.commonpath([root, full]) != root or not os.path.isfile(full):
            return None
        return full

    def do_PUT(self):
        path = urllib.parse.urlsplit(self.path).path
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8") if length else ""
        if path != CONTROL + "faults":
            self.server.log.write("HTTP PUT %s 405" % path)
            return self._send(405)
        try:
            self.server.faults.replace(body.splitlines())
        except ValueError as e:
            self.server.log.write("HTTP PUT %s 400 %s" % (path, e))
            return self._send(400, str(e).encode())
        self.server.log.write("HTTP PUT %s 200 faults: %s" % (path, ", ".join(body.split()) or "none"))
        self._send(200)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == CONTROL + "log":
            return self._send(200, self.server.log.text().encode())
        fault = self.server.faults.take(path.lstrip("/"))
        note = " [%s]" % fault["text"] if fault else ""
        local = self._local_path(path)
        if fault and fault["kind"] == "404" or local is None:
            self.server.log.write("HTTP %s %s 404%s" % (self.command, path, note))
            return self._send(404, b"not found\n")
        with open(local, "rb") as f:
            body = f.read()
        if fault and fault["kind"] == "corrupt" and fault["arg"] < len(body):
            at = fault["arg"]
            body = body[:at] + bytes([body[at] ^ 0xFF]) + body[at + 1:]
        self.server.log.write("HTTP %s %s 200 %d bytes%s" % (self.command, path, len(body), note))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if fault and fault["kind"] in ("stall", "drop"):
            self.wfile.write(body[:fault["arg"]])
            self.wfile.flush()
            if fault["kind"] == "stall":
                self._stall()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.wfile.write(body)

    def _stall(self):
        # Hold the connection until the client gives up or the server stops.
        self.connection.settimeout(0.2)
        while not self.server.stopping.is_set():
            try:
                if self.connection.recv(4096) == b"":
                    return
            except socket.timeout:
                continue
            except OSError:
                return


class HttpServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that hangs up (or gives up on a stalled answer) is normal.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


def serve_udp(sock, name, answer, log, stopping):
    sock.settimeout(0.2)
    while not stopping.is_set():
        try:
            data, peer = sock.recvfrom(65536)
        except socket.timeout:
            continue
        except OSError:
            return
        reply = answer(data)
        log.write("UDP %s %r from %s:%d -> %s" % (name, data, peer[0], peer[1],
                                                 "%d bytes" % len(reply) if reply is not None else "no answer"))
        if reply is not None:
            sock.sendto(reply, peer)


def udp_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((HOST, port))
    return sock


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, help="channel folder (holds the version folders)")
    parser.add_argument("--http-port", type=int, default=8080)
    parser.add_argument("--udp-port", type=int, default=17384, help="version and news query; -1: none")
    parser.add_argument("--banner-port", type=int, default=2009, help="banner query; -1: none")
    parser.add_argument("--versions", default="",
                        help='version reply, one "number#text" entry per channel separated by ","')
    parser.add_argument("--news", default="Voicenest development server", help="news reply (HTML)")
    parser.add_argument("--banner-image", help="image file the banner reply points at")
    parser.add_argument("--banner-link", default="https://www.voicenest.net/")
    parser.add_argument("--fault", action="append", default=[], help="see above")
    parser.add_argument("--log", help="also append the request log to this file")
    args = parser.parse_args()

    log = Log(args.log)
    faults = Faults()
    try:
        faults.replace(args.fault)
    except ValueError as e:
        parser.error(str(e))

    stopping = threading.Event()
    httpd = HttpServer((HOST, args.http_port), Handler)
    httpd.root = os.path.realpath(args.root)
    httpd.faults = faults
    httpd.log = log
    httpd.stopping = stopping
    http_port = httpd.server_address[1]
    banner_data = None
    if args.banner_image:
        with open(args.banner_image, "rb") as f:
            banner_data = f.read()

    def version_answer(data):
        if data[:2] == b"3\0":
            return args.versions.encode("latin-1") + b"\0"
        if data[:2] == b"*\0":
            return args.news.encode("utf-8") + b"\0"
        return None

    def banner_answer(data):
        if data[:2] != b"\x01\x01" or banner_data is None:
            return None
        url = "http://%s:%d%sbanner" % (HOST, http_port, CONTROL)
        return ("%s,%s" % (url, args.banner_link)).encode("latin-1")

    class BannerAwareHandler(Handler):
        def do_GET(self):
            if urllib.parse.urlsplit(self.path).path == CONTROL + "banner" and banner_data is not None:
                self.server.log.write("HTTP GET %sbanner 200 %d bytes" % (CONTROL, len(banner_data)))
                return self._send(200, banner_data, "image/png")
            return Handler.do_GET(self)

    httpd.RequestHandlerClass = BannerAwareHandler

    ports = {"http": http_port}
    threads = [threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)]
    sockets = []
    for key, port, name, answer in (("udp", args.udp_port, "version query", version_answer),
                                    ("banner", args.banner_port, "banner query", banner_answer)):
        if port < 0:
            continue
        sock = udp_socket(port)
        sockets.append(sock)
        ports[key] = sock.getsockname()[1]
        threads.append(threading.Thread(target=serve_udp, args=(sock, name, answer, log, stopping), daemon=True))
    for t in threads:
        t.start()
    log.write("serving %s on %s" % (httpd.root, ", ".join("%s %d" % kv for kv in ports.items())))
    print("READY " + json.dumps(ports), flush=True)

    try:
        import signal
        signal.signal(signal.SIGTERM, lambda *_: stopping.set())
        while not stopping.is_set():
            stopping.wait(0.5)
    except KeyboardInterrupt:
        pass
    stopping.set()
    httpd.shutdown()
    httpd.server_close()
    for sock in sockets:
        sock.close()


if __name__ == "__main__":
    main()

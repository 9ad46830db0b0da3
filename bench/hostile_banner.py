#!/usr/bin/env python3
"""Measures the peak memory of the real program while it takes a hostile
banner, from the network and from the banner cache.

The demo build (servers on 127.0.0.1) asks the update server, UDP port
17384, for the version and the news, and the banner server, UDP port 2009,
for the banner; responders here answer them. The banner reply names an image
on a web server here (on a port the system picks), which serves the row's
body. From the cache, the row's bytes are the cached image in the program's
temporary directory (TMPDIR) and the banner server is not answered.

Each row runs the program for --seconds (offscreen) and reads its peak
resident size (VmHWM in /proc/PID/status) just before stopping it; a row
whose program grows past --max-mb is stopped then. The columns:

  peak[MB]   the program's peak resident size
  asked      whether the program asked the banner server (from the cache:
             the cached picture was not taken)
  fetched    how many times the web server was asked for the image
  cached     the size of the banner cache's image file at the end, in bytes
             ("-" when there is none)

Rows:

  normal     an ordinary 468 x 60 PNG banner (the reference)
  endless    an endless chunked body of zeros without Content-Length
             (network only)
  gifscreen  a 35-byte GIF: one 1 x 1 frame on a 16383 x 16383 screen
  ztxt       a 468 x 60 PNG with 30 zTXt chunks of 7.9 MB of text each
             (231 KB)

Run it under the lock that guards the shared ports:
  flock /tmp/vn-ports.lock python3 bench/hostile_banner.py --update PATH
"""

import argparse
import http.server
import os
import select
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, extra=b""):
    row = b"\x00" + b"\x1e\x78\xc8" * width
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + extra
            + png_chunk(b"IDAT", zlib.compress(row * height, 9)) + png_chunk(b"IEND", b""))


def ztxt_png():
    text = png_chunk(b"zTXt", b"Comment\x00\x00" + zlib.compress(b"x" * 7900000, 9))
    return png(468, 60, text * 30)


def gif_screen():
    return (b"GIF89a" + struct.pack("<HH", 16383, 16383) + b"\x80\x00\x00\x00\x00\x00\xff\xff\xff"
            b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;")


ENDLESS = None
ROWS = {
    "normal": lambda: png(468, 60),
    "endless": lambda: ENDLESS,
    "gifscreen": gif_screen,
    "ztxt": ztxt_png,
}


class WebServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    body = b""
    stop = threading.Event()
    fetched = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        server.fetched += 1
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Connection", "close")
        try:
            if server.body is ENDLESS:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                piece = b"%x\r\n" % (1 << 20) + bytes(1 << 20) + b"\r\n"
                while not server.stop.is_set():
                    self.wfile.write(piece)
            else:
                self.send_header("Content-Length", str(len(server.body)))
                self.end_headers()
                self.wfile.write(server.body)
        except (BrokenPipeError, ConnectionResetError):
            pass


def udp(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    return sock


def status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run_row(update, body, from_cache, seconds, max_mb):
    work = tempfile.mkdtemp(prefix="vn-banner-")
    version_sock, banner_sock = udp(17384), udp(2009)
    web = WebServer(("127.0.0.1", 0), Handler)
    web.body = body
    web.stop = threading.Event()
    threading.Thread(target=web.serve_forever, daemon=True).start()
    proc = None
    try:
        install, config, tmp = (os.path.join(work, d) for d in ("install", "config", "tmp"))
        for d in (install, config, tmp):
            os.makedirs(d)
        shutil.copy(update, os.path.join(install, "update"))
        image = os.path.join(tmp, "voicenest_banner.jpg")
        if from_cache:
            with open(image, "wb") as f:
                f.write(body)
            with open(os.path.join(tmp, "voicenest_banner.txt"), "wb") as f:
                f.write(b"https%3A%2F%2Fvn.example%2F")
        env = dict(os.environ, VN3_CONFIG_DIR=config, TMPDIR=tmp, QT_QPA_PLATFORM="offscreen")
        start = time.monotonic()
        proc = subprocess.Popen([os.path.join(install, "update")], cwd=install, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        asked = False
        peak = None
        while time.monotonic() - start < seconds and proc.poll() is None:
            ready, _, _ = select.select([version_sock, banner_sock], [], [], 0.05)
            for sock in ready:
                data, peer = sock.recvfrom(64)
                if sock is banner_sock:
                    asked = True
                    if not from_cache:
                        sock.sendto(b"http://127.0.0.1:%d/b.png,https://vn.example/" % web.server_address[1], peer)
                elif data == b"3\0":
                    sock.sendto(b"2#2.0 banner test", peer)
                elif data == b"*\0":
                    sock.sendto(b"banner test\0", peer)
            peak = status_kb(proc.pid, "VmHWM:") or peak
            if peak and peak > max_mb * 1024:
                break
        cached = os.path.getsize(image) if os.path.exists(image) else None
        return peak, asked, web.fetched, cached
    finally:
        web.stop.set()
        if proc is not None:
            proc.kill()
            proc.wait()
        web.shutdown()
        web.server_close()
        version_sock.close()
        banner_sock.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--update", required=True, help="the demo build's update executable")
    parser.add_argument("--rows", default=",".join(ROWS), help="comma-separated rows (default: all)")
    parser.add_argument("--roads", default="network,cache", help="network, cache or both")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long each row runs")
    parser.add_argument("--max-mb", type=int, default=4096, help="peak at which a row is stopped early")
    args = parser.parse_args()

    print("%-10s %-8s %8s %10s %6s %8s %10s" % ("row", "road", "bytes", "peak[MB]", "asked", "fetched", "cached"))
    for row in args.rows.split(","):
        body = ROWS[row]()
        for road in args.roads.split(","):
            if body is ENDLESS and road == "cache":
                continue
            peak, asked, fetched, cached = run_row(os.path.abspath(args.update), body, road == "cache", args.seconds,
                                          args.max_mb)
            print("%-10s %-8s %8s %10s %6s %8d %10s" % (
                row, road, "-" if body is ENDLESS else len(body), "-" if peak is None else "%.1f" % (peak / 1024),
                "yes" if asked else "no", fetched, "-" if cached is None else cached), flush=True)


if __name__ == "__main__":
    sys.exit(main())

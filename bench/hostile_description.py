#!/usr/bin/env python3
"""Measures the real program against a hostile file server.

Step one of the demo build (servers on 127.0.0.1, HTTP port 18080) fetches
the packed updater description and its ".sig" file. A small HTTP server here
answers them in hostile ways, one row at a time:

  packed_length     packed description without end, Content-Length of 1 TiB
  packed_nolength   the same without Content-Length
  packed_chunked    the same with chunked transfer coding
  packed_gzip       an endless gzip stream of zeros, sent as
                    "Content-Encoding: gzip" whatever the request asked for
  sig_nolength      a valid packed description, then a ".sig" without end
  sig_gzip          the same with an endless gzip ".sig"
  unpack_large      a valid container of a 256 MiB description (about 40 KB
                    packed) and a ".sig" of 128 bytes

scripts/devserver.py answers the UDP version query (version 2). The program
runs offscreen under /usr/bin/time -v until it has ended its run (nothing
moved on the wire, in its files or in its memory for QUIET seconds) or the
time limit passes, then it is killed: a failed run keeps its window open.

Reported per row: seconds from the program's start (which waits 2 s before
it begins) until the run ended ("-" when it was still going at the limit); CPU seconds; peak memory (maximum resident
set size); the largest size the program's temporary files reached; the bytes
it wrote through write calls (wchar of /proc/PID/io, nearly all of it into
files); the requests it made; the bytes the server sent; and the
Accept-Encoding it asked with.

Run it under the lock that guards the shared ports:
  flock /tmp/vn-ports.lock python3 bench/hostile_description.py --update PATH
"""

import argparse
import http.server
import lzma
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DEVSERVER = os.path.join(HERE, "..", "scripts", "devserver.py")
VERSION = 2
PACKED = "update_linux_x86.ini._lzma2_"
SIG = "update_linux_x86.ini.sig"
TIB = 1 << 40
# Seconds without any change on the wire, in the files or in memory that end
# a row.
QUIET = 3.0


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def container(content):
    """A directive-1 LZMA file container: magic, checksum (CRC-32 without
    its final inversion), directive, then one LZMA2 block (property byte,
    unpacked size, raw stream with its end marker)."""
    dictionary = 1 << 20  # property byte 16
    stream = lzma.compress(content, format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA2, "preset": 0, "dict_size": dictionary}])
    checksum = ~zlib.crc32(content) & 0xFFFFFFFF
    return varint(0x07EA1769) + varint(checksum) + varint(1) + bytes([16]) + varint(len(content)) + stream


def endless_gzip():
    """The start of a gzip stream of zeros and a piece that continues it for
    ever (after a full flush every further block compresses alike)."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = bytes(1 << 20)
    first = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
    unit = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
    return first, unit


DESCRIPTION = b"[files]\nreadme.txt=" + b"0" * 128 + b"::12\n"

ROWS = {
    "packed_length": {PACKED: ("endless", "length")},
    "packed_nolength": {PACKED: ("endless", "close")},
    "packed_chunked": {PACKED: ("endless", "chunked")},
    "packed_gzip": {PACKED: ("gzip", "close")},
    "sig_nolength": {PACKED: ("body", lambda: container(DESCRIPTION)), SIG: ("endless", "close")},
    "sig_gzip": {PACKED: ("body", lambda: container(DESCRIPTION)), SIG: ("gzip", "close")},
    "unpack_large": {PACKED: ("body", lambda: container(b"\n" * (256 << 20))), SIG: ("body", lambda: bytes(128))},
}


class Hostile(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.rsplit("/", 1)[-1]
        plan = self.server.plan.get(name)
        self.server.requests.append((time.monotonic(), name, self.headers.get("Accept-Encoding")))
        if plan is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        kind, arg = plan
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        if kind == "body":
            body = self.server.bodies[name]
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.server.sent += len(body)
            return
        if kind == "gzip":
            self.send_header("Content-Encoding", "gzip")
            first, unit = self.server.gzip
        else:
            first, unit = b"", b"x" * (1 << 20)
        if arg == "length":
            self.send_header("Content-Length", str(TIB))
        if arg == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = first
        try:
            while True:
                piece = piece or unit
                if arg == "chunked":
                    piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
                self.wfile.write(piece)
                self.server.sent += len(piece)
                piece = b""
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def tree_size(path):
    total = 0
    for root, _dirs, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(root, f)).st_size
            except OSError:
                pass
    return total


def read_rss_mib(pid):
    """Resident memory of the process in whole MiB."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
    except (OSError, IndexError, ValueError):
        pass
    return 0


def read_wchar(pid):
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run_row(update, row, limit, port):
    work = tempfile.mkdtemp(prefix="vn-hostile-")
    try:
        install, config, tmp, channel = (os.path.join(work, d) for d in ("install", "config", "tmp", "channel"))
        for d in (install, config, tmp, channel):
            os.makedirs(d)
        shutil.copy(update, os.path.join(install, "update"))

        server = Server(("127.0.0.1", port), Hostile)
        server.plan, server.bodies, server.requests, server.sent = ROWS[row], {}, [], 0
        server.gzip = endless_gzip()
        for name, (kind, arg) in server.plan.items():
            if kind == "body":
                server.bodies[name] = arg()
        threading.Thread(target=server.serve_forever, daemon=True).start()

        dev = subprocess.Popen([sys.executable, DEVSERVER, "--root", channel, "--http-port", "0",
                                "--banner-port", "-1", "--versions", "%d#hostile" % VERSION],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if "READY" not in dev.stdout.readline():
            raise SystemExit("devserver did not start")

        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", VN3_CONFIG_DIR=config, TMPDIR=tmp)
        timefile, errfile = os.path.join(work, "time.txt"), os.path.join(work, "stderr.txt")
        start = time.monotonic()
        with open(errfile, "w") as err:
            proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", timefile, os.path.join(install, "update")],
                                    cwd=install, env=env, stdout=subprocess.DEVNULL, stderr=err)
        pid = None
        for _ in range(200):
            try:
                with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                    pid = int(f.read().split()[0])
                break
            except (OSError, IndexError, ValueError):
                time.sleep(0.01)
        # The program writes no diagnostics: it has ended its run when nothing
        # moves any more, neither on the wire nor in its files or memory.
        peak_disk, wchar, ended_after = 0, 0, None
        last_state, last_change = None, time.monotonic()
        while time.monotonic() - start < limit and proc.poll() is None:
            size = tree_size(tmp)
            peak_disk = max(peak_disk, size)
            if pid is not None:
                wchar = read_wchar(pid) or wchar
            # Not wchar: the event loop's wake-ups write a few bytes all the
            # time. Memory counts: a program inflating a reply in memory is
            # busy, not done.
            state = (size, len(server.requests), server.sent, read_rss_mib(pid) if pid is not None else 0)
            now = time.monotonic()
            if state != last_state:
                last_state, last_change = state, now
            elif server.requests and now - last_change > QUIET:
                ended_after = last_change - start
                break
            time.sleep(0.05)
        if pid is not None:
            wchar = read_wchar(pid) or wchar
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        proc.wait()
        dev.terminate()
        dev.wait()
        server.shutdown()
        server.server_close()

        rss, cpu = 0, 0.0
        with open(timefile) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    rss = int(line.split()[-1])
                if "User time" in line or "System time" in line:
                    cpu += float(line.split()[-1])
        encodings = sorted({str(r[2]) for r in server.requests})
        return {"row": row, "ended_after": ended_after, "cpu": cpu, "rss_kib": rss, "peak_disk": peak_disk, "wchar": wchar,
                "requests": len(server.requests), "sent": server.sent, "accept_encoding": ",".join(encodings)}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--update", required=True, help="the demo build's update executable")
    parser.add_argument("--rows", default=",".join(ROWS), help="comma-separated rows (default: all)")
    parser.add_argument("--limit", type=float, default=30.0, help="seconds before a row is stopped")
    parser.add_argument("--port", type=int, default=18080, help="the demo build's HTTP port")
    args = parser.parse_args()

    mib = 1024.0 * 1024.0
    print("%-16s %8s %7s %9s %10s %11s %8s %10s  %s" % ("row", "ended[s]", "cpu[s]", "peak MiB", "disk MiB",
                                                        "written MiB", "requests", "sent MiB", "Accept-Encoding"))
    for row in args.rows.split(","):
        r = run_row(os.path.abspath(args.update), row, args.limit, args.port)
        ended = "-" if r["ended_after"] is None else "%.1f" % r["ended_after"]
        print("%-16s %8s %7.1f %9.1f %10.2f %11.2f %8d %10.1f  %s" % (
            r["row"], ended, r["cpu"], r["rss_kib"] / 1024.0, r["peak_disk"] / mib, r["wchar"] / mib,
            r["requests"], r["sent"] / mib, r["accept_encoding"]), flush=True)


if __name__ == "__main__":
    main()

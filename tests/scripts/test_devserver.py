#!/usr/bin/env python3
"""The development server: its answers, its faults, and its refusals."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "devserver.py")
BODY = bytes(range(256)) * 40


class DevServer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = os.path.join(self.dir.name, "channel")
        os.makedirs(os.path.join(root, "7", "files"))
        with open(os.path.join(root, "7", "files", "a.bin"), "wb") as f:
            f.write(BODY)
        with open(os.path.join(self.dir.name, "secret"), "w") as f:
            f.write("outside the root")
        image = os.path.join(self.dir.name, "banner.png")
        with open(image, "wb") as f:
            f.write(b"image")
        self.log = os.path.join(self.dir.name, "log")
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--root", root, "--http-port", "0", "--udp-port", "0", "--banner-port", "0",
             "--versions", "7#7.0,8#8.0 beta", "--news", "Neuigkeit \u00e4", "--banner-image", image, "--log", self.log,
             "--fault", "404:7/files/a.bin:2", "--fault", "corrupt:7/files/a.bin:3:1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.assertTrue(line.startswith("READY "), line)
        self.ports = json.loads(line[6:])
        self.base = "http://127.0.0.1:%d/" % self.ports["http"]

    def tearDown(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.dir.cleanup()

    def get(self, path):
        try:
            with urllib.request.urlopen(self.base + path, timeout=5) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as e:
            return e.code, b""

    def udp(self, port, request):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(request, ("127.0.0.1", port))
            return s.recv(4096)

    def put_faults(self, text):
        request = urllib.request.Request(self.base + "_devserver/faults", data=text.encode(), method="PUT")
        with urllib.request.urlopen(request, timeout=5) as reply:
            return reply.status

    def test_faults_come_in_order_and_run_out(self):
        corrupted = bytearray(BODY)
        corrupted[3] ^= 0xFF
        self.assertEqual([self.get("7/files/a.bin") for _ in range(4)],
                         [(404, b""), (404, b""), (200, bytes(corrupted)), (200, BODY)])

    def test_stall_and_drop_cut_the_body(self):
        self.assertEqual(self.put_faults("drop:7/*:100\nstall:7/*:10\n"), 200)
        with urllib.request.urlopen(self.base + "7/files/a.bin", timeout=5) as reply:
            with self.assertRaises(Exception):  # announced length, 100 bytes, then the end
                reply.read()
        with urllib.request.urlopen(self.base + "7/files/a.bin", timeout=1) as reply:
            with self.assertRaises((socket.timeout, TimeoutError)):
                reply.read()
        # A new list replaces the whole old one, the command line's included.
        self.assertEqual(self.put_faults(""), 200)
        self.assertEqual(self.get("7/files/a.bin"), (200, BODY))

    def test_nothing_outside_the_root(self):
        for path in ("../secret", "7/../../secret", "%2e%2e/secret", "7/files/", ""):
            self.assertEqual(self.get(path)[0], 404, path)

    def test_udp_answers(self):
        self.assertEqual(self.udp(self.ports["udp"], b"3\0"), b"7#7.0,8#8.0 beta\0")
        self.assertEqual(self.udp(self.ports["udp"], b"*\0"), "Neuigkeit \u00e4".encode() + b"\0")
        image_url, link = self.udp(self.ports["banner"], b"\x01\x01").decode("latin-1").split(",")
        self.assertEqual(link, "https://www.voicenest.net/")
        with urllib.request.urlopen(image_url, timeout=5) as reply:
            self.assertEqual(reply.read(), b"image")

    def test_every_request_is_logged(self):
        self.get("7/files/a.bin")
        self.udp(self.ports["udp"], b"3\0")
        with open(self.log) as f:
            log = f.read()
        self.assertIn("HTTP GET /7/files/a.bin 404 [404:7/files/a.bin:2]", log)
        self.assertIn("UDP version query", log)


if __name__ == "__main__":
    unittest.main()

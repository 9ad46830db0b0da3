#!/usr/bin/env python3
"""Measures how long the real program takes to a responding window when the
news text is hostile, and how tall the window becomes.

The demo build (servers on 127.0.0.1) asks the update server, UDP port
17384, for the version ("3") and the news ("*"); a responder here answers
them, one row of news at a time. The news reaches the news line by two
roads, both measured:

  udp    step one without arguments: the news is the server's reply
  argv   step two: the news is the last argument of the command line
         (what step one hands to the new updater)

The window is responding once its event loop runs. The banner lookup is the
first thing that needs it (its host name is resolved through the event
loop), so the time from the program's start until the banner query reaches
UDP port 2009 here is the time to a responding window. The program starts
offscreen, or under Xvfb with --xvfb, where the window's height is read with
xwininfo once it responds. Each row is stopped at --limit seconds ("-").

Rows:

  plain          ordinary news: text, a link and the "URL=" comment
  tableN         "<table><tr><td>" repeated N times, then "x" (272: 4081
                 bytes, about the most the news reply carries)
  list30, div200, blockquote200
                 deep lists, divs and blockquotes
  cellpadding    "<table cellpadding=800000><tr><td>x</td></tr></table>"

Run it under the lock that guards the shared ports:
  flock /tmp/vn-ports.lock python3 bench/hostile_news.py --update PATH
"""

import argparse
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROWS = {
    "plain": 'Voicenest 2.0 is out <a href="https://www.voicenest.net/">read more</a>'
             '<!--URL=https://www.voicenest.net/-->',
    "table12": "<table><tr><td>" * 12 + "x",
    "table16": "<table><tr><td>" * 16 + "x",
    "table18": "<table><tr><td>" * 18 + "x",
    "table20": "<table><tr><td>" * 20 + "x",
    "table30": "<table><tr><td>" * 30 + "x",
    "table272": "<table><tr><td>" * 272 + "x",
    "list30": "<ul><li>" * 30 + "x",
    "div200": "<div>" * 200 + "x",
    "blockquote200": "<blockquote>" * 200 + "x",
    "cellpadding": "<table cellpadding=800000><tr><td>x</td></tr></table>",
}


def udp(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    return sock


def window_height(display):
    try:
        out = subprocess.run(["xwininfo", "-display", display, "-name", "Voicenest 3 Client Update"],
                             capture_output=True, text=True, timeout=5).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    for line in out.splitlines():
        if line.strip().startswith("Height:"):
            return int(line.split()[-1])
    return None


def run_row(update, road, news, limit, display):
    work = tempfile.mkdtemp(prefix="vn-news-")
    version_sock, banner_sock = udp(17384), udp(2009)
    proc = None
    try:
        install, config, tmp = (os.path.join(work, d) for d in ("install", "config", "tmp"))
        for d in (install, config, tmp):
            os.makedirs(d)
        shutil.copy(update, os.path.join(install, "update"))
        args = [os.path.join(install, "update")]
        if road == "argv":
            args += ["--clientupdate", "client_linux_x86", "2", "#", news]
        env = dict(os.environ, VN3_CONFIG_DIR=config, TMPDIR=tmp)
        if display:
            env["DISPLAY"] = display
            env.pop("QT_QPA_PLATFORM", None)
        else:
            env["QT_QPA_PLATFORM"] = "offscreen"
        start = time.monotonic()
        proc = subprocess.Popen(args, cwd=install, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        responded = None
        while responded is None and time.monotonic() - start < limit and proc.poll() is None:
            ready, _, _ = select.select([version_sock, banner_sock], [], [], 0.05)
            for sock in ready:
                data, peer = sock.recvfrom(64)
                if sock is banner_sock:
                    responded = time.monotonic() - start
                elif data == b"3\0":
                    sock.sendto(b"2#2.0 news test", peer)
                elif data == b"*\0":
                    sock.sendto(news.encode("utf-8") + b"\0", peer)
        height = None
        if responded is not None and display:
            time.sleep(0.5)
            height = window_height(display)
        return responded, height
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        version_sock.close()
        banner_sock.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--update", required=True, help="the demo build's update executable")
    parser.add_argument("--rows", default=",".join(ROWS), help="comma-separated rows (default: all)")
    parser.add_argument("--roads", default="udp,argv", help="udp, argv or both")
    parser.add_argument("--limit", type=float, default=120.0, help="seconds before a row is stopped")
    parser.add_argument("--xvfb", metavar="DISPLAY", help="run under Xvfb on this display (e.g. :93)")
    args = parser.parse_args()

    xvfb = None
    if args.xvfb:
        xvfb = subprocess.Popen(["Xvfb", args.xvfb, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
    try:
        print("%-14s %-5s %6s %12s %10s" % ("row", "road", "bytes", "respond[s]", "height"))
        for row in args.rows.split(","):
            for road in args.roads.split(","):
                news = ROWS[row]
                responded, height = run_row(os.path.abspath(args.update), road, news, args.limit, args.xvfb)
                print("%-14s %-5s %6d %12s %10s" % (
                    row, road, len(news.encode("utf-8")), "-" if responded is None else "%.2f" % responded,
                    "-" if height is None else height), flush=True)
    finally:
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())

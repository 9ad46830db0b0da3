#!/usr/bin/env python3
"""The sandbox of the 32-bit x86 tests (scripts/i386-sandbox.py): no signal
sent from inside reaches a process outside, neither to every process
(kill -1) nor to the sender's process group (kill 0); the command leads a
session and process group of its own; its time limit ends everything inside.

The signals sent are SIGURG and SIGWINCH, whose default action is to be
ignored, caught by the witnesses: if the sandbox ever failed, the check would
harm nothing. Needs user namespaces (it runs as any user that may make them);
without them every case is skipped and the program exits 77.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "i386-sandbox.py")
SKIP_STATUS = 77

# A process outside the sandbox that records the harmless signals it gets.
# As the starter it runs the sandbox and waits for it (bounded); as a
# bystander it waits until its standard input closes (bounded).
WITNESS = r"""
import json, signal, subprocess, sys, time
got = []
for s in (signal.SIGURG, signal.SIGWINCH):
    signal.signal(s, lambda n, f: got.append(signal.Signals(n).name))
if sys.argv[1] == "starter":
    try:
        rc = subprocess.run(json.loads(sys.argv[2]), timeout=60, stdin=subprocess.DEVNULL).returncode
    except subprocess.TimeoutExpired:
        rc = "timeout"
else:
    print("READY", flush=True)
    sys.stdin.read()
    rc = None
time.sleep(0.2)  # a signal sent just before the end is handled by now
print(json.dumps({"rc": rc, "got": got}), flush=True)
"""


def namespaces_available():
    """False, and why, when this machine refuses the namespaces themselves;
    any other failure of the sandbox is left to the cases to show."""
    r = subprocess.run([sys.executable, SANDBOX, "--", "true"], capture_output=True, text=True, timeout=30)
    if r.returncode != 0 and "unshare:" in r.stderr:
        return False, r.stderr.strip()
    return True, ""


AVAILABLE, WHY = namespaces_available()


def leftovers(marker):
    """Processes of this machine whose command line holds the marker."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


@unittest.skipUnless(AVAILABLE, f"user namespaces are not available here: {WHY}")
class SignalsStayInside(unittest.TestCase):
    def run_with_witnesses(self, command):
        """Runs the command in the sandbox, started by a witness, beside a
        second witness of the same process group (the starter's caller and
        its other children). Returns the sandbox's status and what each
        witness received."""
        bystander = subprocess.Popen([sys.executable, "-c", WITNESS, "bystander"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, process_group=0)
        try:
            self.assertEqual(bystander.stdout.readline().strip(), "READY")
            group = bystander.pid
            env = dict(os.environ, OUTER_PGID=str(group))
            starter = subprocess.Popen([sys.executable, "-c", WITNESS, "starter",
                                        json.dumps([sys.executable, SANDBOX, "--"] + command)],
                                       stdout=subprocess.PIPE, text=True, process_group=group, env=env)
            out, _ = starter.communicate(timeout=90)
            started = json.loads(out)
            out, _ = bystander.communicate(timeout=10)  # closes its input
            return started["rc"], started["got"], json.loads(out)["got"]
        finally:
            if bystander.poll() is None:
                bystander.kill()
                bystander.wait(10)

    def test_signals_from_inside(self):
        # (what the row shows, the command inside the sandbox)
        rows = [
            # The sleep gives kill -1 a process to reach, so that it succeeds;
            # it ends with the sandbox.
            ("kill -1 reaches no process outside", ["sh", "-c", "sleep 30 & kill -s URG -- -1"]),
            ("kill 0 reaches only the command's own group", ["sh", "-c", "kill -s WINCH 0"]),
            ("kill of the sender's own group by its id", [sys.executable, "-c",
                                                          "import os, signal; os.killpg(os.getpgrp(), signal.SIGURG)"]),
            ("kill 0 from a grandchild in the background", ["sh", "-c", "(sleep 0.1; kill -s URG 0) & wait"]),
            ("the outside group's id named from inside", ["sh", "-c", 'kill -s URG -- "-$OUTER_PGID" 2>/dev/null; exit 0']),
        ]
        for name, command in rows:
            with self.subTest(name):
                rc, starter_got, bystander_got = self.run_with_witnesses(command)
                self.assertEqual(rc, 0, "the sandbox's status")
                self.assertEqual({"starter": starter_got, "beside the starter": bystander_got},
                                 {"starter": [], "beside the starter": []}, "signals that reached processes outside")

    def test_command_leads_session_and_group(self):
        check = "import os, sys; sys.exit(0 if os.getsid(0) == os.getpgrp() == os.getpid() > 1 else 3)"
        r = subprocess.run([sys.executable, SANDBOX, "--", sys.executable, "-c", check], timeout=30)
        self.assertEqual(r.returncode, 0)


@unittest.skipUnless(AVAILABLE, f"user namespaces are not available here: {WHY}")
class TimeLimit(unittest.TestCase):
    def test_limit(self):
        # (what the row shows, limit, command, expected status, what the
        #  command prints, whether the limit ends it)
        rows = [
            ("a command past the limit is ended with 124", 1, ["sleep", "{m}"], 124, "", True),
            ("what left the command's session ends too", 1,
             ["sh", "-c", "setsid sleep {m} & sleep {m}"], 124, "", True),
            ("the command may clean up on SIGTERM", 1,
             ["sh", "-c", "trap 'echo cleaned up; exit 3' TERM; sleep {m} & wait"], 124, "cleaned up\n", True),
            ("a command that ignores SIGTERM ends 10 s later", 1,
             ["sh", "-c", "trap '' TERM; sleep {m}"], 124, "", True),
            ("within the limit the status passes through", 30, ["sh", "-c", "exit 7"], 7, "", False),
        ]
        for name, limit, command, status, output, limited in rows:
            with self.subTest(name):
                marker = f"100.{uuid.uuid4().int % 10**9:09d}"
                command = [word.replace("{m}", marker) for word in command]
                start = time.monotonic()
                r = subprocess.run([sys.executable, SANDBOX, "--timeout", str(limit), "--"] + command,
                                   capture_output=True, text=True, timeout=60)
                took = time.monotonic() - start
                self.assertEqual((r.returncode, r.stdout), (status, output), r.stderr)
                if limited:
                    self.assertIn(f"time limit of {limit} s reached", r.stderr)
                    self.assertLess(took, limit + 10 + 10)
                self.assertEqual(leftovers(marker), [], "processes left running")


def main():
    result = unittest.main(exit=False, verbosity=2).result
    if not AVAILABLE:
        print(f"SKIPPED: user namespaces are not available here: {WHY}", file=sys.stderr)
        sys.exit(SKIP_STATUS)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

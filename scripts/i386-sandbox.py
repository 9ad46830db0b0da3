#!/usr/bin/env python3
"""Runs a command in namespaces of its own, for the 32-bit x86 tests:

  python3 scripts/i386-sandbox.py [--emulator PATH] [--timeout SECONDS] -- COMMAND [ARG...]

- A PID namespace: the command and everything it starts see only each other,
  so no signal they send reaches a process outside, not even kill(-1). An
  emulator that loses a child's process id turns a later kill of that child
  into kill(-1); here that ends the sandbox and nothing else. Whatever is
  left when the command ends is killed with the namespace.
- A session and process group of its own for the command, and another for
  process 1 of the namespace: a process group can hold processes of several
  PID namespaces, so kill(0), or a kill of the group whose id reads 0 inside,
  would otherwise reach the caller and its group outside.
- --timeout: when the command has not ended after that many seconds, the
  sandbox says so and sends SIGTERM to the command's process group, so that
  it can clean up; when the command ends, or 10 s later, process 1 of the
  namespace ends, which kills everything inside. Exits with 124 then, as
  timeout(1) does.
- A user namespace, with a binfmt_misc of its own: with --emulator, i386
  programs that the tests start (death tests, the updater, its helpers) run
  under that emulator. The machine's own binfmt_misc is never touched.
  Run as root, every user and group id maps to itself, so tests that hand
  files to other users still can; otherwise the caller's ids map to
  themselves.
- A mount namespace for the two mounts: /proc of the new PID namespace and
  the private binfmt_misc.

Exits with the command's status (128 + signal when a signal ended it), 124
when the time limit was reached.
"""
import argparse
import ctypes
import os
import signal
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
MS_NOSUID, MS_NODEV, MS_NOEXEC = 0x2, 0x4, 0x8
MS_REC, MS_PRIVATE = 0x4000, 0x40000
PR_SET_PDEATHSIG = 1
# Seconds between the time limit's SIGTERM to the command and the end of
# everything in the sandbox.
KILL_AFTER = 10

# The ELF header of an i386 executable or shared object (ET_EXEC, ET_DYN) and
# the bits of it that must match: the usual binfmt_misc entry for qemu-i386.
I386_MAGIC = b"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
I386_MASK = b"\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"

libc = ctypes.CDLL(None, use_errno=True)


def check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def mount(source, target, fstype, flags=0):
    check(libc.mount(source.encode(), target.encode(), fstype.encode() if fstype else None, flags, None),
          f"mount {target}")


def binfmt_escape(data):
    return "".join(f"\\x{b:02x}" for b in data)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def map_ids(pid):
    if os.geteuid() == 0:
        uid_map = gid_map = "0 0 4294967295\n"
    else:
        uid_map = f"{os.geteuid()} {os.geteuid()} 1\n"
        gid_map = f"{os.getegid()} {os.getegid()} 1\n"
        write(f"/proc/{pid}/setgroups", "deny")
    write(f"/proc/{pid}/uid_map", uid_map)
    write(f"/proc/{pid}/gid_map", gid_map)


def init(command, emulator):
    """Process 1 of the new PID namespace: mounts, then runs the command and
    reaps every orphan until the command ends."""
    # Out of the caller's session and process group; see the top.
    os.setsid()
    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    if emulator:
        binfmt = "/proc/sys/fs/binfmt_misc"
        mount("binfmt_misc", binfmt, "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        # F: the emulator is opened now, so it is found whatever the
        # program's own mount view is later.
        write(f"{binfmt}/register",
              f":vn-i386:M::{binfmt_escape(I386_MAGIC)}:{binfmt_escape(I386_MASK)}:{emulator}:F")
    child = os.fork()
    if child == 0:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        try:
            os.setsid()
            os.execvp(command[0], command)
        except OSError as e:
            print(f"i386-sandbox: cannot run {command[0]}: {e}", file=sys.stderr)
            os._exit(127)

    def ask_to_end(signum, frame):
        # The time limit (see main) asks the command's group to end first.
        try:
            os.killpg(child, signal.SIGTERM)
        except OSError:  # the command has not made its group yet
            os.kill(child, signal.SIGTERM)
    signal.signal(signal.SIGTERM, ask_to_end)
    status = 1
    while True:
        try:
            pid, wstatus = os.wait()
        except ChildProcessError:
            break
        if pid == child:
            status = os.waitstatus_to_exitcode(wstatus)
            status = 128 - status if status < 0 else status
            break
    # Leaving kills whatever is still running in the namespace.
    return status


def main():
    parser = argparse.ArgumentParser(description="run a command in PID, user and mount namespaces of its own")
    parser.add_argument("--emulator", help="register this emulator for i386 programs inside the sandbox")
    parser.add_argument("--timeout", type=float, metavar="SECONDS",
                        help="end everything inside when the command has not ended after this many seconds")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    if args.timeout is not None and args.timeout <= 0:
        parser.error("--timeout must be more than 0")
    emulator = os.path.realpath(args.emulator) if args.emulator else None
    timeout = args.timeout

    ready_r, ready_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(ready_r)
        os.close(mapped_w)
        try:
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID), "unshare")
            os.write(ready_w, b"u")
            if os.read(mapped_r, 1) != b"m":
                os._exit(1)
            mount("none", "/", None, MS_REC | MS_PRIVATE)
            first = os.fork()  # process 1 of the new PID namespace
            if first == 0:
                libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
                os._exit(init(command, emulator))
            expired = []
            if timeout:
                def expire(signum, frame):
                    if not expired:
                        print(f"i386-sandbox: time limit of {timeout:g} s reached; ending '{' '.join(command)}' "
                              f"and everything else in the sandbox (SIGTERM to the command, SIGKILL to all "
                              f"after {KILL_AFTER} s)", file=sys.stderr, flush=True)
                        expired.append(True)
                        os.kill(first, signal.SIGTERM)
                        signal.setitimer(signal.ITIMER_REAL, KILL_AFTER)
                    else:
                        os.kill(first, signal.SIGKILL)
                signal.signal(signal.SIGALRM, expire)
                signal.setitimer(signal.ITIMER_REAL, timeout)
            # When process 1 ends, the kernel kills every other process of
            # the namespace before process 1 can be reaped.
            _, wstatus = os.waitpid(first, 0)
            signal.setitimer(signal.ITIMER_REAL, 0)
            if expired:
                os._exit(124)
            os._exit(os.waitstatus_to_exitcode(wstatus) if os.WIFEXITED(wstatus) else 1)
        except OSError as e:
            print(f"i386-sandbox: {e}", file=sys.stderr)
            os._exit(1)
    os.close(ready_w)
    os.close(mapped_r)
    try:
        if os.read(ready_r, 1) == b"u":
            map_ids(child)
            os.write(mapped_w, b"m")
    except OSError as e:
        print(f"i386-sandbox: cannot map ids: {e}", file=sys.stderr)
    os.close(mapped_w)
    # A signal to the sandbox's starter ends the sandbox too.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda s, f: os.kill(child, signal.SIGKILL))
    _, wstatus = os.waitpid(child, 0)
    sys.exit(os.waitstatus_to_exitcode(wstatus) if os.WIFEXITED(wstatus) else 1)


if __name__ == "__main__":
    main()

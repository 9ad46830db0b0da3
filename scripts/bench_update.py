#!/usr/bin/env python3
"""Step two of an update against the same work done by standard tools.

  bench_update.py --update BIN --vnrelease BIN --key PRIVATE.der
                  [--size MB] [--changed N] [--rounds N] [--work DIR]

Makes an install of about SIZE MB (default 200) and a new version of it in
which N files (default 50) changed: a quarter shipped plain, a quarter patched,
and a quarter each gzip and LZMA containers (files new in this version: for
a file the client has, a patch always beats a packed copy). The release tool writes the
release; scripts/devserver.py serves it on 127.0.0.1. Then, in turns, on a
fresh copy of the old install each time:

  updater  step two of `update`, started as step one would start it (from its
           temporary folder with --clientupdate), until it has exited;
  script   a shell script doing the same work with standard tools: curl
           (6 transfers at once) of the descriptions and of each payload that
           step two fetches, sha512sum of the installed files and of every
           download, gunzip, `vnrelease restore` and `vnrelease apply`,
           sha512sum of every result, cp into the install.

Reported: wall time and peak resident memory (largest single process) per
round, medians, and the ratio updater / script. The updater's time includes
its fixed waits (2000 ms before the update starts, 1000 ms before it hands
over to the client); the ratio is also given without them.
"""

import argparse
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FIXED_WAITS = 3.0
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def text_bytes(rng, size):
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 9))).encode() for _ in range(2000)]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choices(words, k=64)) + b"\n"
    return bytes(out[:size])


def binary_bytes(rng, size):
    # Structured like code: repeated records with varying fields.
    out = bytearray()
    while len(out) < size:
        out += bytes([0x55, 0x89, 0xE5]) + rng.randbytes(5) + bytes([0xE8]) + rng.randbytes(4) + bytes(3)
    return bytes(out[:size])


def touch(rng, data, edits):
    data = bytearray(data)
    for _ in range(edits):
        at = rng.randrange(len(data) - 16)
        data[at:at + 8] = rng.randbytes(8)
    return bytes(data)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_trees(work, size_mb, changed):
    rng = random.Random(17)
    old, new = os.path.join(work, "old"), os.path.join(work, "new")
    total = size_mb * 1000000
    changed_size = total // 2 // changed
    kinds = ["plain", "gzip", "lzma", "patch"]
    for i in range(changed):
        kind = kinds[i % 4]
        name = "changed/%s/file%02d.%s" % (kind, i, {"plain": "bin", "gzip": "txt", "lzma": "dat", "patch": "so"}[kind])
        if kind == "plain":
            a, b = rng.randbytes(changed_size), rng.randbytes(changed_size)
        elif kind in ("gzip", "lzma"):
            # New in this version: for a file the client has, a patch always
            # beats a packed copy.
            a, b = None, text_bytes(rng, changed_size)
        else:
            a = binary_bytes(rng, changed_size)
            b = touch(rng, a, 40)
        if a is not None:
            write(os.path.join(old, name), a)
        write(os.path.join(new, name), b)
    unchanged = 150
    for i in range(unchanged):
        data = rng.randbytes(total // 2 // unchanged)
        for tree in (old, new):
            write(os.path.join(tree, "data/part%03d.bin" % i), data)
    for tree in (old, new):
        write(os.path.join(tree, "vn3client_linux_x86"), b"client")
        path = os.path.join(tree, "vn3client_runscript.sh")
        write(path, b"#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o755)
    return old, new


def start_server(channel, log):
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "devserver.py"), "--root", channel,
                             "--http-port", "0", "--udp-port", "-1", "--banner-port", "-1", "--log", log],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line.startswith("READY "):
        proc.kill()
        sys.exit("bench: the development server did not start")
    return proc, json.loads(line[6:])["http"]


def peak_children_kb():
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def run_measured(argv, **kw):
    """Wall time and peak RSS (kB) of one command, in a fresh helper process
    so that the peak is this command's alone."""
    helper = ("import resource,subprocess,sys,time,json;t=time.monotonic();"
              "r=subprocess.run(sys.argv[1:]).returncode;"
              "print(json.dumps([r,time.monotonic()-t,resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]))")
    out = subprocess.run([sys.executable, "-c", helper] + argv, stdout=subprocess.PIPE, text=True, **kw)
    status, seconds, peak = json.loads(out.stdout.strip().splitlines()[-1])
    return status, seconds, peak


def client_downloads(ini_path, install):
    """The payloads step two fetches for this install, as the updater decides."""
    import configparser
    import hashlib
    parser = configparser.RawConfigParser(delimiters=("=",))
    parser.optionxform = str
    parser.read(ini_path)

    def digest(path):
        h = hashlib.sha512()
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        return h.hexdigest()

    jobs = []
    for section in parser.sections():
        if section == "delete":
            continue
        items = {k.replace("\\", "/"): v for k, v in parser.items(section)}
        patches = {v.split("::")[4]: (k, v.split("::")) for k, v in items.items() if k.endswith("_patch_")}
        for key, value in items.items():
            if key.endswith("_patch_"):
                continue
            f = value.split("::")
            target = f[4] if len(f) == 5 else key
            final = f[2] if len(f) == 5 else f[0]
            installed = os.path.join(install, target)
            have = digest(installed) if os.path.isfile(installed) else None
            if target in patches and have == patches[target][1][2]:
                jobs.append(("patch", section, patches[target][0], patches[target][1][0], target, final))
            elif have != final:
                kind = "plain" if len(f) == 2 else ("lzma" if key.endswith("._lzma2_") else "gzip")
                jobs.append((kind, section, key, f[0], target, final))
    return jobs


def shell_script(jobs, base, version, install, scratch, vnrelease):
    lines = ["#!/usr/bin/env bash", "set -euo pipefail", "cd %s" % scratch,
             "urls=()", "# the descriptions, then every payload, six transfers at once"]
    urls = ["vn3_client_linux_x86.ini._lzma2_", "vn3_client_linux_x86.ini.sig"]
    urls += ["%s/%s" % (section, name) for _, section, name, _, _, _ in jobs]
    with open(os.path.join(scratch, "urls"), "w") as f:
        for u in urls:
            f.write('url = "%s%d/%s"\noutput = "dl/%s"\n' % (base, version, u, u))
    lines.append("curl -sS --no-progress-meter --fail --parallel --parallel-max 6 --create-dirs -K urls")
    lines.append("%s restore dl/vn3_client_linux_x86.ini._lzma2_ client.ini" % vnrelease)
    lines.append("# what the updater hashes to decide what changed")
    lines.append("(cd %s && find . -type f -print0 | xargs -0 sha512sum >/dev/null)" % install)
    with open(os.path.join(scratch, "downloads.sha512"), "w") as f:
        for _, section, name, digest, _, _ in jobs:
            f.write("%s  dl/%s/%s\n" % (digest, section, name))
    with open(os.path.join(scratch, "results.sha512"), "w") as f:
        for _, _, _, _, target, final in jobs:
            f.write("%s  out/%s\n" % (final, target))
    lines.append("sha512sum --quiet -c downloads.sha512")
    for kind, section, name, _, target, _ in jobs:
        src, out = "dl/%s/%s" % (section, name), "out/%s" % target
        lines.append("mkdir -p %s" % os.path.dirname(out))
        if kind == "plain":
            lines.append("cp %s %s" % (src, out))
        elif kind == "gzip":
            lines.append("gunzip -c %s >%s" % (src, out))
        elif kind == "lzma":
            lines.append("%s restore %s %s" % (vnrelease, src, out))
        else:
            lines.append("%s apply %s/%s %s %s" % (vnrelease, install, target, src, out))
    lines.append("sha512sum --quiet -c results.sha512")
    lines.append("cp -r out/. %s/" % install)
    path = os.path.join(scratch, "update.sh")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def prepare_step_two(work, old, update_bin, version, round_no):
    """A fresh install and the temporary folder that step one leaves."""
    install = os.path.join(work, "round%d" % round_no, "install")
    tmp = os.path.join(work, "round%d" % round_no, "tmp")
    shutil.copytree(old, install)
    temp = os.path.join(tmp, "voicenest_temp_0")
    os.makedirs(temp)
    shutil.copy2(update_bin, os.path.join(temp, "update"))
    with open(os.path.join(temp, "update.ini"), "w") as f:
        f.write("[current]\nversion=%d\ndir=%s\nvn3dir=%s\ntype=client_linux_x86\n" % (version, temp, install))
    return install, tmp, temp


def tree_equal(a, b):
    return subprocess.run(["diff", "-r", "-q", "-x", "update.ini", a, b], stdout=subprocess.DEVNULL).returncode == 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--update", required=True)
    ap.add_argument("--vnrelease", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--size", type=int, default=200)
    ap.add_argument("--changed", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--work", help="folder for the trees (default: a new one in TMPDIR, removed at the end)")
    args = ap.parse_args()
    args.update = os.path.abspath(args.update)
    args.vnrelease = os.path.abspath(args.vnrelease)
    args.key = os.path.abspath(args.key)
    version = 2

    work = args.work or tempfile.mkdtemp(prefix="vn-bench-update.")
    os.makedirs(work, exist_ok=True)
    print("making a %d MB install with %d changed files in %s" % (args.size, args.changed, work), flush=True)
    old, new = make_trees(work, args.size, args.changed)
    channel = os.path.join(work, "channel")
    t = time.monotonic()
    subprocess.run([args.vnrelease, "make", "--old", old, "--new", new, "--channel", channel, "--version",
                    str(version), "--key", args.key, "--updater-file", "vn3client_runscript.sh",
                    "--plain", "data/*", "--plain", "changed/plain/*", "--gzip", "changed/gzip/*",
                    "--lzma", "changed/lzma/*", "--lzma", "changed/patch/*", "--lzma", "vn3client*"],
                   check=True, stdout=subprocess.DEVNULL)
    print("release written in %.1f s" % (time.monotonic() - t), flush=True)

    server, port = start_server(channel, os.path.join(work, "server.log"))
    base = "http://127.0.0.1:%d/" % port
    rows = {"updater": [], "script": []}
    try:
        for r in range(args.rounds):
            # updater
            install, tmp, temp = prepare_step_two(work, old, args.update, version, 2 * r)
            config = os.path.join(work, "round%d" % (2 * r), "config")
            os.makedirs(config)
            with open(os.path.join(config, "update.ini"), "w") as f:
                f.write("[Channel]\nalpha=%s\nalphaRevno=%d\n" % (base, version))
            env = dict(os.environ, TMPDIR=tmp, VN3_CONFIG_DIR=config, HOME=os.path.join(work, "round%d" % (2 * r)),
                       QT_QPA_PLATFORM="offscreen")
            status, seconds, peak = run_measured(
                [os.path.join(temp, "update"), "--clientupdate", "client_linux_x86", str(version), "#"],
                env=env, cwd=temp, timeout=1800)
            ok = status == 0 and tree_equal(install, new) and not os.path.exists(temp)
            rows["updater"].append((seconds, peak, ok))
            print("round %d updater: %.2f s, %d MB peak%s" % (r + 1, seconds, peak // 1024, "" if ok else " FAILED"),
                  flush=True)
            shutil.rmtree(os.path.dirname(install))

            # script
            round_dir = os.path.join(work, "round%d" % (2 * r + 1))
            install = os.path.join(round_dir, "install")
            shutil.copytree(old, install)
            scratch = os.path.join(round_dir, "scratch")
            os.makedirs(scratch)
            jobs = client_downloads(os.path.join(channel, str(version), "vn3_client_linux_x86.ini"), install)
            script = shell_script(jobs, base, version, install, scratch, args.vnrelease)
            status, seconds, peak = run_measured(["bash", script], timeout=1800)
            # The script leaves deletions aside: compare what it wrote.
            ok = status == 0 and all(
                subprocess.run(["cmp", "-s", os.path.join(install, j[4]), os.path.join(new, j[4])]).returncode == 0
                for j in jobs)
            rows["script"].append((seconds, peak, ok))
            kinds = {}
            for job in jobs:
                kinds[job[0]] = kinds.get(job[0], 0) + 1
            print("round %d script:  %.2f s, %d MB peak, downloads: %s%s" % (
                r + 1, seconds, peak // 1024, ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items())),
                "" if ok else " FAILED"), flush=True)
            shutil.rmtree(round_dir)
    finally:
        server.terminate()
        server.wait()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    u = statistics.median(s for s, _, _ in rows["updater"])
    s = statistics.median(s for s, _, _ in rows["script"])
    um = max(p for _, p, _ in rows["updater"]) // 1024
    sm = max(p for _, p, _ in rows["script"]) // 1024
    print("\nmedian of %d rounds        time      peak memory" % args.rounds)
    print("updater step two       %7.2f s   %6d MB" % (u, um))
    print("shell script           %7.2f s   %6d MB" % (s, sm))
    print("ratio updater/script   %7.2f     (without the updater's fixed %.0f s of waits: %.2f; target <= 1.5)"
          % (u / s, FIXED_WAITS, (u - FIXED_WAITS) / s))
    if not all(ok for rows_ in rows.values() for _, _, ok in rows_):
        sys.exit("bench: a round did not produce the new tree")


if __name__ == "__main__":
    main()

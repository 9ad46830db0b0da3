#!/usr/bin/env bash
# Rebuilds tests/data/release/libvoice-{1,2}.so: two versions of one i386
# shared library, the second with a function inserted near the start, so
# that most calls after it move. Through its element such a change patches
# smaller than as raw bytes. Needs clang and ld.lld; the outputs are
# committed, rebuild them only when this script changes.
set -euo pipefail
cd "$(dirname "$0")/../tests/data/release"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import random, sys

def source(inserted, n=250):
    r = random.Random(5)
    out = ["typedef unsigned int u32;", "static volatile u32 sink;", "u32 table[64];"]
    out += ["u32 f%d(u32);" % i for i in range(n)]
    if inserted:
        out.append("u32 inserted(u32);")
    for i in range(n):
        if inserted and i == 30:
            out.append("__attribute__((noinline)) u32 inserted(u32 x) { u32 s = x;"
                       " for (int k = 0; k < 7; k++) { s = s * 31 + table[k]; sink = s; } return s; }")
        body = " ".join("s = s * %d + %d; sink = s;" % (r.randint(3, 99), r.randint(0, 999)) for _ in range(2))
        calls = ""
        if i < n - 1:
            calls = " ".join("if (s & %d) s += f%d(s >> %d);" % (1 << k, r.randint(i + 1, n - 1), k + 1)
                             for k in range(3))
        if inserted and i == 40:
            calls += " s += inserted(s);"
        out.append("__attribute__((noinline)) u32 f%d(u32 x) { u32 s = x + %d; %s if (x > 3) { %s } return s; }"
                   % (i, i, body, calls))
    out.append("u32 entry(u32 x) { return f0(x); }")
    return "\n".join(out) + "\n"

for version, inserted in ((1, False), (2, True)):
    with open("%s/voice-%d.c" % (sys.argv[1], version), "w") as f:
        f.write(source(inserted))
PY

for v in 1 2; do
  clang --target=i386-linux-gnu -O2 -fPIC -fvisibility=hidden -ffreestanding -nostdlib \
    -fno-asynchronous-unwind-tables -fno-stack-protector -fno-ident -c "$work/voice-$v.c" -o "$work/voice-$v.o"
  ld.lld --build-id=none --hash-style=sysv -z norelro --strip-all -shared -o "libvoice-$v.so" "$work/voice-$v.o"
done
ls -l libvoice-*.so

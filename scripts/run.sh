#!/usr/bin/env bash
# Installs what is missing, builds the updater in its demo form (servers on
# 127.0.0.1) and runs a whole update on this machine:
#   - a sample old install (with the freshly built `update`) and a new release
#     of it, signed with the build's development key pair;
#   - scripts/devserver.py answering the version, news and banner queries and
#     serving the release over HTTP;
#   - `update` started in the old install as a user would start it: step one
#     updates the updater, step two the client, which it then starts.
# Offscreen, unless a display is present (DISPLAY set): then the window shows.
# Everything happens below a fresh folder in TMPDIR, which is kept when
# something goes wrong (KEEP=1 keeps it always).
#
# VN_UPDATE_TIMEOUT (seconds, default 600) bounds the whole update, both
# steps: past it, every process of the update (step one, step two, the
# client) is stopped, as is the development server, and run.sh fails.
#
# PREBUILT=DIR takes `update`, the release tool and the development key of a
# build that exists already (the 32-bit x86 tests run their build's program
# this way) instead of building the demo form. Such a program knows no local
# servers: no UDP server is started, the user's update.ini names the version
# and the HTTP server (the alpha channel), the banner comes from its cache,
# and the HTTP port is any free one unless HTTP_PORT is set.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
UPDATE_TIMEOUT=${VN_UPDATE_TIMEOUT:-600}
[[ "$UPDATE_TIMEOUT" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: VN_UPDATE_TIMEOUT must be a number of seconds" >&2; exit 1; }

if [ -n "${PREBUILT:-}" ]; then
  BUILD_DIR=$PREBUILT
  HTTP_PORT=${HTTP_PORT:-0}
  udp=0
else
  bash scripts/install-deps.sh
  BUILD_DIR=${BUILD_DIR:-build-demo}
  HTTP_PORT=${HTTP_PORT:-18080}
  udp=1
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF \
    -DVN_LOCAL_DEMO=ON -DVN_LOCAL_DEMO_HTTP_PORT="$HTTP_PORT" >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target update vnrelease_cli
fi
key="$BUILD_DIR/devkey/private.der"
[ -f "$key" ] || { echo "run.sh: no development key at $key (the build sets VN_PUBLIC_KEY_FILE?)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vn-demo.XXXXXX")
# The update's processes are told by this variable in their environment,
# which step one hands on to step two and step two to the client; step two
# leaves step one's process group and session, so the group would not do.
mark="VN_DEMO_RUN=$work"
update_pids() {
  { grep -lzxF -- "$mark" /proc/[0-9]*/environ 2>/dev/null || true; } | sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p'
}
stop_update() {
  local pids
  pids=$(update_pids)
  [ -n "$pids" ] || return 0
  echo "run.sh: stopping what the update left running:" >&2
  ps -o pid=,args= -p "$(echo $pids | tr ' ' ,)" >&2 || true
  kill -KILL $pids 2>/dev/null || true
}
server_pid=""
finish() {
  status=$?
  stop_update
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  if [ "$status" -eq 0 ] && [ "${KEEP:-0}" != 1 ]; then rm -rf "$work"; else echo "run.sh: kept $work"; fi
}
trap finish EXIT
# A signal ends run.sh as a failure: the EXIT trap would see status 0.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

old="$work/install" new="$work/new" channel="$work/channel" marker="$work/client-started"
mkdir -p "$old" "$new" "$channel" "$work/config" "$work/tmp"

# The sample install: the updater just built, a client executable, a
# library whose code moves in the new version, data files, translations.
make_tree() { # dir version
  local dir=$1 v=$2
  mkdir -p "$dir/lib" "$dir/sounds" "$dir/translations"
  cp "$BUILD_DIR/src/update" "$dir/update"
  cp tests/data/elf/elf32x86.pie "$dir/vn3client_linux_x86"
  cp "tests/data/release/libvoice-$v.so" "$dir/lib/libvoice.so.4"
  for i in $(seq 1 40); do echo "Voicenest $v line $i"; done >"$dir/readme.txt"
  head -c 200000 /dev/zero | tr '\0' 'a' >"$dir/sounds/ring.raw"
  echo "update translation $v" >"$dir/translations/update_de.qm"
  cat >"$dir/vn3client_runscript.sh" <<EOF
#!/bin/sh
# Voicenest $v: the demo's client only says that it was started, and where.
pwd >"$marker"
EOF
  chmod +x "$dir/vn3client_runscript.sh" "$dir/vn3client_linux_x86" "$dir/update"
}
make_tree "$old" 1
make_tree "$new" 2
# What changes in version 2: the updater and the client executable (a build
# stamp), a sound, a new plug-in in a new folder, and a file that goes away.
printf '\nvoicenest demo release 2\n' >>"$new/update"
printf 'voicenest 2' >>"$new/vn3client_linux_x86"
printf 'b' | dd of="$new/sounds/ring.raw" bs=1 seek=100000 conv=notrunc status=none
mkdir -p "$new/plugins/effects"
echo "echo effect" >"$new/plugins/effects/echo.txt"
echo "left over from version 1" >"$old/obsolete.txt"

echo "== release 2 of the sample install"
"$BUILD_DIR/tools/release/vnrelease" make --old "$old" --new "$new" --channel "$channel" --version 2 \
  --key "$key" --gzip 'readme.txt' --plain 'translations/*'

# A banner for the window: a plain gradient, as a PNG.
python3 - "$work/banner.png" <<'PY'
import struct, sys, zlib
w, h = 468, 60
rows = b"".join(b"\0" + bytes(c for x in range(w) for c in (40 + x * 150 // w, 90, 200 - y)) for y in range(h))
chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY

if [ "$udp" = 1 ]; then
  echo "== development server on 127.0.0.1 (HTTP $HTTP_PORT, UDP 17384 and 2009)"
  udp_args=(--versions "2#2.0 demo" --banner-image "$work/banner.png"
    --news 'Voicenest 2.0 demo release <!--URL=https://www.voicenest.net/-->')
else
  echo "== development server on 127.0.0.1 (HTTP only)"
  udp_args=(--udp-port -1 --banner-port -1)
fi
python3 scripts/devserver.py --root "$channel" --http-port "$HTTP_PORT" "${udp_args[@]}" \
  --log "$work/server.log" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 50); do grep -q READY "$work/server.out" 2>/dev/null && break; sleep 0.1; done
grep -q READY "$work/server.out" || { echo "run.sh: the development server did not start:" >&2; tail -3 "$work/server.err" >&2; exit 1; }

if [ -z "${DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
export VN3_CONFIG_DIR="$work/config" TMPDIR="$work/tmp"
if [ "$udp" = 0 ]; then
  port=$(sed -n 's/.*"http": *\([0-9]*\).*/\1/p' "$work/server.out")
  printf '[Channel]\nalpha=http://127.0.0.1:%s/\nalphaRevno=2\n' "$port" >"$VN3_CONFIG_DIR/update.ini"
  cp "$work/banner.png" "$TMPDIR/voicenest_banner.jpg"
  printf 'https%%3A%%2F%%2Fwww.voicenest.net%%2F' >"$TMPDIR/voicenest_banner.txt"
fi
echo "== update, started in $old"
deadline=$(($(date +%s) + UPDATE_TIMEOUT))
late() {
  echo "run.sh: the update did not end within $UPDATE_TIMEOUT s (VN_UPDATE_TIMEOUT); stopping it" >&2
}
step=0
# Waited for in the background, so that a signal to run.sh is handled at
# once (timeout(1) puts the update in a process group of its own).
(cd "$old" && exec env "$mark" timeout --kill-after=5 "$UPDATE_TIMEOUT" ./update) &
wait $! || step=$?
if [ "$(date +%s)" -ge "$deadline" ]; then late; exit 1; fi
[ "$step" -eq 0 ] || { echo "run.sh: step one ended with status $step" >&2; exit 1; }

# Step two runs on its own from the temporary folder; it removes that folder
# and starts the client's run script when it is done. Waiting ends early
# when no process of the update is left to do that.
while :; do
  if [ -f "$marker" ] && ! ls "$TMPDIR"/voicenest_temp_* >/dev/null 2>&1; then break; fi
  [ -n "$(update_pids)" ] || break
  if [ "$(date +%s)" -ge "$deadline" ]; then late; stop_update; break; fi
  sleep 0.2
done
# What is left of the update ends soon after; a process still running after
# that would be a fault.
for _ in $(seq 50); do [ -z "$(update_pids)" ] && break; sleep 0.2; done
left=$(update_pids)

echo "== what happened"
ok=1
say() { printf '  %-52s %s\n' "$1" "$2"; }
check() { if eval "$2"; then say "$1" yes; else say "$1" NO; ok=0; fi; }
check "step one: updater description fetched" "grep -q 'GET /2/update_linux_x86.ini._lzma2_ 200' '$work/server.log'"
check "step two: client description fetched" "grep -q 'GET /2/vn3_client_linux_x86.ini._lzma2_ 200' '$work/server.log'"
say "payloads downloaded" "$(grep -c 'GET /2/files/' "$work/server.log" || true)"
check "client run script started in the install folder" \
  "[ -f '$marker' ] && [ \"\$(cd \"\$(cat '$marker')\" && pwd -P)\" = \"\$(cd '$old' && pwd -P)\" ]"
check "temporary folder removed" "! ls '$TMPDIR'/voicenest_temp_* >/dev/null 2>&1"
if [ "$udp" = 1 ]; then
  check "banner shown and its cache removed" \
    "grep -q 'GET /_devserver/banner 200' '$work/server.log' && ! ls '$TMPDIR'/voicenest_banner* >/dev/null 2>&1"
else
  check "banner cache removed" "! ls '$TMPDIR'/voicenest_banner* >/dev/null 2>&1"
fi
# update.ini holds the user's settings and is no part of the release.
check "install folder equal to the new tree" "diff -r -x update.ini '$old' '$new' >/dev/null"
check "no process of the update left running" "[ -z '$left' ]"
[ "$ok" = 1 ] || { echo "run.sh: the update did not complete; server log: $work/server.log" >&2; exit 1; }
echo "Update from version 1 to version 2 complete."

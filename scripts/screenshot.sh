#!/usr/bin/env bash
# Takes a screenshot of the real window during an update, under Xvfb, and
# writes it to docs/window.png (or the path given). The program runs in a
# sandbox (its own TMPDIR, HOME and VN3_CONFIG_DIR) as step one with a version
# text and a news text on the command line, a demonstration banner in the
# banner cache, and the alpha channel pointed at a local web server that
# accepts requests and never answers, so the run stays at its first download.
#
#   bash scripts/screenshot.sh [out.png]      DELAY=seconds before the shot (4)
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=${1:-docs/window.png}
DELAY=${DELAY:-4}
BUILD_DIR=${BUILD_DIR:-build-screenshot}

bash scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target update

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/app" "$work/tmp" "$work/home" "$work/config"
cp "$BUILD_DIR/src/update" "$work/app/update"

# shellcheck disable=SC2046
g++ -std=c++17 -O1 -fPIC tools/screenshot/screenshot.cpp -o "$work/screenshot" $(pkg-config --cflags --libs Qt5Gui)

# A web server on 127.0.0.1 that takes connections and never answers.
python3 - "$work/port" <<'PY' &
import socket, sys, time
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
with open(sys.argv[1], "w") as f:
    f.write(str(server.getsockname()[1]))
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
printf '[Channel]\nalpha=http://127.0.0.1:%s/\n' "$(cat "$work/port")" > "$work/config/update.ini"

QT_QPA_PLATFORM=offscreen "$work/screenshot" banner "$work/tmp/voicenest_banner.jpg"
printf 'https%%3A%%2F%%2Fwww.voicenest.net%%2F' > "$work/tmp/voicenest_banner.txt"

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(cat "$work/display")"

news='<b>Voicenest 7.3</b> is here: clearer voices in noisy rooms and faster start-up. <a href="https://www.voicenest.net/news">Read more</a><!--URL=https://www.voicenest.net/news-->'
env -i PATH="$PATH" DISPLAY="$display" QT_QPA_PLATFORM=xcb TMPDIR="$work/tmp" HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/tmp" VN3_CONFIG_DIR="$work/config" \
  "$work/app/update" --nouser client_linux_x86 7300 "7.3.0" "$news" &
pids+=($!)
sleep "$DELAY"

mkdir -p "$(dirname "$OUT")"
DISPLAY="$display" QT_QPA_PLATFORM=xcb "$work/screenshot" grab "$OUT"
echo "Wrote $OUT"

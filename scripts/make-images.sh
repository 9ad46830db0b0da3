#!/usr/bin/env bash
# Redraws src/images/voicenest_logo.png and src/images/application.ico from
# tools/drawimages (a small Qt program), offscreen.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# shellcheck disable=SC2046
g++ -std=c++17 -O1 -fPIC tools/drawimages/drawimages.cpp -o "$out/drawimages" \
  $(pkg-config --cflags --libs Qt5Gui)
QT_QPA_PLATFORM=offscreen "$out/drawimages" src/images
ls -l src/images

#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs one for a bounded time.
#   scripts/fuzz.sh <target> [seconds] [extra libFuzzer flags...]
# The corpus is kept in fuzz-out/<target>/corpus, crashes in fuzz-out/<target>/.
# fuzz/<target>.dict, when present, is the target's dictionary, and
# fuzz/<target>.options its own flags; the inputs in fuzz/seeds/<target> and
# fuzz/findings/<target> start every run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVN_FUZZ=ON -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target "$target"

# Absolute names throughout: the targets of the program's own readers work
# in a directory of their own.
out="$root/fuzz-out/$target"
mkdir -p "$out/corpus"
seeds="$root/fuzz/seeds/$target"
dirs=("$out/corpus")
[ -d "$seeds" ] && dirs+=("$seeds")
# Inputs that once showed a fault run first in every session.
[ -d "$root/fuzz/findings/$target" ] && dirs+=("$root/fuzz/findings/$target")
flags=()
[ -f "$root/fuzz/$target.dict" ] && flags+=("-dict=$root/fuzz/$target.dict")
# fuzz/<target>.options: the target's own libFuzzer flags, one a line ("#"
# starts a comment); flags given on the command line come later and win.
if [ -f "$root/fuzz/$target.options" ]; then
  while read -r line; do
    line=${line%%#*}
    for flag in $line; do flags+=("$flag"); done
  done <"$root/fuzz/$target.options"
fi
# Those targets also build a small file tree for every input; on a memory
# file system that runs several times faster.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}
exec "$root/$BUILD_DIR/fuzz/$target" -max_total_time="$seconds" -artifact_prefix="$out/" \
  -print_final_stats=1 "${flags[@]}" "$@" "${dirs[@]}"

#!/usr/bin/env bash
# Builds the patcher benchmark optimised (no sanitizers) and runs it.
#   scripts/bench.sh [generated [MB]]   executable-like data made up by the benchmark (default, 32 MB)
#   scripts/bench.sh real [MB] [DIR]    the two halves of the concatenated shared libraries of DIR
#                                       (default LIBDIR or /usr/lib/x86_64-linux-gnu)
#   scripts/bench.sh files OLD NEW      any two files
#   scripts/bench.sh update [options]   step two of `update` against curl, gunzip, sha512sum and cp
#                                       (scripts/bench_update.py; --size MB, --changed N, --rounds N)
#   scripts/bench.sh download [options] HTTP download beside curl -o and SHA-512 check beside sha512sum
#                                       (--sizes 64,256 MB, --repeat 3, --dir DIR for the files)
#   scripts/bench.sh news [options]     time to show hostile news texts on the news line
#                                       (--repeat 5, --limit 20 s, --raw: laid out as they came)
#   scripts/bench.sh banner [options]   CPU time to decode banner pictures that keep the decoder busy,
#                                       beside ordinary banners (--repeat 3, --limit 150 s)
# Extra benchmark options (--sa-sizes 1,8,32, --repeat N) go after these.
#   scripts/bench.sh rows LIBRARY OLD NEW [--baseline REF] [options]
#       every hot path beside its peer tool (bench/bench_container.cpp):
#       container restores of LIBRARY beside xz -d, the ensemble patch from
#       OLD to NEW beside xdelta3 -d, CreateBinaryDiff on their first 32 MB
#       beside xdelta3 -9 and zstd -19 --long=27 (peers that are
#       missing are skipped). --baseline REF also builds the benchmark
#       against the patcher of git revision REF and runs it in the same
#       turns. Options: --repeat N, --diff-mb MB, --digests FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-generated}
[ $# -gt 0 ] && shift

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVN_SANITIZE=OFF -DVN_BUILD_TESTS=OFF \
  -DVN_BUILD_BENCH=ON >/dev/null

if [ "$mode" = rows ]; then
  [ $# -ge 3 ] || { echo "usage: scripts/bench.sh rows LIBRARY OLD NEW [--baseline REF] [options]" >&2; exit 2; }
  library=$1 old=$2 new=$3
  shift 3
  baseline=() options=()
  while [ $# -gt 0 ]; do
    if [ "$1" = --baseline ] && [ $# -ge 2 ]; then
      # This benchmark, built against the patcher of another revision.
      base=$(mktemp -d)
      trap 'rm -rf "$base"' EXIT
      git archive "$2" | tar -x -C "$base"
      cp bench/* "$base/bench/"
      cmake -S "$base" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVN_SANITIZE=OFF -DVN_BUILD_TESTS=OFF \
        -DVN_BUILD_BENCH=ON >/dev/null
      cmake --build "$base/build" --target bench_container
      baseline=(--baseline "$base/build/bench/bench_container")
      shift 2
    else
      options+=("$1")
      shift
    fi
  done
  cmake --build "$BUILD_DIR" --target bench_container
  "$BUILD_DIR/bench/bench_container" "${baseline[@]}" --apply "$old" "$new" --diff "$old" "$new" "${options[@]}" \
    "$library"
  exit
fi

if [ "$mode" = update ]; then
  cmake --build "$BUILD_DIR" --target update vnrelease_cli
  exec python3 scripts/bench_update.py --update "$BUILD_DIR/src/update" \
    --vnrelease "$BUILD_DIR/tools/release/vnrelease" --key "$BUILD_DIR/devkey/private.der" "$@"
fi
if [ "$mode" = news ]; then
  cmake --build "$BUILD_DIR" --target bench_news
  exec "$BUILD_DIR/bench/bench_news" "$@"
fi
if [ "$mode" = banner ]; then
  cmake --build "$BUILD_DIR" --target bench_bannerimage
  exec "$BUILD_DIR/bench/bench_bannerimage" "$@"
fi
if [ "$mode" = download ]; then
  cmake --build "$BUILD_DIR" --target bench_download
  exec "$BUILD_DIR/bench/bench_download" "$@"
fi
cmake --build "$BUILD_DIR" --target bench_binarydiff
bench="$BUILD_DIR/bench/bench_binarydiff"

case "$mode" in
generated)
  mb=32
  if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then mb=$1; shift; fi
  exec "$bench" --generate "$mb" "$@"
  ;;
real)
  # The two halves of the shared libraries of a folder (an argument, or
  # LIBDIR, default /usr/lib/x86_64-linux-gnu), in a new folder in TMPDIR;
  # for two versions of one library, use "files OLD NEW".
  mb=32
  if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then mb=$1; shift; fi
  lib=${LIBDIR:-/usr/lib/x86_64-linux-gnu}
  if [ $# -gt 0 ] && [ -d "$1" ]; then lib=$1; shift; fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/vn-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "old and new: the two halves of $((2 * mb)) MB of concatenated shared libraries under $lib"
  find "$lib" -maxdepth 1 -type f -name '*.so*' -size +100k -print0 | sort -z | xargs -0 cat 2>/dev/null \
    | head -c "$((2 * mb))M" >"$work/all" || true
  head -c "${mb}M" "$work/all" >"$work/old"
  tail -c +$((mb * 1048576 + 1)) "$work/all" >"$work/new"
  "$bench" "$work/old" "$work/new" "$@"
  ;;
files)
  [ $# -ge 2 ] || { echo "usage: scripts/bench.sh files OLD NEW [options]" >&2; exit 2; }
  exec "$bench" "$@"
  ;;
*)
  echo "usage: scripts/bench.sh [generated [MB] | real [MB] | files OLD NEW | rows LIBRARY OLD NEW | download | news | banner | update] [options]" >&2
  exit 2
  ;;
esac

#!/usr/bin/env bash
# Builds the whole tree (libraries, program, tools) and its tests for 32-bit
# x86, the program's target, runs every test, and then runs one whole update
# with the 32-bit `update` (scripts/run.sh with PREBUILT). Natively where this
# kernel runs 32-bit programs, otherwise under qemu-i386.
#
# The build, the tests and the update run inside scripts/i386-sandbox.py: a
# PID namespace, session and process group of their own, so that no signal
# from a test reaches a process outside it, and, under the emulator, a
# binfmt_misc of its own that runs the 32-bit programs the tests start (the
# machine's own binfmt_misc is left alone). The build is inside too since it
# runs the 32-bit vnsign to make the development key. Only the probe of
# scripts/i386-native.sh, a program that returns at once, runs outside.
#
# UndefinedBehaviorSanitizer only: AddressSanitizer's allocator does not work
# under qemu-i386, and the x86-64 build runs these tests under it anyway.
# Called by scripts/test.sh; exits non-zero when any build step or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${I386_BUILD_DIR:-build-test-i386}
JOBS=${JOBS:-$(nproc)}

emulator=""
if bash scripts/i386-native.sh; then
  echo "i386: this kernel runs 32-bit programs; the tests run natively"
else
  emulator=$(command -v qemu-i386) || {
    echo "i386: this kernel cannot run 32-bit programs and qemu-i386 is missing (scripts/install-deps.sh)" >&2
    exit 1
  }
  echo "i386: this kernel cannot run 32-bit programs; the tests run under $emulator"
fi

sandbox=(python3 scripts/i386-sandbox.py ${emulator:+--emulator "$emulator"})
cmake -S . -B "$BUILD_DIR" -G Ninja --toolchain cmake/i386-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DVN_BUILD_BENCH=OFF -DVN_SANITIZE=ON -DVN_SANITIZERS=undefined \
  -DVN_TEST_COMPILE_OPTIONS="-O0;-g0" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator"
"${sandbox[@]}" -- cmake --build "$BUILD_DIR" -j "$JOBS"

export QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
"${sandbox[@]}" -- ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600 --no-tests=error \
  || status=1

# run.sh bounds the update itself (VN_UPDATE_TIMEOUT); the sandbox's bound,
# that plus the time to make the sample release under the emulator, ends
# whatever else could hang in it.
echo "i386: one whole update with the 32-bit update"
"${sandbox[@]}" --timeout $((${VN_UPDATE_TIMEOUT:-600} + 600)) -- env PREBUILT="$BUILD_DIR" bash scripts/run.sh \
  || status=1
exit "$status"

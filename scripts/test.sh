#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds the libraries
# under deps/ and their tests for 32-bit x86 and runs those too
# (scripts/test-i386.sh; VN_TEST_I386=0 leaves that out). Exits non-zero when
# any build step or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-test}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVN_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
cmake --build "$BUILD_DIR" -j "$JOBS"

export QT_QPA_PLATFORM=offscreen
# Some tests ask for more memory than can be had on purpose.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600 --no-tests=error || status=$?

if [ "${VN_TEST_I386:-1}" != 0 ]; then
  JOBS=$JOBS bash scripts/test-i386.sh || status=1
fi
[ "$status" -eq 0 ] || echo "test.sh: a build step or test failed (see above)" >&2
exit "$status"

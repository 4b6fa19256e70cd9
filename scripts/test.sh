#!/usr/bin/env bash
# The test command: installs what the project needs, builds, and runs every test: unit,
# integration and end-to-end tests (root: network namespaces and TUN devices), the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, the concurrent parts under
# ThreadSanitizer, and each libFuzzer harness for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-10}
JOBS=${JOBS:-$(nproc)}

start=$SECONDS
step() { printf '\n==> %s (%ds so far)\n' "$*" "$((SECONDS - start))"; }

step "setup"
bash scripts/setup.sh

step "build"
# Optimised without debug information (the tests' own sources at -O1, the code that ships at
# -O2), and each target's sources compiled as a few large files (a unity build): compiling and
# linking stay fast on a small machine. The sanitizer build below compiles every file on its own,
# so a file that leans on another's includes is still caught. The benchmarks are built by whoever
# runs them (cmake's default), not by the test command.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DSKIFF_TEST_CXX_FLAGS=-O1 -DCMAKE_UNITY_BUILD=ON -DSKIFF_BENCH=OFF >/dev/null
ninja -C build -j "$JOBS"

step "tests"
ctest --test-dir build --output-on-failure -j "$JOBS"

step "Debian package: made from build/, linted, installed, run, upgraded and purged"
bash scripts/package-test.sh build

step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# One clang build serves the unit tests and the libFuzzer harnesses: the library code is compiled
# once, instrumented for both. Unoptimised, since clang compiles it about twice as fast as g++ at
# -O1 and the tests run in seconds either way.
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DSKIFF_SANITIZE=ON -DSKIFF_FUZZ=ON -DSKIFF_BENCH=OFF >/dev/null
ninja -C build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" -L unit

step "fuzz harnesses, ${FUZZ_SECONDS}s each"
JOBS=$JOBS bash scripts/fuzz.sh build-asan "$FUZZ_SECONDS"

step "concurrent parts under ThreadSanitizer"
# clang too: it compiles faster than g++ and its ThreadSanitizer sees more.
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_UNITY_BUILD=ON -DSKIFF_TSAN=ON -DSKIFF_BENCH=OFF >/dev/null
ninja -C build-tsan -j "$JOBS"
if [ -n "$(ctest --test-dir build-tsan -N -L tsan | grep 'Test #')" ]; then
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L tsan
fi

step "all tests passed"

#!/bin/sh
# The direct stack's soak: ten minutes (or the seconds given) of checked downloads, connection
# churn and UDP exchanges through the userspace stack, from a network namespace of its own.
# Needs root and a build with the benchmarks (SKIFF_BENCH, on by default).
#   scripts/soak-direct.sh [seconds] [build directory]
set -eu
seconds="${1:-600}"
build="${2:-build}"
bin="$build/bench/direct_soak"
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target direct_soak
fi
exec "$bin" --duration="$seconds"

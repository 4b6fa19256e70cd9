#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzz build (cmake -DSKIFF_FUZZ=ON with clang) for a while.
# A harness NAME_fuzz starts from the seed corpus NAME_corpus beside its source; new inputs go to a
# scratch folder, so the repository's seeds stay as they are. Usage: fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-20}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

found=0
while IFS= read -r harness; do
  found=1
  name=$(basename "$harness")
  seeds=$(find src tools -type d -name "${name%_fuzz}_corpus" 2>/dev/null | head -n 1)
  mkdir -p "$scratch/$name"
  echo "fuzz: $name for ${seconds}s (seeds: ${seeds:-none})"
  # shellcheck disable=SC2086
  "$harness" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    "$scratch/$name" ${seeds:+"$seeds"} 2>"$scratch/$name.log" || {
    tail -n 40 "$scratch/$name.log"
    echo "fuzz: $name failed" >&2
    exit 1
  }
  grep -E 'stat::number_of_executed_units' "$scratch/$name.log" || true
done < <(find "$build" -type f -name '*_fuzz' -perm -u+x | sort)
[ "$found" = 1 ] || echo "fuzz: no harnesses built"

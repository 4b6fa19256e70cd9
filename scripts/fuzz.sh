#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzz build (clang, cmake -DSKIFF_FUZZ=ON) for a while, as many
# at once as there are cores (JOBS). A harness NAME_fuzz starts from the seed corpus NAME_corpus
# beside its source; new inputs go to a scratch folder, so the repository's seeds stay as they
# are. Usage: fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-20}
jobs=${JOBS:-$(nproc)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# run NAME HARNESS: one harness; its log goes to $scratch/NAME.log and its exit status to
# $scratch/NAME.status.
run() {
  local name=$1 harness=$2 seeds status=0
  seeds=$(find src tools -type d -name "${name%_fuzz}_corpus" 2>/dev/null | head -n 1)
  mkdir -p "$scratch/$name"
  echo "fuzz: $name for ${seconds}s (seeds: ${seeds:-none})"
  # shellcheck disable=SC2086
  "$harness" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    "$scratch/$name" ${seeds:+"$seeds"} 2>"$scratch/$name.log" || status=$?
  echo "$status" >"$scratch/$name.status"
}

names=()
while IFS= read -r harness; do
  name=$(basename "$harness")
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
  run "$name" "$harness" &
done < <(find "$build" -type f -name '*_fuzz' -perm -u+x | sort)
wait
[ "${#names[@]}" -gt 0 ] || { echo "fuzz: no harnesses built"; exit 0; }

failed=0
for name in "${names[@]}"; do
  if [ "$(cat "$scratch/$name.status" 2>/dev/null || echo missing)" = 0 ]; then
    echo "fuzz: $name: $(grep -E 'stat::number_of_executed_units' "$scratch/$name.log" || echo 'no stats')"
  else
    tail -n 40 "$scratch/$name.log"
    echo "fuzz: $name failed" >&2
    failed=1
  fi
done
exit "$failed"

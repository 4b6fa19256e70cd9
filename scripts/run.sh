#!/usr/bin/env bash
# The run command: installs what the project needs, builds, and runs Skiffgate's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build skiffgate
./build/src/app/skiffgate -h

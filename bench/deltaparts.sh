#!/usr/bin/env bash
# Costs of the delta path that must stay flat per item (bench/deltaparts_bench.cpp):
# chunks written into one folder, 1,000 against 100,000, and build indexes of 10K,
# 100K and 1M entries read. The chunk folder lives in /dev/shm where there is one, so
# that the disk's flushes do not hide the folder's own cost.
# Usage: bash bench/deltaparts.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target deltaparts_bench >/dev/null
base=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
work=$(mktemp -d "$base/zorv-deltaparts.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/deltaparts_bench" folder "$work"
"$build/deltaparts_bench" index

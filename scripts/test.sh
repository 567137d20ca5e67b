#!/usr/bin/env bash
# Installs what the build needs, builds the launcher and runs every test.
# Usage: bash scripts/test.sh [build-folder] [extra CMake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true

bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DZORVANTIS_WERROR=ON "$@"
cmake --build "$build" --parallel 2
ctest --test-dir "$build" --output-on-failure --parallel 2

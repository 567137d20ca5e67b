#!/usr/bin/env bash
# Builds the Windows launcher and its unit suite with mingw-w64 (the libraries come from
# scripts/windeps.sh's cache) and runs the suite under Wine, in a Wine prefix of its own
# that is removed afterwards. scripts/setup.sh must have run once (scripts/test.sh runs
# it). Arguments after the build folder go to CMake.
# Usage: bash scripts/test-windows.sh [build-folder]    (default build-windows-tests)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build-windows-tests}
[ $# -gt 0 ] && shift

start=$(date +%s)
prefix=$(bash scripts/windeps.sh | tail -n1)
[ -d "$prefix" ] || { echo "test-windows: windeps.sh printed no prefix" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DZORVANTIS_WIN_PREFIX="$prefix" \
  -DZORVANTIS_TESTS=ON -DZORVANTIS_WERROR=ON "$@" >/dev/null
# Beside the suite: the stand-in game and the 9.9.9 launcher for the end-to-end tests
# under Wine, which the Linux suite runs with ZORVANTIS_WINDOWS_BUILD set to this folder.
ninja -C "$build" -j "${BUILD_WINDOWS_JOBS:-$(nproc)}" all zorvantis-fakegame zorvantis-launcher-next
echo "test-windows: built in $(($(date +%s) - start)) s"

work=$(mktemp -d)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
echo "test-windows: Wine prefix ready after $(($(date +%s) - start)) s"
# The suite's temporary folders go to the prefix's own %TEMP%.
# A bound, so that a test stuck under Wine fails the run instead of holding it.
timeout 1200 wine "$build/tests/zorvantis_tests.exe" --gtest_brief=1
echo "test-windows: unit suite passed under Wine after $(($(date +%s) - start)) s"

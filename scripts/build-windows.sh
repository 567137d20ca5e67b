#!/usr/bin/env bash
# Builds the Windows launcher the game's makers ship: build-windows/ZorvantisLauncher.exe,
# one statically linked GUI executable with no DLL beside it, cross-built with mingw-w64
# against the library prefix of scripts/windeps.sh (scripts/setup.sh must have run
# once). Prints the executable's SHA-256, the size of a stripped copy
# (build-windows/ZorvantisLauncher-stripped.exe), the DLLs it imports and its resources
# (scripts/winres.py), and fails when a DLL is not a Windows system DLL or a resource
# is missing or wrong.
#
# BUILD_WINDOWS_JOBS sets the build's parallelism (default: every core); the usual
# CMake cache settings (ZORVANTIS_VERSION, ZORVANTIS_MANIFEST_URL, ...) can be passed
# as arguments: scripts/build-windows.sh -DZORVANTIS_VERSION=1.3.0
#
# --with-tests (first argument) also builds what the end-to-end tests under Wine need
# beside the launcher: build-windows/Zorvantis.exe (the stand-in game) and
# build-windows/ZorvantisLauncher-next.exe (the launcher at version 9.9.9). Run those
# tests with ZORVANTIS_WINDOWS_BUILD=$PWD/build-windows (see tests/e2e/wine_e2e_test.cpp).
set -euo pipefail

targets=(zorvantis-launcher)
if [ "${1:-}" = --with-tests ]; then
  shift
  targets+=(zorvantis-fakegame zorvantis-launcher-next)
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$root/build-windows
triple=x86_64-w64-mingw32

prefix=$(bash scripts/windeps.sh | tail -n1)
[ -d "$prefix" ] || { echo "build-windows: windeps.sh printed no prefix" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DZORVANTIS_WIN_PREFIX="$prefix" \
  -DZORVANTIS_TESTS=OFF "$@" >/dev/null
ninja -C "$build" -j "${BUILD_WINDOWS_JOBS:-$(nproc)}" "${targets[@]}"

exe=$build/ZorvantisLauncher.exe
stripped=$build/ZorvantisLauncher-stripped.exe
$triple-strip -o "$stripped" "$exe"

# The DLLs every Windows installation has; anything else would have to ship beside the
# executable.
system_dlls='^(advapi32|bcrypt|comctl32|comdlg32|crypt32|dwmapi|gdi32|hid|imm32|kernel32|msvcrt|ole32|oleaut32|opengl32|setupapi|shell32|shlwapi|user32|userenv|uxtheme|version|winmm|ws2_32)\.dll$'
$triple-objdump -p "$exe" | grep 'DLL Name'
dlls=$($triple-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
foreign=$(echo "$dlls" | tr 'A-Z' 'a-z' | grep -Ev "$system_dlls" || true)
if [ -n "$foreign" ]; then
  echo "build-windows: imports DLLs that Windows does not have: $foreign" >&2
  exit 1
fi

# The icon, the version record and the manifest the executable must carry.
version=$(sed -n 's/^ZORVANTIS_VERSION:STRING=//p' "$build/CMakeCache.txt")
python3 scripts/winres.py "$exe" "$version"

echo "size:     $(stat -c %s "$exe") bytes, stripped $(stat -c %s "$stripped") bytes"
echo "sha256:   $(sha256sum "$exe" | cut -d' ' -f1)  build-windows/ZorvantisLauncher.exe"

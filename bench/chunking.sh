#!/usr/bin/env bash
# The measurements behind the build index's chunk sizes and the chunk store's zstd
# level (bench/chunking_bench.cpp says what each column means): first every candidate
# average chunk size from 64 KiB to 1 MiB against edits to 1 % of a synthetic build,
# then every zstd level on the chunks of the chosen size.
# Usage: bash bench/chunking.sh [size in MiB, default 1024] [edit sets, default 20] [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
sets=${2:-20}
build=${3:-build}
cmake --build "$build" --target chunking_bench >/dev/null
"$build/chunking_bench" sizes "$mib" "$sets"
echo
"$build/chunking_bench" levels "$mib"

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
# Usage: bash scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVANTIS_FUZZ=ON -DZORVANTIS_TESTS=OFF >/dev/null
cmake --build build-fuzz --parallel 2 --target manifest_fuzz news_fuzz content_range_fuzz index_fuzz

for target in manifest news content_range index; do
  work=$(mktemp -d)
  mkdir "$work/corpus"
  cp tests/fuzz/corpus/$target/* "$work/corpus/"
  echo "fuzzing $target for ${seconds}s"
  if ! build-fuzz/${target}_fuzz -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    echo "fuzzing $target found a failure; the input is in $work" >&2
    exit 1
  fi
  grep -E "^(Done|stat::peak_rss_mb)" "$work/log"
  rm -rf "$work"
done

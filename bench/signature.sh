#!/usr/bin/env bash
# What signed manifests cost, in one run: the Ed25519 check of a manifest, and its
# share of a manifest fetch from nginx on 127.0.0.1 (the unsigned fetch is the peer).
# Usage: bash bench/signature.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target signature_bench >/dev/null
bench=$(realpath "$build/signature_bench")

work=$(mktemp -d)
. bench/nginx.sh
serve_nginx "$work"
"$bench" "$work/www" "http://127.0.0.1:$port/"

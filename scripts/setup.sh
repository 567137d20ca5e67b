#!/usr/bin/env bash
# Installs every Debian package the launcher's build, tests, benchmarks and demo need.
# Safe to run again: apt-get skips what is already there. Run as root (or through sudo).
set -euo pipefail

packages=(
  # build
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git ca-certificates
  # libraries the launcher links
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzip-dev libfmt-dev
  libimgui-dev libsdl2-dev libfreetype-dev libstb-dev libx11-dev libgl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssl nginx
  curl unzip libarchive-tools time hyperfine
  # running the window without a screen
  xvfb xauth xdotool
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
# The nginx package starts a system server on port 80; the tests run their own on loopback.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet nginx 2>/dev/null; then
  $sudo systemctl stop nginx || true
fi
echo "setup: installed ${missing[*]}"

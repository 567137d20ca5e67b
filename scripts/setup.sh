#!/usr/bin/env bash
# Installs every Debian package the launcher's build, tests, benchmarks and demo need.
# Safe to run again: apt-get skips what is already there. Run as root (or through sudo).
set -euo pipefail

packages=(
  # build
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git ca-certificates
  # libraries the launcher links
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzip-dev libfmt-dev
  libimgui-dev libsdl2-dev libfreetype-dev libstb-dev libx11-dev libgl-dev libzstd-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssl nginx
  curl unzip libarchive-tools time hyperfine
  # the delta-update benchmark's peers
  zsync rsync
  # the cap benchmark reads socket counters
  iproute2
  # running the window without a screen
  xvfb xauth xdotool
  # the X core fonts that the error box draws with where the window cannot open
  xfonts-base
  # the Windows build: the cross compilers with posix threads (std::jthread, std::stop_token),
  # zlib for mingw, Wine to run the result, and dpkg-dev so that apt-get source can unpack
  # the Debian sources its libraries are built from (scripts/windeps.sh)
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  wine wine64 dpkg-dev
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Source entries for the Debian suites this machine already installs from, so that
# `apt-get source` unpacks the same versions the Linux build links. Each `deb` stanza
# (deb822 .sources) or line (.list) for a suite of this release gets a `deb-src` twin
# in a file of ours of the same format; a file is rewritten only when its content
# changes, and nothing is added when some other file already carries deb-src entries.
src_dir=/etc/apt/sources.list.d
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
# Prints the deb-src twins of the entries in the files of one format (list or sources).
src_twins() {
  local f
  for f in /etc/apt/sources.list $src_dir/*."$1"; do
    [ -f "$f" ] && [[ "$f" == *."$1" ]] || continue
    case "$f" in $src_dir/zorvantis-deb-src.*) continue ;; esac
    if [ "$1" = sources ]; then
      # One stanza per paragraph; only the fields a source entry needs are kept.
      awk -v rel="$codename" '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && types !~ /deb-src/ && suites ~ ("(^| )" rel "(-[a-z]+)?( |$)")) {
            print "Types: deb-src"; print "URIs: " uris; print "Suites: " suites
            print "Components: " comps; if (signed != "") print "Signed-By: " signed; print ""
          }
          types = uris = suites = comps = signed = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        { key = $1; sub(/^[^:]*:[ \t]*/, "") }
        key == "Types:" { types = $0 } key == "URIs:" { uris = $0 } key == "Suites:" { suites = $0 }
        key == "Components:" { comps = $0 } key == "Signed-By:" { signed = $0 }
        END { flush() }' "$f"
    else
      # Options in brackets come before the address; the suite follows it.
      awk -v rel="$codename" '
        $1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/ && $i !~ /=/) break
                      if ($(i+1) ~ ("^" rel "(-[a-z]+)?$")) { $1 = "deb-src"; print } }' "$f"
    fi
  done
}
have_other_src() {
  local f
  for f in /etc/apt/sources.list $src_dir/*.list $src_dir/*.sources; do
    case "$f" in $src_dir/zorvantis-deb-src.*) continue ;; esac
    grep -Eqs '^[[:space:]]*(deb-src|Types:.*deb-src)' "$f" && return 0
  done
  return 1
}
src_changed=0
if [ -n "$codename" ] && ! have_other_src; then
  for kind in list sources; do
    wanted=$(src_twins $kind)
    file=$src_dir/zorvantis-deb-src.$kind
    if [ -n "$wanted" ] && [ "$(cat "$file" 2>/dev/null)" != "$wanted" ]; then
      printf '%s\n' "$wanted" | $sudo tee "$file" >/dev/null
      src_changed=1
      echo "setup: wrote source entries to $file"
    fi
  done
fi
# A source file of ours without downloaded source indices means an update was cut short.
if [ $src_changed -eq 1 ] || { ls $src_dir/zorvantis-deb-src.* >/dev/null 2>&1 &&
                                ! ls /var/lib/apt/lists/*_Sources* >/dev/null 2>&1; }; then
  $sudo apt-get update -q
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

[ $src_changed -eq 1 ] || $sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
# The nginx package starts a system server on port 80; the tests run their own on loopback.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet nginx 2>/dev/null; then
  $sudo systemctl stop nginx || true
fi
echo "setup: installed ${missing[*]}"

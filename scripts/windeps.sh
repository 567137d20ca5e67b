#!/usr/bin/env bash
# Builds the libraries of the Windows launcher with mingw-w64 into a cached prefix and
# prints the prefix on the last line of its output. The sources are Debian's source
# packages of the versions the Linux build links (scripts/setup.sh installs the tools
# and adds the source entries), so both builds run the same library code. When the
# mirror no longer has the installed version's source (security updates replace one
# another), the newest version it has is built and a note says so.
#
# The prefix lies outside the clone, in ${XDG_CACHE_HOME:-~/.cache}/zorvantis/win64/KEY,
# where KEY is a digest of every package version, the cross compiler's version and the
# recipe revision below; versions.txt in the prefix lists what went into it. Each
# library has a stamp there, so a second run builds only what is missing (say, after an
# interrupted run). A new prefix starts as a copy of an older one whose versions.txt
# lines (versions, compiler, recipe) it all shares, when there is one: everything that
# one holds was built from the same sources in the same way, so a library added to the
# list costs only its own build, and a changed version still rebuilds everything. That
# holds because every step names its optional dependencies itself (curl and libzip
# leave zstd out) instead of taking whatever the prefix holds. WINDEPS_JOBS sets the
# build's parallelism (default: every core).
#
# Everything is static. How a CMake project configured with
# -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZORVANTIS_WIN_PREFIX=PREFIX
# finds each library (tools/wincheck shows all of them in use):
#   curl       find_package(CURL CONFIG)         -> CURL::libcurl. Schannel for TLS, HTTP
#              and HTTPS only; the target carries CURL_STATICLIB, which every user of
#              curl.h must define when linking the static library. Schannel takes a
#              PEM authority through CURLOPT_CAINFO, but matches the host only against
#              the certificate's DNS names: a test host must be https://localhost:PORT.
#   libcrypto  find_package(OpenSSL)            -> OpenSSL::Crypto. The module adds ws2_32
#              and crypt32 for the static library.
#   libssl     find_package(OpenSSL COMPONENTS SSL) -> OpenSSL::SSL: for the tests' HTTPS
#              host only; the launcher leaves TLS to Schannel and never links it.
#   libzip     find_package(ZLIB) and then find_package(libzip CONFIG) -> libzip::zip.
#              Its CMake files do not look for zlib themselves, and zipconf.h
#              defines ZIP_STATIC.
#   zlib       find_package(ZLIB)                -> ZLIB::ZLIB (libz.a of libz-mingw-w64-dev)
#   zstd       find_package(zstd CONFIG)         -> zstd::libzstd_static (libzstd.a; single
#              threaded, without the legacy formats)
#   SDL2       find_package(SDL2 CONFIG)         -> SDL2::SDL2-static, and SDL2::SDL2main
#              unless the program defines SDL_MAIN_HANDLED before including SDL.h
#   FreeType   find_package(freetype CONFIG)     -> freetype
#   ImGui      PREFIX/lib/libimgui.a with -I PREFIX/include/imgui (Debian's layout:
#              <imgui.h>, <imgui_freetype.h>, <backends/imgui_impl_sdl.h>); it needs stb,
#              SDL2 and FreeType after it on the link line, and opengl32 for the window
#   stb        PREFIX/lib/libstb.a with -I PREFIX/include/stb: stb_image, stb_image_write,
#              stb_rect_pack and stb_truetype (ImGui takes the last two from there too)
#   GoogleTest find_package(GTest CONFIG)        -> GTest::gtest, GTest::gtest_main,
#              GTest::gmock, GTest::gmock_main
#   JSON       find_package(nlohmann_json 3.11)  -> nlohmann_json::nlohmann_json
#   httplib    PREFIX/include/httplib.h, the whole header-only library (Debian's own
#              header declares only, its code being in a shared library); needs ws2_32,
#              and HTTPS in it would need libssl (define CPPHTTPLIB_OPENSSL_SUPPORT)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32
jobs=${WINDEPS_JOBS:-$(nproc)}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/zorvantis/win64
# Raise this when a library's build options change, so that the prefix's name changes too.
recipe=1

log() { echo "windeps: $*" >&2; }
die() { log "error: $*"; exit 1; }

for tool in $triple-gcc-posix $triple-g++-posix cmake ninja perl make dpkg-source; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/setup.sh"
done

# The installed version of a binary package's source package ("curl 7.88.1-10+deb12u15").
installed_source() {
  dpkg-query -W -f '${source:Package} ${source:Version}' "$1" 2>/dev/null ||
    die "package $1 is not installed; run scripts/setup.sh"
}

# Unpacks Debian's source of package $1 at version $2 into the cache once; fails when apt
# cannot fetch it.
fetch() {
  local dir=$cache/src/$1_$2
  [ -f "$dir/.unpacked" ] && return 0
  rm -rf "$dir" && mkdir -p "$dir"
  if ! (cd "$dir" && apt-get source -q "$1=$2" >"$dir.log" 2>&1); then
    log "apt-get source $1=$2 failed: $(grep -m1 '^E:' "$dir.log" || tail -n1 "$dir.log")"
    rm -rf "$dir" "$dir.log"
    return 1
  fi
  # The unpacked tree is all that is used; the archives would double the cache's size.
  rm -f "$dir.log" "$dir"/*.tar.*
  touch "$dir/.unpacked"
}

# The unpacked source folder of package $1.
source_dir() {
  find "$cache/src/$1_${version[$1]}" -mindepth 1 -maxdepth 1 -type d | head -n1
}

# Fetches source package $1 and prints the version fetched: $2 (the one installed) when
# apt still offers it, else the newest offered version that the mirror can deliver, which
# is what a fresh machine's setup installs.
source_version() {
  local offered v
  offered=$(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p')
  [ -n "$offered" ] || die "no source of $1 is offered; run scripts/setup.sh (it adds deb-src entries)"
  if grep -qxF "$2" <<<"$offered" && fetch "$1" "$2"; then echo "$2"; return; fi
  for v in $(sort -u <<<"$offered" | sort_versions_desc); do
    if fetch "$1" "$v"; then
      log "note: $1 $2 is installed but its source is not available; building $v"
      echo "$v"
      return
    fi
  done
  die "no source of $1 could be fetched"
}

# Sorts Debian versions, one a line, newest first.
sort_versions_desc() {
  local v sorted=()
  while read -r v; do
    local i=0
    while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" ge "$v"; do i=$((i + 1)); done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done
  printf '%s\n' "${sorted[@]}"
}

mkdir -p "$cache/src"
declare -A version
for pair in openssl:libssl-dev curl:libcurl4-openssl-dev libzip:libzip-dev libsdl2:libsdl2-dev \
            freetype:libfreetype-dev imgui:libimgui-dev cpp-httplib:libcpp-httplib-dev libzstd:libzstd-dev; do
  read -r src ver <<<"$(installed_source "${pair#*:}")"
  version[$src]=$(source_version "$src" "$ver")
done
# These are taken from the installed packages themselves.
for pair in googletest:libgtest-dev stb:libstb-dev nlohmann-json:nlohmann-json3-dev \
            zlib:libz-mingw-w64-dev gcc:g++-mingw-w64-x86-64-posix; do
  version[${pair%%:*}]=$(dpkg-query -W -f '${Version}' "${pair#*:}")
done

versions=$(for k in $(printf '%s\n' "${!version[@]}" | sort); do echo "$k ${version[$k]}"; done
           echo "recipe $recipe")
key=$(sha256sum <<<"$versions" | cut -c1-16)
prefix=$cache/$key

# Copies into a new prefix the older prefix with the most lines of versions.txt, among
# those whose every line is one of ours. Text files that name the older prefix (CMake's
# and pkg-config's files) are changed to name the new one; inside the archives it stays
# in strings that no Windows program looks at (OpenSSL's default folders).
seed_prefix() {
  local other best="" most=0 n
  for other in "$cache"/*/versions.txt; do
    [ -f "$other" ] || continue
    case "$other" in *.seed.*) continue ;; esac  # another run's copy in progress
    [ -z "$(comm -23 <(sort "$other") <(sort <<<"$versions"))" ] || continue
    n=$(wc -l <"$other")
    if [ "$n" -gt "$most" ]; then best=$(dirname "$other"); most=$n; fi
  done
  [ -n "$best" ] || return 0
  log "starting from $best, which holds the same versions of what it has"
  local tmp
  tmp=$(mktemp -d "$prefix.seed.XXXXXX")
  cp -a "$best/." "$tmp/"
  grep -rlIZF "$best" "$tmp" | xargs -0r sed -i "s|$best|$prefix|g"
  # Another run may have made the prefix meanwhile: then its copy stands.
  mv -T "$tmp" "$prefix" 2>/dev/null || rm -rf "$tmp"
}
[ -d "$prefix" ] || seed_prefix
mkdir -p "$prefix/.stamps" "$cache/src"
printf '%s\n' "$versions" >"$prefix/versions.txt"
log "prefix $prefix"

export CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib

# Configures, builds and installs a CMake project ($1: source folder, $2: build folder,
# then its options) with the Windows toolchain.
cmake_build() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DZORVANTIS_WIN_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF "$@" >"$build.log" 2>&1 ||
    { tail -n 40 "$build.log" >&2; die "configuring $(basename "$build") failed (see $build.log)"; }
  { cmake --build "$build" -j "$jobs" && cmake --install "$build"; } >>"$build.log" 2>&1 ||
    { tail -n 40 "$build.log" >&2; die "building $(basename "$build") failed (see $build.log)"; }
}

build_openssl() {
  local src
  src=$(source_dir openssl)
  # Only libcrypto is built (the launcher hashes with it and leaves TLS to Schannel), so
  # the programs and tests are never made even though this version has no switch for them.
  # Configure puts the cross prefix before CC, AR and RANLIB itself, so ours must not be seen.
  (cd "$1" && env -u CC -u CXX -u AR -u RANLIB perl "$src/Configure" mingw64 no-shared no-tests no-ui-console \
      --cross-compile-prefix=$triple- CC=gcc-posix --prefix="$prefix" --libdir=lib &&
    env -u CC -u CXX -u AR -u RANLIB make -j "$jobs" build_generated &&
    env -u CC -u CXX -u AR -u RANLIB make -j "$jobs" libcrypto.a) >"$1.log" 2>&1 ||
    { tail -n 40 "$1.log" >&2; die "building libcrypto failed (see $1.log)"; }
  mkdir -p "$prefix/include/openssl" "$prefix/lib"
  cp "$src"/include/openssl/*.h "$1"/include/openssl/*.h "$prefix/include/openssl/"
  cp "$1/libcrypto.a" "$prefix/lib/"
}

# libssl, for the HTTPS host inside the Windows test program; libcrypto comes from the
# step above and is not built again.
build_libssl() {
  local src
  src=$(source_dir openssl)
  (cd "$1" && env -u CC -u CXX -u AR -u RANLIB perl "$src/Configure" mingw64 no-shared no-tests no-ui-console \
      --cross-compile-prefix=$triple- CC=gcc-posix --prefix="$prefix" --libdir=lib &&
    env -u CC -u CXX -u AR -u RANLIB make -j "$jobs" build_generated &&
    env -u CC -u CXX -u AR -u RANLIB make -j "$jobs" libssl.a) >"$1.log" 2>&1 ||
    { tail -n 40 "$1.log" >&2; die "building libssl failed (see $1.log)"; }
  cp "$1/libssl.a" "$prefix/lib/"
}

build_curl() {
  local src
  src=$(source_dir curl)
  # HTTP_ONLY turns off every other protocol (ftp, file, ldap, dict, telnet, tftp, pop3,
  # imap, smtp, gopher, mqtt, smb, rtsp).
  cmake_build "$src" "$1" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ENABLE_SSL=ON \
    -DHTTP_ONLY=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_ZLIB=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
}

build_libzip() {
  local src
  src=$(source_dir libzip)
  cmake_build "$src" "$1" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF
}

build_zstd() {
  local src
  src=$(source_dir libzstd)
  cmake_build "$src/build/cmake" "$1" -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
}

build_sdl2() {
  local src
  src=$(source_dir libsdl2)
  cmake_build "$src" "$1" -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF
}

build_freetype() {
  local src
  src=$(source_dir freetype)
  cmake_build "$src" "$1" -DFT_DISABLE_BROTLI=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_PNG=ON \
    -DFT_DISABLE_BZIP2=ON -DFT_REQUIRE_ZLIB=ON
}

# The stb implementations that the launcher (stb_image) and ImGui (rect_pack, truetype)
# link, compiled from the installed libstb-dev headers into one small archive.
build_stb() {
  mkdir -p "$1" "$prefix/include/stb" "$prefix/lib"
  cp /usr/include/stb/*.h "$prefix/include/stb/"
  cat >"$1/stb.c" <<'EOF'
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_RECT_PACK_IMPLEMENTATION
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>
#include <stb_rect_pack.h>
#include <stb_truetype.h>
EOF
  $CC -O2 -I"$prefix/include/stb" -c "$1/stb.c" -o "$1/stb.o"
  rm -f "$prefix/lib/libstb.a" && $AR rcs "$prefix/lib/libstb.a" "$1/stb.o"
}

# Dear ImGui as Debian packs it: the core, the SDL2 and OpenGL3 backends, the FreeType
# builder and the std::string helpers in one archive, stb's rect_pack and truetype taken
# from libstb, and the headers laid out as in libimgui-dev.
build_imgui() {
  local src f objs=()
  src=$(source_dir imgui)
  mkdir -p "$1" "$prefix/include/imgui/backends" "$prefix/lib"
  for f in imgui.cpp imgui_demo.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp \
           misc/cpp/imgui_stdlib.cpp misc/freetype/imgui_freetype.cpp \
           backends/imgui_impl_sdl.cpp backends/imgui_impl_opengl3.cpp; do
    objs+=("$1/$(basename "${f%.cpp}").o")
    $CXX -O2 -std=c++11 -I"$src" -I"$prefix/include" -I"$prefix/include/SDL2" \
      -I"$prefix/include/freetype2" -DIMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION \
      '-DIMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>' -DIMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION \
      '-DIMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>' -c "$src/$f" -o "${objs[-1]}" &
    # Keep at most $jobs compilers running.
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  done
  wait
  rm -f "$prefix/lib/libimgui.a" && $AR rcs "$prefix/lib/libimgui.a" "${objs[@]}"
  cp "$src"/*.h "$src"/misc/cpp/*.h "$src"/misc/freetype/*.h "$prefix/include/imgui/"
  cp "$src"/backends/*.h "$prefix/include/imgui/backends/"
}

build_googletest() {
  cmake_build /usr/src/googletest "$1" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_headers() {
  local src
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  # The package's CMake files find the headers relative to their own place.
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  src=$(source_dir cpp-httplib)
  cp "$src/httplib.h" "$prefix/include/"
}

# Runs one build step ($1) unless its stamp is there, timing it.
step() {
  local name=$1 stamp=$prefix/.stamps/$1 build=$cache/build/$key/$1 start
  if [ -f "$stamp" ]; then log "$name: present"; return; fi
  log "$name: building"
  start=$(date +%s)
  rm -rf "$build" && mkdir -p "$build"
  # A failed build leaves its folder and log behind for a look.
  "build_$name" "$build"
  rm -rf "$build" "$build.log"
  touch "$stamp"
  log "$name: built in $(($(date +%s) - start)) s"
}

total=$(date +%s)
# SDL2 and FreeType come before ImGui, whose backends include their headers.
for name in headers stb openssl libssl curl libzip zstd sdl2 freetype imgui googletest; do step "$name"; done
rmdir "$cache/build/$key" 2>/dev/null || true
log "all present in $(($(date +%s) - total)) s"
echo "$prefix"

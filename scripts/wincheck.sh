#!/usr/bin/env bash
# Proves the Windows library prefix: builds it if needed (scripts/windeps.sh), cross-builds
# tools/wincheck against it, checks that the executable imports nothing but Windows system
# DLLs, and runs it under Wine in a Wine prefix of its own, with a plain HTTP server and a
# TLS server (certificate signed by a throw-away authority) on 127.0.0.1 for curl.
# WINDEPS_JOBS sets the parallelism of both builds.
# Usage: bash scripts/wincheck.sh [build-folder]    (default build-wincheck)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-wincheck}
jobs=${WINDEPS_JOBS:-$(nproc)}

prefix=$(bash scripts/windeps.sh | tail -n1)

start=$(date +%s)
cmake -S tools/wincheck -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DZORVANTIS_WIN_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$jobs"
exe=$build/wincheck.exe
echo "wincheck: built $exe ($(stat -c %s "$exe") bytes) in $(($(date +%s) - start)) s"

# Every import must be a DLL that Windows itself has; a runtime or library DLL (libstdc++,
# libgcc, winpthread, zlib1, libcurl, SDL2) would mean something was linked dynamically.
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|msvcrt|ws2_32|crypt32|bcrypt|secur32|imm32|winmm|version|setupapi|iphlpapi|normaliz|wldap32|opengl32|dinput8|xinput1_[0-9]+|hid|cfgmgr32|shlwapi|dwmapi|uxtheme)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
echo "wincheck: imports $(tr '\n' ' ' <<<"$dlls")"
foreign=$(tr 'A-Z' 'a-z' <<<"$dlls" | grep -Ev "$system_dlls" || true)
if [ -n "$foreign" ]; then
  echo "wincheck: error: imports DLLs that Windows does not have: $foreign" >&2
  exit 1
fi

work=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Wine's server for this prefix outlives the program by a few seconds.
  [ -d "$work/wine" ] && WINEPREFIX=$work/wine wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
echo "wincheck-ok" >"$work/index.html"

# Starts the python server below as $1 (its further arguments follow) and sets port to
# the port it listens on, which is the first line it prints.
serve() {
  local name=$1 out=$work/$1.out
  shift
  python3 -u -c "$server" "$work" "$@" >"$out" 2>&1 &
  servers+=($!)
  for _ in $(seq 100); do
    if [ -s "$out" ]; then port=$(head -n1 "$out"); return; fi
    sleep 0.1
  done
  echo "wincheck: error: the $name server did not start: $(cat "$out")" >&2
  exit 1
}
server='
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
'
serve http
http_port=$port

# A throw-away authority and a certificate for localhost signed by it. curl's Schannel
# code compares the host with the certificate's DNS names only, so the address names
# localhost rather than 127.0.0.1.
(cd "$work" &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=wincheck-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
  openssl req -newkey rsa:2048 -nodes -keyout host.key -out host.csr -subj /CN=localhost &&
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >host.ext &&
  openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out host.pem \
    -extfile host.ext &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other-ca \
    -addext basicConstraints=critical,CA:TRUE) >/dev/null 2>&1
serve https "$work/host.pem" "$work/host.key"
https_port=$port

export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
export WINCHECK_HTTP_URL=http://127.0.0.1:$http_port/
export WINCHECK_HTTPS_URL=https://localhost:$https_port/
# Wine's drive Z: is the Linux root.
export WINCHECK_CA=Z:$work/ca.pem WINCHECK_OTHER_CA=Z:$work/other.pem
start=$(date +%s)
status=0
# Debian keeps 64-bit Wine in /usr/lib/wine/wine64 and starts it through /usr/bin/wine.
wine=$(command -v wine64 || command -v wine)
"$wine" "$exe" || status=$?
echo "wincheck: ran under Wine (first boot of its prefix included) in $(($(date +%s) - start)) s, exit $status"
exit $status

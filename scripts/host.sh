# Pieces shared by scripts/demo.sh, scripts/screenshot.sh and bench/window.sh: a download host laid out
# with zorvantis-publish and the stand-in game, served by nginx on 127.0.0.1, and a
# private X server. Sourced, never run: the caller sets $work (a temporary folder it
# removes), runs from the repository's root with zorvantis-publish and fakegame built
# in $build (default build/), and calls host_stop from its exit trap.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

host_port=$(free_port)
host_url="http://127.0.0.1:$host_port/latest.json"
host_pids=()

# host_make_game DIR BUILD [MiB]: a game folder with the stand-in game as its
# executable ($host_exe, default Zorvantis.x86_64) and MiB (default 1) of data.
host_exe=Zorvantis.x86_64
host_make_game() {
  local dir=$1 name=$2 mib=${3:-1}
  mkdir -p "$dir/data"
  cp "${build:-build}/fakegame" "$dir/$host_exe"
  head -c $((mib << 20)) /dev/urandom >"$dir/Zorvantis.pck"
  echo "$name" >"$dir/data/version.txt"
}

# host_publish ARGS...: zorvantis-publish into $work/host with the host's address.
host_publish() {
  "${build:-build}/zorvantis-publish" -host "$work/host" -base "http://127.0.0.1:$host_port/" -server 127.0.0.1:7777 \
    -exe "$host_exe" "$@" >/dev/null
}

# host_add_note CHANNEL-DIR JSON: puts one more note (a JSON object) at the top of the
# feed that zorvantis-publish wrote, for the keys it does not write (a tag).
host_add_note() {
  python3 - "$1/news.json" "$2" <<'PY'
import json, sys
path, item = sys.argv[1], json.loads(sys.argv[2])
feed = json.load(open(path))
feed["items"].insert(0, item)
json.dump(feed, open(path, "w"), indent=2)
PY
}

# host_serve: nginx for $work/host on $host_port, answering byte ranges. Call it
# before publishing: the files can come later, but the address is settled here, and
# when another program took the port in the meantime it moves to a new one.
host_serve() {
  mkdir -p "$work/tmp" "$work/host"
  local try
  for try in 1 2 3 4 5; do
    cat >"$work/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 1;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  types { application/json json; application/zip zip; }
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  # The cache headers a channel is served with (docs/hosting.md).
  include $PWD/docs/nginx-cache-headers.conf;
  server { listen 127.0.0.1:$host_port; root $work/host; add_header Cache-Control \$zorvantis_cache_control; }
}
CONF
    /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" 2>/dev/null && return 0
    host_port=$(free_port)
    host_url="http://127.0.0.1:$host_port/latest.json"
  done
  echo "nginx does not start (see $work/nginx-error.log)" >&2
  return 1
}

# xvfb_start NAME VAR: an X server of its own on a free display (1280 x 800, 24 bits),
# its display (":N") put in the variable VAR once it answers. Its pid is kept for
# host_stop, so call it in the caller's shell, not in $(...).
xvfb_start() {
  local name=$1 fifo="$work/$1.displayfd" number
  rm -f "$fifo"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fifo" >"$work/$name.log" 2>&1 &
  host_pids+=($!)
  read -r -t 20 number <"$fifo" || { echo "Xvfb did not start (see $work/$name.log)" >&2; return 1; }
  printf -v "$2" ':%s' "$number"
}

# host_stop: ends the X servers and nginx started here.
host_stop() {
  local pid
  for pid in "${host_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
}

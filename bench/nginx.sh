# Sourced by the benchmarks: serve_nginx WORK starts Debian's nginx on a free port of
# 127.0.0.1, serving WORK/www with its configuration, logs and temporary files in
# WORK; it sets `port`, and stops nginx and removes WORK when the script exits.
# Any lines after WORK go into the server block (limit_rate, for one). Files go out
# with the cache headers a channel is served with (docs/nginx-cache-headers.conf).
serve_nginx() {
  local work=$1 headers
  headers=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../docs/nginx-cache-headers.conf")
  shift
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/www" "$work/tmp"
  cat >"$work/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 1;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  include $headers;
  server { listen 127.0.0.1:$port; root $work/www; add_header Cache-Control \$zorvantis_cache_control; $* }
}
CONF
  /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
  trap "kill \"\$(cat '$work/nginx.pid')\" 2>/dev/null; rm -rf '$work'" EXIT
}

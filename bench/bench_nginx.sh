# Sourced by the benchmarks, in their private mount namespace: nginx as the
# reference server, answering every request with `return 200` and a
# 200-byte body, on DIR/h1.sock (HTTP/1.1) and DIR/h2.sock (HTTP/2 by prior
# knowledge), open to every user, one connection for a whole run.
# Usage: start_bench_nginx DIR WORKERS [COMMAND...]   (COMMAND runs nginx,
# taskset for one; DIR/nginx.pid names the master once it is up)
start_bench_nginx() {
  local dir=$1 workers=$2 body
  shift 2
  mkdir -p "$dir"
  body=$(head -c 200 /dev/zero | tr "\0" x)
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  server {
    listen unix:$dir/h1.sock;
    listen unix:$dir/h2.sock http2;
    location / { return 200 "$body"; }
  }
}
CONF
  "$@" nginx -c "$dir/nginx.conf" -p "$dir"
  until [ -S "$dir/h2.sock" ]; do sleep 0.1; done
  chmod 0666 "$dir"/*.sock
}

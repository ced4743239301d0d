# The body of bench/cpu_per_request.sh, in its private mount namespace.
set -euo pipefail
pairs=$1 requests=$2 root=$3 baseline=$4
exec {client_file}<"$root/build/default/bench-bin/light_client"
if [ -n "$baseline" ]; then
  exec {base_helper}<"$baseline/KorvaneVeskHelperService" {base_core}<"$baseline/KorvaneVeskCore"
fi
source scripts/sandbox_helper.sh
source bench/bench_nginx.sh
start_sandboxed_helper "$root/build/default/bin" /run/korvane-bench 4242
install -m 0755 "/dev/fd/$client_file" /run/light_client
running=$helper running_dir=current
if [ -n "$baseline" ]; then
  mkdir -m 0755 /run/korvane-base
  install -m 0755 "/dev/fd/$base_helper" /run/korvane-base/KorvaneVeskHelperService
  install -m 0755 "/dev/fd/$base_core" /run/korvane-base/KorvaneVeskCore
fi
# Server and client each on a processor of their own (PIN=0: wherever the
# scheduler puts them): with both on two cores, a server with one thread per
# processor would compete with the client for the client's core, and nginx
# with one worker would not.
server_cpu=() client_cpu=()
if [ "${PIN:-1}" != 0 ] && [ "$(nproc)" -ge 2 ]; then
  server_cpu=(taskset -c 0) client_cpu=(taskset -c 1)
fi
stop_all() {
  [ -n "$running" ] && kill -TERM "$running" 2>/dev/null
  [ -f /run/nginx-bench/nginx.pid ] && kill "$(cat /run/nginx-bench/nginx.pid)"
  return 0
}
trap stop_all EXIT

# One helper at a time owns the socket.
serve_with() {
  local dir=$1
  kill -TERM "$running"
  wait "$running" || true
  rm -f /run/korvane-vesk/helper.sock
  KORVANE_HELPER_OWNER_UID=4242 KORVANE_HELPER_OWNER_GID=4242 \
    "${server_cpu[@]}" setpriv --regid=4242 --clear-groups "$dir/KorvaneVeskHelperService" &
  running=$!
  until [ -S /run/korvane-vesk/helper.sock ]; do sleep 0.02; done
}

serve_with /run/korvane-bench

start_bench_nginx /run/nginx-bench 1 "${server_cpu[@]}"
nginx_master=$(cat /run/nginx-bench/nginx.pid)

# utime + stime, in clock ticks, of these processes and all their threads.
ticks() {
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# One run: "cpu-us-per-request requests-per-second p50-us p99-us".
run() {
  local socket=$1 path=$2 connections=$3 protocol=$4 before after out
  shift 4
  before=$(ticks "$@")
  out=$("${client_cpu[@]}" setpriv --reuid=4242 --regid=4242 --clear-groups /run/light_client "$socket" "$protocol" \
    "$connections" "$requests" "$path")
  after=$(ticks "$@")
  awk -v b="$before" -v a="$after" -v hz="$hz" -v n="$requests" -v out="$out" \
    'BEGIN { split(out, f, " "); printf "%.2f %d %d %d\n", (a - b) * 1e6 / hz / n, f[3], f[4], f[5] }'
}
stats() {
  sort -n | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f [%.2f-%.2f]", m, v[1], v[NR] }'
}
median_of() { tr " " "\n" <<<"$1" | grep . | stats | cut -d" " -f1; }

digest=$(sha256sum /run/korvane-bench/KorvaneVeskCore | cut -d" " -f1)
base_digest=
[ -n "$baseline" ] && base_digest=$(sha256sum /run/korvane-base/KorvaneVeskCore | cut -d" " -f1)
targets="nginx logs ping"
[ -n "$baseline" ] && targets="$targets base_logs base_ping"
for protocol in h1 h2; do
  for connections in 1 8 64; do
    declare -A cpu=() rps=() p50=() p99=()
    for ((i = 0; i < pairs; i++)); do
      for target in $targets; do
        case $target in
          nginx)
            # shellcheck disable=SC2046
            result=$(run "/run/nginx-bench/$protocol.sock" / "$connections" "$protocol" \
              "$nginx_master" $(pgrep -P "$nginx_master")) ;;
          logs | ping)
            [ "$running_dir" = current ] || { serve_with /run/korvane-bench; running_dir=current; }
            path=/logs
            [ $target = ping ] && path="/ping?coreSha256=$digest"
            result=$(run /run/korvane-vesk/helper.sock "$path" "$connections" "$protocol" "$running") ;;
          base_logs | base_ping)
            [ "$running_dir" = base ] || { serve_with /run/korvane-base; running_dir=base; }
            path=/logs
            [ $target = base_ping ] && path="/ping?coreSha256=$base_digest"
            result=$(run /run/korvane-vesk/helper.sock "$path" "$connections" "$protocol" "$running") ;;
        esac
        read -r c r p q <<<"$result"
        cpu[$target]+="$c " rps[$target]+="$r " p50[$target]+="$p " p99[$target]+="$q "
      done
    done
    name=HTTP/1.1
    [ $protocol = h2 ] && name=HTTP/2
    echo "== $name, $connections connections, $requests requests a run, $pairs runs each"
    printf "  %-10s %-24s %-28s %8s %8s\n" server "cpu us/request" "requests/s" "p50 us" "p99 us"
    for target in $targets; do
      printf "  %-10s %-24s %-28s %8s %8s\n" "$target" \
        "$(tr " " "\n" <<<"${cpu[$target]}" | grep . | stats)" \
        "$(tr " " "\n" <<<"${rps[$target]}" | grep . | stats)" \
        "$(median_of "${p50[$target]}")" "$(median_of "${p99[$target]}")"
    done
    awk -v nc="$(median_of "${cpu[nginx]}")" -v lc="$(median_of "${cpu[logs]}")" \
      -v nr="$(median_of "${rps[nginx]}")" -v lr="$(median_of "${rps[logs]}")" \
      -v pr="$(median_of "${rps[ping]}")" \
      'BEGIN { printf "  helper/nginx: cpu per request %.2f, requests/s %.2f; ping/logs requests/s %.2f\n", lc / nc, lr / nr, pr / lr }'
    if [ -n "$baseline" ]; then
      awk -v bc="$(median_of "${cpu[base_logs]}")" -v lc="$(median_of "${cpu[logs]}")" \
        -v br="$(median_of "${rps[base_logs]}")" -v lr="$(median_of "${rps[logs]}")" \
        -v bp="$(median_of "${rps[base_ping]}")" -v pr="$(median_of "${rps[ping]}")" \
        'BEGIN { printf "  this/baseline: logs cpu per request %.2f, logs requests/s %.2f, ping requests/s %.2f\n", lc / bc, lr / br, pr / bp }'
    fi
    unset cpu rps p50 p99
  done
done

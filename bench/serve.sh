#!/usr/bin/env bash
# Serving benchmark: shares a 1 GiB file from the real window's server and
# downloads it over loopback with a client that checks every segment, beside
# the single-core SHA-1 limit (openssl speed) and nginx serving the same file
# to curl | tee | sha1sum; then the serving process's peak memory above its
# idle figure for 1 GiB and 4 GiB files, and while 64 peers ask for the file
# and read none of it.
#   bench/serve.sh [build-dir]
# Runs in a network namespace of its own (the share port is fixed). Big files
# go to bench/out/ and are deleted at the end.
. "$(dirname "$0")/common.sh"

bench_isolate bench_servewindow bench_servefetch

out="$here/out"
mkdir -p "$out"
big1="$out/serve-1g.bin"
big4="$out/serve-4g.bin"
nginxdir="$out/nginx"
window_pid=""
cleanup() {
    [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null || true
    bench_nginx_stop
    rm -rf "$big1" "$big4" "$nginxdir"
}
trap cleanup EXIT

export QT_QPA_PLATFORM=offscreen
window="$build/bench/bench_servewindow"
fetch="$build/bench/bench_servefetch"


# Starts the window sharing $1, waits until it listens; sets window_pid and
# idle_kib. Its standard input is the coprocess pipe; closing it ends the window.
start_window() {
    coproc WINDOW { exec "$window" "$1" 2>"$out/window.log"; }
    window_pid=$WINDOW_PID
    read -r ready <&"${WINDOW[0]}"
    [ "$ready" = ready ] || { echo "window did not start" >&2; exit 1; }
    sleep 1
    idle_kib=$(bench_kib VmRSS "$window_pid")
}

stop_window() {
    eval "exec ${WINDOW[1]}>&-"
    wait "$window_pid" 2>/dev/null || true
    window_pid=""
}

# Each throughput is the median of this many runs, all printed, after one
# run that is not counted (it warms the caches and the CPU clock).
runs=5

echo "== generating files"
bench_make_file "$big1" 1G

echo "== single-core SHA-1 limit: openssl speed -evp sha1, 1 MiB blocks"
sha_mbs=$(bench_sha1_limit_mbs)
echo "$sha_mbs MB/s"

echo "== nginx serving the same file to curl | tee /dev/null | sha1sum"
bench_nginx_start "$nginxdir" "$out" 18080
bench_pipeline_mbs http://127.0.0.1:18080/serve-1g.bin 1073741824 >/dev/null
nginx_all=""
for _ in $(seq $runs); do
    nginx_all="$nginx_all $(bench_pipeline_mbs http://127.0.0.1:18080/serve-1g.bin 1073741824)"
done
nginx_mbs=$(echo $nginx_all | tr ' ' '\n' | bench_median)
bench_nginx_stop
echo "nginx/curl/sha1sum: MB/s per run:$nginx_all; median $nginx_mbs MB/s"

echo "== the window's server, 1 GiB"
start_window "$big1"
"$fetch" 11310 0 >/dev/null
serve_all=""
for _ in $(seq $runs); do
    fetch1=$("$fetch" 11310 0)
    echo "$fetch1"
    serve_all="$serve_all $(echo "$fetch1" | awk '{ print $(NF-1) }')"
done
peak1=$(bench_kib VmHWM "$window_pid")
stop_window
serve_mbs=$(echo $serve_all | tr ' ' '\n' | bench_median)
echo "median $serve_mbs MB/s"
echo "peak RSS above idle: $(( (peak1 - idle_kib) / 1024 )) MiB (idle $(( idle_kib / 1024 )) MiB, peak $(( peak1 / 1024 )) MiB)"

# 16 from each of four addresses: what one upload holds while its peer takes
# nothing, times 64.
held_uploads=64
echo "== $held_uploads uploads of the 1 GiB file whose peers read nothing"
start_window "$big1"
"$fetch" 11310 0 hold "$held_uploads" 12 >/dev/null &
hold_pid=$!
sleep 8
held_kib=$(bench_kib VmRSS "$window_pid")
held_threads=$(awk '$1 == "Threads:" { print $2 }' "/proc/$window_pid/status")
wait "$hold_pid"
stop_window
held_mib=$(( (held_kib - idle_kib) / 1024 ))
echo "RSS above idle after 8 s: $held_mib MiB, $(( (held_kib - idle_kib) / held_uploads )) KiB per upload; $held_threads threads"

echo "== the window's server, 4 GiB"
rm -f "$big1"
bench_make_file "$big4" 4G
start_window "$big4"
fetch4=$("$fetch" 11310 0)
peak4=$(bench_kib VmHWM "$window_pid")
stop_window
echo "$fetch4"
echo "peak RSS above idle: $(( (peak4 - idle_kib) / 1024 )) MiB (idle $(( idle_kib / 1024 )) MiB, peak $(( peak4 / 1024 )) MiB)"

echo "== summary"
awk -v s="$serve_mbs" -v l="$sha_mbs" -v n="$nginx_mbs" 'BEGIN {
    printf "serving %s MB/s = %.2f x SHA-1 limit (%s MB/s; goal >= 0.6), %.2f x nginx/curl/sha1sum (%s MB/s; goal >= 2)\n",
           s, s / l, l, s / n, n }'
echo "peak RSS above idle: 1 GiB $(( (peak1 - idle_kib) / 1024 )) MiB, 4 GiB $(( (peak4 - idle_kib) / 1024 )) MiB (goal <= 32)"
echo "$held_uploads unread uploads: $held_mib MiB above idle"

# Shared by the benchmark scripts. Each one starts by sourcing it, with its
# own arguments in place:
#   . "$(dirname "$0")/common.sh"
# which sets `here` (bench/), `root` (the source tree) and `build` (the
# script's first argument, or build-bench in the source tree), and brings
# the median of several runs, random test files, nginx serving a folder on a
# loopback port of its own as the comparison a user would reach for instead,
# and the move into a network namespace of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
build="${1:-$root/build-bench}"
build="$(mkdir -p "$build" && cd "$build" && pwd)"

# Median of the numbers on standard input, one a line.
bench_median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# bench_kib FIELD PID: a memory figure of a running process, in KiB, from
# /proc/PID/status (VmHWM is its peak resident size).
bench_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$2/status"; }

# bench_make_file PATH SIZE (as head -c takes it, e.g. 1G); synced so that
# no write-back competes with the runs.
bench_make_file() { head -c "$2" /dev/urandom > "$1" && sync; }

# bench_nginx_start WORKDIR ROOT PORT: serves ROOT on 127.0.0.1:PORT until
# bench_nginx_stop; sets bench_nginx_pid.
bench_nginx_start() {
    local work="$1" root="$2" port="$3"
    mkdir -p "$work"
    cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path $work;
    proxy_temp_path $work;
    fastcgi_temp_path $work;
    uwsgi_temp_path $work;
    scgi_temp_path $work;
    server { listen 127.0.0.1:$port; root $root; }
}
CONF
    nginx -c "$work/nginx.conf" -p "$work" &
    bench_nginx_pid=$!
    for _ in $(seq 50); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "nginx did not start" >&2
    return 1
}

bench_nginx_stop() {
    if [ -n "${bench_nginx_pid:-}" ]; then
        kill "$bench_nginx_pid" 2>/dev/null || true
        wait "$bench_nginx_pid" 2>/dev/null || true
        bench_nginx_pid=""
    fi
}

# bench_pipeline_mbs URL BYTES [FILE]: MB/s of curl | tee FILE | sha1sum
# (FILE /dev/null unless given; a download compares against a real file).
bench_pipeline_mbs() {
    local start end
    start=$(date +%s.%N)
    curl -s "$1" | tee "${3:-/dev/null}" | sha1sum >/dev/null
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v b="$2" 'BEGIN { printf "%.0f", b / (e - s) / 1e6 }'
}

# MB/s of one core's SHA-1 on 1 MiB blocks, as openssl speed measures it.
bench_sha1_limit_mbs() {
    openssl speed -evp sha1 -bytes 1048576 -seconds 3 2>/dev/null \
        | awk '/^sha1|^SHA1/ { v = $NF } END { sub(/k$/, "", v); printf "%.0f", v * 1000 / 1e6 }'
}

# bench_isolate TARGET...: builds the targets (Release) and runs the script
# again in a network namespace of its own, since the share port is fixed;
# inside it, brings loopback up and returns.
bench_isolate() {
    if [ -z "${QUILLMERE_BENCH_INSIDE:-}" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
        exec unshare --net env QUILLMERE_BENCH_INSIDE=1 "$0" "$build"
    fi
    ip link set lo up
}

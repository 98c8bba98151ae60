#!/usr/bin/env bash
# Download benchmark: a real window downloads a 1 GiB file from another real
# window's server over loopback ("Go", then "Download selected", every
# segment's SHA-1 checked), beside the single-core SHA-1 limit (openssl speed)
# and nginx serving the same file to curl | tee | sha1sum. Then each side's
# peak memory above its idle figure for 1 GiB and 4 GiB, and four downloads
# at once against one.
#   bench/download.sh [build-dir]
# Runs in a network namespace of its own (the share port is fixed). Big files
# go to bench/out/ and are deleted at the end.
. "$(dirname "$0")/common.sh"

bench_isolate bench_servewindow bench_downloadwindow

out="$here/out/download"
mkdir -p "$out"
source_file="$out/source.bin"
window_pid=""
cleanup() {
    [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null || true
    bench_nginx_stop
    rm -rf "$out"
}
trap cleanup EXIT

export QT_QPA_PLATFORM=offscreen
server="$build/bench/bench_servewindow"
client="$build/bench/bench_downloadwindow"

mib() { echo $(( $1 / 1024 )); }

# Starts the serving window sharing the files given; sets window_pid and
# server_idle. Closing its standard input ends it.
start_server() {
    coproc SERVER { exec "$server" "$@" 2>/dev/null; }
    window_pid=$SERVER_PID
    read -r ready <&"${SERVER[0]}"
    [ "$ready" = ready ] || { echo "serving window did not start" >&2; exit 1; }
    sleep 1
    server_idle=$(bench_kib VmRSS "$window_pid")
}
stop_server() {
    server_peak=$(bench_kib VmHWM "$window_pid")
    eval "exec ${SERVER[1]}>&-"
    wait "$window_pid" 2>/dev/null || true
    window_pid=""
}

# Runs the downloading window for $1 downloads at once; sets client_out.
# Each run starts with no dirty pages left by the one before.
download() {
    sync
    client_out=$("$client" "$out" "$1" 2>/dev/null)
    echo "$client_out"
}
client_rss() { echo "$client_out" | awk '/^rss/ { printf "%d MiB above idle (idle %d MiB, peak %d MiB)", ($6 - $3) / 1024, $3 / 1024, $6 / 1024 }'; }
aggregate() { echo "$client_out" | awk '/^aggregate/ { print $(NF-1) }'; }

runs=3

echo "== generating 1 GiB"
bench_make_file "$source_file" 1G

echo "== single-core SHA-1 limit: openssl speed -evp sha1, 1 MiB blocks"
sha_mbs=$(bench_sha1_limit_mbs)
echo "$sha_mbs MB/s"

echo "== nginx serving the same file to curl | tee | sha1sum"
bench_nginx_start "$out/nginx" "$out" 18080
nginx_all=""
for _ in $(seq $runs); do
    rm -f "$out/pipeline.bin"
    sync
    nginx_all="$nginx_all $(bench_pipeline_mbs http://127.0.0.1:18080/source.bin 1073741824 "$out/pipeline.bin")"
done
rm -f "$out/pipeline.bin"
nginx_mbs=$(echo $nginx_all | tr ' ' '\n' | bench_median)
bench_nginx_stop
echo "nginx/curl/tee/sha1sum: MB/s per run:$nginx_all; median $nginx_mbs MB/s"

echo "== one download of 1 GiB, window to window"
start_server "$source_file"
one_all=""
for _ in $(seq $runs); do
    download 1
    one_all="$one_all $(aggregate)"
    cmp -s "$source_file" "$out/download-0.bin" || { echo "downloaded file differs" >&2; exit 1; }
done
one_mbs=$(echo $one_all | tr ' ' '\n' | bench_median)
rss1_client=$(client_rss)
stop_server
rss1_server="$(mib $((server_peak - server_idle))) MiB above idle (idle $(mib "$server_idle") MiB, peak $(mib "$server_peak") MiB)"
echo "median $one_mbs MB/s; downloading side $rss1_client; serving side $rss1_server"
rm -f "$out"/download-*.bin

echo "== four downloads of 1 GiB at once"
start_server "$source_file" "$source_file" "$source_file" "$source_file"
four_all=""
for _ in $(seq $runs); do
    download 4
    four_all="$four_all $(aggregate)"
    for i in 0 1 2 3; do
        cmp -s "$source_file" "$out/download-$i.bin" || { echo "downloaded file $i differs" >&2; exit 1; }
    done
    rm -f "$out"/download-*.bin
done
four_mbs=$(echo $four_all | tr ' ' '\n' | bench_median)
stop_server
echo "median aggregate $four_mbs MB/s"

echo "== one download of 4 GiB"
rm -f "$source_file"
head -c 4G /dev/urandom > "$source_file"
sync
start_server "$source_file"
download 1
four_gib_mbs=$(aggregate)
rss4_client=$(client_rss)
stop_server
rss4_server="$(mib $((server_peak - server_idle))) MiB above idle (idle $(mib "$server_idle") MiB, peak $(mib "$server_peak") MiB)"
cmp -s "$source_file" "$out/download-0.bin" || { echo "downloaded 4 GiB file differs" >&2; exit 1; }
echo "downloading side $rss4_client; serving side $rss4_server"

echo "== summary ($(nproc) cores)"
awk -v d="$one_mbs" -v l="$sha_mbs" -v n="$nginx_mbs" -v f="$four_mbs" 'BEGIN {
    printf "one download %s MB/s = %.2f x SHA-1 limit (%s MB/s; goal >= 0.5), %.2f x nginx/curl/tee/sha1sum (%s MB/s; goal >= 2)\n", d, d / l, l, d / n, n
    printf "four at once %s MB/s aggregate = %.2f x one download (goal >= 2.5 with 4 or more cores)\n", f, f / d }'
echo "4 GiB download: $four_gib_mbs MB/s"
echo "peak RSS, 1 GiB: downloading side $rss1_client; serving side $rss1_server"
echo "peak RSS, 4 GiB: downloading side $rss4_client; serving side $rss4_server (goal <= 32 MiB above idle)"

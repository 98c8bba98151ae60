#!/usr/bin/env bash
# Floods benchmark: what one hostile peer costs the real serving window, and
# whether a peer at another address is served meanwhile. Each flood runs
# against a fresh window (bench_servewindow) at the usual soft limit of 1,024
# descriptors; bench_floodpeer makes the flood from 127.0.0.2 and up, the
# good peer's requests from 127.0.0.9, and reads the window's memory and
# threads every 100 ms.
#   list    8 connections each send a ListRequest every 2 ms and read
#           nothing, 20 s, 300 files shared (goal: at most +64 MiB, the good
#           peer answered within 2 s)
#   upload  600 FileRequests for a 64 MiB file from three addresses, never
#           read, held 15 s (goal: at most +512 MiB and 200 threads, the good
#           peer lists and downloads a small file whole meanwhile; afterwards
#           memory within 128 MiB of idle)
#   idle    1,100 connections from one address that send nothing, each
#           reopened once closed, 45 s (goal: the good peer gets an exact
#           listing within 35 s of the flood's start and again during it)
#   [QUILLMERE_FLOODS="list upload idle"] bench/floods.sh [build-dir]
# Figures for an older build come from running this script (with its
# programs) in a checkout of that version. Runs in a network namespace of
# its own (the share port is fixed). A flood is cut short once the window
# holds 6 GiB.
. "$(dirname "$0")/common.sh"

export QUILLMERE_FLOODS="${QUILLMERE_FLOODS:-list upload idle}"
bench_isolate bench_servewindow bench_floodpeer

out="$here/out/floods"
mkdir -p "$out/list" "$out/upload"
window_pid=""
cleanup() {
    [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null || true
    rm -rf "$out"
}
trap cleanup EXIT

export QT_QPA_PLATFORM=offscreen
window="$build/bench/bench_servewindow"
peer="$build/bench/bench_floodpeer"

# Starts the window sharing the files named, at the usual descriptor limit,
# and waits until it listens; sets window_pid. Its standard input is the
# coprocess pipe; closing it ends the window.
start_window() {
    coproc WINDOW { ulimit -Sn 1024; exec "$window" "$@" 2>"$out/window.log"; }
    window_pid=$WINDOW_PID
    read -r ready <&"${WINDOW[0]}"
    [ "$ready" = ready ] || { echo "window did not start" >&2; exit 1; }
    sleep 1
}

# Ends the window; says so if it ended by itself during the flood, with the
# last lines it wrote.
stop_window() {
    if [ -n "${WINDOW[1]:-}" ]; then
        eval "exec ${WINDOW[1]}>&-"
    fi
    local status=0
    wait "$window_pid" 2>/dev/null || status=$?
    if [ "$status" -ne 0 ]; then
        echo "the window ended with status $status; its last lines:"
        grep -v -e '^Server read' -e '^datasize' -e '^Data size' -e '^sSocket size' \
            "$out/window.log" | tail -5
    fi
    window_pid=""
}

echo "== generating files"
for i in $(seq -w 1 300); do
    head -c 1024 /dev/urandom > "$out/list/holiday-$i-a-file-name-of-usual-length.jpg"
done
bench_make_file "$out/upload/large.bin" 64M
bench_make_file "$out/upload/small.bin" $((2 * 1048576 + 1))

for flood in $QUILLMERE_FLOODS; do
    echo "== $flood"
    case "$flood" in
        list) start_window "$out"/list/* ;;
        upload) start_window "$out/upload/large.bin" "$out/upload/small.bin" ;;
        idle) start_window "$out/upload/small.bin" ;;
        *) echo "unknown flood: $flood" >&2; exit 2 ;;
    esac
    "$peer" "$flood" "$window_pid"
    stop_window
done

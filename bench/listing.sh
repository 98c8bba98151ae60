#!/usr/bin/env bash
# Listing benchmark: a real window presses "Go" against a peer on loopback
# that answers with one canned ListReply, and the window's cost is measured:
# the longest time its event loop was held, the time from the press until
# the listing ended, the peak memory it added, and the trace it wrote. For a
# realistic listing (2,000 files with real-looking names) and for hostile
# replies at and past the listing client's bounds.
#   [LISTING_CASES="case..."] [LISTING_RUNS=n] bench/listing.sh [build-dir]
# Cases (all by default): realistic, rows-at-bound, rows-past-bound,
# bytes-at-bound, bytes-past-bound, nameless-at-bound, one-name-at-bound,
# old-bound-16m, old-bound-64m, trickle; or fill:LENGTH:ROWS for a reply of
# exactly LENGTH bytes in ROWS entries. Figures for an older build come from running
# this script (with its programs) in a checkout of that version. Runs in a
# network namespace of its own (the share port is fixed).
. "$(dirname "$0")/common.sh"

bench_isolate bench_listingwindow bench_listingpeer

# The listing client's bounds (share/listingreply.h): the largest reply
# `length` and the most rows one listing may make.
max_length=$((8 * 1024 * 1024))
max_rows=50000

declare -A peer_args=(
    [realistic]="realistic 2000"
    # As many nameless entries as rows are allowed, then one more.
    [rows-at-bound]="fill $((18 + 16 * max_rows)) $max_rows"
    [rows-past-bound]="fill $((18 + 16 * (max_rows + 1))) $((max_rows + 1))"
    # The longest reply, its bytes in as many rows as are allowed.
    [bytes-at-bound]="fill $max_length $max_rows"
    [bytes-past-bound]="fill $((max_length + 1)) $max_rows"
    # The longest reply in nameless entries: far more than the rows allowed.
    [nameless-at-bound]="fill $max_length $(((max_length - 18) / 16))"
    # The longest reply as one name.
    [one-name-at-bound]="fill $max_length 1"
    # Nameless entries up to bounds the client had before.
    [old-bound-16m]="fill $((16 * 1024 * 1024)) $(((16 * 1024 * 1024 - 18) / 16))"
    [old-bound-64m]="fill $((64 * 1024 * 1024)) $(((64 * 1024 * 1024 - 18) / 16))"
    # A one-file listing, a byte every 900 ms: each byte within a step of
    # the one before, the whole past the listing's 30 s.
    [trickle]="trickle 900 realistic 1"
)
order=(realistic rows-at-bound rows-past-bound bytes-at-bound bytes-past-bound nameless-at-bound
       one-name-at-bound old-bound-16m old-bound-64m trickle)
read -r -a cases <<< "${LISTING_CASES:-${order[*]}}"

out="$here/out/listing"
mkdir -p "$out"
peer_pid=""
cleanup() {
    [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
    rm -rf "$out"
}
trap cleanup EXIT

export QT_QPA_PLATFORM=offscreen
window="$build/bench/bench_listingwindow"
peer="$build/bench/bench_listingpeer"

# Each figure is the median of this many runs, all printed.
runs="${LISTING_RUNS:-3}"

# One run of the window against the peer that is up; prints the window's
# figures and then "trace BYTES". The trace goes through a pipe to wc, as
# fast a reader as a file.
run_window() {
    rm -f "$out/trace-bytes"
    "$window" > "$out/result" \
        2> >(wc -c > "$out/trace-bytes.part" && mv "$out/trace-bytes.part" "$out/trace-bytes") || true
    while [ ! -e "$out/trace-bytes" ]; do sleep 0.1; done
    cat "$out/result"
    echo "trace $(cat "$out/trace-bytes")"
}

median_of() { echo "$1" | awk -v key="$2" -v field="$3" '$1 == key { print $field }' | bench_median; }

summary=()
for name in "${cases[@]}"; do
    if [[ "$name" == fill:* ]]; then
        args="${name//:/ }"
    else
        args="${peer_args[$name]:-}"
    fi
    [ -n "$args" ] || { echo "unknown case $name" >&2; exit 2; }
    echo "== $name (peer: $args)"
    coproc PEER { exec "$peer" $args; }
    peer_pid=$PEER_PID
    read -r ready bytes <&"${PEER[0]}"
    [ "$ready" = ready ] || { echo "peer did not start" >&2; exit 1; }
    echo "reply $bytes bytes"
    all=""
    for _ in $(seq "$runs"); do
        result=$(run_window)
        echo "$result"
        all="$all"$'\n'"$result"
    done
    eval "exec ${PEER[1]}>&-"
    wait "$peer_pid" 2>/dev/null || true
    peer_pid=""
    rows=$(median_of "$all" rows 2)
    hold=$(median_of "$all" hold 2)
    end=$(median_of "$all" ended 4)
    added=$(median_of "$all" rss 9)
    trace=$(median_of "$all" trace 2)
    boxes=$(echo "$result" | awk '/^box/ { printf " [%s]", substr($0, 5) }')
    summary+=("$(printf '%-18s rows %8d  hold %7d ms  end %7d ms  added %5d MiB  trace %11d B%s' \
        "$name" "$rows" "$hold" "$end" "$added" "$trace" "$boxes")")
done

echo "== summary: medians of $runs runs (bounds: length $max_length bytes, $max_rows rows)"
printf '%s\n' "${summary[@]}"

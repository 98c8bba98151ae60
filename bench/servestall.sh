#!/usr/bin/env bash
# Stalling-peers benchmark: how long a good peer's ListRequest waits, and how
# much of the time the window's event loop is held, while N bad peers keep
# sending the first bytes of a request and then stalling (or trickling a
# byte every 800 ms), each connecting again as soon as the window closes it.
#   bench/servestall.sh [build-dir] [seconds per run, default 20]
# Runs in a network namespace of its own (the share port is fixed).
. "$(dirname "$0")/common.sh"

# Carried through the environment into the namespace, where the script
# runs again with the build folder alone.
export QUILLMERE_BENCH_SECONDS="${2:-${QUILLMERE_BENCH_SECONDS:-20}}"
seconds="$QUILLMERE_BENCH_SECONDS"
bench_isolate bench_servestall

export QT_QPA_PLATFORM=offscreen
stall="$build/bench/bench_servestall"

echo "== a good peer's ListRequest beside N bad peers, $seconds s each"
for peers in 0 1 8 32; do
    "$stall" "$peers" "$seconds" stall 2>/dev/null
done
for peers in 8 32; do
    "$stall" "$peers" "$seconds" trickle 2>/dev/null
done

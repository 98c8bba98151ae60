#!/bin/sh
# Starts the real program on a virtual X display, checks that its window
# comes up at its size, closes the window as a window manager would, and
# expects the program to end with status 0.
#
#   smoke.sh QUILLMERE X11WINDOW
set -u
program=$1
x11window=$2

if [ -z "${SMOKE_ON_DISPLAY:-}" ]; then
    command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (package xvfb)"; exit 1; }
    exec env SMOKE_ON_DISPLAY=1 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" sh "$0" "$@"
fi

# On the virtual display, with the real windowing system.
export QT_QPA_PLATFORM=xcb
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
"$program" >"$workdir/out" 2>&1 &
pid=$!

fail() {
    echo "$1"
    kill "$pid" 2>/dev/null
    echo "--- program output:"; cat "$workdir/out"
    exit 1
}

size=$("$x11window" wait Quillmere 30) || fail "the window did not come up"
[ "$size" = "560x525" ] || fail "the window is $size, not 560x525"
kill -0 "$pid" 2>/dev/null || fail "the program ended on its own"

"$x11window" close Quillmere || fail "could not close the window"

# Wait for the program to end, at most 30 s.
tries=0
while kill -0 "$pid" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || fail "the program did not end after its window was closed"
    sleep 0.1
done
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
echo "the window came up at $size and closing it ended the program with status 0"

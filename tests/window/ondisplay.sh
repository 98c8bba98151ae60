#!/bin/sh
# Runs a command with an X server of its own (Xvfb), so that it can show
# real windows and have them closed the way a window manager does.
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (package xvfb)"; exit 1; }
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"

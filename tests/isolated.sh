#!/bin/sh
# Runs one test in a fresh network namespace with only loopback up, so that
# tests listening on the fixed port 11310 never meet each other or the host.
set -e
exec unshare --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"

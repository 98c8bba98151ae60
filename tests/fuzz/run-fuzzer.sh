#!/usr/bin/env bash
# Builds the message frame's libFuzzer target with clang in a build
# directory of its own and runs it for a bounded time from the committed
# seed corpus. New inputs go to the build directory, never to the corpus.
#   tests/fuzz/run-fuzzer.sh [build-dir] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build-fuzz}"
seconds="${2:-30}"

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)"
mkdir -p "$build/corpus"
"$build/messageframe_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    "$build/corpus" "$here/corpus"

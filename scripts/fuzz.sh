#!/usr/bin/env bash
# Builds the libFuzzer target for Frame::open with clang (ASan + UBSan) and runs it for a bounded
# time on a seed corpus made on the spot. Exits non-zero when the fuzzer finds a crash, a sanitizer
# report, a leak, a hang or an out-of-memory.
#   scripts/fuzz.sh [seconds]          (default 60; KORVO_FUZZ_BUILD overrides the build dir)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KORVO_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:-60}

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja >/dev/null
ninja -C "$build" frame_open_fuzzer make_seeds

corpus=$build/corpus
artifacts=$build/artifacts
rm -rf "$corpus"
mkdir -p "$corpus" "$artifacts"
"$build/make_seeds" "$corpus"

# -timeout: one input taking longer counts as a hang. -rss_limit_mb: the limit counts a decoded
# picture at up to 512 MiB in its own layout, which a grey picture triples in RGB; past that, with
# the sanitizers' shadow memory, is a fault.
exec "$build/frame_open_fuzzer" "$corpus" \
    -max_total_time="$seconds" \
    -timeout=20 \
    -rss_limit_mb=3072 \
    -max_len=65536 \
    -artifact_prefix="$artifacts/" \
    -print_final_stats=1

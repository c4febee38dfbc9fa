#!/usr/bin/env bash
# Builds the Release and the AddressSanitizer+UndefinedBehaviorSanitizer configurations with
# warnings as errors and runs every test on both with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
configs=("release:-DCMAKE_BUILD_TYPE=Release" "asan:-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_SANITIZE=ON -DKORVO_BUILD_BENCH=OFF")
for entry in "${configs[@]}"; do
  name=${entry%%:*}
  flags=${entry#*:}
  # shellcheck disable=SC2086
  cmake -S . -B "build/ci-$name" -G Ninja -DKORVO_WERROR=ON $flags
  cmake --build "build/ci-$name" -j "$jobs"
done
for entry in "${configs[@]}"; do
  name=${entry%%:*}
  echo "==> tests: $name"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build/ci-$name" --output-on-failure -j "$jobs"
done

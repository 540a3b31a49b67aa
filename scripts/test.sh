#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the unit and integration tests,
# then each fuzz target for a short, bounded time (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DVANTORQ_FUZZ=ON -DVANTORQ_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVANTORQ_FUZZ_SECONDS="${VANTORQ_FUZZ_SECONDS:-15}" >/dev/null
cmake --build "$root/build-fuzz"

jobs=$(nproc)
ctest --test-dir "$root/build-fuzz" --output-on-failure -j "$jobs"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

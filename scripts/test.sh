#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the unit and integration tests,
# each fuzz target for a short, bounded time (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer), and the threaded tests labelled tsan under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DVANTORQ_FUZZ=ON -DVANTORQ_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVANTORQ_FUZZ_SECONDS="${VANTORQ_FUZZ_SECONDS:-15}" >/dev/null
cmake --build "$root/build-fuzz"

# ThreadSanitizer: only the test programs whose tests carry the tsan label are built.
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DVANTORQ_TSAN=ON -DVANTORQ_BENCH=OFF \
  -DVANTORQ_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$root/build-tsan" --target platform_tests provider_tests platform_extension_tests \
  platform_path_monitor_tests

jobs=$(nproc)
ctest --test-dir "$root/build-fuzz" --output-on-failure -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" -L tsan
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

#!/usr/bin/env bash
# Everything a release needs to pass: the test suite in the default
# (Release) build in build/, unpack under valgrind, the suite again under
# ASan and UBSan, the parallel layer's tests under TSan, the suite in the
# small variant (byte-wise checks, compact
# loops: code the default build never runs) and in the fast variant without
# its x86-64 assembly, then an install and a consumer build against it.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
scripts/install_deps.sh

cmake -S . -B build -G Ninja
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
scripts/run_valgrind.sh

JOBS=$jobs scripts/run_sanitizers.sh

# The parallel layer's tests under ThreadSanitizer.
JOBS=$jobs scripts/run_thread_sanitizer.sh

# The small variant: its portable bit decoding and byte-wise checks are
# what users who count bytes ship.
cmake -S . -B build-small -G Ninja -DUNPACK_SMALL=ON
cmake --build build-small -j"$jobs"
ctest --test-dir build-small --output-on-failure -j"$jobs"

# The fast variant in plain C++, as machines other than x86-64 build it.
cmake -S . -B build-portable -G Ninja -DUNPACK_PORTABLE=ON -DUNPACK_BUILD_BENCH=OFF
cmake --build build-portable -j"$jobs"
ctest --test-dir build-portable --output-on-failure -j"$jobs"

# The installed package, built against as a user's program would be.
JOBS=$jobs scripts/consumer_test.sh

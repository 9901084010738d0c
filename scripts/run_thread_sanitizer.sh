#!/usr/bin/env bash
# Builds everything with ThreadSanitizer in build-tsan/ and runs the tests of
# the block-parallel layer there (the library's differential tests, the
# program on all CPUs against one, and the replay of the parallel fuzz
# target's inputs), and those of the random-access layer that uses its
# workers. Any data race or lock misuse fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cmake -S . -B build-tsan -G Ninja -DUNPACK_SANITIZE_THREAD=ON -DUNPACK_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
cmake --build build-tsan -j"$jobs"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R 'Parallel|FuzzReplay|Seek' \
  --output-junit "$PWD/build-tsan/check-junit.xml"  # for check.sh's summary

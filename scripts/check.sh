#!/usr/bin/env bash
# Everything a release needs to pass: the test suite in the default
# (Release) build in build/, unpack under valgrind, the suite again under
# ASan and UBSan, the parallel layer's tests under TSan, the suite in the
# small variant (byte-wise checks, compact
# loops: code the default build never runs) and in the fast variant without
# its x86-64 assembly, the Python package's tests, then an install and a
# consumer build against it.
#
# CROSS="s390x i686 armhf" (any of them) adds a phase per target: the suite
# cross-built for it and run under qemu-user (scripts/cross_check.sh, which
# installs its compilers and qemu). Those builds are the plain C++ variant
# too, so the portable phase is then left out. CI sets it.
#
# Every phase runs even when an earlier one failed. Each phase's whole
# output goes to its own log, check-logs/PHASE.log; the terminal gets one
# line as each phase starts and, at the end, one line per phase (tests
# passed, failed and skipped, seconds, and the log) and the last lines of
# the log of every phase that failed. Exits 1 when any phase failed.
# JOBS=N limits the parallel jobs (default: all cores).
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
read -r -a cross_targets <<< "${CROSS:-}"
scripts/install_deps.sh || exit 1
if [ ${#cross_targets[@]} -gt 0 ]; then
  scripts/cross_check.sh --install-only "${cross_targets[@]}" || exit 1
fi
logs=check-logs
mkdir -p "$logs"
failed_logs=()

summary=()
any_failed=0
passed=0 failed=0 skipped=0

# One attribute of the first <testsuite> element of a JUnit report.
junit_count() {
  grep -m1 -o "$1=\"[0-9]*\"" "$2" | grep -o '[0-9]*'
}

# The counts of the JUnit report that CTest left in build folder $1.
read_report() {
  local report=$1/check-junit.xml
  [ -f "$report" ] || return 0
  local total failures skips
  total=$(junit_count tests "$report")
  failures=$(junit_count failures "$report")
  skips=$(( $(junit_count skipped "$report") + $(junit_count disabled "$report") ))
  passed=$((total - failures - skips)) failed=$failures skipped=$skips
}

# Configures and builds folder $1 with the CMake options that follow, then
# runs its suite.
suite() {
  local dir=$1
  shift
  rm -f "$dir/check-junit.xml"
  cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j"$jobs" &&
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --output-junit "$PWD/$dir/check-junit.xml"
  local status=$?
  read_report "$dir"
  return $status
}

# ok/FAIL lines of the valgrind run.
valgrind_run() {
  local log
  log=$(mktemp)
  scripts/run_valgrind.sh 2>&1 | tee "$log"
  local status=$?
  passed=$(grep -c '^ok ' "$log") failed=$(grep -c '^FAIL ' "$log")
  rm -f "$log"
  return $status
}

# script_run DIR SCRIPT [ARGUMENT...]: a script that builds DIR and leaves
# CTest's JUnit report there.
script_run() {
  local dir=$1
  shift
  rm -f "$dir/check-junit.xml"
  JOBS=$jobs "$@"
  local status=$?
  read_report "$dir"
  return $status
}

# The Python package's tests (pytest), on the package that the release
# phase laid out in build/python, with Debian's interpreter: the one that
# has pytest, Dask and fsspec (the first python3 on PATH may be another).
# Nothing is written into the source tree.
python_run() {
  local report=$PWD/build/python-junit.xml
  rm -f "$report"
  PYTHONPATH=$PWD/build/python PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider --junitxml="$report" python/tests
  local status=$?
  if [ -f "$report" ]; then
    local total failures errors
    total=$(junit_count tests "$report") failures=$(junit_count failures "$report")
    errors=$(junit_count errors "$report") skipped=$(junit_count skipped "$report")
    failed=$((failures + errors)) passed=$((total - failures - errors - skipped))
  fi
  return $status
}

consumer_run() {
  JOBS=$jobs scripts/consumer_test.sh
  local status=$?
  if [ $status -eq 0 ]; then passed=1; else failed=1; fi
  return $status
}

# phase NAME COMMAND...: runs the command with its output in the phase's
# log and records its summary line.
phase() {
  local name=$1
  shift
  local start=$SECONDS log=$logs/$name.log
  passed=0 failed=0 skipped=0
  echo "== $name (log: $log)"
  "$@" > "$log" 2>&1
  local status=$?
  local note=""
  if [ $status -ne 0 ]; then
    any_failed=1
    failed_logs+=("$log")
    [ "$failed" -eq 0 ] && failed=1 note=" (did not complete: exit status $status)"
  fi
  summary+=("$(printf '%-9s %s passed, %s failed, %s skipped, %s s%s; log: %s' "$name:" \
                      "$passed" "$failed" "$skipped" $((SECONDS - start)) "$note" "$log")")
}

phase release suite build
phase valgrind valgrind_run
phase sanitize script_run build-sanitize scripts/run_sanitizers.sh
# The parallel layer's tests under ThreadSanitizer.
phase tsan script_run build-tsan scripts/run_thread_sanitizer.sh
# The small variant: its portable bit decoding and byte-wise checks are
# what users who count bytes ship.
phase small suite build-small -DUNPACK_SMALL=ON
# The fast variant in plain C++, as machines other than x86-64 build it; with
# its benchmarks, so that bench/compare_builds.sh build build-portable works.
# The cross phases build and test that variant on other machines.
if [ ${#cross_targets[@]} -eq 0 ]; then
  phase portable suite build-portable -DUNPACK_PORTABLE=ON -DUNPACK_BUILD_BENCH=ON
fi
# The suite on big-endian and 32-bit machines, under qemu-user.
for target in ${cross_targets[@]+"${cross_targets[@]}"}; do
  phase "$target" script_run "build-cross/$target/build" scripts/cross_check.sh "$target"
done
phase python python_run
# The installed package, built against as a user's program would be.
phase consumer consumer_run

for log in ${failed_logs[@]+"${failed_logs[@]}"}; do
  echo
  echo "--- the last 40 lines of $log:"
  tail -n 40 "$log"
done
echo
echo "check.sh summary:"
printf '%s\n' "${summary[@]}"
exit $any_failed

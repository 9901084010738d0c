#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one for
# a given time, starting from its seed corpus and every regression input.
# Fails when any target finds a crash, a leak, a hang or a failed check; the
# offending inputs are left under <build>/fuzz-findings/<target>/ and belong,
# once fixed, in fuzz/regressions/<target>/.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# Targets: stream, stream_verified, lzma2, bcj, parallel, seek (every folder of
# fuzz/corpus with its target). Environment:
# FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (build jobs, default 4),
# FUZZ_KEEP_CORPUS=dir to keep the inputs each target discovered,
# FUZZ_SEED=n for libFuzzer's seed (default 0: a new one each run; CI sets
# one, so that a finding there can be found again with the same command).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

CC=${FUZZ_CC:-clang-14} CXX=${FUZZ_CXX:-clang++-14} cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUNPACK_BUILD_FUZZ=ON -DUNPACK_BUILD_TESTS=OFF \
  -DUNPACK_BUILD_BENCH=OFF >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in "$root"/fuzz/corpus/*/; do
    t=$(basename "$dir")
    grep -q "add_fuzz_target(fuzz_$t " "$root/fuzz/CMakeLists.txt" && targets+=("$t")
  done
fi
cmake --build "$build" -j"${FUZZ_JOBS:-4}" --target "${targets[@]/#/fuzz_}" | tail -n 20

failed=()
for t in "${targets[@]}"; do
  findings="$build/fuzz-findings/$t"
  work=$(mktemp -d)
  rm -rf "$findings"
  mkdir -p "$findings" "$root/fuzz/regressions/$t"
  echo "== fuzz_$t for ${seconds}s"
  set +e
  "$build/bin/fuzz_$t" -seed="${FUZZ_SEED:-0}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t" >"$findings/log" 2>&1
  rc=$?
  set -e
  grep -E '^INFO: Seed:|^(stat::number_of_executed_units|stat::peak_rss_mb)|^#[0-9]+ +DONE' "$findings/log" || true
  if [ -n "${FUZZ_KEEP_CORPUS:-}" ]; then
    mkdir -p "$FUZZ_KEEP_CORPUS/$t"
    cp -n "$work"/* "$FUZZ_KEEP_CORPUS/$t/" 2>/dev/null || true
  fi
  rm -rf "$work"
  found=$(find "$findings" -type f ! -name log | wc -l)
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "fuzz_$t FAILED (exit $rc); findings in $findings:"
    ls "$findings"
    grep -m 5 -E 'check failed|ERROR|runtime error|SUMMARY' "$findings/log" || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets, ${seconds}s each, no findings"

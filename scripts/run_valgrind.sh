#!/usr/bin/env bash
# Runs the Release unpack from build/ under valgrind's memcheck over the
# sample files in tests/data and checks the decoded contents against
# tests/data/SHA256SUMS, then once over a cut-off file. Catches reads of uninitialised memory, which the
# sanitizer build does not look for.
set -euo pipefail
cd "$(dirname "$0")/.."

unpack=build/bin/unpack
[ -x "$unpack" ] || { echo "build $unpack first" >&2; exit 1; }

failed=0
while read -r digest size name; do
  actual=$(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=all \
             "$unpack" < "tests/data/$name" | sha256sum | cut -d' ' -f1) || { failed=1; echo "FAIL $name: valgrind" >&2; continue; }
  if [ "$actual" = "$digest" ]; then
    echo "ok   $name ($size bytes)"
  else
    failed=1
    echo "FAIL $name: decoded contents differ" >&2
  fi
done < tests/data/SHA256SUMS

# The failure paths release everything too: a cut-off file ends in
# "File is corrupt" (exit 1), never in a valgrind error (99).
status=0
err=$(head -c 600 tests/data/hostname-control.tar.xz |
      valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=all "$unpack" 2>&1 > /dev/null) ||
  status=$?
if [ "$status" -eq 1 ] && [ "$err" = "$unpack: File is corrupt" ]; then
  echo "ok   cut-off hostname-control.tar.xz"
else
  failed=1
  printf 'FAIL cut-off hostname-control.tar.xz: exit status %s\n%s\n' "$status" "$err" >&2
fi
exit $failed

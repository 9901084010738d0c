#!/usr/bin/env bash
# Decodes every corpus file in every dictionary mode and with odd input and
# output splits, and compares the SHA-256 of the output with SHA256SUMS.
# Usage: bench/check_exact.sh [build-dir] [--quick]
#   --quick: the small files only, and no one-byte splits of large files.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
quick=0
[ "${2:-}" = "--quick" ] && quick=1
corpus=${UNPACK_CORPUS:-$here/../../shared/corpus}
drive=$build/bin/unpack_drive
[ -x "$drive" ] || { echo "no $drive"; exit 2; }
[ -f "$corpus/SHA256SUMS" ] || { echo "no corpus at $corpus; skipped"; exit 0; }

configs=(
  ""
  "--mode single"
  "--mode preallocated --in 4096 --out 4096"
  "--mode dynamic --in 1 --out 4096"
  "--mode dynamic --in 4096 --out 1"
  "--mode preallocated --in 3,7 --out 7,3"
  "--mode dynamic --in 7 --out 3"
  "--mode dynamic --in 65536 --out 1000000"
  "--mode preallocated --in 21,20,22,1 --out 4095,4097,1"
)
jobs=()
while read -r sum size name; do
  for cfg in "${configs[@]}"; do
    if [ $quick = 1 ] && [ "$size" -gt 100000 ]; then
      case "$cfg" in *" 1 "*|*" 1"|*3,7*|*"in 7"*) continue ;; esac
    fi
    jobs+=("$sum|$name|$cfg")
  done
done < "$corpus/SHA256SUMS"

run_one() {
  IFS='|' read -r sum name cfg <<<"$1"
  got=$("$drive" $cfg < "$corpus/$name" | sha256sum | cut -d' ' -f1)
  if [ "$got" = "$sum" ]; then echo "ok   $name $cfg"; else echo "FAIL $name $cfg"; fi
}
export -f run_one
export drive corpus
printf '%s\n' "${jobs[@]}" | xargs -P 4 -I{} bash -c 'run_one "$@"' _ {} > /tmp/check_exact.$$ 2>&1
sort /tmp/check_exact.$$ | grep -c '^ok' | sed 's/^/passed: /'
if grep -v '^ok' /tmp/check_exact.$$; then rm -f /tmp/check_exact.$$; exit 1; fi
rm -f /tmp/check_exact.$$

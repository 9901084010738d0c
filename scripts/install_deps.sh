#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking
# need, when any of them is missing (groff-base formats the man pages: without
# it their tests are not created; the python3-* packages run the Python
# package's tests, with Debian's interpreter /usr/bin/python3, and its pip
# install; pandas for unpack.dask.read_csv, aiohttp and requests for fsspec's HTTP files
# in the benchmark). Runs apt-get directly as root, through
# sudo otherwise, and lets apt show its progress.
#
#   scripts/install_deps.sh [package ...]
#
# Packages named as arguments are installed with the list's: a script that
# needs more than the README's commands do (scripts/cross_check.sh) passes
# its own.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          valgrind clang libclang-rt-14-dev hyperfine pkg-config groff-base
          abigail-tools dpkg-dev python3 lintian python3-pytest python3-dask
          python3-distributed python3-fsspec python3-venv python3-pip
          python3-setuptools python3-wheel python3-pandas python3-aiohttp python3-requests "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

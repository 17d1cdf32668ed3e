#!/bin/sh
# scripts/setup must fail, naming the command and its package, when a command
# that the builds call is not on the PATH even though every package reads as
# installed (wine64 without the "wine" package that brings the wine command).
# Usage: setup_check_test.sh <source dir>
set -eu
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A PATH that has everything the script itself and the checks need, but wine.
mkdir "$scratch/bin"
for tool in sh dash dpkg-query grep sed id echo cat command \
  cmake ninja g++ gcc pkg-config dpkg-deb dpkg-architecture clang-19 clang++-19 clang-format sha256sum tar timeout od ldd readelf \
  x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-windres x86_64-w64-mingw32-objdump \
  wineserver winepath npm; do
  found=$(command -v "$tool" 2>/dev/null || true)
  case "$found" in /*) ln -s "$found" "$scratch/bin/$tool" ;; esac
done

status=0
PATH="$scratch/bin" "$source_dir/scripts/setup" all >"$scratch/out" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
  echo "scripts/setup passed with wine missing from the PATH" >&2
  exit 1
fi
if ! grep -q "wine (package wine)" "$scratch/out"; then
  echo "scripts/setup failed without naming wine and its package:" >&2
  cat "$scratch/out" >&2
  exit 1
fi
# With the whole PATH it passes: nothing else is missing.
"$source_dir/scripts/setup" all

#!/usr/bin/env bash
# Builds the plain Release configuration, as a packager or a new contributor first types it,
# with GCC and with clang (warnings as errors, as everywhere the project builds itself), and
# runs the unit tests of each: the optimiser of each compiler sees code the RelWithDebInfo
# build does not. Then the product alone, without the tests, in a configuration that may not
# find GoogleTest at all.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
status=0
for compiler in gcc clang; do
  dir="build-release-$compiler"
  if [ "$compiler" = gcc ]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
  CC=$cc CXX=$cxx cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$dir" -j"$jobs" >"$dir.log" 2>&1 ||
    { tail -40 "$dir.log" >&2; echo "release-builds: $compiler Release FAILED" >&2; exit 1; }
  (cd "$dir" && ctest --output-on-failure -j"$jobs" -L '^(launcher|earshot)$' -E '^(e2e|server)\.') ||
    status=1
done
cmake -S . -B build-product -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli >/dev/null
cmake --build build-product -j"$jobs" >build-product.log 2>&1 ||
  { tail -40 build-product.log >&2; echo "release-builds: the product alone FAILED" >&2; exit 1; }
echo "release-builds: GCC and clang Release built and unit-tested; the product built without tests"
exit "$status"

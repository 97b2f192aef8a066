#!/usr/bin/env bash
# Builds the sanitizer configurations with clang and runs the test suite under them:
# AddressSanitizer with UndefinedBehaviorSanitizer for everything, ThreadSanitizer for the
# launcher (its HTTP client runs on a worker thread). Every report is written to a file;
# any report fails the run, even from a process whose standard error a test does not read.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT

configure() {
  CC=clang CXX=clang++ cmake -S . -B "$1" -DQM_SANITIZE="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$1" -j"$jobs" >/dev/null
}

status=0
configure build-asan address
export ASAN_OPTIONS="log_path=$reports/report:detect_leaks=1"
export UBSAN_OPTIONS="log_path=$reports/report:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
# Not the browser tests: they run the same launcher and earshot paths as the other end-to-end
# tests, and their time goes into Chromium, which is not built with the sanitizers.
(cd build-asan && ctest --output-on-failure -j"$jobs" -LE browser) || status=1
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

configure build-tsan thread
export TSAN_OPTIONS="log_path=$reports/report:suppressions=$PWD/tests/sanitizers/tsan.supp"
(cd build-tsan && ctest --output-on-failure -j"$jobs" -L launcher) || status=1
unset TSAN_OPTIONS

if compgen -G "$reports/report*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$reports"/report* >&2
  status=1
fi
exit "$status"

#!/usr/bin/env bash
# Sets up, builds and runs every test: the Release builds with GCC and clang and their unit
# tests, the suite, the suite under the sanitizers, the short fuzz runs, the Debian package
# installed into a fresh Debian 12 root, and the project built and tested in a fresh Debian 13
# root, where the same package is installed and used too.
# Exits non-zero when any fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
status=0
bash scripts/release-builds.sh || status=1
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1
bash scripts/sanitize.sh || status=1
bash scripts/fuzz.sh || status=1

# The two fresh roots come last, beside each other: beside the suites above, their builds and
# the Debian 13 sound tests would starve the timing of the sound tests here. Each runs under
# timeout, which makes it a process group of its own and passes a signal on to all of it,
# bounds it, and gets the parent-death signal, so that it stops with this script however this
# ends. Its output is shown when it has ended.
deb="$(bash scripts/package.sh)"
logs="$(mktemp -d)"
declare -A roots=()
stop_roots() {
  if ((${#roots[@]})); then kill -TERM "${roots[@]}" 2>/dev/null || true; fi
  rm -rf "$logs"
}
trap stop_roots EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for stage in package-test debian13-test; do
  setpriv --pdeathsig TERM timeout 60m bash "scripts/$stage.sh" "$deb" </dev/null \
    >"$logs/$stage" 2>&1 &
  roots[$stage]=$!
done
for stage in package-test debian13-test; do
  wait "${roots[$stage]}" || { status=1; echo "test.sh: $stage FAILED" >>"$logs/$stage"; }
  unset "roots[$stage]"
  cat "$logs/$stage"
done
exit "$status"

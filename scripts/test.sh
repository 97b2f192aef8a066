#!/usr/bin/env bash
# Sets up, builds and runs every test: the suite, the suite under the sanitizers, the short
# fuzz runs, and the Debian package installed into a fresh root. Exits non-zero when any fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1
bash scripts/sanitize.sh || status=1
bash scripts/fuzz.sh || status=1
bash scripts/package-test.sh || status=1
exit "$status"

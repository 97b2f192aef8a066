#!/usr/bin/env bash
# Sets up, builds and runs the main job: the launcher's self-test. Setup and build output
# goes to build-setup.log (shown only when a step fails), so what is printed is the
# self-test's own result.
set -euo pipefail
cd "$(dirname "$0")/.."
log="$PWD/build-setup.log"
if ! { bash scripts/setup.sh && bash scripts/build.sh; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
exec build/Quillmere.app/Contents/MacOS/Quillmere --self-test

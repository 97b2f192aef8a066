#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each from its committed seed corpus:
#   bash scripts/fuzz.sh            a short, fixed number of runs each (the test command)
#   bash scripts/fuzz.sh 600        600 seconds each, side by side, keeping what they find
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQM_SANITIZE=fuzzer -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
targets=(announcement printjson earshot)
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null

work="build-fuzz/work"
mkdir -p "$work"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  if [ $# -gt 0 ]; then
    limit=(-max_total_time="$1")
  else
    limit=(-runs=20000)
  fi
  # New inputs go to the work directory; the committed seeds are only read.
  ./build-fuzz/"${t}_fuzz" "${limit[@]}" -max_len=4096 -artifact_prefix="$work/$t-" \
    "$work/$t" "fuzz/corpus/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${targets[$i]}: $(grep -E '^Done|^#[0-9]+.*DONE' "$work/${targets[$i]}.log" | tail -1)"
  else
    echo "fuzz ${targets[$i]}: FAILED" >&2
    tail -40 "$work/${targets[$i]}.log" >&2
    status=1
  fi
done
exit "$status"

#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for a fixed time
# (FUZZ_SECONDS, 20 by default) from its corpus in fuzz/corpus/<target>.
# Fails when a target crashes, overruns, hangs (10 s on one input) or finds
# a fault its checks catch; the input is left in build-fuzz/artifacts/.
# New inputs found go to build-fuzz/found/<target>, not into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-20}
dir=build-fuzz
targets=(data_file_fuzz raw_check_fuzz attr_file_fuzz journal_fuzz)

echo "=== fuzz build ($dir)"
cmake -S fuzz -B "$dir" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null

mkdir -p "$dir/artifacts"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$dir/found/$t"
  # Absolute paths: a target works in a scratch directory of its own.
  "$root/$dir/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$root/$dir/artifacts/$t-" \
    "$root/$dir/found/$t" "$root/fuzz/corpus/$t" >"$dir/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $t: $(grep -E '^Done [0-9]+ runs' "$dir/$t.log" || echo 'done'), no crash"
  else
    status=1
    echo "fuzz $t: FAILED, see $dir/$t.log" >&2
    grep -E -A40 'ERROR: |runtime error:|deadly signal|Test unit written' "$dir/$t.log" | head -80 >&2 || true
  fi
done
exit $status

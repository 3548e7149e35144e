#!/usr/bin/env bash
# Builds everything three times and runs the tests in each: a normal build and
# one under AddressSanitizer and UndefinedBehaviorSanitizer run every test; a
# ThreadSanitizer build (build-tsan) runs the tests whose code runs helper
# threads (tests/CMakeLists.txt names them), with the key builders on for
# every file size. Checks the install, the manual pages, the Debian package
# and the export formats of the normal build, then fuzzes briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
status=0
for kind in normal sanitize tsan; do
  dir=build
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  run_env=()
  case "$kind" in
    sanitize)
      dir=build-sanitize
      flags+=(-DADDR_SANITIZE=ON -DADDR_BENCH=OFF)
      ;;
    tsan)
      dir=build-tsan
      flags+=(-DADDR_TSAN=ON -DADDR_BENCH=OFF)
      # Every report goes to a file of its own, also from the programs the
      # tests start, whose error output the tests capture and may not show:
      # any report file left fails the run. The first report ends the
      # program that made it with status 66.
      reports="$PWD/$dir/tsan-reports"
      rm -rf "$reports"
      mkdir -p "$reports"
      run_env=(ADDRFIX_KEY_HELPER_FROM=0
               "TSAN_OPTIONS=halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$reports/report log_exe_name=1")
      ;;
  esac
  echo "=== $kind build ($dir)"
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $kind tests"
  (cd "$dir" && env ADDR_BUILD_KIND=$kind "${run_env[@]}" ctest -j "$jobs" --output-on-failure --timeout 900) ||
    status=1
  if [ "$kind" = normal ]; then
    scripts/package_check.sh "$dir" || status=1
  fi
  if [ "$kind" = tsan ] && compgen -G "$reports/*" >/dev/null; then
    echo "=== ThreadSanitizer reports ($reports)"
    for report in "$reports"/*; do
      echo "--- ${report##*/}"
      cat "$report"
    done
    status=1
  fi
done
scripts/fuzz.sh || status=1
exit $status

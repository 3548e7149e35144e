#!/usr/bin/env bash
# Builds everything twice (a normal build and one under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both; checks the install,
# the manual pages, the Debian package and the export formats of the normal
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
status=0
for kind in normal sanitize; do
  dir=build
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  if [ "$kind" = sanitize ]; then
    dir=build-sanitize
    flags+=(-DADDR_SANITIZE=ON -DADDR_BENCH=OFF)
  fi
  echo "=== $kind build ($dir)"
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $kind tests"
  (cd "$dir" && ADDR_BUILD_KIND=$kind ctest -j "$jobs" --output-on-failure --timeout 900) || status=1
  if [ "$kind" = normal ]; then
    scripts/package_check.sh "$dir" || status=1
  fi
done
scripts/fuzz.sh || status=1
exit $status

#!/usr/bin/env bash
# Builds the program, makes the sample database once, and runs addrfix in this
# terminal on a scratch copy of it, so that the sample itself never changes.
# Arguments are passed on to addrfix after the data directory (e.g. -LCD).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target addrfix addrdb

sample=scratch/sample
# A few thousand records with freed records and memo chains; the same
# arguments always give the same bytes.
if [ ! -f "$sample/ADDRES1.DAT" ]; then
  rm -rf "$sample"
  mkdir -p "$sample"
  build/addrdb gen "$sample" --records 3000 --seed 1991 --deleted 12 --memo 25
fi

work=scratch/run
rm -rf "$work"
mkdir -p "$work"
cp "$sample"/ADDRES1.DAT "$sample"/ADDRES1.K1 "$sample"/ADDRES1.K2 "$work"/

# The program reads TVATTR.SET from and writes TVIOERR.OR to the current
# directory: run it in the scratch folder.
cd "$work"
status=0
../../build/addrfix "$PWD" "$@" || status=$?
echo "addrfix ended with status $status; the treated copy is in $work"
exit $status

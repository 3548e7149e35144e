#!/usr/bin/env bash
# Checks what a user gets from a build folder (the first argument, build by
# default): cmake --install puts exactly the two programs and their manual
# pages under the prefix, the pages are clean under groff's warnings, cpack
# makes the Debian package (listed here), and every export format of the
# installed addrdb carries the same rows as its CSV export, read back by the
# sqlite3 shell.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "=== install ($build into a temporary DESTDIR)"
DESTDIR="$work/root" cmake --install "$build" --prefix /usr/local >/dev/null
installed=$(cd "$work/root" && find . \( -type f -o -type l \) | sort)
expected=$(printf '%s\n' ./usr/local/bin/addrdb ./usr/local/bin/addrfix \
  ./usr/local/share/man/man1/addrdb.1 ./usr/local/share/man/man1/addrfix.1)
if [ "$installed" != "$expected" ]; then
  echo "install: the files differ from the expected list:" >&2
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  exit 1
fi
echo "$installed"

echo "=== manual pages (groff -man -ww -z)"
for page in man/*.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || true
  if [ -n "$warnings" ]; then
    echo "$page:" >&2
    echo "$warnings" >&2
    exit 1
  fi
done
echo "clean: $(ls man/*.1 | tr '\n' ' ')"

echo "=== Debian package"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
version=$(sed -n 's/^project(addrfix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$(ls "$build"/addrfix_"$version"_*.deb)
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
dpkg-deb -f "$deb" Depends | grep -q 'libncursesw6' || { echo "package: Depends names no ncurses library" >&2; exit 1; }
listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
want=$(printf '%s\n' ./usr/bin/addrdb ./usr/bin/addrfix \
  ./usr/share/man/man1/addrdb.1.gz ./usr/share/man/man1/addrfix.1.gz)
[ "$listed" = "$want" ] || { echo "package: unexpected contents:"$'\n'"$listed" >&2; exit 1; }

echo "=== export round trip (installed addrdb, read back by sqlite3)"
addrdb=$work/root/usr/local/bin/addrdb
"$addrdb" gen "$work/db" --records 2000 --seed 7 --deleted 15 --memo 40 >/dev/null
"$addrdb" export "$work/db" --output "$work/a.csv"
"$addrdb" export "$work/db" --format jsonl --output "$work/a.jsonl"
"$addrdb" export "$work/db" --format sqlite --output "$work/a.db"
columns=(RECORD ADD1 ADD FIRST HPHONE LAST MIDDLE STATE WPHONE ZIP COMMENTS)
csv_select="CAST(RECORD AS INTEGER)"
json_select="json_extract(line, '\$.RECORD')"
for c in "${columns[@]:1}"; do
  csv_select+=", \"$c\""
  json_select+=", json_extract(line, '\$.$c')"
done
# Rows of each format that the SQLite table lacks, and the other way round;
# every count must be 0 and the row counts equal.
result=$(cd "$work" && sqlite3 -batch :memory: \
  '.import --csv a.csv c' \
  'CREATE TABLE j(line TEXT)' \
  '.separator "\037" "\n"' \
  '.import a.jsonl j' \
  '.mode list' \
  '.separator " "' \
  "ATTACH 'a.db' AS s" \
  "SELECT (SELECT count(*) FROM c), (SELECT count(*) FROM j), (SELECT count(*) FROM s.ADDRES1),
          (SELECT count(*) FROM j WHERE NOT json_valid(line)),
          (SELECT count(*) FROM (SELECT $csv_select FROM c EXCEPT SELECT * FROM s.ADDRES1)),
          (SELECT count(*) FROM (SELECT * FROM s.ADDRES1 EXCEPT SELECT $csv_select FROM c)),
          (SELECT count(*) FROM (SELECT $json_select FROM j EXCEPT SELECT * FROM s.ADDRES1)),
          (SELECT count(*) FROM (SELECT * FROM s.ADDRES1 EXCEPT SELECT $json_select FROM j))")
read -r n_csv n_json n_sqlite invalid csv_only sqlite_not_csv json_only sqlite_not_json <<<"$result"
echo "rows: csv $n_csv, jsonl $n_json, sqlite $n_sqlite; differing rows: $csv_only $sqlite_not_csv $json_only $sqlite_not_json"
if [ "$n_csv" != "$n_sqlite" ] || [ "$n_json" != "$n_sqlite" ] || [ "$n_sqlite" -eq 0 ] || [ "$invalid" != 0 ] ||
   [ "$csv_only$sqlite_not_csv$json_only$sqlite_not_json" != 0000 ]; then
  echo "export: the formats do not carry the same rows" >&2
  exit 1
fi

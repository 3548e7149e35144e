#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v tmux >/dev/null || need+=(tmux)
command -v sqlite3 >/dev/null || need+=(sqlite3)
[ -e /usr/bin/time ] || need+=(time)
[ -d /usr/include/gtest ] || need+=(libgtest-dev)
[ -d /usr/include/benchmark ] || need+=(libbenchmark-dev)
[ -e /usr/include/ncursesw/curses.h ] || need+=(libncurses-dev)
[ -e /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
# Manual page checks and the Debian package: groff, dpkg-shlibdeps (dpkg-dev),
# file (which cpack asks what is a program), gzip for the pages.
command -v groff >/dev/null || need+=(groff-base)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
command -v gzip >/dev/null || need+=(gzip)
command -v clang++ >/dev/null || need+=(clang)
compgen -G '/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null || need+=(libclang-rt-14-dev)
command -v infocmp >/dev/null || need+=(ncurses-bin)
# The terminal types the end-to-end tests run the program under (Debian keeps
# the common ones in ncurses-base, the rarer ones in ncurses-term).
for type in xterm xterm-256color screen tmux linux vt100 dumb; do
  infocmp "$type" >/dev/null 2>&1 || { need+=(ncurses-base ncurses-term); break; }
done
locale -a 2>/dev/null | grep -qi '^c\.utf-\?8$' || need+=(locales)

if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

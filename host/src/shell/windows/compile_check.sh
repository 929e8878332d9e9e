#!/usr/bin/env bash
# Compiles the Windows-only sources with mingw-w64: the icon routine, the icon resource, and a
# small program that links them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$(mktemp -d)}
mkdir -p "$out"
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || cxx=x86_64-w64-mingw32-g++
(cd "$here" && x86_64-w64-mingw32-windres velmora.rc -O coff -o "$out/velmora.res")
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -O2 -I"$here" \
  "$here/window_icon.cpp" "$here/compile_check.cpp" "$out/velmora.res" -static -o "$out/icon_check.exe"
echo "built $out/icon_check.exe"
# The icon group must be in the program's resources.
x86_64-w64-mingw32-objdump -h "$out/icon_check.exe" | grep -q '\.rsrc' || { echo "no resource section" >&2; exit 1; }

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the whole tree, tests included, the way a distribution's package
# build does: Release, Debian's default compiler and linker flags
# (dpkg-buildflags, preprocessor flags folded into the compiler flags as
# debhelper does) and warnings not fatal; then runs its tests.
# Usage: test_release_build.sh SOURCE_DIR BUILD_DIR JOBS
set -euo pipefail
src=$1 build=$2 jobs=$3
flag() { dpkg-buildflags --get "$1"; }
cppflags=$(flag CPPFLAGS)
ldflags=$(flag LDFLAGS)
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCLIPSTORE_WERROR=OFF \
  "-DCMAKE_C_FLAGS=$(flag CFLAGS) $cppflags" \
  "-DCMAKE_CXX_FLAGS=$(flag CXXFLAGS) $cppflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags"
cmake --build "$build" -j "$jobs"
bash "$src/scripts/ctest-quiet" "$build" "$jobs"

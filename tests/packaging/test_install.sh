#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, then builds and runs a small
# consumer through pkg-config and through find_package(clipstore).
# Usage: test_install.sh CMAKE BUILD_DIR CONSUMER_SOURCE_DIR C_COMPILER
set -euo pipefail
cmake=$1 build=$2 consumer=$3 cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

step() { echo "== $*"; }
installed_env=(env -u LD_LIBRARY_PATH)
die() { echo "FAIL: $*" >&2; exit 1; }
# The program must load the library from the prefix, not from the build.
uses_installed_library() {
  local loaded
  loaded=$("${installed_env[@]}" ldd "$1" | awk '$1 == "libclipstore.so.1" {print $3}')
  [[ -n $loaded && $(realpath "$loaded") == $(realpath "$libdir")/* ]] ||
    die "$1 does not load the installed library: ${loaded:-none}"
}

step "install into a temporary prefix"
# Staged under DESTDIR, so that a build configured with an absolute place
# writes nothing outside the test's directory; the prefix then points into
# the stage.
stage=$work/stage
DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" \
  >"$work/install.log" || { cat "$work/install.log"; die "cmake --install"; }
ln -s "$stage$prefix" "$prefix"
library=$(find "$prefix/" -name 'libclipstore.so.1' | head -n 1)
[[ -n $library ]] || die "no libclipstore.so.1 under the prefix"
libdir=$(dirname "$library")
for f in include/clipstore.h bin/clipstore share/man/man1/clipstore.1 \
  share/bash-completion/completions/clipstore share/zsh/vendor-completions/_clipstore \
  share/fish/vendor_completions.d/clipstore.fish \
  lib/systemd/user/clipstore-watch.service share/clipstore/clipstore-watch.desktop \
  share/doc/clipstore/examples/config; do
  [[ -f $prefix/$f ]] || die "missing $f"
done
# Nothing lands outside the prefix that the install was given; in particular
# no autostart entry under etc/xdg, which would start the watcher for every
# user who logs in. The manifest names the files as they are without DESTDIR.
outside=$(grep -v -e "^$prefix/" "$build/install_manifest.txt" || true)
[[ -z $outside ]] || die "installed outside the prefix: $outside"
[[ ! -e $prefix/etc/xdg/autostart && ! -e $stage/etc/xdg/autostart ]] || die "an autostart entry is installed"
[[ $(readlink "$libdir/libclipstore.so") == libclipstore.so.1 ]] ||
  die "libclipstore.so does not link to libclipstore.so.1"
[[ -f $libdir/$(readlink "$libdir/libclipstore.so.1") ]] ||
  die "libclipstore.so.1 links to nothing"
readelf -d "$libdir/libclipstore.so.1" | grep -q 'SONAME.*\[libclipstore\.so\.1\]' ||
  die "SONAME is not libclipstore.so.1"

step "session files of clipstore watch are valid"
desktop-file-validate "$prefix/share/clipstore/clipstore-watch.desktop" ||
  die "the autostart entry does not validate"
grep -qx 'ExecStart=.*/clipstore watch' \
  "$prefix/lib/systemd/user/clipstore-watch.service" ||
  die "the unit does not run clipstore watch"
# The unit names the binary of the configured prefix; verify it with the
# one just installed.
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=[^ ]*|ExecStart=$prefix/bin/clipstore|" \
    "$prefix/lib/systemd/user/clipstore-watch.service" \
    >"$work/clipstore-watch.service"
  systemd-analyze verify --man=no "$work/clipstore-watch.service" ||
    die "the user unit does not verify"
fi

x11_watch=$(find "$prefix/" -path '*/clipstore/clipstore-x11-watch')
[[ -n $x11_watch ]] || die "no clipstore-x11-watch under the prefix"
if [[ $(sed -n 's/^CLIPSTORE_STATIC_PROGRAMS:BOOL=//p' "$build/CMakeCache.txt") != OFF ]]; then
  step "installed programs carry the library"
  # The command and the X11 watcher are linked with the library's objects:
  # they need no libclipstore.so.1 and no run path to one.
  for program in "$prefix/bin/clipstore" "$x11_watch"; do
    ! readelf -d "$program" | grep -q 'libclipstore\|RUNPATH\|RPATH' ||
      die "$program still needs the shared library"
  done
else
  step "installed command finds its library"
  # A build for a library directory that the loader searches anyway (as a
  # distribution's /usr build is) gives the command no run path: the library
  # is found there once installed, so for this prefix the loader is told.
  if ! readelf -d "$prefix/bin/clipstore" | grep -q 'RUNPATH\|RPATH'; then
    installed_env=(env "LD_LIBRARY_PATH=$libdir")
  fi
  uses_installed_library "$prefix/bin/clipstore"
fi
printf 'from the installed command' |
  "${installed_env[@]}" "$prefix/bin/clipstore" --dir "$work/cmd-store" store
[[ $("${installed_env[@]}" "$prefix/bin/clipstore" --dir "$work/cmd-store" list) == \
  $'1\tfrom the installed command' ]] || die "installed command round trip"

step "installed watch finds its X11 watcher"
# The X11 watcher is a program of its own under libexec; given a display
# that does not exist, it runs (the libraries it needs load) and says so.
said=$(env -u WAYLAND_DISPLAY DISPLAY=:9999 "${installed_env[@]}" \
  "$prefix/bin/clipstore" --dir "$work/watch-store" watch 2>&1) &&
  die "watch without an X server succeeded"
[[ $said == "clipstore: cannot connect to the X server :9999" ]] ||
  die "installed watch: $said"

step "installed watch finds its Wayland watcher"
# Likewise the Wayland watcher, given a compositor socket that does not exist.
[[ -n $(find "$prefix/" -path '*/clipstore/clipstore-wayland-watch') ]] ||
  die "no clipstore-wayland-watch under the prefix"
said=$(env WAYLAND_DISPLAY=clipstore-no-such-socket XDG_RUNTIME_DIR="$work" \
  "${installed_env[@]}" \
  "$prefix/bin/clipstore" --dir "$work/watch-store" watch 2>&1) &&
  die "watch without a compositor succeeded"
[[ $said == "clipstore: cannot connect to the Wayland display clipstore-no-such-socket: "* ]] ||
  die "installed Wayland watch: $said"

step "installed watchers' helper for the session bus runs"
# It loads sd-bus; run with no arguments, it says how it is run.
klipper=$(find "$prefix/" -path '*/clipstore/clipstore-klipper')
[[ -n $klipper ]] || die "no clipstore-klipper under the prefix"
status=0
said=$("${installed_env[@]}" "$klipper" 2>&1) || status=$?
[[ $status -eq 2 && $said == "clipstore: usage: clipstore-klipper DIR "* ]] ||
  die "installed clipstore-klipper: exit $status: $said"

step "consumer through pkg-config"
installed_env=(env -u LD_LIBRARY_PATH)
export PKG_CONFIG_PATH=$libdir/pkgconfig
[[ $(pkg-config --modversion clipstore) =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  die "pkg-config has no version"
read -ra flags < <(pkg-config --cflags --libs clipstore)
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc" \
  "$consumer/consumer.c" "${flags[@]}" \
  -Wl,-rpath,"$(pkg-config --variable=libdir clipstore)"
uses_installed_library "$work/consumer-pc"
"$work/consumer-pc" "$work/pc-store"

step "consumer through find_package(clipstore)"
"$cmake" -S "$consumer" -B "$work/consumer-build" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" ||
  { cat "$work/configure.log"; die "configure of the consumer"; }
"$cmake" --build "$work/consumer-build" >"$work/build.log" ||
  { cat "$work/build.log"; die "build of the consumer"; }
uses_installed_library "$work/consumer-build/consumer"
"$work/consumer-build/consumer" "$work/cmake-store"
echo "install test passed"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built Debian packages on this machine with apt-get and uses
# them as a user would: the command, its completions, the Python module and
# the development files, all from the system's directories. Packages that
# were not installed before are removed again at the end. Needs root.
# Usage: test_deb_install.sh DEB_DIR
set -euo pipefail
debs=$(realpath "$1")
[[ $(id -u) -eq 0 ]] || { echo "test_deb_install: needs root (apt-get install)" >&2; exit 1; }
packages=(libclipstore1 libclipstore-dev clipstore python3-clipstore)
files=()
for p in "${packages[@]}"; do
  f=$(ls "$debs/${p}_"*.deb 2>/dev/null | head -n 1)
  [[ -n $f ]] || { echo "test_deb_install: no ${p}_*.deb in $debs (run make deb)" >&2; exit 1; }
  files+=("$f")
done
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
newly=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || newly+=("$p")
done
cleanup() {
  ((${#newly[@]} == 0)) || apt-get purge -y -q "${newly[@]}" >"$work/purge.log" 2>&1 ||
    cat "$work/purge.log"
  rm -rf "$work"
}
trap cleanup EXIT

echo "== apt-get install ${files[*]##*/}"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "${files[@]}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: apt-get install" >&2; exit 1; }
grep -E '^(Setting up|Unpacking) ' "$work/install.log" || true

passed=0 failed=0
# check NAME COMMAND...: runs the command in a clean environment (no build
# tree on any search path) and counts it.
check() {
  local name=$1
  shift
  if (cd "$work" && env -i HOME="$work/home" PATH=/usr/bin:/bin "$@") \
    >"$work/out.txt" 2>&1; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
    sed 's/^/     /' "$work/out.txt"
  fi
}
mkdir "$work/home"
store=$work/store

check "installed command reports its version" bash -c \
  '[[ $(command -v clipstore) == /usr/bin/clipstore && $(clipstore --version) == "clipstore 1.0.0" ]]'
check "command carries the library instead of loading it" bash -c \
  "! ldd /usr/bin/clipstore | grep -q libclipstore"
check "command stores and lists" bash -c \
  "printf 'from the package' | clipstore --dir '$store' store &&
   [[ \$(clipstore --dir '$store' list) == \$'1\tfrom the package' ]]"
check "watch runs the packaged X11 watcher" bash -c \
  "[[ \$(DISPLAY=:9999 clipstore --dir '$store' watch 2>&1) == 'clipstore: cannot connect to the X server :9999' ]]"
check "the watcher's user unit and autostart entry are installed" \
  test -f /usr/lib/systemd/user/clipstore-watch.service -a \
  -f /etc/xdg/autostart/clipstore-watch.desktop
check "python module imports from the system" /usr/bin/python3 -c \
  "import clipstore; assert clipstore.__file__ == '/usr/lib/python3/dist-packages/clipstore.py', clipstore.__file__"
check "python reads what the command stored" /usr/bin/python3 -c \
  "import clipstore; s = clipstore.Store('$store'); assert s.get(1) == 'from the package', s.list()"
# HOME is empty, so fish reads no user configuration, only the system's.
check "fish finds the packaged completions" bash -c \
  "fish -c 'complete -C \"clipstore --dir $store get \"' | grep -qx \$'1\tfrom the package'"
check "bash-completion's directory has the command" \
  test -f /usr/share/bash-completion/completions/clipstore
check "zsh's vendor directory has the command" \
  test -f /usr/share/zsh/vendor-completions/_clipstore
check "manual page is installed" test -f /usr/share/man/man1/clipstore.1.gz
check "a C program builds with pkg-config and runs" bash -c \
  "cc -std=c99 -Wall -Wextra -Werror -o consumer '$source_dir/tests/install-consumer/consumer.c' \
     \$(pkg-config --cflags --libs clipstore) && ./consumer '$work/c-store'"
check "a CMake project finds the package and runs" bash -c \
  "cmake -S '$source_dir/tests/install-consumer' -B cmake-consumer >cmake.log &&
   cmake --build cmake-consumer >>cmake.log && cmake-consumer/consumer '$work/cmake-store' ||
   { cat cmake.log; exit 1; }"
echo "package-install: $passed passed, $failed failed"
((failed == 0))

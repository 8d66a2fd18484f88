#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built Debian packages with apt-get in a bare Debian root made
# for the test (mmdebstrap --variant=apt, the machine's release, apt sources
# and apt configuration and nothing else of the machine), and uses them there
# as a user would: the command, the X11 watcher on a real X server, the
# Python module, a C program built against libclipstore-dev. yyjson comes
# from the release where it has it (Debian 13), else from the packages that
# make deb put beside them (Debian 12). Then it checks
# that installing enabled the watcher for nobody, upgrades to a newer build
# (made here from the same tree with a higher version) and purges, checking
# that a user's history and service state survive both and that purge
# leaves nothing dpkg does not own.
# Usage: test_deb_install.sh DEB_DIR
set -euo pipefail
debs=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
skip() {
  echo "package-install: skipped: $*"
  exit 0
}
[[ $(id -u) -eq 0 ]] || skip "making a Debian root needs root"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"
packages=(libclipstore1 libclipstore-dev clipstore python3-clipstore)
deb_of() {
  local f
  f=$(ls "$2/${1}_"*.deb 2>/dev/null | head -n 1)
  [[ -n $f ]] || { echo "test_deb_install: no ${1}_*.deb in $2 (run make deb)" >&2; exit 1; }
  printf '%s\n' "$f"
}
for p in "${packages[@]}"; do deb_of "$p" "$debs" >/dev/null; done
# yyjson's packages, where make deb put them beside (a release without yyjson).
yyjson_debs=()
if ls "$debs"/libyyjson0_*.deb >/dev/null 2>&1; then
  yyjson_debs=(/srv/debs/"$(basename "$(deb_of libyyjson0 "$debs")")"
               /srv/debs/"$(basename "$(deb_of libyyjson-dev "$debs")")")
fi

# The root is made of this machine's release, from its apt sources: the
# packages must have been built on the same release (base-files' major
# version is the release's number, and the .buildinfo records it).
built_on=$(cat "$debs"/*.buildinfo 2>/dev/null |
  sed -n 's/^ base-files (= \([0-9]*\).*/\1/p' | head -n 1) || true
this_release=$(dpkg-query -W -f='${Version}' base-files | sed 's/\..*//')
if [[ -z $built_on ]]; then
  echo "test_deb_install: no .buildinfo naming base-files in $debs (run make deb)" >&2
  exit 1
fi
if [[ $built_on != "$this_release" ]]; then
  echo "test_deb_install: the packages in $debs were built on Debian $built_on, this machine" \
       "is Debian $this_release: run make deb here first" >&2
  exit 1
fi

work=$(mktemp -d)
root=$work/root
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== the newer build, for the upgrade"
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
newer=$version+upgrade.1
DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck \
  bash "$source_dir/scripts/build-deb" "$work/newer" "$(nproc)" "$newer" \
  >"$work/newer.log" 2>&1 || { cat "$work/newer.log"; echo "FAIL: newer build" >&2; exit 1; }

echo "== a bare Debian root"
source "$source_dir/tests/support/debian_root.sh"
codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
machine_apt_sources
make_debian_root "$codename" "$root" "$work/mmdebstrap.log" "${sources[@]}" ||
  { tail -n 20 "$work/mmdebstrap.log"; echo "FAIL: mmdebstrap" >&2; exit 1; }
# apt and the X server want /proc and a terminal device directory of their own.
mount_debian_root "$root" || skip "cannot mount /proc and /dev/pts in the root"
mkdir -p "$root/srv/debs" "$root/srv/newer"
cp "$debs"/*.deb "$root/srv/debs/"
cp "$work"/newer/*.deb "$root/srv/newer/"
cp -r "$source_dir/tests/packaging/install-consumer" "$root/srv/consumer"

path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# as_root SCRIPT, as_user SCRIPT: the script in the root, ending at the first
# failing command.
as_root() { chroot "$root" env -i PATH="$path" HOME=/root LANG=C.UTF-8 bash -ec "$1" </dev/null; }
as_user() {
  chroot --userspec=user:user "$root" env -i PATH="$path" HOME=/home/user LANG=C.UTF-8 \
    bash -ec "cd; $1" </dev/null
}
apt_log=$work/apt.log
apt_in_root() {
  as_root "DEBIAN_FRONTEND=noninteractive apt-get -q -y $1" >"$apt_log" 2>&1 ||
    { cat "$apt_log"; echo "FAIL: apt-get $1" >&2; exit 1; }
  ! grep -E '^(W|E): ' "$apt_log" || { echo "FAIL: apt-get $1 warned" >&2; exit 1; }
}
as_root 'useradd -m user'

# What the packages need, and the test's own tools, are installed first, so
# that the file list taken next differs from the one after the purge only
# by what the packages leave behind. yyjson is one of those needs where the
# release has it; packages of it put beside are installed by file instead.
not_needs=(-e '' -e 'libclipstore.*' -e 'clipstore' -e 'python3-clipstore')
((${#yyjson_debs[@]} == 0)) || not_needs+=(-e 'libyyjson.*')
needs=$(for f in "$root"/srv/debs/*.deb; do
  dpkg-deb -f "$f" Depends
  dpkg-deb -f "$f" Recommends
done | tr ',\n' '\n\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' |
  grep -v -x "${not_needs[@]}" |
  sort -u | tr '\n' ' ')
apt_in_root "update"
((${#yyjson_debs[@]} == 0)) || apt_in_root "install --no-install-recommends ${yyjson_debs[*]}"
apt_in_root "install --no-install-recommends $needs gcc libc6-dev pkg-config cmake make xvfb xclip"
file_list() {
  as_root 'find / -xdev \( -path /proc -o -path /tmp -o -path /var/cache -o -path /var/log \
    -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /home \) -prune -o -print' |
    grep -v -x '/etc/ld.so.cache' | sort
}
file_list >"$work/files-before.txt"

passed=0 failed=0
# check NAME COMMAND...: runs the command (as_root or as_user for a script in
# the root) and counts it.
check() {
  local name=$1
  shift
  if "$@" >"$work/out.txt" 2>&1; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
    sed 's/^/     /' "$work/out.txt"
  fi
}

echo "== apt-get install of the packages"
apt_in_root "install $(for p in "${packages[@]}"; do printf '/srv/debs/%s ' "$(basename "$(deb_of "$p" "$root/srv/debs")")"; done)"
grep -E '^(Setting up|Unpacking) (lib)?(python3-)?clipstore' "$apt_log" || true

# Enabled would be: a link in a .wants directory of the global unit
# directories or its record in deb-systemd-helper's state (the same path
# under /var/lib/systemd), or an entry in a system-wide autostart directory.
nobody_enabled='
  ! find /etc/systemd /usr/lib/systemd /var/lib/systemd /etc/xdg /usr/share/gnome/autostart \
      -path "*.wants/clipstore*" -o -path "*autostart/clipstore*" 2>/dev/null | grep . || exit 1'
check "installing enabled the watcher for nobody" as_root "$nobody_enabled
  test -f /usr/lib/systemd/user/clipstore-watch.service
  test -f /usr/share/clipstore/clipstore-watch.desktop"
check "the command carries the library instead of loading it" as_user '
  [[ $(command -v clipstore) == /usr/bin/clipstore && $(clipstore --version) == "clipstore 1.0.0" ]]
  ! ldd /usr/bin/clipstore | grep libclipstore || exit 1
  printf "from the package" | clipstore store
  [[ $(clipstore list) == $'\''1\tfrom the package'\'' ]]'
check "the X11 watcher records a copy on a real X server" as_user '
  Xvfb :7 -nolisten tcp -noreset >/dev/null 2>&1 & xvfb=$!
  trap "kill \$watcher \$xvfb 2>/dev/null" EXIT
  for _ in $(seq 100); do [[ -S /tmp/.X11-unix/X7 ]] && break; sleep 0.1; done
  DISPLAY=:7 clipstore watch & watcher=$!
  sleep 1
  printf "copied on X" | DISPLAY=:7 xclip -selection clipboard
  for _ in $(seq 100); do clipstore list | grep -q "copied on X" && break; sleep 0.1; done
  [[ $(clipstore list | head -n 1) == $'\''2\tcopied on X'\'' ]]'
check "the Wayland watcher runs and names a display that is not there" as_user '
  if said=$(WAYLAND_DISPLAY=wayland-none XDG_RUNTIME_DIR=/tmp clipstore watch 2>&1); then exit 1; fi
  [[ $said == "clipstore: cannot connect to the Wayland display wayland-none"* ]] ||
    { echo "$said"; exit 1; }'
check "python reads what the command stored" as_user '
  /usr/bin/python3 -c "
import clipstore, os
assert clipstore.__file__ == \"/usr/lib/python3/dist-packages/clipstore.py\", clipstore.__file__
s = clipstore.Store(os.path.expanduser(\"~/.local/share/clipstore\"))
assert s.get(1) == \"from the package\", s.list()"'
check "a C program builds with pkg-config and runs" as_user '
  cc -std=c99 -Wall -Wextra -Werror -o consumer /srv/consumer/consumer.c \
    $(pkg-config --cflags --libs clipstore) && ./consumer ~/c-store'
check "a CMake project finds the package and runs" as_user '
  cmake -S /srv/consumer -B cmake-consumer >cmake.log &&
    cmake --build cmake-consumer >>cmake.log && cmake-consumer/consumer ~/cmake-store ||
    { cat cmake.log; exit 1; }'
check "completions, manual page and example config are installed" as_root '
  test -f /usr/share/bash-completion/completions/clipstore &&
  test -f /usr/share/zsh/vendor-completions/_clipstore &&
  test -f /usr/share/fish/vendor_completions.d/clipstore.fish &&
  test -f /usr/share/man/man1/clipstore.1.gz &&
  test -f /usr/share/doc/clipstore/examples/config'

# The user turns recording on: the autostart entry with the README's
# command, the unit as `systemctl --user enable` does (this root runs no
# user manager): its link in the user's own configuration.
check "the user turns recording on" as_user '
  install -D -m 644 /usr/share/clipstore/clipstore-watch.desktop ~/.config/autostart/clipstore-watch.desktop
  mkdir -p ~/.config/systemd/user/graphical-session.target.wants
  ln -s /usr/lib/systemd/user/clipstore-watch.service \
    ~/.config/systemd/user/graphical-session.target.wants/clipstore-watch.service'
user_state() {
  as_user 'find .local/share/clipstore .config -printf "%p %m %s\n" | sort
    sha256sum .local/share/clipstore/* .config/autostart/*
    readlink .config/systemd/user/graphical-session.target.wants/clipstore-watch.service'
}
user_state >"$work/user-before.txt"

echo "== upgrade to $newer"
apt_in_root "install $(for p in "${packages[@]}"; do printf '/srv/newer/%s ' "$(basename "$(deb_of "$p" "$root/srv/newer")")"; done)"
check "every package is the newer version" as_root "
  for p in ${packages[*]}; do [[ \$(dpkg-query -W -f='\${Version}' \$p) == '$newer' ]] || exit 1; done"
# same_as FILE COMMAND...: the command prints what FILE holds.
same_as() {
  local file=$1
  shift
  diff "$file" <("$@")
}
check "the upgrade keeps the user's history" as_user \
  "[[ \$(clipstore list) == \$'2\tcopied on X\n1\tfrom the package' ]]"
check "the upgrade keeps the user's files and service state" same_as "$work/user-before.txt" user_state
check "the upgrade enabled the watcher for nobody" as_root "$nobody_enabled"
check "the user's unit link still names the unit" as_user \
  'readlink -e .config/systemd/user/graphical-session.target.wants/clipstore-watch.service' 

echo "== purge"
apt_in_root "purge ${packages[*]}"
check "purge removes the packages' files" as_root 'test ! -e /usr/bin/clipstore -a ! -e /usr/share/clipstore'
check "purge leaves nothing dpkg does not own" same_as "$work/files-before.txt" file_list
check "purge never touches the user's history" same_as "$work/user-before.txt" user_state
echo "package-install: $passed passed, $failed failed"
((failed == 0))

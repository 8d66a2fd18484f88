#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clipstore on real desktops that the machine itself does not run: a bare
# Debian 13 root (mmdebstrap --variant=apt, from the machine's own apt
# mirror and apt configuration) with GNOME Shell, KWin and sway, where the
# command is built from this tree and each compositor is started headless
# in turn and used by a session script of its own (gnome_session.sh, ...):
# watch, a kept copy, a skipped secret, pick and --paste.
# A root directory given (--root) is kept between runs and made again only
# when the packages it should hold change; without one, a root is made in
# a temporary directory and removed. Pictures of the pickers go to the
# directory --pictures names (by default the root's /srv/out).
# Exits 77 (skipped) with the reason where no root can be made: not root,
# no mmdebstrap, no Debian mirror in the apt sources.
# Usage: test_desktops.sh [--root DIR] [--pictures DIR]
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
skip() {
  echo "desktops: skipped: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "making a Debian root needs root"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"

suite=trixie
# The desktops, what watch, pick and the tests' copiers need, and what
# builds the command (yyjson is packaged in this suite).
packages=(passwd dbus gnome-shell xwayland kwin-wayland sway wl-clipboard xclip
  rofi suckless-tools xdotool wtype x11-utils imagemagick python3 python3-gi
  gir1.2-gtk-4.0 procps fonts-dejavu-core cmake g++ make pkg-config
  libxcb1-dev libxcb-xfixes0-dev libpng-dev libwayland-dev libsystemd-dev
  libyyjson-dev)

root='' out=''
while (($#)); do
  case $1 in
  --root) root=$(realpath -m "$2") ;;
  --pictures) out=$(realpath -m "$2") ;;
  *) echo "usage: test_desktops.sh [--root DIR] [--pictures DIR]" >&2; exit 2 ;;
  esac
  shift 2
done
work=$(mktemp -d)
root=${root:-$work/root}
# The processes started in the root: every process whose root it is.
root_processes() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/root" 2>/dev/null) == "$root" ]] && echo "${p#/proc/}"
  done
}
# Ends what runs in the root and unmounts what is mounted in it, this
# run's or one left by a run that was killed.
release_root() {
  local pid m
  for pid in $(root_processes); do kill "$pid" 2>/dev/null; done
  sleep 0.5
  for pid in $(root_processes); do kill -KILL "$pid" 2>/dev/null; done
  for m in $(awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r); do
    umount -l "$m" 2>/dev/null
  done
}
cleanup() {
  release_root
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# The machine's Debian mirror: the first URI its apt sources name for its
# own release (one-line or deb822 sources).
mirror() {
  local codename
  codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk -v c="$codename" '$1 == "deb" { for (i = 2; i <= NF; ++i) if ($i == c) { print $(i - 1); exit } }'
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk -v c="$codename" 'BEGIN { RS = "" }
      { uri = ""; ok = 0
        for (i = 1; i <= NF; ++i) {
          if ($i == "URIs:") uri = $(i + 1)
          if ($i == "Suites:") for (j = i + 1; j <= NF && $j !~ /:$/; ++j) if ($j == c) ok = 1
        }
        if (ok && uri != "") print uri }' "$f"
  done
}

make_root() {
  local uri
  uri=$(mirror | head -n 1)
  [[ -n $uri ]] || skip "no Debian mirror found in the apt sources"
  if [[ -e $root ]]; then
    [[ -e $root/.clipstore-desktops ]] || {
      echo "test_desktops: $root exists and is not a root this script made" >&2
      exit 1
    }
    release_root
    rm -rf --one-file-system "$root"
  fi
  local aptopts=() f hook
  for f in /etc/apt/apt.conf.d/*; do [[ -f $f ]] && aptopts+=("--aptopt=$f"); done
  # The machine's update hooks run its own programs (see test_deb_install.sh).
  for hook in APT::Update::Pre-Invoke APT::Update::Post-Invoke APT::Update::Post-Invoke-Success; do
    aptopts+=("--aptopt=#clear $hook")
  done
  local IFS=,
  mmdebstrap --variant=apt --include="${packages[*]}" "${aptopts[@]}" "$suite" "$root" \
    "deb $uri $suite main" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -n 20 "$work/mmdebstrap.log"; echo "test_desktops: mmdebstrap failed" >&2; exit 1; }
  unset IFS
  printf '%s\n' "${packages[@]}" >"$root/.clipstore-desktops"
}

start=$(date +%s)
if [[ -e $root/.clipstore-desktops ]] &&
  [[ $(cat "$root/.clipstore-desktops") == "$(printf '%s\n' "${packages[@]}")" ]]; then
  echo "== the Debian $suite root in $root (kept)"
else
  echo "== a Debian $suite root with the desktops, in $root"
  make_root
fi
echo "   ready after $(($(date +%s) - start)) s"

release_root
for m in proc sys dev/pts dev/shm; do
  case $m in
  proc) mount -t proc proc "$root/proc" ;;
  sys) mount -t sysfs sys "$root/sys" ;;
  dev/pts) mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" ;;
  dev/shm) mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" ;;
  esac || skip "cannot mount /$m in the root"
done

path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
as_root() { chroot "$root" env -i PATH="$path" HOME=/root LANG=C.UTF-8 bash -ec "$1" </dev/null; }
as_user() {
  chroot --userspec=user:user "$root" env -i PATH="$path" HOME=/home/user LANG=C.UTF-8 \
    bash -c "cd; $1" </dev/null
}

echo "== the command, built from this tree"
rm -rf "$root/srv/src" "$root/srv/build"
mkdir -p "$root/srv/src"
if [[ -e $source_dir/.git ]]; then
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    (cd "$source_dir" && tar --null -T - -c) | tar -x -C "$root/srv/src"
else
  tar -C "$source_dir" --exclude='./build*' --exclude=./dist -c . | tar -x -C "$root/srv/src"
fi
as_root 'cmake -S /srv/src -B /srv/build -DCLIPSTORE_TESTS=OFF >/dev/null &&
  cmake --build /srv/build -j 4 --target clipstore_cli clipstore_x11_watch clipstore_wayland_watch \
    clipstore_klipper
  cc -o /srv/build/wl_selection_source /srv/src/tests/command/watch/wayland/wl_selection_source.c \
    -I /srv/src/tools/clipstore/watch/wayland -I /srv/build/tools/protocols \
    /srv/build/tools/libclipstore_data_control.a \
    $(pkg-config --cflags --libs wayland-client)
  cc -o /srv/build/x_selection_owner /srv/src/tests/command/watch/x11/x_selection_owner.c \
    $(pkg-config --cflags --libs xcb)' \
  >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; echo "test_desktops: the build failed" >&2; exit 1; }

# A session as a display manager would make it: the user, the system bus,
# a runtime directory, the X socket directory; no seat known to logind.
as_root 'id user >/dev/null 2>&1 || useradd -m user
  rm -rf /run/systemd/seats /home/user/.local/share/clipstore /tmp/.X11-unix /tmp/.X*-lock
  install -d -m 1777 /tmp/.X11-unix
  rm -rf /run/user/$(id -u user)
  install -d -m 700 -o user -g user /run/user/$(id -u user)
  mkdir -p /run/dbus && rm -f /run/dbus/pid && dbus-daemon --system --fork'
rm -rf "$root/srv/out"
install -d -m 1777 "$root/srv/out"

passed=0 failed=0
# run_session NAME SCRIPT: the session script in the root, as the user,
# under its own session bus; its ok and FAIL lines are counted.
run_session() {
  local name=$1 script=$2 begun
  begun=$(date +%s)
  echo "== $name"
  as_user "rm -rf ~/.local/share/clipstore ~/.cache/clipstore
    timeout 300 dbus-run-session -- bash /srv/src/tests/desktops/$script /srv/build /srv/out" \
    >"$work/$name.log" 2>&1
  local status=$?
  cat "$work/$name.log"
  passed=$((passed + $(grep -c '^ok ' "$work/$name.log")))
  failed=$((failed + $(grep -c '^FAIL ' "$work/$name.log")))
  if ((status != 0)) && ! grep -q '^FAIL ' "$work/$name.log"; then
    echo "FAIL $name: the session script exited $status"
    failed=$((failed + 1))
  fi
  echo "   $name took $(($(date +%s) - begun)) s"
}

run_session gnome gnome_session.sh
run_session kwin kwin_session.sh
run_session sway sway_session.sh
if [[ -n $out ]]; then
  mkdir -p "$out" && cp "$root"/srv/out/*.png "$out"/ && echo "   pictures in $out"
fi
echo "   the whole run took $(($(date +%s) - start)) s"
echo "desktops: $passed passed, $failed failed"
((failed == 0))

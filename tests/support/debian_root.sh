# SPDX-License-Identifier: MIT
# Bare Debian roots for the checks that install into one (the package
# install test, the desktop checks on Debian's unstable suite), sourced by
# them. A root is made with mmdebstrap --variant=apt from the machine's own
# apt sources and configuration, read when the root is made, and nothing
# else of the machine.

# The machine's apt configuration as mmdebstrap options, in the array
# aptopts: each file of apt.conf.d (a proxy, a mirror's settings), without
# the machine's update hooks: they run the machine's programs (appstream's,
# PackageKit's), and Debian 13's mmdebstrap runs them inside the root while
# it is still empty, where they fail.
machine_apt_options() {
  local f hook
  aptopts=()
  for f in /etc/apt/apt.conf.d/*; do [[ -f $f ]] && aptopts+=("--aptopt=$f"); done
  for hook in APT::Update::Pre-Invoke APT::Update::Post-Invoke APT::Update::Post-Invoke-Success; do
    aptopts+=("--aptopt=#clear $hook")
  done
}

# The machine's apt source files, in the array sources.
machine_apt_sources() {
  local f
  sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && sources+=("$f")
  done
}

# Prints "URI KEYRING" of the machine's source of its own release's
# packages (the suite named as the release, not -updates or -security),
# KEYRING empty when the source names none; fails when there is none.
machine_release_mirror() {
  local codename
  codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
  machine_apt_sources
  awk -v release="$codename" '
    function flush() {
      if (!found && uris != "" && (" " suites " ") ~ (" " release " ")) {
        split(uris, u, " ")
        print u[1], keyring
        found = 1
      }
      uris = suites = keyring = ""
    }
    FNR == 1 { flush() }
    found { exit }
    FILENAME ~ /[.]sources$/ {
      if ($0 ~ /^[[:space:]]*$/) flush()
      else if ($1 == "URIs:") { uris = $0; sub(/^URIs:[[:space:]]*/, "", uris) }
      else if ($1 == "Suites:") { suites = $0; sub(/^Suites:[[:space:]]*/, "", suites) }
      else if ($1 == "Signed-By:") keyring = $2
      next
    }
    $1 == "deb" {
      line = $0
      keyring = ""
      if (match(line, /[[][^]]*[]]/)) {
        options = substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, 1, RSTART - 1) substr(line, RSTART + RLENGTH)
        if (match(options, /signed-by=[^ ]*/))
          keyring = substr(options, RSTART + 10, RLENGTH - 10)
      }
      split(line, w, " ")
      if (w[3] == release) {
        print w[2], keyring
        found = 1
      }
      keyring = ""
    }
    END { flush(); exit !found }' "${sources[@]}"
}

# make_debian_root SUITE ROOT LOG [mmdebstrap argument...]: the root of the
# suite with apt, passwd (for useradd: a bare Debian 12 root has it, a bare
# Debian 13 root not) and what the arguments add (--include=...), from the
# sources given last among them; mmdebstrap's output goes to LOG.
make_debian_root() {
  local suite=$1 root=$2 log=$3
  shift 3
  machine_apt_options
  mmdebstrap --variant=apt --include=passwd "${aptopts[@]}" "$suite" "$root" "$@" >"$log" 2>&1
}

# Mounts what apt and the display servers want in the root: /proc and a
# terminal device directory of its own. The mount points are added to the
# caller's array mounted, most recent first, for its cleanup to unmount.
mount_debian_root() { # root
  mount -t proc proc "$1/proc" || return 1
  mounted=("$1/proc" "${mounted[@]}")
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts" || return 1
  mounted=("$1/dev/pts" "${mounted[@]}")
}

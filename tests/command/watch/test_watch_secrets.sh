#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Copies that look like secrets (a token, a test card number, private keys
# made by openssl and ssh-keygen, a text matching the user's pattern) are
# not recorded, and their near misses are; the log names the rule, never
# the text.
#   test_watch_secrets.sh CLI store        `store` run by a watcher, by hand
#   test_watch_secrets.sh CLI x11 OWNER    `watch` on a private Xvfb (xclip,
#                                          and the tests' selection owner)
#   test_watch_secrets.sh CLI wayland      `watch` on a headless sway (wl-copy)
# Exits 77 (skipped) with the reason when the display server cannot start.
set -u
CLI=$(realpath "$1")
mode=$2
OWNER=${3:+$(realpath "$3")}
source "$(dirname "${BASH_SOURCE[0]}")/../../support/test_preamble.sh"
reap_jobs=1
chmod 755 "$work"
store=$work/store
pattern='hunter[0-9]+'

# ---- The texts ----
random_chars() { # count
  local chars=
  while ((${#chars} < $1)); do
    chars+=$(head -c 256 /dev/urandom | tr -dc 'A-Za-z0-9')
  done
  printf '%s' "${chars:0:$1}"
}
github=ghp_$(random_chars 36)
printf 'export GITHUB_TOKEN=%s\n' "$github" >"$work/github"
printf '4111 1111 1111 1111\n' >"$work/card"
printf '4111-1111-1111-1111' >"$work/card-dashes"
printf 'aws_access_key_id = AKIAIOSFODNN7EXAMPLE\n' >"$work/aws"
printf 'the password is hunter42, keep it' >"$work/user"
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null &&
  openssl pkey -in "$work/key.pem" -pubout -out "$work/key.pub.pem" ||
  fail "openssl made no key"
ssh-keygen -q -t ed25519 -N '' -C test -f "$work/id_ed25519" ||
  fail "ssh-keygen made no key"
printf '4111111111111112' >"$work/order"
printf 'GitHub tokens start with ghp_ and AWS ids with AKIA' >"$work/prose"
printf 'ghp_%s' "$(random_chars 35)" >"$work/short"
printf 'my card is 4111 1111 1111 1111, expires 12/30' >"$work/sentence"
chmod 644 "$work"/*

# name | file | how the log ends the line "skipped a copy that ..."
secrets=(
  "GitHub token|github|looks like a GitHub token"
  "card number with spaces|card|looks like a card number"
  "card number with dashes|card-dashes|looks like a card number"
  "openssl private key|key.pem|looks like a private key"
  "OpenSSH private key|id_ed25519|looks like a private key"
  "AWS access key id|aws|looks like an AWS access key id"
  "the user's pattern|user|matches --secret-pattern 1"
)
# name | file
recorded=(
  "16-digit order number failing Luhn|order"
  "token prefixes in prose|prose"
  "a token one character short|short"
  "a PUBLIC KEY block|key.pub.pem"
  "an OpenSSH public key|id_ed25519.pub"
  "a card number in a sentence|sentence"
)

cs() { "$CLI" --dir "$store" "$@"; }
# Whether the log has said the text since the mark was set.
log_mark=0
mark_log() { log_mark=$(wc -l <"$1"); }
said_since_mark() { # text log
  tail -n "+$((log_mark + 1))" "$2" | grep -qF -- "$1"
}
# The log holds none of the secrets' own text.
check_log_hides_secrets() { # log
  local secret
  for secret in "$github" "4111 1111 1111 1111" AKIAIOSFODNN7EXAMPLE hunter42 \
    "$(sed -n 2p "$work/key.pem")"; do
    grep -qF -- "$secret" "$1" && fail "the log shows a secret's text: $secret"
  done
}

# ---- store ----
# A store that wl-paste --watch runs (CLIPBOARD_STATE set) skips secrets as
# a watcher does; one typed by hand stores them unless --detect-secrets.
test_store() {
  local c name file rule status
  for c in "${secrets[@]}"; do
    IFS='|' read -r name file rule <<<"$c"
    current="store: $name"
    CLIPBOARD_STATE=data cs store --secret-pattern "$pattern" \
      <"$work/$file" 2>"$work/store.err"
    status=$?
    [[ $status -eq 0 ]] || fail "exit $status: $(cat "$work/store.err")"
    said "skipped a copy that $rule" "$work/store.err" ||
      fail "said '$(cat "$work/store.err")'"
    # Nothing stored: not even the store directory is made.
    [[ -e $store ]] && fail "the store directory was made"
  done
  for c in "${recorded[@]}"; do
    IFS='|' read -r name file <<<"$c"
    current="store: $name"
    CLIPBOARD_STATE=data cs store --secret-pattern "$pattern" <"$work/$file" ||
      fail "store failed"
    newest_is "$work/$file" || fail "not stored"
  done
  current="store typed by hand"
  cs store <"$work/github" 2>"$work/store.err" && newest_is "$work/github" ||
    fail "a token typed into store was not stored"
  current="store --detect-secrets"
  cs store --detect-secrets <"$work/card-dashes" 2>"$work/store.err" ||
    fail "store failed"
  said "looks like a card number" "$work/store.err" ||
    fail "said '$(cat "$work/store.err")'"
  [[ -z $(ids_holding "$work/card-dashes") ]] || fail "the card number was stored"
  current="store --no-detect-secrets"
  CLIPBOARD_STATE=data cs store --no-detect-secrets --secret-pattern "$pattern" \
    <"$work/aws" 2>"$work/store.err" && newest_is "$work/aws" ||
    fail "the AWS key id was not stored"
  CLIPBOARD_STATE=data cs store --no-detect-secrets --secret-pattern "$pattern" \
    <"$work/user" 2>"$work/store.err"
  said "matches --secret-pattern 1" "$work/store.err" &&
    [[ -z $(ids_holding "$work/user") ]] ||
    fail "the user's pattern went off with --no-detect-secrets"
  current="refused patterns"
  for bad in '' '(a)\1' '(unclosed'; do
    CLIPBOARD_STATE=data cs store --secret-pattern "$bad" <"$work/order" \
      2>/dev/null
    status=$?
    [[ $status -eq 2 ]] || fail "store --secret-pattern '$bad': exit $status"
    env -u WAYLAND_DISPLAY -u DISPLAY "$CLI" --dir "$work/unused" watch \
      --secret-pattern "$bad" 2>/dev/null
    status=$?
    [[ $status -eq 2 ]] || fail "watch --secret-pattern '$bad': exit $status"
  done
  unset current
  check_log_hides_secrets "$work/store.err"
}

# ---- watch ----
# The display's own copy, run_watcher, keep_secret_away and the checks
# below use: copy FILE [primary], start_watcher OPTION..., stop_watcher.
marker=0
copy_marker() {
  marker=$((marker + 1))
  printf 'marker %d' "$marker" >"$work/marker"
  copy "$work/marker"
  waits_for newest_is "$work/marker" ||
    fail "marker $marker was not stored; the watcher said: $(tail -n 3 "$work/watch.err" 2>/dev/null)"
}

check_secrets_skipped() {
  local c name file rule
  for c in "${secrets[@]}"; do
    IFS='|' read -r name file rule <<<"$c"
    current="$mode: $name"
    copy_marker
    mark_log "$work/watch.err"
    copy "$work/$file"
    waits_for said_since_mark "skipped a copy that $rule" "$work/watch.err" ||
      fail "the log did not say '$rule': $(tail -n 3 "$work/watch.err")"
    copy_marker
    [[ -z $(ids_holding "$work/$file") ]] || fail "stored"
  done
  current="$mode: a token on PRIMARY"
  mark_log "$work/watch.err"
  copy "$work/github" primary
  waits_for said_since_mark "looks like a GitHub token" "$work/watch.err" ||
    fail "the PRIMARY token was not skipped"
  copy_marker
  [[ -z $(ids_holding "$work/github") ]] || fail "stored"
  unset current
}

check_near_misses_recorded() {
  local c name file
  for c in "${recorded[@]}"; do
    IFS='|' read -r name file <<<"$c"
    current="$mode: $name"
    copy "$work/$file"
    waits_for newest_is "$work/$file" || fail "not stored"
  done
  unset current
}

# Once the program that copied a secret exits, the watcher offers neither
# the secret nor an older clip in its place.
check_secret_not_kept() {
  current="$mode: a secret whose program exits"
  copy_marker
  mark_log "$work/watch.err"
  copy_and_exit "$work/github"
  waits_for said_since_mark "looks like a GitHub token" "$work/watch.err" ||
    fail "the token was not skipped"
  sleep 1
  clipboard_holds "$work/github" && fail "the watcher offers the secret"
  clipboard_holds "$work/marker" && fail "the watcher offers an older clip"
  [[ -z $(ids_holding "$work/github") ]] || fail "stored"
  unset current
}

check_no_detect_secrets() {
  current="$mode: watch --no-detect-secrets"
  stop_watcher
  # Without --primary: a watcher records the selections' current copies as
  # it starts, and PRIMARY's could then land above the marker that start
  # waits for.
  start_watcher --no-detect-secrets --secret-pattern "$pattern"
  copy "$work/github"
  waits_for newest_is "$work/github" || fail "the token was not recorded"
  mark_log "$work/watch.err"
  copy "$work/user"
  waits_for said_since_mark "matches --secret-pattern 1" "$work/watch.err" ||
    fail "the user's pattern went off too"
  copy_marker
  [[ -z $(ids_holding "$work/user") ]] || fail "the user's secret was stored"
  unset current
}

test_watch() {
  start_watcher --primary --secret-pattern "$pattern"
  check_secrets_skipped
  check_near_misses_recorded
  check_secret_not_kept
  check_no_detect_secrets
  stop_watcher
  check_log_hides_secrets "$work/watch.err"
}

watcher_pid=
stop_watcher() {
  signal_jobs -TERM "$watcher_pid"
  wait "$watcher_pid"
}

case $mode in
store)
  test_store
  ;;
x11)
  start_xvfb
  copy() { # file [primary]
    xclip -selection "${2:-clipboard}" -t UTF8_STRING -i <"$1" >/dev/null 2>&1
  }
  copy_and_exit() { # file
    "$OWNER" "$(cat "$1")" >"$work/owner.out" &
    local owner=$!
    pids+=("$owner")
    waits_for said "asked UTF8_STRING" "$work/owner.out" ||
      fail "the watcher did not read the copy"
    signal_jobs "$owner"
    wait "$owner" 2>/dev/null
  }
  clipboard_holds() { x_clipboard_is "$@"; }
  start_watcher() {
    : >>"$work/watch.err"
    "$CLI" --dir "$store" watch "$@" 2>>"$work/watch.err" &
    watcher_pid=$!
    pids+=("$watcher_pid")
    copy_marker
  }
  test_watch
  ;;
wayland)
  start_sway
  mkdir -m 700 "$store"
  chown "$sway_user:" "$store"
  on_wayland=("${run_as[@]}" "WAYLAND_DISPLAY=$socket")
  cs() { "${on_wayland[@]}" "$CLI" --dir "$store" "$@"; }
  # The type is given, as a terminal or an editor gives it: wl-copy's own
  # guess from the bytes differs between systems (on Debian 13 an OpenSSH
  # private key is application/x-pem-file, offered as no text at all).
  copy() { # file [primary]
    "${on_wayland[@]}" wl-copy ${2:+--primary} --type 'text/plain;charset=utf-8' \
      <"$1" 2>>"$work/wl-copy.log"
  }
  copy_and_exit() { # file
    "${on_wayland[@]}" wl-copy --foreground --type 'text/plain;charset=utf-8' \
      <"$1" 2>>"$work/wl-copy.log" &
    local copier=$!
    pids+=("$copier")
    waits_for said_since_mark "skipped a copy" "$work/watch.err"
    signal_jobs "$copier"
    wait "$copier" 2>/dev/null
  }
  clipboard_holds() { # file
    "${on_wayland[@]}" timeout 5 wl-paste --no-newline 2>/dev/null |
      cmp -s - "$1"
  }
  start_watcher() {
    : >>"$work/watch.err"
    "${on_wayland[@]}" "$CLI" --dir "$store" watch "$@" \
      2>>"$work/watch.err" &
    watcher_pid=$!
    pids+=("$watcher_pid")
    copy_marker
  }
  test_watch
  ;;
*)
  echo "usage: test_watch_secrets.sh CLI store|x11 OWNER|wayland" >&2
  exit 2
  ;;
esac
((failures == 0)) || exit 1
echo "all checks passed"

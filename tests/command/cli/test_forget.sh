#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `clipstore forget --older-than DURATION` and `store --max-age DURATION` on
# stores whose clips have chosen ages (their capture times in the index set
# in the past): which clips go, pins kept, image files removed, what forget
# prints, one save for many texts, and the durations refused.
# Usage: test_forget.sh PATH_TO_CLIPSTORE
set -u
CLI=$(realpath "$1")
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/../../support/test_preamble.sh"
reap_jobs=1
export HOME=$work/home
mkdir -p "$HOME"
unset CLIPSTORE_DIR XDG_DATA_HOME CLIPBOARD_STATE
age_clips() {
  python3 "$here/../../support/age_clips.py" "$store" "$@" || fail "cannot age clips $*"
}
cs() { "$CLI" --dir "$store" "$@"; }
ids() { cs list | cut -f1 | sort -n | tr '\n' ' ' | sed 's/ $//'; }
make_png() { # path: a PNG of a few bytes, different each time
  { printf '\x89PNG\r\n\x1a\n'; head -c 64 /dev/urandom; } >"$1"
}
day=86400

# ---- Which clips go: the age reached, never a pin, images with files ----
current="forget --older-than 30d"
store=$work/ages
for text in forty-days pinned-old twenty-nine just-over fresh; do
  printf '%s' "$text" | cs store
done
make_png "$work/old.png"
cs store --label old <"$work/old.png"
make_png "$work/young.png"
cs store --label young <"$work/young.png"
cs pin 2
age_clips 1=$((40 * day)) 2=$((400 * day)) 3=$((29 * day)) \
  4=$((30 * day + 5)) 6=$((60 * day)) 7=$((2 * day))
[[ -e $store/img_6.png && -e $store/img_7.png ]] || fail "the images have no files"
out=$(cs forget --older-than 30d 2>"$work/err")
status=$?
((status == 0)) || fail "exit $status: $(cat "$work/err")"
[[ $out == "forgot 3 clips older than 30d" ]] || fail "printed [$out]"
[[ ! -s $work/err ]] || fail "standard error: $(cat "$work/err")"
[[ $(ids) == "2 3 5 7" ]] || fail "left clips [$(ids)], expected [2 3 5 7]"
[[ ! -e $store/img_6.png ]] || fail "the old image's file stayed"
[[ -e $store/img_7.png ]] || fail "the young image's file went"
[[ $(cs get 2) == pinned-old ]] || fail "the pinned clip lost its text"
[[ $(cs get 3) == twenty-nine ]] || fail "a younger clip lost its text"
cs get 7 | cmp -s - "$work/young.png" || fail "the young image changed"
cs list | grep -q "^2	\* " || fail "clip 2 is no longer pinned"

# The same again erases nothing, and saves nothing: the index stays as it
# was, byte for byte.
current="forget with nothing that old"
cp "$store/clips.json" "$work/before.json"
out=$(cs forget --older-than 30d)
[[ $out == "forgot 0 clips older than 30d" ]] || fail "printed [$out]"
cmp -s "$store/clips.json" "$work/before.json" || fail "the index was rewritten"

current="forget one clip"
age_clips 3=$((day))
out=$(cs forget --older-than 2d)
[[ $out == "forgot 1 clip older than 2d" ]] || fail "printed [$out]"
[[ $(ids) == "2 3 5" ]] || fail "left clips [$(ids)]"
[[ ! -e $store/img_7.png ]] || fail "the image's file stayed"

# A unit of weeks, counts joined: 4w1d is 29 days.
current="forget --older-than 4w1d"
age_clips 3=$((29 * day + 10)) 5=$((28 * day))
out=$(cs forget --older-than 4w1d)
[[ $out == "forgot 1 clip older than 4w1d" ]] || fail "printed [$out]"
[[ $(ids) == "2 5" ]] || fail "left clips [$(ids)]"

# ---- Many texts go in one save of the index ----
current="forget 40 texts"
store=$work/many
ages=()
for i in $(seq 1 40); do
  printf 'text %d' "$i" | cs store
  ages+=("$i=$((3600 + i))")
done
printf 'recent' | cs store
age_clips "${ages[@]}"
python3 "$here/../watch/index_saves.py" "$store" >"$work/saves" &
saves_pid=$!
pids+=("$saves_pid")
waits_for said ready "$work/saves" || fail "cannot count the index's saves"
out=$(cs forget --older-than 1h)
[[ $out == "forgot 40 clips older than 1h" ]] || fail "printed [$out]"
[[ $(cs list | cut -f2) == recent ]] || fail "left: $(cs list)"
sleep 0.3 # time for a later save to show
saves=$(grep -c saved "$work/saves")
((saves == 1)) || fail "40 texts took $saves saves of the index"
signal_jobs "$saves_pid"

# ---- store --max-age: the old clips go before the capture ----
current="store --max-age"
store=$work/capture
printf 'old' | cs store
printf 'old and pinned' | cs store
cs pin 2
age_clips 1=7200 2=7200
printf 'kept with off' | cs store --max-age off
[[ $(ids) == "1 2 3" ]] || fail "--max-age off erased: [$(ids)]"
printf 'new' | cs store --max-age 1h || fail "store --max-age 1h failed"
[[ $(ids) == "2 3 4" ]] || fail "left clips [$(ids)], expected [2 3 4]"
[[ $(cs get 4) == new ]] || fail "the new clip is not stored"
# A copy of an expired clip's bytes is a new clip, not the old one moved
# up and then erased.
age_clips 3=7200
printf 'kept with off' | cs store --max-age 1h
[[ $(ids) == "2 4 5" ]] || fail "a repeat of an expired clip: [$(ids)]"
[[ $(cs get 5) == "kept with off" ]] || fail "the repeat is not the newest clip"

# ---- Durations refused: usage errors that touch no store ----
store=$work/never
# arguments | what the message names
cases=(
  "forget|--older-than"
  "forget --older-than|--older-than"
  "forget --older-than 0s|--older-than"
  "forget --older-than 10|--older-than"
  "forget --older-than 5x|--older-than"
  "forget --older-than 1h30|--older-than"
  "forget --older-than off|--older-than"
  "forget --older-than 99999999999d|--older-than"
  "forget --older-than -1d|--older-than"
  "forget --max-age 1d|--max-age"
  "forget extra --older-than 1d|extra"
  "watch --max-age 0s|--max-age"
  "watch --max-age 3y|--max-age"
  "store --max-age never|--max-age"
  "list --older-than 1d|--older-than"
)
for c in "${cases[@]}"; do
  IFS='|' read -r line named <<<"$c"
  current=$line
  read -ra words <<<"$line"
  cs "${words[@]}" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  ((status == 2)) || fail "exit $status, expected 2"
  grep -qF -- "$named" "$work/err" || fail "the message does not name $named: $(cat "$work/err")"
  [[ ! -s $work/out ]] || fail "printed [$(cat "$work/out")]"
  [[ ! -e $store ]] && continue
  fail "the store was created"
  rm -rf "$store"
done

((failures == 0)) && echo "forget: all passed"
((failures == 0))

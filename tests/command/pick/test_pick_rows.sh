#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The exact bytes every kind of picker is handed for one history: many texts
# whose rows come out equal (and so end with their clips' ids), long texts,
# texts with line breaks, tabs and control characters, pinned clips, images
# (equal ones, a labelled one, one whose file is no PNG). The rows are written
# out here, newest first, as each picker must read them: a scripted --picker,
# fzf's reload (pick --rows), rofi (icons and whole texts after a NUL),
# fuzzel (icon names) and wofi (pictures before the text).
# Usage: test_pick_rows.sh PATH_TO_CLIPSTORE
set -u
CLI=$(realpath "$1")
current=setup
source "$(dirname "${BASH_SOURCE[0]}")/../../support/test_preamble.sh"
export HOME=$work/home XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset CLIPSTORE_DIR XDG_DATA_HOME CLIPBOARD_STATE DISPLAY WAYLAND_DISPLAY
export PICK_ROWS=$work/rows
store=$work/store
cs() { "$CLI" --dir "$store" "$@"; }
text() { printf '%s' "$1" | cs store || fail "storing '$1'"; }

# A real 40x30 RGB PNG holding the comment, so that two can differ in their
# bytes alone.
make_png() { # path comment
  python3 - "$@" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
rows = b"".join(b"\0" + bytes((x * 7 + y) % 256 for x in range(120))
                for y in range(30))
open(sys.argv[1], "wb").write(
    b"\x89PNG\r\n\x1a\n" +
    chunk(b"IHDR", struct.pack(">IIBBBBB", 40, 30, 8, 2, 0, 0, 0)) +
    chunk(b"tEXt", b"Comment\0" + sys.argv[2].encode()) +
    chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY
}

# The history, oldest first; the rows each clip must get are written below
# in the order the picker lists them, newest first. Ids count from 1.
# 1-30: "same" and "line" with 1 to 30 spaces between: one row.
for ((k = 1; k <= 30; k++)); do
  text "same$(printf '%*s' "$k" '')line"
done
# 31: a text that reads as a row given an id; runs of spaces fold to one.
text 'same line  #29'
# 32: 200 lines with tabs and two- and three-byte characters.
long=''
for ((k = 1; k <= 200; k++)); do long+="line $k:"$'\t'"naïve café ☃"$'\n'; done
text "$long"
# 33: escape sequences, C0 and C1 controls, DEL, CR LF.
text $'\e[31mred\e[0m\x01\x7f \xc2\x9b2J end\r\nnext'
# 34, 35: two images of the same size and label; 36: a labelled image whose
# file is then replaced by bytes that are no PNG.
make_png "$work/a.png" a
make_png "$work/b.png" b
make_png "$work/c.png" c
cs store --label shot <"$work/a.png"
cs store --label shot <"$work/b.png"
cs store --label 'gone: x' <"$work/c.png"
printf 'no PNG' >"$store/img_36.png"
png_bytes=$(stat -c %s "$work/a.png")
# 37-186: 150 texts of 200 bytes that differ only past what a row shows.
words=$(printf 'lorem ipsum %.0s' {1..16})
for ((k = 1; k <= 150; k++)); do text "$words$k"; done
# 187, 188: a text starting with the pin's star, then the text it shows
# once pinned.
text '★ x'
text 'x'
cs pin 188
cs pin 5
cs pin 36

image_row="[image 40x30 png $png_bytes B: shot]"
lorem="$(printf 'lorem ipsum %.0s' {1..6})lorem ip…"
long_row='line 1: naïve café ☃ ↵ line 2: naïve café ☃ ↵ line 3: naïve café ☃ ↵ line 4: naï…'
rows=('★ x' '★ x  #187' "$lorem")
for ((k = 185; k >= 37; k--)); do rows+=("$lorem  #$k"); done
rows+=("★ [image $png_bytes bytes: gone: x]")
rows+=("$image_row" "$image_row  #34")
rows+=('[31mred [0m 2J end ↵ next ⏎ 2 lines')
rows+=("$long_row ⏎ 200 lines")
rows+=('same line #29' 'same line')
for ((k = 29; k >= 1; k--)); do
  if ((k == 5)); then rows+=('★ same line'); else rows+=("same line  #$k"); fi
done
ids=(188 187)
for ((k = 186; k >= 1; k--)); do ids+=("$k"); done
# What rofi matches beside a row that does not show its whole text.
meta_of() { # id
  case $1 in
  3[4-6]) ;; # an image
  33) echo '[31mred [0m 2J end next' ;;
  32)
    local k m=''
    for ((k = 1; k <= 200; k++)); do m+="line $k: naïve café ☃ "; done
    echo "${m% }"
    ;;
  3[7-9] | [4-9]? | 1[0-8]?) [[ $1 == 187 || $1 == 188 ]] || echo "$words$(($1 - 36))" ;;
  esac
}

compare_rows() { # what expected-file
  cmp -s "$2" "$work/rows" ||
    fail "$1: rows differ: $(diff <(cat -v "$2") <(cat -v "$work/rows") | head -20)"
}

test_rows_of_a_scripted_picker() {
  cs pick --print --picker 'cat >"$PICK_ROWS"; exit 1' </dev/null
  printf '%s\n' "${rows[@]}" >"$work/expected"
  compare_rows "--picker" "$work/expected"
  # Each row names its own clip.
  local n
  for n in 1 3 40 150 155 156 157 160 170 188; do
    cs pick --print --picker "sed -n ${n}p" >"$work/out" </dev/null ||
      fail "choosing row $n"
    cs get "${ids[n - 1]}" | cmp -s - "$work/out" ||
      fail "row $n, '${rows[n - 1]}', is not clip ${ids[n - 1]}"
  done
}

test_rows_of_fzf() {
  cs pick --rows >"$work/rows" || fail "pick --rows"
  local i
  for i in "${!rows[@]}"; do
    printf '%s\t%s\n' "${ids[i]}" "${rows[i]}"
  done >"$work/expected"
  compare_rows "fzf" "$work/expected"
}

# A bin of stand-in pickers that keep their rows and cancel, and a socket
# that answers as a compositor.
make_stand_in() { # name
  local bin=$work/bin-$1
  mkdir -p "$bin"
  ln -sf "$(command -v cat)" "$bin/cat"
  printf '#!/bin/sh\ncat >"$PICK_ROWS"; exit 1\n' >"$bin/$1"
  chmod +x "$bin/$1"
  echo "$bin"
}
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(16)
while True:
    s.accept()[0].close()
' "$XDG_RUNTIME_DIR/wl-test" &
pids+=($!)
waits_for test -S "$XDG_RUNTIME_DIR/wl-test" || fail "the stand-in compositor did not start"
stand_in_pick() { # picker
  PATH=$(make_stand_in "$1") WAYLAND_DISPLAY=wl-test cs pick --print </dev/null
}
# The thumbnails' paths in the rows, each checked to be a file, as ICON-ID,
# and the blank picture as BLANK.
name_icons() {
  local path
  while read -r path; do
    [[ -f $path ]] || fail "the icon $path is no file"
  done < <(grep -ao "$work/cache/clipstore/thumbnails/[^:$(printf '\037')]*\.png" "$work/rows" | sort -u)
  sed -i -E "s#$work/cache/clipstore/thumbnails/[^:\x1f]*/([0-9]+)-[0-9a-f]+-[0-9]+-[0-9]+\\.png#ICON-\\1#g; s#$work/cache/clipstore/thumbnails/[^:\x1f]*/blank[^:\x1f]*\\.png#BLANK#g" "$work/rows"
}

test_rows_of_rofi() {
  stand_in_pick rofi
  name_icons
  local i meta
  for i in "${!rows[@]}"; do
    printf '%s' "${rows[i]}"
    meta=$(meta_of "${ids[i]}")
    case ${ids[i]} in
    34 | 35) printf '\0icon\037ICON-%s' "${ids[i]}" ;;
    *) [[ -z $meta ]] || printf '\0meta\037%s' "$meta" ;;
    esac
    printf '\n'
  done >"$work/expected"
  compare_rows "rofi" "$work/expected"
}

test_rows_of_fuzzel() {
  stand_in_pick fuzzel
  # fuzzel is handed icon names, found in the thumbnails' theme.
  sed -i -E 's#\x1f([0-9]+)-[0-9a-f]+-[0-9]+-[0-9]+$#\x1fICON-\1#' "$work/rows"
  local i
  for i in "${!rows[@]}"; do
    printf '%s' "${rows[i]}"
    case ${ids[i]} in
    34 | 35) printf '\0icon\037ICON-%s' "${ids[i]}" ;;
    esac
    printf '\n'
  done >"$work/expected"
  compare_rows "fuzzel" "$work/expected"
}

test_rows_of_wofi() {
  stand_in_pick wofi
  name_icons
  local i
  for i in "${!rows[@]}"; do
    case ${ids[i]} in
    34 | 35) printf 'img:ICON-%s:text: %s\n' "${ids[i]}" "${rows[i]}" ;;
    *) printf 'img:BLANK:text: %s\n' "${rows[i]}" ;;
    esac
  done >"$work/expected"
  compare_rows "wofi" "$work/expected"
}

# A text's count of lines, for texts of a few to thousands of line breaks
# at every alignment, in one run or among other bytes.
test_line_counts() {
  local s=$work/lines-store c n before after expected=()
  rm -rf "$s"
  # text before the breaks | breaks | text after (printf escapes) | the row
  local cases=(
    'x|1|y|x ↵ y ⏎ 2 lines'
    'ab|7|y|ab ↵ y ⏎ 8 lines'
    'abc|8|y|abc ↵ y ⏎ 9 lines'
    'a|2040|y|a ↵ y ⏎ 2041 lines'
    'abcdefg|2041|y|abcdefg ↵ y ⏎ 2042 lines'
    'x|4100|y\n \t\n|x ↵ y ⏎ 4101 lines'
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r before n after row <<<"$c"
    { printf '%s' "$before" && head -c "$n" /dev/zero | tr '\0' '\n' &&
      printf "$after"; } | "$CLI" --dir "$s" store || fail "storing '$c'"
    expected=("$row" "${expected[@]}")
  done
  for ((n = 0; n < 600; n++)); do printf 'word\n'; done | "$CLI" --dir "$s" store
  expected=("word$(printf ' ↵ word%.0s' {1..10}) ↵ wor… ⏎ 600 lines" "${expected[@]}")
  printf '%s\n' "${expected[@]}" >"$work/expected"
  [[ -f $(read_index_of "$s") ]] || fail "the store of line counts has no read index"
  "$CLI" --dir "$s" pick --print --picker 'cat >"$PICK_ROWS"; exit 1' </dev/null
  compare_rows "line counts, through the read index" "$work/expected"
  rm -f "$(read_index_of "$s")"
  "$CLI" --dir "$s" pick --print --picker 'cat >"$PICK_ROWS"; exit 1' </dev/null
  compare_rows "line counts, loaded" "$work/expected"
}

# The read index the command keeps for a store: named by the directory's
# device and inode.
read_index_of() { # store
  local dev ino
  read -r dev ino < <(stat -c '%d %i' "$1")
  printf '%s/clipstore/read-index/%x-%x' "$XDG_RUNTIME_DIR" "$dev" "$ino"
}

# Overwrites 8 bytes of the read index at an offset (keeping its mode), or
# copies the 16 bytes of one text span over another's: records of 144 bytes
# after a head of 56, a text's span (offset, length) at 96 in its record,
# its preview's fingerprint at 64, its lines at 20 and length at 32 (the
# counts). Records are oldest first: clip N's is the Nth; "first-layout"
# and "no-counts" change the magic or every record.
patch_read_index() { # file mode clip [other]
  python3 - "$@" <<'PY'
import sys
path, mode, clip = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = bytearray(open(path, "rb").read())
record = lambda n: 56 + (n - 1) * 144
if mode == "swap-text":
    a, b = record(clip) + 96, record(int(sys.argv[4])) + 96
    data[a:a + 16], data[b:b + 16] = data[b:b + 16], data[a:a + 16]
elif mode == "preview-fingerprint":
    at = record(clip) + 64
    data[at:at + 8] = b"00000000"
elif mode == "first-layout":
    data[0:8] = b"cliprix1"
elif mode == "no-counts":
    for n in range(1, (len(data) - 56) // 144 + 1):
        data[record(n) + 20:record(n) + 24] = bytes(4)
        data[record(n) + 32:record(n) + 40] = bytes(8)
open(path, "r+b").write(data)
PY
}

# The rows of the store's pickers in each state of its read index: as the
# last save left it, lying about where texts are or about a fingerprint, of
# the first layout, without counts, stale, and gone. Every state gives the
# rows of a full load, and the chosen clip.
store_index=$(read_index_of "$store")
[[ -f $store_index ]] || fail "the store has no read index after its saves"
cp -p "$store_index" "$work/read-index.saved"
prepare_read_index() { # state
  cp -p "$work/read-index.saved" "$store_index"
  case $1 in
  fresh) ;;
  lying-spans) patch_read_index "$store_index" swap-text 32 33 ;;
  lying-spans-short) patch_read_index "$store_index" swap-text 40 41 ;;
  fingerprint) patch_read_index "$store_index" preview-fingerprint 32 ;;
  first-layout) patch_read_index "$store_index" first-layout 0 ;;
  no-counts) patch_read_index "$store_index" no-counts 0 ;;
  stale) touch "$store/clips.json" ;;
  none) rm -f "$store_index" ;;
  esac
}
for state in fresh lying-spans lying-spans-short fingerprint first-layout \
  no-counts stale none; do
  prepare_read_index "$state"
  for current in $(declare -F | awk '{print $3}' | grep '^test_rows_'); do
    echo "$current ($state read index)"
    "$current"
  done
done
current=test_line_counts
echo "$current"
"$current"
((failures == 0)) || exit 1
echo "pick row tests passed"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `get` through the read index that every save leaves in the runtime
# directory: the bytes are always those captured, and a read index that is
# missing, stale, cut short, not the user's own, lying about where a text
# lies, or naming a clips.json changed in place leads to a full load with
# the same answer. Usage: test_read_index.sh PATH_TO_CLIPSTORE
set -u
CLI=$(realpath "$1")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run
unset CLIPSTORE_DIR XDG_DATA_HOME XDG_CACHE_HOME
mkdir -p "$HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

failures=0
fail() {
  echo "FAIL [$current]: $*" >&2
  failures=$((failures + 1))
}
source "$(dirname "${BASH_SOURCE[0]}")/../../support/store_tests.sh"
cs() { "$CLI" --dir "$STORE" "$@"; }
# The read index of the current store.
read_index() { read_index_of "$STORE"; }
# Stores each argument as a clip, ids 1, 2, ... in a fresh store.
store_texts() {
  local text
  for text in "$@"; do printf '%s' "$text" | cs store || fail "store [$text]"; done
}
# A save that leaves the history as it was, writing a fresh read index.
resave() {
  printf 'x' | cs store && cs delete "$(cs list --limit 1 | cut -f1)"
}
# get ID must print exactly the text.
expect_get() { # id text why
  cs get "$1" >"$WORK/got" 2>"$WORK/err" || fail "$3: get $1 failed: $(cat "$WORK/err")"
  printf '%s' "$2" | cmp -s - "$WORK/got" || fail "$3: get $1 printed [$(cat "$WORK/got")]"
}
# Rewrites fields of the read index: python statements on `head` (the
# identity of clips.json) and `records` (one dict per clip).
patch_read_index() { # python code
  python3 - "$(read_index)" "$1" <<'PY'
import os, struct, sys
path, code = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
HEAD, REC = "=8sIiQQQqq", "=iiiiiiqqQ16s16s16sQQQQQQ"
hs, rs = struct.calcsize(HEAD), struct.calcsize(REC)
magic, size, count, dev, ino, fsize, mtime, ctime = struct.unpack_from(HEAD, data)
head = dict(dev=dev, ino=ino, size=fsize, mtime=mtime, ctime=ctime)
FIELDS = ("id", "kind", "pin", "trunc", "has_label", "lines", "ts",
          "text_bytes", "span_check", "hash", "preview_hash", "label_hash", "offset", "length", "preview_offset",
          "preview_length", "label_offset", "label_length")
records = []
for k in range(count):
    f = struct.unpack_from(REC, data, hs + k * rs)
    records.append(dict(zip(FIELDS, f)))
exec(code)
out = struct.pack(HEAD, magic, size, count, head["dev"], head["ino"], head["size"], head["mtime"], head["ctime"])
for r in records:
    out += struct.pack(REC, *(r[f] for f in FIELDS))
fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
os.write(fd, out)
os.close(fd)
PY
}

texts=(
  'plain words'
  $'quote " backslash \\ slash / tab\t newline\n cr\r'
  $'controls \x01\x1f\x7f end'
  'naïve café ✓ 日本 😀'
  "$(printf 'long %.0s' {1..20000})"
)

test_every_text_reads_back() {
  store_texts "${texts[@]}"
  [[ -f $(read_index) ]] || fail "no read index after the saves"
  local mode
  mode=$(stat -c %a "$(read_index)")
  [[ $mode == 600 ]] || fail "read index mode $mode"
  [[ $(ls -A "$STORE") == clips.json ]] || fail "store holds $(ls -A "$STORE")"
  local k
  for k in "${!texts[@]}"; do expect_get $((k + 1)) "${texts[k]}" "text $k"; done
}

test_an_image_reads_its_file() {
  { printf '\x89PNG\r\n\x1a\n'; head -c 300 /dev/urandom; } >"$WORK/png"
  store_texts 'before'
  cs store <"$WORK/png" || fail "store image"
  cs get 2 | cmp -s - "$WORK/png" || fail "image bytes differ"
  expect_get 1 before "text beside the image"
}

# Another host saved without writing a read index (here clips.json is
# rewritten as a full index by hand, another text in clip 1).
test_a_stale_read_index_is_not_used() {
  store_texts 'first text' 'second'
  python3 - "$STORE/clips.json" <<'PY'
import json, sys
path = sys.argv[1]
index = json.load(open(path))
index["clips"][0]["text"] = "rewritten by another host"
tmp = path + ".new"
with open(tmp, "w") as f:
    json.dump(index, f, indent=4, ensure_ascii=False)
import os; os.replace(tmp, path)
PY
  expect_get 1 'rewritten by another host' "stale identity"
  expect_get 2 second "stale identity"
}

test_a_damaged_or_foreign_read_index_is_not_used() {
  store_texts 'alpha text' 'beta text'
  local ri
  ri=$(read_index)
  truncate -s 80 "$ri"
  expect_get 2 'beta text' "truncated"
  rm -f "$ri"
  expect_get 1 'alpha text' "missing"
  resave
  chmod 620 "$ri"
  expect_get 1 'alpha text' "group-writable"
  chmod 600 "$ri"
  if ((EUID == 0)); then
    chown 65534 "$ri"
    expect_get 2 'beta text' "foreign owner"
  fi
}

# Spans pointing at the other clip's text (same length), past the end, or
# over the closing quote: the fingerprint or the parse refuses them.
test_a_lying_read_index_is_not_used() {
  store_texts 'text one' 'text two'
  local lie
  for lie in 'records[0]["offset"] = records[1]["offset"]' \
    'records[0]["offset"] = 1 << 40' \
    'records[0]["length"] += 2' \
    'records[0]["hash"] = records[1]["hash"]'; do
    resave
    patch_read_index "$lie"
    expect_get 1 'text one' "lie: $lie"
  done
}

# clips.json changed in place (same size) with its modification time set
# back: its change time gives it away. With the read index made to name
# the changed file, the fingerprint still does; either way get prints what
# clips.json now holds, as a load would.
test_a_text_changed_in_place_is_read_as_it_now_is() {
  store_texts 'original text' 'other'
  local mtime
  mtime=$(stat -c '%y' "$STORE/clips.json")
  python3 - "$STORE/clips.json" <<'PY'
import sys
path = sys.argv[1]
data = open(path, "rb").read()
at = data.rfind(b"original text")
with open(path, "r+b") as f:
    f.seek(at)
    f.write(b"ORIGINAL")
PY
  touch -d "$mtime" "$STORE/clips.json"
  expect_get 1 'ORIGINAL text' "changed in place"
  patch_read_index "import os; head['ctime'] = os.stat('$STORE/clips.json').st_ctime_ns"
  expect_get 1 'ORIGINAL text' "changed in place, identity matching"
}

# A read through the read index does not see damage elsewhere in
# clips.json; the next call that writes loads the file, refuses it and sets
# it aside as always.
test_damage_elsewhere_is_found_by_the_next_write() {
  store_texts 'kept text' 'other'
  python3 - "$STORE/clips.json" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
at = data.find(b'"next_id"')
data[at] = ord("'")
open(path, "r+b").write(bytes(data))
PY
  patch_read_index "import os; st = os.stat('$STORE/clips.json'); head['mtime'] = st.st_mtime_ns; head['ctime'] = st.st_ctime_ns"
  expect_get 1 'kept text' "damage outside the clip"
  printf 'new' | cs store || fail "store after damage"
  compgen -G "$STORE/clips.json.corrupt.*" >/dev/null || fail "damaged index not set aside"
  expect_get 1 'new' "fresh index after damage"
}

test_deleted_and_wiped_clips_leave_nothing_readable() {
  store_texts 'secret-marker-one' 'plain'
  cs delete 1
  grep -q 'secret-marker' "$(read_index)" && fail "text in the read index"
  cs get 1 >/dev/null 2>&1 && fail "deleted clip still read"
  cs wipe
  cs get 2 >/dev/null 2>&1 && fail "wiped clip still read"
  [[ $(stat -c %s "$(read_index)") == 56 ]] || fail "read index of a wiped store lists clips"
}

# list through the read index prints what list after a full load prints:
# texts whose previews need escapes and cuts, a pinned clip, images with a
# label and without, every page.
test_list_reads_as_a_full_load_lists() {
  store_texts "${texts[@]}"
  python3 -c 'import struct, sys, zlib
ihdr = struct.pack(">IIBBBBB", 20, 10, 8, 2, 0, 0, 0)
sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr
  + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr)) + b"\x01" * 50)' >"$WORK/png"
  cs store --label $'a "label"\twith tab' <"$WORK/png" || fail "store labelled image"
  { cat "$WORK/png"; printf 'x'; } | cs store || fail "store image"
  cs pin 2
  local args
  for args in "" "--skip 1 --limit 2" "--limit 1" "--skip 6"; do
    # shellcheck disable=SC2086
    cs list $args >"$WORK/fast" || fail "list $args"
    mv "$(read_index)" "$WORK/kept-index"
    # shellcheck disable=SC2086
    cs list $args >"$WORK/full"
    mv "$WORK/kept-index" "$(read_index)"
    cmp -s "$WORK/fast" "$WORK/full" ||
      fail "list $args: [$(cat "$WORK/fast")] against [$(cat "$WORK/full")]"
  done
  # A lying preview span: the other text's preview in its place.
  mv "$(read_index)" "$WORK/kept-index"
  cs list >"$WORK/full"
  mv "$WORK/kept-index" "$(read_index)"
  patch_read_index 'records[0]["preview_offset"] = records[1]["preview_offset"]; records[0]["preview_length"] = records[1]["preview_length"]'
  cs list >"$WORK/fast"
  cmp -s "$WORK/fast" "$WORK/full" || fail "lying preview span listed as [$(cat "$WORK/fast")]"
}

# Two stores never share a read index.
test_two_stores_have_their_own() {
  local first=$STORE
  store_texts 'in the first'
  local first_index
  first_index=$(read_index)
  STORE=$(mktemp -d "$WORK/store.XXXXXX")
  store_texts 'in the second'
  [[ $(read_index) != "$first_index" ]] || fail "one read index for two stores"
  expect_get 1 'in the second' "second store"
  STORE=$first
  expect_get 1 'in the first' "first store"
}

test_without_a_runtime_directory_the_cache_holds_it() {
  local cache=$WORK/cache-$RANDOM index
  store_texts 'in the cache'
  index=$(read_index)
  index=$cache/clipstore/read-index/${index##*/}
  env -u XDG_RUNTIME_DIR XDG_CACHE_HOME="$cache" "$CLI" --dir "$STORE" store \
    <<<'again' || fail "store without a runtime directory failed"
  [[ -f $index ]] || fail "no read index under XDG_CACHE_HOME"
  [[ $(stat -c %a "$cache/clipstore" "$cache/clipstore/read-index") == $'700\n700' ]] ||
    fail "the cache's levels are not private"
}

run_store_tests
echo "all read index tests passed"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `get` of long texts through the read index, whose records hold a check of
# each long text's escaped bytes: the bytes printed are always those
# captured, and a text changed in place, a lying check or a record without
# one leads to the answer a full load gives. Usage: test_read_index_long.sh
# PATH_TO_CLIPSTORE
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
read_index() { read_index_of "$STORE"; }
# A text file of about $2 bytes needing every escape and UTF-8 of every
# length, different for each seed $3.
make_text() { # file bytes seed
  python3 - "$@" <<'PY'
import random, sys
path, size, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
pieces = ["words and more words ", '"quoted" ', "back\\slash ", "\\\\ ", "line\n",
          "tab\t", "\x01\x1f", "caf\u00e9 ", "\u20ac ", "\U0001f600 "]
out = []
n = 0
while n < size:
    p = rng.choice(pieces)
    out.append(p)
    n += len(p.encode())
open(path, "wb").write("".join(out).encode())
PY
}
# get ID must print exactly the bytes of FILE.
expect_get() { # id file why
  cs get "$1" >"$WORK/got" 2>"$WORK/err" || fail "$3: get $1 failed: $(cat "$WORK/err")"
  cmp -s "$2" "$WORK/got" || fail "$3: get $1 printed other bytes"
}
# The span check (8 bytes at 40) or text offset (at 96) of clip N's record
# (144 bytes each after a 56-byte head), printed, or set to a value or to
# itself with its lowest bit flipped (flip); the file keeps its mode.
record_field() { # clip at [value|flip]
  python3 - "$(read_index)" "$@" <<'PY'
import struct, sys
path, clip, at = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
where = 56 + (clip - 1) * 144 + at
data = bytearray(open(path, "rb").read())
value = struct.unpack_from("=Q", data, where)[0]
if len(sys.argv) > 4:
    value = value ^ 1 if sys.argv[4] == "flip" else int(sys.argv[4])
    data[where:where + 8] = struct.pack("=Q", value)
    open(path, "r+b").write(bytes(data))
else:
    print(value)
PY
}
# get ID answers as a full load does: the same output and status as a copy
# of the store, which has no read index of its own.
expect_as_a_load() { # id why
  rm -rf "$WORK/copy" && cp -a "$STORE" "$WORK/copy"
  "$CLI" --dir "$WORK/copy" get "$1" >"$WORK/loaded" 2>/dev/null
  local loaded=$?
  cs get "$1" >"$WORK/got" 2>/dev/null
  local got=$?
  [[ $got == "$loaded" ]] || fail "$2: get exited $got, a load $loaded"
  cmp -s "$WORK/loaded" "$WORK/got" || fail "$2: get printed other bytes than a load"
}

test_long_texts_read_back_exactly() {
  local k sizes=(65535 65536 300000 1048000)
  for k in "${!sizes[@]}"; do
    make_text "$WORK/text$k" "${sizes[k]}" "$k"
    cs store <"$WORK/text$k" || fail "store text $k"
  done
  for k in "${!sizes[@]}"; do
    local check
    check=$(record_field $((k + 1)) 40)
    if ((sizes[k] >= 65536)); then
      [[ $check != 0 ]] || fail "text $k of ${sizes[k]} bytes has no span check"
    fi
    expect_get $((k + 1)) "$WORK/text$k" "text $k"
  done
}

# Bytes of the text changed in place (same size, modification time set
# back, the new change time written into the read index): a letter, a
# stray backslash, a byte that is no UTF-8. get answers as a load of the
# changed file does, never with bytes the check did not pass.
test_a_span_changed_in_place_is_not_used() {
  make_text "$WORK/text" 200000 7
  local byte
  for byte in 57 5c ff; do
    # A fresh store each time: a load sets a damaged clips.json aside.
    STORE=$(mktemp -d "$WORK/store.XXXXXX")
    cs store <"$WORK/text" || fail "store"
    python3 - "$STORE/clips.json" "$byte" "$(read_index)" <<'PY'
import os, struct, sys
path, byte, read_index = sys.argv[1], int(sys.argv[2], 16), sys.argv[3]
st = os.stat(path)
data = open(path, "rb").read()
at = data.find(b"words", len(data) // 2)
with open(path, "r+b") as f:
    f.seek(at)
    f.write(bytes([byte]))
os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
ri = bytearray(open(read_index, "rb").read())
ri[48:56] = struct.pack("=q", os.stat(path).st_ctime_ns)
open(read_index, "r+b").write(bytes(ri))
PY
    expect_as_a_load 1 "byte $byte in place"
    if [[ $byte == ff ]]; then
      grep -q $'\xff' "$WORK/got" && fail "a byte that is no UTF-8 was printed"
    fi
  done
}

test_a_lying_span_check_falls_back_to_a_load() {
  make_text "$WORK/text" 100000 3
  cs store <"$WORK/text" || fail "store"
  local check
  check=$(record_field 1 40)
  record_field 1 40 flip
  [[ $(record_field 1 40) != "$check" ]] || fail "the span check was not changed"
  expect_get 1 "$WORK/text" "a lying span check"
}

test_a_record_without_a_span_check_reads_through_the_fingerprint() {
  make_text "$WORK/text" 100000 4
  make_text "$WORK/other" 100000 5
  cs store <"$WORK/text" || fail "store"
  cs store <"$WORK/other" || fail "store other"
  record_field 1 40 0
  expect_get 1 "$WORK/text" "no span check"
  # Pointing at the other text, the fingerprint refuses it: a load answers.
  record_field 1 96 "$(record_field 2 96)"
  expect_get 1 "$WORK/text" "no span check, the other text's span"
}

run_store_tests
echo "all long text read index tests passed"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Python binding with pip, offline, from a checkout that cannot
# be written, into a fresh virtual environment, and uses it from there
# against the built library.
# Usage: test_pip_install.sh PYTHON3 BINDING_SOURCE_DIR LIBRARY
set -euo pipefail
source=$2 library=$(realpath "$3")
# An offline build needs setuptools and wheel beside pip: the interpreter
# the build found, else the system's, which scripts/install-deps equips.
python=
for candidate in "$1" /usr/bin/python3; do
  if "$candidate" -c 'import setuptools, wheel, venv' 2>/dev/null; then
    python=$candidate
    break
  fi
done
[[ -n $python ]] || {
  echo "FAIL: no python3 with setuptools and wheel (Debian: python3-setuptools python3-wheel python3-venv)" >&2
  exit 1
}
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
chmod 755 "$work"
# pip installs from a checkout that cannot be written: a copy without write
# bits, which must come out of the install unchanged. Root ignores those
# bits, so as root pip runs as nobody, with the library copied where nobody
# may read it. The venv sees the system's setuptools and wheel, which an
# offline build needs.
cp -r "$source" "$work/source"
chmod -R a-w "$work/source"
tree_of() { (cd "$work/source" && find . -printf '%p %s %m\n' | sort); }
tree_of >"$work/tree-before.txt"
mkdir "$work/lib" "$work/run"
cp "$library" "$work/lib/libclipstore.so.1"
library=$work/lib/libclipstore.so.1
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  chown nobody "$work/run"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
run=$work/run
"${as_user[@]}" env HOME="$run" "$python" -m venv --system-site-packages "$run/venv"
(cd "$run" && "${as_user[@]}" env HOME="$run" "$run/venv/bin/pip" install --quiet \
  --no-index --no-build-isolation --no-deps --disable-pip-version-check \
  "$work/source") >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; echo "FAIL: pip install from a read-only checkout" >&2; exit 1; }
tree_of | diff "$work/tree-before.txt" - ||
  { echo "FAIL: pip install changed the checkout" >&2; exit 1; }
cd "$run"
"${as_user[@]}" env HOME="$run" CLIPSTORE_LIBRARY="$library" "$run/venv/bin/python" - "$run/venv" <<'PY'
import os, sys, tempfile
import clipstore
venv = os.path.realpath(sys.argv[1])
where = os.path.realpath(clipstore.__file__)
assert where.startswith(venv + os.sep), "imported %s, not the venv's" % where
with tempfile.TemporaryDirectory() as d:
    store = clipstore.Store(os.path.join(d, "store"))
    store.push_text("from the venv")
    assert store.get(1) == "from the venv", store.list()
print("pip-installed module at", os.path.relpath(where, venv), "works")
PY
"$run/venv/bin/pip" show clipstore >"$work/show.txt"
grep -q '^License: MIT' "$work/show.txt" ||
  { echo "FAIL: installed metadata names no MIT licence" >&2; exit 1; }

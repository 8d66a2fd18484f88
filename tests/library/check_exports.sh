#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the defined dynamic symbols of a shared library with a list.
set -euo pipefail
lib=$1 expected=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[A-Za-z]$/ {print $3}' |
  sed 's/@.*//' | sort -u)
if ! diff -u "$expected" <(printf '%s\n' "$actual"); then
  echo "exported symbols of $lib differ from $expected" >&2
  exit 1
fi
echo "exports match ($(wc -l <"$expected") symbols)"

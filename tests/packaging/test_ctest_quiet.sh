#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/ctest-quiet on a small CTest project of its own: a failing test's
# output is shown, a passing test's line is not, and each skipped test is
# named with its reason (a shell test's "SKIP:" line, a GoogleTest skip's
# message, or the last line it printed).
# Usage: test_ctest_quiet.sh CMAKE CTEST_QUIET
set -u
cmake=$1 quiet=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(quiet NONE)
enable_testing()
add_test(NAME shell_skip COMMAND sh -c "echo setting up; echo 'SKIP: no Xvfb here'; exit 77")
add_test(NAME gtest_skip COMMAND sh -c "echo '[ RUN      ] A.B'; echo 'a.cpp:9: Skipped'; echo 'cannot mount a tmpfs here'; echo '[  SKIPPED ] A.B (0 ms)'")
add_test(NAME plain_skip COMMAND sh -c "echo first; echo 'needs root'; exit 77")
add_test(NAME passes COMMAND sh -c "echo all good")
add_test(NAME fails COMMAND sh -c "echo 'what went wrong'; exit 1")
set_tests_properties(shell_skip plain_skip PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(gtest_skip PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
CMAKE
"$cmake" -S "$work" -B "$work/build" >/dev/null || { echo "FAIL: cmake"; exit 1; }
bash "$quiet" "$work/build" 2 >"$work/out" 2>&1
status=$?
((status != 0)) || fail "a failing test gave status 0"
for line in "  shell_skip: no Xvfb here" "  gtest_skip: cannot mount a tmpfs here" \
    "  plain_skip: needs root" "what went wrong"; do
  grep -qxF -- "$line" "$work/out" || fail "missing: [$line]"
done
grep -q "passes .*Passed" "$work/out" && fail "a passing test's line was shown"
grep -q "all good" "$work/out" && fail "a passing test's output was shown"
((failures == 0)) || { cat "$work/out" >&2; exit 1; }
echo "ctest-quiet shows failures and each skip with its reason"

#!/bin/sh
# tally.sh SOURCE CMAKE CTEST: tools/tally, given what ctest wrote (the
# JUnit file and its output, as make check has it write them) for a
# project whose tests end in each way a test can, says what a user reads
# after make check:
#
#   the test                                   tally
#   passes                                     counts it passed, shows nothing
#   fails, printing XML's own characters       FAIL, all it printed, as it printed it
#     and 2,000 lines more
#   a fixture's set-up that fails              FAIL, what it printed
#   needs that fixture, so never runs          FAIL, counted failed: ctest's reason
#   whose program is missing, so never runs    FAIL, counted failed: ctest's reason
#   outlives its timeout                       FAIL, as a timeout
#   skips, saying SKIP: and why (twice)        the reason, with its count
#   skips as GoogleTest does                   the line after "Skipped"
#   skips saying nothing                       ctest's word for it
#
# and, with what tools/leftovers found, one more test, that fails naming
# each thing left, or passes where it found nothing; where ctest wrote no
# JUnit file, tally fails, showing ctest's output.
. "$(dirname "$0")/../package/lib.sh"
src=$1 cmake=$2 ctest=$3
tally=$src/tools/tally

mkdir "$tmp/project"
cat >"$tmp/project/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.20)
project(tally NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo fine")
add_test(NAME fails COMMAND sh -c [[echo "a line & <its> \"quoted\" 'text'"; seq 2000; exit 1]])
add_test(NAME fixture_fails COMMAND sh -c "echo setting up; exit 1")
set_tests_properties(fixture_fails PROPERTIES FIXTURES_SETUP fixture)
add_test(NAME needs_the_fixture COMMAND sh -c "echo ran")
set_tests_properties(needs_the_fixture PROPERTIES FIXTURES_REQUIRED fixture)
add_test(NAME program_missing COMMAND /nonexistent/program)
add_test(NAME times_out COMMAND sh -c "echo waiting; sleep 30")
set_tests_properties(times_out PROPERTIES TIMEOUT 1)
foreach(n IN ITEMS 1 2)
	add_test(NAME skips_${n} COMMAND sh -c "echo 'SKIP: no frobnicator here'; exit 77")
	set_tests_properties(skips_${n} PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
add_test(NAME skips_as_googletest_does COMMAND sh -c
	"echo 'case.cpp:1: Skipped'; echo 'the reason GoogleTest gave'; echo '[  SKIPPED ] case'")
set_tests_properties(skips_as_googletest_does PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME skips_saying_nothing COMMAND sh -c "exit 77")
set_tests_properties(skips_saying_nothing PROPERTIES SKIP_RETURN_CODE 77)
END
"$cmake" -S "$tmp/project" -B "$tmp/build" >"$tmp/configure" 2>&1 || fail "cmake: $(cat "$tmp/configure")"
testing=$tmp/build/Testing
mkdir -p "$testing"
"$ctest" --test-dir "$tmp/build" --output-on-failure -j 4 --output-junit Testing/results.xml \
	>"$testing/ctest.log" 2>&1 && fail "ctest passed: $(cat "$testing/ctest.log")"
[ -f "$testing/results.xml" ] || fail "ctest wrote no JUnit file: $(cat "$testing/ctest.log")"

# expect WANT LEFT...: tally, given LEFT, exits 0 and says WANT, each
# time in seconds written T.
expect() {
	want=$1
	shift
	"$tally" "$testing/results.xml" "$@" >"$tmp/said" 2>&1 || fail "tally: exit $?: $(cat "$tmp/said")"
	sed 's/, [0-9][0-9.]* s)/, T s)/' "$tmp/said" >"$tmp/got"
	printf '%s\n' "$want" >"$tmp/want"
	diff -u "$tmp/want" "$tmp/got" >"$tmp/diff" || fail "tally $*: not what it should say:
$(cat "$tmp/diff")"
}
failed="FAIL fails (Failed, T s):
a line & <its> \"quoted\" 'text'
$(seq 2000)

FAIL fixture_fails (Failed, T s):
setting up

FAIL needs_the_fixture (Not Run: Fixture dependency failed):
Failed test dependencies: fixture_fails

FAIL program_missing (Not Run: Unable to find executable):
Unable to find executable: /nonexistent/program

FAIL times_out (Timeout, T s):
waiting
"
skipped="    2 skipped: no frobnicator here
    1 skipped: SKIP_RETURN_CODE=77
    1 skipped: the reason GoogleTest gave"

echo "process 123 (root): sleep 600" >"$tmp/left"
expect "$failed
$skipped
FAIL check.leaves_nothing_behind:
    left behind: process 123 (root): sleep 600
ctest's whole output: $testing/ctest.log
check: 1 passed, 6 failed, 4 skipped" "$tmp/left" "$testing/ctest.log"
echo "with one thing left behind, and ctest's output: as it should"

: >"$tmp/left"
expect "$failed
$skipped
ctest's whole output: $testing/ctest.log
check: 2 passed, 5 failed, 4 skipped" "$tmp/left" "$testing/ctest.log"
echo "with nothing left behind: as it should"

# Without ctest's output, a failed test is said to have failed or not run.
expect "$(printf '%s\n' "$failed" | sed 's/^FAIL times_out (Timeout,/FAIL times_out (Failed,/')

$skipped
check: 1 passed, 5 failed, 4 skipped"
echo "from the JUnit file alone: as it should"

echo "ctest could not start" >"$tmp/log"
status=0
"$tally" "$tmp/none.xml" "$tmp/left" "$tmp/log" >"$tmp/said" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "tally without a JUnit file: exit $status, not 1"
grep -qx "ctest could not start" "$tmp/said" || fail "tally without a JUnit file does not show ctest's output: $(cat "$tmp/said")"
echo "without a JUnit file: exit 1, and ctest's output shown"

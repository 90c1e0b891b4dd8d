#!/bin/sh
# names.sh CTEST BUILD COLUMNS: every test of the tree BUILD, as ctest
# lists it, has a name of fewer than COLUMNS characters, so that a line
# of ctest's output holds it; each one longer is named, with its length.
. "$(dirname "$0")/../package/lib.sh"
ctest=$1 build=$2 columns=$3
"$ctest" --test-dir "$build" -N >"$tmp/listed" 2>&1 || fail "ctest -N: $(cat "$tmp/listed")"
sed -n 's/^ *Test *#[0-9]*: //p' "$tmp/listed" >"$tmp/names"
[ -s "$tmp/names" ] || fail "ctest -N lists no test: $(cat "$tmp/listed")"
awk -v columns="$columns" 'length($0) >= columns { print length($0) ": " $0 }' "$tmp/names" >"$tmp/long"
[ ! -s "$tmp/long" ] || fail "$(wc -l <"$tmp/long") test names of $columns characters or more:
$(cat "$tmp/long")"
echo "$(wc -l <"$tmp/names") tests, the longest name $(awk '{ print length($0) }' "$tmp/names" | sort -n | tail -n 1) characters"

#!/bin/sh
# sizes.sh SOURCE PLATFORM=PROGRAM...: each platform's program is the size
# that the table of SOURCE's docs/platforms.md states for it, in the
# column of the Debian release that built it ("Debian 12"), within 2 %;
# and that table has a row for each row of platforms/list, and no other.
#
# Why 2 %: a stable update of gcc, binutils or musl moves a few bytes, if
# any; a release's new compilers move most platforms by 1 to 8 % (Debian
# 12 to 13), hence a column each; a changed flag (-O0 for -Os) 10 % or
# more.  armel and i386 grow by whole pages (their writable segment has a
# page of its own in the file), so there only a page's change shows.
. "$(dirname "$0")/lib.sh"
src=$1
shift
doc=$src/docs/platforms.md
slack=2 # %

release=$(. /etc/os-release 2>/dev/null && [ "${ID-}" = debian ] && echo "${VERSION_ID-}") || true
[ -n "$release" ] || { echo "SKIP: the sizes are those of Debian's releases, and this is not one with a number"; exit 77; }
column="Debian $release"

# The table's rows: PLATFORM BUILD SIZE, SIZE in bytes, from the column
# of this release; exit status 3 where there is no such column.
status=0
awk -v column="$column" '
	function cell(i) { s = $i; gsub(/^[ \t]+|[ \t]+$|`/, "", s); return s }
	/^\|/ {
		n = split($0, _, "|")
		if (!head) {
			for (i = 2; i < n; i++) at[cell(i)] = i
			if (!(column in at)) exit 3
			head = 1
			next
		}
		if ($0 ~ /^\|[-| ]*$/) next
		size = cell(at[column])
		gsub(/[, B]/, "", size)
		print cell(at["platform"]), cell(at["build"]), size
		next
	}
	head { exit }' FS='|' "$doc" >"$tmp/table" || status=$?
if [ "$status" -eq 3 ]; then
	echo "SKIP: $doc's table has no column \"$column\", the sizes of this release's builds: add it, with these:"
	for pair; do echo "  ${pair%%=*}: $(stat -c %s "${pair#*=}") B"; done
	exit 77
fi
[ "$status" -eq 0 ] && [ -s "$tmp/table" ] || fail "$doc has no table of the platforms"

# A row for each platform of the list, and only those.
sh "$src/platforms/table" list platform,name | sort >"$tmp/list"
cut -d' ' -f1,2 "$tmp/table" | sort >"$tmp/rows"
if ! cmp -s "$tmp/list" "$tmp/rows"; then
	echo "platforms/list, then $doc's table (platform, build):"
	diff "$tmp/list" "$tmp/rows" | sed -n 's/^</  list only: /p; s/^>/  table only:/p'
	fail "$doc's table is not the platforms of platforms/list: add a row for a new platform, with its sizes; take a removed one's out"
fi

awk '$3 !~ /^[0-9]+$/ { print $1; exit 1 }' "$tmp/table" >"$tmp/sizeless" ||
	fail "$doc's table states no size for $(cat "$tmp/sizeless") in its column \"$column\""

bytes() { echo "$1" | sed ':a; s/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/; ta'; }
bad=0
for pair; do
	platform=${pair%%=*} program=${pair#*=}
	want=$(awk -v p="$platform" '$1 == p { print $3 }' "$tmp/table")
	[ -f "$program" ] || fail "$platform: no program $program"
	got=$(stat -c %s "$program")
	off=$(awk -v g="$got" -v w="$want" 'BEGIN { printf "%+.1f", (g - w) * 100 / w }')
	if awk -v g="$got" -v w="$want" -v s="$slack" 'BEGIN { exit !((g - w) * 100 > s * w || (w - g) * 100 > s * w) }'; then
		echo "$platform: $(bytes "$got") B, not $(bytes "$want") B ($off %)"
		bad=1
	else
		echo "$platform: $(bytes "$got") B ($off % of $(bytes "$want") B)"
	fi
done
[ "$bad" -eq 0 ] || fail "a program is not the size that $doc states for $column, within $slack %: \
if the change is meant (a new compiler, say), write the sizes above in the table's column \"$column\""

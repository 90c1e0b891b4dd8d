#!/bin/sh
# follows-list.sh SOURCE CACHE: a kernel that no row of platforms/list is
# tested on is neither fetched nor installed for, and takes nothing of
# the others with it.  SOURCE's platforms/ is copied, and rows of its
# list taken out:
#
#   the list keeps                   platforms/packages kernels      fetch-kernels.sh fetches
#   all but the rows of kernel K,    no package of K's row alone,    -
#   for each K of the kernels        every package of the others
#   the rows of one kernel alone     -                               its releases' kernels and
#                                                                    busybox, and nothing else
#
# The fetch is the real one (tools/fetch), into the download cache CACHE,
# which make check's own fetch of the kernels has filled.
. "$(dirname "$0")/../package/lib.sh"
src=$1 cache=$2
table=$src/platforms/table
# keep = K | keep != K: a copy of platforms/ whose list keeps only the
# rows whose kernel is K, or is not.
keep() {
	rm -rf "$tmp/platforms"
	cp -R "$src/platforms" "$tmp/platforms"
	awk -v is="$1" -v k="$2" '
		/^[ \t]*(#|$)/ { print; next }
		!at { for (i = 1; i <= NF; i++) if ($i == "kernel") at = i; print; next }
		($at == k) == (is == "=") { print }' "$src/platforms/list" >"$tmp/platforms/list"
	[ "$(sh "$tmp/platforms/table" list name,platform)" = "$(sh "$table" list name,platform "kernel$1$2")" ] ||
		fail "the copy of platforms/list is not the rows whose kernel $1 $2"
}

kernels=$(sh "$table" list kernel | sort -u)
for k in $kernels; do
	keep != "$k"
	got=$(sh "$tmp/platforms/packages" kernels) || fail "packages kernels failed without $k's platforms"
	others=$(for o in $kernels; do [ "$o" = "$k" ] || sh "$table" kernels packages "arch=$o"; done | tr , '\n' | sort -u)
	for p in $(sh "$table" kernels packages "arch=$k" | tr , ' '); do
		if echo "$others" | grep -qxF "$p"; then
			echo "$got" | grep -qxF "$p" || fail "without $k's platforms, $p, which another kernel takes, is not installed"
		else
			echo "$got" | grep -qxF "$p" && fail "without $k's platforms, $p, $k's qemu-system, is still installed"
		fi
	done
	for p in $others; do
		echo "$got" | grep -qxF "$p" || fail "without $k's platforms, $p is not installed"
	done
	echo "without $k's platforms: $(echo $got)"
done

command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is missing, which unpacks the kernels"; exit 77; }
# The kernel of the list's last row: its platforms alone.
k=$(sh "$table" list kernel | tail -n 1)
keep = "$k"
sh "$src/tests/kernel/fetch-kernels.sh" "$src/tools/fetch" "$cache" "$tmp/kernels" "$tmp/platforms" ||
	fail "fetch-kernels.sh failed with $k's platforms alone"
want=$(sh "$table" kernels suites "arch=$k" | tr , '\n' | sed "s|/.*|-$k|" | sort)
got=$(ls "$tmp/kernels" | sort)
[ "$got" = "$want" ] || fail "with $k's platforms alone, fetched $(echo $got), not $(echo $want)"
for d in $got; do
	for f in kernel busybox version; do
		[ -s "$tmp/kernels/$d/$f" ] || fail "with $k's platforms alone, $d has no $f"
	done
done
echo "with $k's platforms alone, fetched: $(echo $got)"

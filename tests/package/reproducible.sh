#!/bin/sh
# reproducible.sh SOURCE: two builds of one commit, in different
# directories, at different times and under different umasks (Debian's
# 022, then 077), give the same program and the same Debian package,
# byte for byte.
. "$(dirname "$0")/lib.sh"
src=$1

build() {
	sh "$(dirname "$0")/../copy-tree.sh" "$src" "$1/src"
	env -u SOURCE_DATE_EPOCH cmake -S "$1/src" -B "$1/build" -DBUILD_TESTING=OFF >/dev/null
	cmake --build "$1/build" >/dev/null
	(cd "$1/build" && env -u SOURCE_DATE_EPOCH cpack -G DEB >/dev/null)
}

(umask 022 && build "$tmp/one")
sleep 2
(umask 077 && build "$tmp/elsewhere/two")

status=0
cmp "$tmp/one/build/coucou" "$tmp/elsewhere/two/build/coucou" || status=1
for deb in "$tmp"/one/build/coucou_*.deb; do
	cmp "$deb" "$tmp/elsewhere/two/build/$(basename "$deb")" || status=1
done
[ $status -eq 0 ] && echo "same bytes: coucou and $(basename "$deb")"
exit $status

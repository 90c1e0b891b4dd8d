#!/bin/sh
# uninstall.sh SOURCE: make uninstall removes what make install put under
# the same PREFIX and DESTDIR, and nothing else, even once the Debian
# package has been built from the same build tree; with a space in the
# build tree's path, in PREFIX and in DESTDIR.
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
build="$tmp/bu ild"
mk() { make -s -C "$src" BUILD="$build" "$@" >/dev/null; }
files="bin/coucou share/man/man1/coucou.1"

# trial DESTDIR PREFIX DECOY...: install, package, uninstall; each DECOY
# is a file that must be left alone.
trial() {
	destdir=$1 prefix=$2
	shift 2
	for d; do
		mkdir -p "$(dirname "$d")"
		echo decoy >"$d"
	done
	mk DESTDIR="$destdir" PREFIX="$prefix" install
	for f in $files; do
		[ -f "$destdir$prefix/$f" ] || fail "make install put no $destdir$prefix/$f"
	done
	(cd "$build" && cpack -G DEB -B "$tmp/out" >/dev/null)
	mk DESTDIR="$destdir" PREFIX="$prefix" uninstall
	left=$(cd "$destdir$prefix" && find . -type f)
	[ -z "$left" ] || fail "make uninstall left in $destdir$prefix: $left"
	for d; do
		[ "$(cat "$d" 2>/dev/null)" = decoy ] || fail "make uninstall removed $d, which it had not installed"
	done
}

# What the package would own, at its own paths.
trial "$tmp/root" /opt/scratch "$tmp/root/usr/bin/coucou" "$tmp/root/usr/share/man/man1/coucou.1"
# What the path up to its space would name.
trial "$tmp/root" "/x/sp ace" "$tmp/root/x/sp"
trial "$tmp/de st" /opt/scratch "$tmp/de"
echo "uninstall removed bin/coucou and its man page from the prefix, and nothing else"

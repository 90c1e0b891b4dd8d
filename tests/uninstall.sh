#!/bin/sh
# uninstall.sh SOURCE BUILD: make uninstall removes what make install put
# under the same PREFIX and DESTDIR, and nothing else, even once the
# Debian package has been built from the same build directory.
set -eu
src=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mk() { make -s -C "$src" BUILD="$build" DESTDIR="$tmp/root" PREFIX=/opt/scratch "$@" >/dev/null; }

# What the package would own, at its own paths.
files="bin/coucou share/man/man1/coucou.1"
for f in $files; do
	mkdir -p "$(dirname "$tmp/root/usr/$f")"
	echo decoy >"$tmp/root/usr/$f"
done

mk install
for f in $files; do
	[ -f "$tmp/root/opt/scratch/$f" ] || fail "make install put no $f"
done
(cd "$build" && cpack -G DEB -B "$tmp/out" >/dev/null)
mk uninstall

left=$(cd "$tmp/root/opt/scratch" && find . -type f)
[ -z "$left" ] || fail "make uninstall left: $left"
for f in $files; do
	[ "$(cat "$tmp/root/usr/$f" 2>/dev/null)" = decoy ] ||
		fail "make uninstall removed /usr/$f, which it had not installed"
done
echo "uninstall removed bin/coucou and its man page from the prefix, and nothing else"

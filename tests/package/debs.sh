#!/bin/sh
# debs.sh BUILD VERSION NAME=ARCH...: each platform's build
# BUILD/NAME makes a Debian package for Debian's ARCH that holds that
# build's program, with Debian's modes, Multi-Arch: foreign and the
# Homepage of BUILD's URL (COUCOU_IMAGE_URL, none when it has none), and
# every one passes lintian without an error.
. "$(dirname "$0")/lib.sh"
build=$1 version=$2
shift 2
url=$(sed -n 's/^COUCOU_IMAGE_URL:STRING=//p' "$build/CMakeCache.txt")

for pair; do
	name=${pair%%=*} arch=${pair#*=}
	(cd "$build/$name" && cpack -G DEB -B "$tmp/$name" >/dev/null)
	deb=$tmp/$name/coucou_${version}_$arch.deb
	[ -f "$deb" ] || fail "no $deb"
	[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
		fail "$name: Architecture: $(dpkg-deb -f "$deb" Architecture)"
	fields_are_ours "$deb" "$url"
	dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/coucou >"$tmp/coucou"
	cmp -s "$tmp/coucou" "$build/$name/coucou" || fail "$name: the package holds another program"
	modes_are_debian "$deb"
done
# lintian leaves files in TMPDIR.
mkdir "$tmp/lintian.tmp"
if ! TMPDIR=$tmp/lintian.tmp lintian --fail-on error "$tmp"/*/*.deb >"$tmp/lintian" 2>&1; then
	cat "$tmp/lintian" >&2
	fail "lintian"
fi
echo "$# packages, each with its platform's program, lintian clean"

#!/bin/sh
# deb.sh BUILD VERSION ARCH SOURCE: the Debian package made from BUILD,
# for Debian's ARCH, has the fields, files and modes a Debian user
# expects, its copyright file gives all its files the licence of SOURCE's
# LICENSE (its holder and text), it passes lintian without an error, and
# installs with dpkg into a scratch root whose coucou prints the line.
# Its Homepage is the build's URL (COUCOU_IMAGE_URL), none when it has
# none; the package of a build of SOURCE that is given one has it, and
# passes lintian too.
. "$(dirname "$0")/lib.sh"
build=$1 version=$2 arch=$3 src=$4
for tool in cpack dpkg-deb dpkg lintian man mandoc; do
	command -v "$tool" >/dev/null || fail "there is no $tool here"
done

(cd "$build" && cpack -G DEB -B "$tmp/out" >/dev/null)
deb=$tmp/out/coucou_${version}_$arch.deb
[ -f "$deb" ] || fail "no $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = coucou ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
field Maintainer | grep -q '<.*@.*>' || fail "Maintainer: $(field Maintainer)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -z "$(field Depends)" ] || fail "Depends: $(field Depends); the program is static"
[ "$(field Description | wc -l)" -gt 2 ] || fail "Description has no long text"
fields_are_ours "$deb" "$(sed -n 's/^COUCOU_IMAGE_URL:STRING=//p' "$build/CMakeCache.txt")"
homepage=https://example.org/coucou
{
	cmake -S "$src" -B "$tmp/url" -DBUILD_TESTING=OFF -DCOUCOU_IMAGE_URL="$homepage" &&
		cmake --build "$tmp/url" && (cd "$tmp/url" && cpack -G DEB -B "$tmp/url/out")
} >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; fail "a build given the URL $homepage"; }
given=$tmp/url/out/coucou_${version}_$arch.deb
[ "$(dpkg-deb -f "$given" Homepage)" = "$homepage" ] ||
	fail "given the URL $homepage, Homepage: $(dpkg-deb -f "$given" Homepage)"

modes_are_debian "$deb"
dpkg-deb -x "$deb" "$tmp/x"
for f in usr/bin/coucou usr/share/man/man1/coucou.1.gz \
	usr/share/doc/coucou/copyright usr/share/doc/coucou/changelog.gz; do
	[ -f "$tmp/x/$f" ] || fail "$f is not in the package"
done
copyright=$tmp/x/usr/share/doc/coucou/copyright
head -n 1 "$copyright" | grep -q '^Format: ' || fail "copyright is not in the machine-readable format"
# Its "Files: *": LICENSE's holder, and a licence whose text (its own
# lines, or its stand-alone paragraph's) is LICENSE's, below that line.
holder=$(sed -n '/^Files: \*$/,/^$/ s/^Copyright: *//p' "$copyright")
license=$(sed -n '/^Files: \*$/,/^$/ s/^License: *//p' "$copyright")
awk -v field="License: $license" '
	$0 == field { on = 1; next }
	on && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print; found = 1; next }
	found { exit }
	{ on = 0 }' "$copyright" >"$tmp/license"
[ "Copyright (c) $holder" = "$(head -n 1 "$src/LICENSE")" ] ||
	fail "copyright's holder, $holder, is not LICENSE's: $(head -n 1 "$src/LICENSE")"
tail -n +3 "$src/LICENSE" | cmp -s - "$tmp/license" ||
	fail "copyright's licence of all its files, $license, is not LICENSE's: $(tail -n +3 "$src/LICENSE" |
		diff - "$tmp/license")"
page=$tmp/x/usr/share/man/man1/coucou.1.gz
warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the man page renders with warnings: $warnings"
# Cross-references are looked up in the page's own tree, then in the
# machine's /usr/share/man, where poll(2) and clock_nanosleep(2) are
# manpages-dev's.
warnings=$(MANPATH=$tmp/x/usr/share/man mandoc -T lint "$page" 2>&1) ||
	fail "mandoc -T lint: $warnings"

# lintian leaves files in TMPDIR.
if ! TMPDIR=$tmp lintian --fail-on error "$deb" "$given" >"$tmp/lintian" 2>&1; then
	cat "$tmp/lintian" >&2
	fail "lintian reports an error"
fi

root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status"
# dpkg looks for ldconfig and start-stop-daemon, which a user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin dpkg --root="$root" --force-not-root --log=/dev/null -i "$deb" >/dev/null ||
	fail "dpkg -i failed"
out=$("$root/usr/bin/coucou")
[ "$out" = coucou ] || fail "the installed coucou printed: $out"
echo "package $(basename "$deb"): fields, files, lintian and dpkg -i all good"

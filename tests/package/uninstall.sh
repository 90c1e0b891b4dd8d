#!/bin/sh
# uninstall.sh SOURCE: make install puts the program, mode 0755, and its
# man page, 0644; make uninstall removes what make install put under the
# same PREFIX and DESTDIR, and nothing else, not even beside them in the
# same directories, even once the Debian package has been built from the
# same build tree; with a space in the build tree's path, in PREFIX and in
# DESTDIR.
. "$(dirname "$0")/lib.sh"
src=$1
build="$tmp/bu ild"
mk() { make -s -C "$src" BUILD="$build" "$@" >/dev/null; }
files="bin/coucou:755 share/man/man1/coucou.1:644"

# trial DESTDIR PREFIX DECOY...: install, package, uninstall; each DECOY
# is a file that must be left alone.
trial() {
	destdir=$1 prefix=$2
	shift 2
	for d; do
		mkdir -p "$(dirname "$d")"
		echo decoy >"$d"
	done
	# Another package's files, beside ours.
	for f in bin/other share/man/man1/other.1; do
		mkdir -p "$(dirname "$destdir$prefix/$f")"
		echo other >"$destdir$prefix/$f"
	done
	mk DESTDIR="$destdir" PREFIX="$prefix" install
	for f in $files; do
		path=$destdir$prefix/${f%:*}
		[ -f "$path" ] || fail "make install put no $path"
		[ "$(stat -c %a "$path")" = "${f#*:}" ] || fail "make install put $path mode $(stat -c %a "$path")"
	done
	(cd "$build" && cpack -G DEB -B "$tmp/out" >/dev/null)
	mk DESTDIR="$destdir" PREFIX="$prefix" uninstall
	left=$(cd "$destdir$prefix" && find . -type f | sort | tr '\n' ' ')
	[ "$left" = "./bin/other ./share/man/man1/other.1 " ] ||
		fail "make uninstall left in $destdir$prefix: $left (only other's files should be)"
	for d; do
		[ "$(cat "$d" 2>/dev/null)" = decoy ] || fail "make uninstall removed $d, which it had not installed"
	done
}

# What the package would own, at its own paths.
trial "$tmp/root" /opt/scratch "$tmp/root/usr/bin/coucou" "$tmp/root/usr/share/man/man1/coucou.1"
# What the path up to its space would name.
trial "$tmp/root" "/x/sp ace" "$tmp/root/x/sp"
trial "$tmp/de st" /opt/scratch "$tmp/de"
echo "install put bin/coucou 0755 and its man page 0644; uninstall removed them, and nothing else"

#!/bin/sh
# sysroot.sh DIR CACHE ARCH...: musl for each Debian architecture ARCH, as
# DIR/ARCH/usr/{include,lib}/TRIPLET-musl*, with a specs file that finds
# it there (gcc's %R, the --sysroot that the build passes), and
# DIR/ARCH/origin, which says what it was made from.
#
# Debian's musl-dev for ARCH comes from the machine's own sources through
# tools/fetch, into the checked download cache CACHE; the machine's dpkg
# and apt are not touched.  Where the release has no musl-dev for ARCH,
# libc.a is built from Debian's own musl source package, configured as its
# debian/rules does.
set -eu
fail() { echo "sysroot.sh: $*" >&2; exit 1; }
[ $# -ge 3 ] || fail "usage: sysroot.sh DIR CACHE ARCH..."
here=$(cd "$(dirname "$0")" && pwd)
dir=$1 cache=$2
shift 2
mkdir -p "$dir"

todo=
for arch; do [ -f "$dir/$arch/done" ] || todo="$todo $arch"; done
[ -n "$todo" ] || exit 0

# origin ARCH FILE KIND: what DIR/ARCH was made from, FILE being the .deb
# or the .dsc.
origin() {
	case $3 in
	binary) package=$(dpkg-deb -f "$2" Package) version=$(dpkg-deb -f "$2" Version) ;;
	source) package=$(sed -n 's/^Source: //p' "$2") version=$(sed -n 's/^Version: //p' "$2") ;;
	esac
	{
		echo "package $package"
		echo "version $version"
		[ "$3" = source ] && echo "architecture source" || echo "architecture $1"
		echo "sha256 $(sha256sum <"$2" | cut -c1-64)"
		echo "file $(basename "$2")"
	} >"$dir/$1/origin"
}

# shellcheck disable=SC2046 # architectures are single words
debs=$(sh "$here/../tools/fetch" "$cache" $(printf ' musl-dev:%s?' $todo)) || exit 1
source= from_source=
for arch in $todo; do
	deb=$(echo "$debs" | head -n 1)
	debs=$(echo "$debs" | sed 1d)
	if [ -z "$deb" ]; then
		from_source="$from_source $arch"
		continue
	fi
	echo "coucou: musl for $arch: $(basename "$deb")" >&2
	rm -rf "${dir:?}/$arch"
	dpkg-deb -x "$deb" "$dir/$arch"
	origin "$arch" "$deb" binary
done
if [ -n "$from_source" ]; then
	echo "coucou: no musl-dev for$from_source in this release: building it from source" >&2
	source=$(sh "$here/../tools/fetch" "$cache" src:musl) || exit 1
	for arch in $from_source; do
		triplet=$(sh "$here/table" list triplet "arch=$arch" | head -n 1)
		[ -n "$triplet" ] || fail "$arch is not in platforms/list"
		musl=$(echo "$triplet" | sed -E 's/-gnu(abi64)?/-musl/')
		echo "coucou: musl for $arch: built from $(basename "$source")" >&2
		rm -rf "${dir:?}/$arch"
		sh "$here/musl-from-source.sh" "$source" "$dir/$arch" "$arch" "$triplet" "$musl" ||
			fail "musl for $arch: the build from $(basename "$source") failed"
		origin "$arch" "$source" source
	done
fi

# The specs file names /usr/...: make it the sysroot's.  It replaces the
# compiler's own cc1 options, among them, on MIPS, those that take the
# driver's -EL: keep them, and add musl's.
for arch in $todo; do
	specs=$(ls "$dir/$arch"/usr/lib/*-linux-musl*/musl-gcc.specs)
	sed 's|\([ :]\)/usr/|\1%R/usr/|g; s|-L/usr/|-L%R/usr/|g
		s|^\*cc1:$|%rename cc1 compiler_cc1\n\n*cc1:|; s|^%(cc1_cpu) -nostdinc|%(compiler_cc1) -nostdinc|' \
		"$specs" >"$specs.new"
	mv "$specs.new" "$specs"
	touch "$dir/$arch/done"
done

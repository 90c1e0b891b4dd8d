#!/bin/sh
# musl-from-source.sh DSC DEST ARCH HOST MUSL: Debian's musl source
# package DSC (already checked against its signed index by tools/fetch,
# its files against the .dsc by dpkg-source), built for the gcc triplet
# HOST (Debian's ARCH) with the cross compiler HOST-gcc, and installed into
# DEST as musl-dev would be, with MUSL as its directory name.  The
# configure line and flags are those of its debian/rules.
set -eu
dsc=$1 dest=$2 arch=$3 host=$4 musl=$5
# A make that runs this one (make distcheck ARCH=arm64, say) passes its
# variables on to musl's, whose ARCH is its own.
unset ARCH MAKEFLAGS MAKEOVERRIDES MFLAGS
# musl's Makefile cannot have a space in a path, nor can the flags'
# -ffile-prefix-map: it is built in a scratch directory.
# As gcc does, /tmp where TMPDIR cannot be written.
tmp=${TMPDIR:-/tmp}
[ -w "$tmp" ] || tmp=/tmp
work=$(mktemp -d "$tmp/musl.XXXXXX")
trap 'rm -rf "$work"' EXIT
case $work in *[[:space:]]*) echo "musl-from-source.sh: TMPDIR has a space: $work" >&2; exit 1 ;; esac
log=$work/log
dpkg-source --require-strong-checksums -x "$dsc" "$work/musl" >"$log" 2>&1 ||
	{ cat "$log" >&2; echo "musl-from-source.sh: dpkg-source -x $dsc failed" >&2; exit 1; }
cd "$work/musl"
# debian/rules: its copy of fts, hardening=+all, the wrapper's specs file.
mkdir -p src/fts
cp debian/musl-fts/fts.c debian/musl-fts/config.h src/fts/
cp debian/musl-fts/fts.h include/
eval "$(DEB_HOST_ARCH="$arch" DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
{
	./configure --prefix=/usr --libdir="/usr/lib/$musl" --includedir="/usr/include/$musl" \
		--host="$host" --enable-gcc-wrapper=yes --enable-debug CROSS_COMPILE="$host-" &&
		make -j"$(nproc)" &&
		make install DESTDIR="$work/stage"
} >"$log" 2>&1 || { cat "$log" >&2; echo "musl-from-source.sh: the build failed" >&2; exit 1; }
mkdir -p "$dest"
cp -R "$work/stage/." "$dest/"
rm -f "$dest/usr/lib/$musl/libcrypt.a"
# As dh_strip leaves a static library.
for lib in "$dest/usr/lib/$musl/"*.a; do
	"$host-strip" --strip-debug --remove-section=.comment --remove-section=.note \
		--enable-deterministic-archives -R '.gnu.lto_*' -R '.gnu.debuglto_*' "$lib"
done

#!/bin/sh
# sysroot.sh DIR ARCH...: musl for each Debian architecture ARCH, as
# DIR/ARCH/usr/{include,lib}/TRIPLET-musl*, with a specs file that finds
# it there (gcc's %R, the --sysroot that the build passes).
#
# The packages come from the machine's own Debian sources through an apt
# configuration of our own under DIR: its own lists, cache and
# architectures, the Release files' signatures checked as usual.  The
# machine's dpkg and apt state are not touched.  Where Debian has no
# musl-dev for ARCH (riscv64), libc.a is built from Debian's own musl
# source package, configured as its debian/rules does.
set -eu
fail() { echo "sysroot.sh: $*" >&2; exit 1; }
[ $# -ge 2 ] || fail "usage: sysroot.sh DIR ARCH..."
dir=$1
shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
apt=$dir/apt

# The architectures that have a musl-dev, and whether a source is needed.
binary= source=
for arch; do
	[ -f "$dir/$arch/done" ] && continue
	case $arch in
	riscv64) source=yes ;;
	*) binary="$binary $arch" ;;
	esac
done
[ -n "$binary$source" ] || exit 0

rm -rf "$apt"
mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources" "$apt/preferences" "$apt/debs"
: >"$apt/status"
# The machine's sources, as they are (and as deb-src when a source is needed).
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
	[ -f "$f" ] || continue
	name=$(basename "$f")
	case $name in
	*.sources)
		cp "$f" "$apt/sources/$name"
		[ -z "$source" ] || sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/sources/src-$name" ;;
	*)
		cp "$f" "$apt/sources/$name.list"
		[ -z "$source" ] || sed -n 's/^deb /deb-src /p' "$f" >"$apt/sources/src-$name.list" ;;
	esac
done
{
	echo "APT::Architecture \"$(dpkg --print-architecture)\";"
	echo "APT::Architectures { \"$(dpkg --print-architecture)\";"
	for arch in $binary; do echo "  \"$arch\";"; done
	echo "};"
	echo "Dir::State \"$apt/\";"
	echo "Dir::State::lists \"$apt/lists/\";"
	echo "Dir::State::status \"$apt/status\";"
	echo "Dir::Cache \"$apt/\";"
	echo "Dir::Cache::archives \"$apt/archives/\";"
	echo "Dir::Etc::sourcelist \"/dev/null\";"
	echo "Dir::Etc::sourceparts \"$apt/sources/\";"
	echo "Dir::Etc::preferencesparts \"$apt/preferences/\";"
	echo "Acquire::Languages \"none\";"
	# The files are ours: apt's unprivileged downloader could not write here.
	echo "APT::Sandbox::User \"$(id -un)\";"
} >"$apt/apt.conf"
export APT_CONFIG="$apt/apt.conf"

echo "coucou: fetching musl for$binary${source:+ riscv64 (from source)} into $dir" >&2
apt-get update -qq >"$apt/log" 2>&1 || { cat "$apt/log" >&2; fail "apt-get update failed"; }

if [ -n "$binary" ]; then
	# shellcheck disable=SC2086 # architectures are single words
	(cd "$apt/debs" && apt-get download -qq $(printf ' musl-dev:%s' $binary)) >"$apt/log" 2>&1 ||
		{ cat "$apt/log" >&2; fail "musl-dev could not be had for$binary"; }
fi
for arch in $binary; do
	deb=$(ls "$apt/debs/"musl-dev_*_"$arch".deb)
	echo "coucou: $(basename "$deb")" >&2
	rm -rf "$dir/$arch"
	dpkg-deb -x "$deb" "$dir/$arch"
	# STUB until tools/fetch lands: the origin record.
	printf 'package musl-dev\nversion %s\narchitecture %s\nsha256 %s\nfile %s\n' "$(dpkg-deb -f "$deb" Version)" "$arch" \
		"$(sha256sum <"$deb" | cut -c1-64)" "$(basename "$deb")" >"$dir/$arch/origin"
done

if [ -n "$source" ]; then
	sh "$(dirname "$0")/musl-from-source.sh" "$apt" "$dir/riscv64" riscv64 riscv64-linux-gnu riscv64-linux-musl
	# STUB until tools/fetch lands: the origin record.
	dsc=$(ls "$apt/src/"musl_*.dsc)
	printf 'package musl\nversion %s\narchitecture source\nsha256 %s\nfile %s\n' "$(sed -n 's/^Version: //p' "$dsc")" \
		"$(sha256sum <"$dsc" | cut -c1-64)" "$(basename "$dsc")" >"$dir/riscv64/origin"
fi

# The specs file names /usr/...: make it the sysroot's.
for arch in $binary ${source:+riscv64}; do
	specs=$(ls "$dir/$arch"/usr/lib/*-linux-musl*/musl-gcc.specs)
	sed 's| /usr/| %R/usr/|g; s|-L/usr/|-L%R/usr/|g' "$specs" >"$specs.new"
	mv "$specs.new" "$specs"
	touch "$dir/$arch/done"
done

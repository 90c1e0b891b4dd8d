#!/bin/sh
# fetch-kernels.sh FETCH CACHE DIR PLATFORMS: each kernel of PLATFORMS/kernels
# that a row of PLATFORMS/list is tested on (PLATFORMS/tested-kernels),
# and busybox-static of its architecture and
# release, fetched into the verified download cache CACHE by FETCH
# (tools/fetch), as DIR/SUITE-ARCH/kernel, busybox and version.  Nothing
# is installed.
set -eu
fail() { echo "fetch-kernels.sh: $*" >&2; exit 1; }
[ $# -eq 4 ] || fail "usage: fetch-kernels.sh FETCH CACHE DIR PLATFORMS"
fetch=$1 cache=$2 dir=$3 table=$4/kernels
# SUITE SERIES ARCH PACKAGE, once each.
rows=$(sh "$4/tested-kernels" arch,package,suites | while read -r arch package suites; do
	for s in $(echo "$suites" | tr , ' '); do echo "${s%/*} ${s#*/} $arch $package"; done
done | sort -u)

# What a package holds: the kernel as it installs it, or busybox.
unpack() {
	arch=$(dpkg-deb -f "$1" Architecture)
	out=$dir/$suite-$arch
	mkdir -p "$out"
	case $(basename "$1") in
	busybox-static_*)
		# In /bin, or in /usr/bin since Debian 13.
		rm -rf "$out/bin" "$out/usr"
		dpkg-deb -x "$1" "$out"
		mv "$out/bin/busybox" "$out/busybox" 2>/dev/null || mv "$out/usr/bin/busybox" "$out/busybox"
		rm -rf "$out/bin" "$out/usr" ;;
	*)
		version=$(dpkg-deb -f "$1" Version)
		series=$(echo "$rows" | awk -v s="$suite" -v a="$arch" '$1 == s && $3 == a { print $2 }')
		case $version in
		"$series".*) ;;
		*) fail "$1 is Linux $version, not $series as $table says" ;;
		esac
		rm -rf "$out/boot"
		dpkg-deb --fsys-tarfile "$1" | tar -x -C "$out" --wildcards './boot/vmlinu[xz]-*'
		mv "$out"/boot/vmlinu[xz]-* "$out/kernel"
		rmdir "$out/boot"
		echo "$version" >"$out/version" ;;
	esac
}

for suite in $(echo "$rows" | awk '{ print $1 }' | sort -u); do
	# One call for all of a release's architectures, so that its lists
	# are fetched once.  The package in the table is the one that
	# depends on the release's current kernel package, which holds it.
	items=$(echo "$rows" | awk -v s="$suite" '$1 == s { print $4 ":" $3, "busybox-static:" $3 }')
	# shellcheck disable=SC2086 # the items are single words
	firsts=$(sh "$fetch" --suite "$suite" "$cache" $items)
	kernels=$(echo "$firsts" | while IFS= read -r deb; do
		case $(basename "$deb") in
		busybox-static_*) unpack "$deb" ;;
		*) echo "$(dpkg-deb -f "$deb" Depends | sed 's/[ ,].*//'):$(dpkg-deb -f "$deb" Architecture)" ;;
		esac
	done)
	# shellcheck disable=SC2086
	sh "$fetch" --suite "$suite" "$cache" $kernels | while IFS= read -r deb; do unpack "$deb"; done
done

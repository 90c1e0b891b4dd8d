#!/bin/sh
# inputs.sh OUT MAP CXX CC OBJCOPY [SYSROOT CACHE]: writes OUT, what went into
# the program that was just linked, as the linker's map MAP shows it, and
# what built it, one line each:
#   gcc VERSION
#   linked PACKAGE VERSION ARCHITECTURE SHA256 LICENSE
#   tool PACKAGE VERSION ARCHITECTURE SHA256
#   object PACKAGE FILE
#   fixes PACKAGE CVE
# A linked package is one that a file of the program's came from: every
# file whose sections the map places with a size (musl's libc.a and crt
# files, gcc's crtbegin and libgcc).  A tool is the package of the
# compilers, assembler, linker or objcopy.  Files under SYSROOT are the
# musl that SYSROOT/origin describes (platforms/sysroot.sh), its source
# package in the download cache CACHE when it was built from one; the others
# are the Debian packages that dpkg says they belong to.  SHA256 is that
# of the .deb file (of the .dsc, for a source package), from the origin or
# the apt lists, or - where the lists no longer have that version; LICENSE
# is the one the package's copyright file gives for all its files, where
# SPDX has that name, or else NOASSERTION.  An object is a file that gave
# the program bytes, by its name in its archive (iconv.lo of libc.a) or its
# own (crt1.o), and the linked package it came from.  A linked package
# fixes each CVE that its Debian changelog names.  Where there is no dpkg,
# only gcc's version is known.
set -eu
[ $# -ge 5 ] || { echo "usage: inputs.sh OUT MAP CXX CC OBJCOPY [SYSROOT CACHE]" >&2; exit 2; }
out=$1 map=$2 cxx=$3 cc=$4 objcopy=$5 sysroot=${6-} cache=${7-}
# Two builds of one tree may link at once (cpack builds it again): each
# has files of its own, and the last one's record stays.
tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp" "$tmp".*' EXIT

# license_of COPYRIGHT: the License of its "Files: *", if SPDX names it so;
# for gcc's runtime, whose file is prose, the licence it gives libgcc.
gcc_runtime='The following runtime libraries are licensed under the terms of the GNU General Public License (v3 or later) with version 3.1 of the GCC Runtime Library Exception (included in this file): - libgcc ('
license_of() {
	license=$(sed -n '/^Files: \*$/,/^$/ s/^License: *//p' "$1" 2>/dev/null | head -n 1)
	case $license in
	MIT | ISC | Zlib | BSD-2-Clause | BSD-3-Clause | Apache-2.0) echo "$license" ;;
	*)
		if tr -s ' \n' '  ' <"$1" 2>/dev/null | grep -qF "$gcc_runtime"; then
			echo 'GPL-3.0-or-later WITH GCC-exception-3.1'
		else
			echo NOASSERTION
		fi ;;
	esac
}

# fixes_of PACKAGE: "fixes PACKAGE CVE" for each CVE of the changelog on
# standard input.
fixes_of() { grep -o 'CVE-[0-9]\{4\}-[0-9]\{4,\}' | sort -u | sed "s/^/fixes $1 /"; }

# The files that gave the program bytes, as the map names them, as FILE
# PATH (an archive member by its name and its archive's path), then their
# paths alone, then the programs that built it.
sed -n '/^Linker script and memory map/,$ s/^ *\(\.[^ ]* \{1,\}\)\{0,1\}0x[0-9a-f]\{1,\} \{1,\}0x\([0-9a-f]*\) \{1,\}\(\/.*\)$/\2 \3/p' "$map" \
	>"$tmp.sections"
grep -v '^0* ' "$tmp.sections" | cut -d' ' -f2- |
	sed 's/^\(.*\)(\([^()]*\))$/\2 \1/; t; s/^\(.*\/\)\([^/]*\)$/\2 \1\2/' | sort -u >"$tmp.objects"
cut -d' ' -f2- "$tmp.objects" | sort -u >"$tmp.linked"
cc1plus=$("$cxx" -print-prog-name=cc1plus) as=$("$cxx" -print-prog-name=as) ld=$("$cxx" -print-prog-name=ld)
gcc_version=$("$cxx" -dumpfullversion)
for prog in "$cxx" "$cc" "$cc1plus" "$as" "$ld" "$objcopy"; do
	case $prog in */*) echo "$prog" ;; *) command -v "$prog" || true ;; esac
done >"$tmp.tools"

record() {
	echo "gcc $gcc_version"
	command -v dpkg-query >/dev/null || return 0
	# The musl of the sysroot, said once, whichever of its files are in.
	if [ -n "$sysroot" ] && grep -qF "$sysroot/" "$tmp.linked"; then
		field() { sed -n "s/^$1 //p" "$sysroot/origin"; }
		license=NOASSERTION
		if [ "$(field architecture)" = source ]; then
			# Its debian/copyright and changelog, in the Debian tarball that
			# the .dsc names, which the sysroot was built from.
			dsc=$(find "$cache" -name "$(field file)" -type f 2>/dev/null | head -n 1)
			debian=$(sed -n 's/^ [0-9a-f]\{64\} [0-9]* \(.*\.debian\.tar\.[a-z0-9]*\)$/\1/p' "${dsc:-/dev/null}" | head -n 1)
			[ -n "$debian" ] ||
				{ echo "inputs.sh: $sysroot/origin names $(field file), but $cache has no such .dsc with a Debian tarball" >&2; exit 1; }
			tar -xOf "${dsc%/*}/$debian" debian/copyright >"$tmp.copyright"
			tar -xOf "${dsc%/*}/$debian" debian/changelog >"$tmp.changelog"
			license=$(license_of "$tmp.copyright")
		else
			for c in "$sysroot"/usr/share/doc/*/copyright; do license=$(license_of "$c"); break; done
			for c in "$sysroot"/usr/share/doc/*/changelog.Debian.gz; do gzip -dc "$c" >"$tmp.changelog"; break; done
		fi
		echo "linked $(field package) $(field version) $(field architecture) $(field sha256) $license"
		[ ! -f "$tmp.changelog" ] || fixes_of "$(field package)" <"$tmp.changelog"
	fi
	# ROLE PATH for the others, as dpkg knows them: on a merged /usr, maybe
	# by the path without /usr.
	{
		grep -vF "${sysroot:-//}/" "$tmp.linked" | sed 's/^/linked /'
		sed 's/^/tool /' "$tmp.tools"
	} | while read -r role path; do
		path=$(readlink -f "$path")
		echo "$role $path"
		echo "$role ${path#/usr}"
	done >"$tmp.paths"
	cut -d' ' -f2- "$tmp.paths" | tr '\n' '\0' | xargs -0 dpkg-query -S 2>/dev/null |
		grep -v '^diversion ' >"$tmp.owners" || true
	# object PACKAGE FILE, by the package of its path (or archive's).
	sort -k2 "$tmp.objects" | while read -r file path; do
		if [ "$path" != "${last-}" ]; then
			last=$path package=
			case $path in
			"${sysroot:-//}"/*) package=$(field package) ;;
			*)
				real=$(readlink -f "$path")
				package=$(awk -v p="$real" -v q="${real#/usr}" '{ o = substr($0, index($0, ": ") + 2) }
					o == p || o == q { sub(/[:,].*/, ""); print; exit }' "$tmp.owners") ;;
			esac
		fi
		[ -z "$package" ] || echo "object $package $file"
	done | sort -u
	# ROLE PACKAGE:ARCH, each once.
	while read -r role path; do
		awk -v p="$path" 'index($0, ": " p) && substr($0, index($0, ": " p) + 2) == p {
			sub(/: .*/, ""); n = split($0, o, ", "); for (i = 1; i <= n; i++) print o[i] }' "$tmp.owners" |
			sed "s/^/$role /"
	done <"$tmp.paths" | sort -u >"$tmp.packages"
	[ -s "$tmp.packages" ] || return 0
	cut -d' ' -f2 "$tmp.packages" | xargs dpkg-query -W -f='${Package}:${Architecture} ${Version}\n' \
		>"$tmp.versions"
	# The .deb's SHA-256 as the apt lists give it, for those they still have.
	sed 's/ /=/' "$tmp.versions" | xargs apt-cache show 2>/dev/null |
		awk '/^Package: /{p=$2} /^Architecture: /{a=$2} /^Version: /{v=$2}
			/^SHA256: /{print p ":" a " " v " " $2}' >"$tmp.sums" || true
	while read -r role name; do
		case $name in *:*) ;; *) name=$(grep "^$name:" "$tmp.versions" | head -n 1 | cut -d' ' -f1) ;; esac
		version=$(grep "^$name " "$tmp.versions" | head -n 1 | cut -d' ' -f2)
		sum=$(grep "^$name $version " "$tmp.sums" | head -n 1 | cut -d' ' -f3)
		line="$role ${name%%:*} $version ${name#*:} ${sum:--}"
		[ "$role" = tool ] || line="$line $(license_of "/usr/share/doc/${name%%:*}/copyright")"
		echo "$line"
		[ "$role" = tool ] || gzip -dc "/usr/share/doc/${name%%:*}/changelog.Debian.gz" 2>/dev/null | fixes_of "${name%%:*}"
	done <"$tmp.packages"
}
record >"$tmp"
mv "$tmp" "$out"

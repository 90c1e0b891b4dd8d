#!/bin/sh
# lacking.sh SOURCE DIR: tools/need, as a user who can install nothing, on a
# host whose Debian lacks a package that it is asked for, says so before
# naming any apt-get line, and, for a platform's cross compiler, which
# platforms this host cannot build and which hosts build every one.  The
# lacking compiler is that of a row added to a copy of platforms/list,
# whose triplet no Debian has; the lacking package is no Debian's either.
# And on Debian 12, which lacks some packages of the Makefile's lists
# (cosign), no goal stops at once: those are marked PKG?, wanted where
# there is one.  Each goal's list is asked for with the package lists and
# dpkg status of a pristine Debian 12 (tools/pristine's, kept in DIR).
#
#   need is asked for                            it says                          exit
#   that row's compiler                          the row's platforms, the hosts   1
#   it, and a package there but not installed    the same, then apt-get for it    1
#   a package that Debian lacks                  that package, no platform        1
#   each goal's list, on a pristine Debian 12    apt-get, and no package lacking  0 or 1
. "$(dirname "$0")/../package/lib.sh"
src=$1 dir=$2
command -v dpkg-query >/dev/null && command -v apt-cache >/dev/null ||
	{ echo "SKIP: no dpkg or apt here"; exit 77; }
eval "$(apt-config shell lists Dir::State::lists/d)"
ls "${lists:-/var/lib/apt/lists}" 2>/dev/null | grep -q _Packages ||
	{ echo "SKIP: apt has no package lists here (apt-get update makes them)"; exit 77; }

# The copy, and a sudo that refuses, where the user it runs as reads
# them: not in TMPDIR, which is root's alone, but in /tmp, with this
# run's word (tools/leftovers).
copy=$(mktemp -d "/tmp/coucou.${COUCOU_CHECK:+$COUCOU_CHECK.}XXXXXX")
trap 'rm -rf "$tmp" "$copy"' EXIT
chmod 755 "$copy"
mkdir "$copy/src" "$copy/bin"
cp -R "$src/tools" "$src/platforms" "$copy/src/"
echo "nowhere linux/nowhere nowhere coucou_nowhere-linux-gnu nowhere nowhere any - 0 amd64" >>"$copy/src/platforms/list"
printf '#!/bin/sh\nexit 1\n' >"$copy/bin/sudo"
chmod -R a+rX "$copy"
run() {
	set -- env HOME="$copy" PATH="$copy/bin:$PATH" sh "$copy/src/tools/need" "$@"
	if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi </dev/null
}
compiler=g++-coucou-nowhere-linux-gnu
[ "$(sh "$copy/src/platforms/packages" platforms "$compiler")" = "$compiler nowhere linux/nowhere" ] ||
	fail "platforms/packages does not name the added row's compiler $compiler"
hosts=$(sh "$src/platforms/table" hosts arch | tr '\n' ' ')

# expect WANT ARGUMENT...: need ARGUMENT... fails, and says each line of
# WANT, a string, or, for a line "! STRING", does not say it.
expect() {
	want=$1
	shift
	status=0
	out=$(run "$@" 2>&1) || status=$?
	[ "$status" -eq 1 ] || fail "need $*: exit $status, not 1: $out"
	echo "$want" | while IFS= read -r pattern; do
		case $pattern in
		'! '*) ! echo "$out" | grep -Fq -- "${pattern#! }" || fail "need $*: says ${pattern#! }: $out" ;;
		*) echo "$out" | grep -Fq -- "$pattern" || fail "need $*: does not say $pattern: $out" ;;
		esac
	done
	echo "need $*:"
	echo "$out" | sed 's/^/  /'
}

host_says="cannot build nowhere (linux/nowhere); Debian's $(echo $hosts | sed 's/ /, /g; s/\(.*\), /\1 and /') hosts"
expect "has no package $compiler
$host_says
! apt-get install" "$compiler"

if dpkg-query -W -f='${db:Status-Status}\n' hello 2>/dev/null | grep -qx installed; then
	echo "hello is installed here: a package there but not installed, asked with it, is not shown"
elif apt-cache policy hello | grep -q 'Candidate: [^(]'; then
	expect "has no package $compiler
$host_says
apt-get install --no-install-recommends hello" "$compiler" hello
else
	echo "this Debian has no hello: a package there but not installed, asked with it, is not shown"
fi

expect "has no package coucou-no-such-package
! cannot build
! apt-get install" coucou-no-such-package

# The lists of the Makefile's goals, as this host has them: NAME_deps: PACKAGE...
echo "coucou-lists: ; @\$(foreach v,\$(sort \$(filter %_deps,\$(.VARIABLES))),echo '\$v: \$(\$v)';)" \
	>"$tmp/lists.mk"
lists=$(make -s --no-print-directory -C "$src" -f Makefile -f "$tmp/lists.mk" coucou-lists) ||
	fail "the Makefile's lists of packages could not be read"
[ "$(id -u)" -eq 0 ] || skip "not root: the pristine Debian 12 whose lists each goal is asked against is made as root"
tar=$(sh "$src/tools/pristine" make bookworm "$dir" 2>"$tmp/err") ||
	skip "no pristine Debian 12: $(tail -n 3 "$tmp/err")"
# Its apt and dpkg, without the rest of it: apt reads its lists and
# configuration under Dir, and dpkg-query its status from DPKG_ADMINDIR.
# The cache that apt makes of the lists is made once, here.
debian=$copy/bookworm
mkdir "$debian"
tar -C "$debian" -xf "$tar" --exclude='*_Translation-*' ./etc/apt ./var/lib/apt/lists ./var/lib/dpkg/status
mkdir -p "$debian/var/cache/apt"
printf 'Dir "%s/";\nDir::State::status "%s/var/lib/dpkg/status";\nDir::Cache "%s/var/cache/apt/";\n%s\n' \
	"$debian" "$debian" "$debian" 'Dir::Cache::srcpkgcache "";' >"$debian/apt.conf"
export APT_CONFIG="$debian/apt.conf" DPKG_ADMINDIR="$debian/var/lib/dpkg"
apt-cache gencaches >/dev/null || fail "apt-cache could not read Debian 12's lists in $tar"
chmod -R a+rX "$debian"
echo "$lists" | while IFS=: read -r list packages; do
	status=0
	# shellcheck disable=SC2086 # the list, a word each
	out=$(run $packages 2>&1) || status=$?
	[ "$status" -le 1 ] || fail "need $list, on Debian 12: exit $status: $out"
	! echo "$out" | grep -F "has no package" >&2 ||
		fail "make's $list, on Debian 12, stops it at once: a package that Debian 12 lacks is not marked PKG?"
	echo "need $list, on Debian 12: $(echo "$out" | sed -n 's/^ *apt-get install --no-install-recommends//p' |
		wc -w) to install, none lacking"
done

#!/bin/sh
# packages.sh SOURCE: the packages that the platforms take on a host are
# worked out from SOURCE's platforms/list for that host, whose row is the
# one of its C compiler's triplet; and tools/need counts a virtual
# package as there when an installed package provides it.
#
#   the host's compiler says     a cross compiler for      none for
#   x86_64-linux-gnu             every row but amd64       amd64
#   aarch64-linux-gnu            every row but arm64       arm64
#   sparc64-linux-gnu            every row                 -
. "$(dirname "$0")/../package/lib.sh"
src=$1
rows=$(sh "$src/platforms/table" list triplet | sort -u | sed 's/_/-/g; s/^/g++-/')
while read -r triplet; do
	printf '#!/bin/sh\necho %s\n' "$triplet" >"$tmp/cc"
	chmod 755 "$tmp/cc"
	got=$(CC=$tmp/cc sh "$src/platforms/packages" compilers | sort) || fail "$triplet: packages failed"
	own=g++-$(echo "$triplet" | sed 's/_/-/g')
	want=$(echo "$rows" | grep -vxF "$own")
	[ "$got" = "$want" ] || fail "host $triplet: $(echo $got), not $(echo $want)"
	echo "host $triplet: $(echo "$got" | wc -l) cross compilers$(echo "$rows" | grep -qxF "$own" && echo ", not $own")"
done <<-EOF
	x86_64-linux-gnu
	aarch64-linux-gnu
	sparc64-linux-gnu
EOF

# As a user who can install nothing: a virtual package whose provider is
# installed is not missing (g++ provides c++-compiler, as arm64's provides
# g++-aarch64-linux-gnu), and so nothing is asked for.
command -v dpkg-query >/dev/null || { echo "SKIP: no dpkg here"; exit 77; }
provider=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' g++ 2>/dev/null | sed -n 's/^installed //p')
[ -n "$provider" ] || { echo "SKIP: g++ is not a Debian package here"; exit 77; }
# The script goes by its standard input: the checkout may be root's alone.
run() { if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi; }
out=$(run sh -s c++-compiler <"$src/tools/need" 2>&1) || fail "need c++-compiler: $out"
[ -z "$out" ] || fail "need c++-compiler said: $out"
echo "need c++-compiler (provided by g++): nothing to install"

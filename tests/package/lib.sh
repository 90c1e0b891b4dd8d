# lib.sh: what the package tests and check/ share; each sources it
# first.  Each has a scratch directory of its own, $tmp, which goes when
# it ends.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# skip WHY: the test cannot run here, and says why.
skip() { echo "SKIP: $*"; exit 77; }

# fields_are_ours DEB URL: the package DEB is Multi-Arch: foreign, and
# its Homepage is URL (none when URL is empty).
fields_are_ours() {
	f=$(dpkg-deb -f "$1" Multi-Arch)
	[ "$f" = foreign ] || fail "$(basename "$1"): Multi-Arch: $f"
	f=$(dpkg-deb -f "$1" Homepage)
	[ "$f" = "$2" ] || fail "$(basename "$1"): Homepage: $f, not the build's URL, '$2'"
}

# modes_are_debian DEB: every file of the package DEB is root's, the
# program mode 0755, the other files 0644, the directories 0755.
modes_are_debian() {
	dpkg-deb -c "$1" | while read -r mode owner _ _ _ path _; do
		case $path in
		*/) want=drwxr-xr-x ;;
		./usr/bin/coucou) want=-rwxr-xr-x ;;
		*) want=-rw-r--r-- ;;
		esac
		[ "$mode $owner" = "$want root/root" ] || fail "$(basename "$1"): $path is $mode $owner, not $want root/root"
	done
}

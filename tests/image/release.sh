#!/bin/sh
# release.sh WORK: the release that make sign wrote (WORK/release, its key
# WORK/release-key.gpg) checks out with sha256sum -c and gpgv, and each
# change a user must see is seen:
#
#   the release                                    sha256sum -c   gpgv
#   as it was made                                 passes         passes
#   a listed file changed                          fails          passes
#   SHA256SUMS changed to match it                 passes         fails
#   SHA256SUMS.asc made with another key           passes         fails
. "$(dirname "$0")/containers.sh"
work=$1
begin
# Without gpgv every signature would look bad.
command -v gpgv >/dev/null || fail "there is no gpgv"
gnupg_home
r=$scratch/release
[ -s "$work/release/SHA256SUMS" ] || fail "no SHA256SUMS in $work/release"
# Every artefact is there, the SBOM of each platform of the index too.
for f in /coucou .oci.tar .deb .spdx.json; do
	grep -q "  .*$f\$" "$work/release/SHA256SUMS" || fail "SHA256SUMS lists no $f: $(cat "$work/release/SHA256SUMS")"
done

# change WHAT: the release, in r, changed as WHAT says.
change() {
	rm -rf "$r"
	cp -R "$work/release" "$r"
	file=$(grep '\.oci\.tar$' "$r/SHA256SUMS" | cut -c67-)
	case $1 in
	none) ;;
	file) printf x >>"$r/$file" ;;
	list)
		printf x >>"$r/$file"
		sum=$(sha256sum <"$r/$file" | cut -c1-64)
		sed "s|^[0-9a-f]*  $file\$|$sum  $file|" "$work/release/SHA256SUMS" >"$r/SHA256SUMS" ;;
	key)
		gpg --batch --quiet --passphrase '' --quick-gen-key 'another <another@coucou.invalid>' ed25519 sign never
		gpg --batch --yes --local-user another@coucou.invalid --armor --detach-sign \
			--output "$r/SHA256SUMS.asc" "$r/SHA256SUMS" ;;
	esac
}
outcome() { if "$@" >"$scratch/out" 2>&1; then echo passes; else echo fails; fi; }

while IFS='|' read -r what sums sig; do
	change "$what"
	got_sums=$(cd "$r" && outcome sha256sum -c --strict SHA256SUMS)
	got_sig=$(outcome gpgv --keyring "$work/release-key.gpg" "$r/SHA256SUMS.asc" "$r/SHA256SUMS")
	[ "$got_sums $got_sig" = "$sums $sig" ] ||
		fail "$what: sha256sum -c $got_sums, gpgv $got_sig; not $sums, $sig"
	echo "$what changed: sha256sum -c $got_sums, gpgv $got_sig"
done <<-EOF
	none|passes|passes
	file|fails|passes
	list|passes|fails
	key|passes|fails
EOF

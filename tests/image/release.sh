#!/bin/sh
# release.sh WORK SOURCE VERSION HOST: the release that make sign wrote
# (WORK/release, its key WORK/release-key.gpg) lists every release file,
# no more: for each platform of SOURCE's platforms/list its program
# (HOST's, a gcc triplet, as coucou) and its Debian package, the image
# archive, each image platform's SBOMs and VEX, and every file of the apt
# repository (its Release and signatures, each index its Release lists
# with its by-hash copies, each package in its pool); its signature is
# armoured; it checks out with sha256sum -c and gpgv, and each change a
# user must see is seen:
#
#   the release                                    sha256sum -c   gpgv
#   as it was made                                 passes         passes
#   a listed file changed                          fails          passes
#   SHA256SUMS changed to match it                 passes         fails
#   SHA256SUMS.asc made with another key           passes         fails
#
# The fixture made it with a key that has a passphrase, read from a file;
# make sign with such a key and no way to use it stops before it builds
# or writes anything, and never asks:
#
#   make sign with                                 outcome
#   a wrong passphrase in SIGNING_PASSPHRASE_FILE  Bad passphrase, nothing written
#   no SIGNING_PASSPHRASE_FILE                     no input, nothing written
. "$(dirname "$0")/containers.sh"
work=$1 src=$2 version=$3 host=$4
begin
# Without gpgv every signature would look bad.
command -v gpgv >/dev/null || fail "there is no gpgv"
gnupg_home
r=$scratch/release
[ -s "$work/release/SHA256SUMS" ] || fail "no SHA256SUMS in $work/release"
# A build that serves a second platform is listed once.
{
	sh "$src/platforms/table" list name,platform,arch,triplet | while read -r name platform arch triplet; do
		if [ "$triplet" = "$host" ]; then echo coucou; else echo "$name/coucou"; fi
		echo "coucou_${version}_$arch.deb"
		for doc in spdx cdx vex; do echo "coucou-$version-$(echo "$platform" | tr / -).$doc.json"; done
		echo "repo/pool/main/c/coucou/coucou_${version}_$arch.deb"
	done
	echo "coucou-$version.oci.tar"
	dists=repo/dists/stable
	printf '%s\n' "$dists/Release" "$dists/InRelease" "$dists/Release.gpg"
	[ ! -f "$work/release/$dists/Release" ] || awk -v d="$dists" '
		/^[^ ]/ { sum = $1 == "SHA256:" ? "SHA256" : $1 == "SHA512:" ? "SHA512" : "" }
		/^ / && sum != "" {
			dir = $3
			sub(/[^\/]*$/, "", dir)
			print d "/" $3
			print d "/" dir "by-hash/" sum "/" $1
		}' "$work/release/$dists/Release"
} | sort -u >"$scratch/want"
cut -c67- "$work/release/SHA256SUMS" | sort >"$scratch/listed"
diff "$scratch/want" "$scratch/listed" >"$scratch/diff" ||
	fail "SHA256SUMS does not list the release files (<: missing, >: not one): $(grep '^[<>]' "$scratch/diff")"
[ "$(head -n 1 "$work/release/SHA256SUMS.asc")" = "-----BEGIN PGP SIGNATURE-----" ] ||
	fail "SHA256SUMS.asc is not an armoured signature: $(head -c 64 "$work/release/SHA256SUMS.asc" | od -An -c | head -n 2)"
echo "SHA256SUMS lists $(wc -l <"$scratch/listed") files, every release file; SHA256SUMS.asc is armoured"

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

printf 'secret\n' >"$scratch/passphrase"
printf 'wrong\n' >"$scratch/wrong"
gpg --batch --quiet --pinentry-mode loopback --passphrase-file "$scratch/passphrase" \
	--quick-gen-key 'coucou release <release@coucou.invalid>' ed25519 sign never 2>"$scratch/err" ||
	fail "gpg: $(cat "$scratch/err")"
# A cmake that says it was called: what make sign builds first.
printf '#!/bin/sh\necho called >"%s/built"\nexit 1\n' "$scratch" >"$scratch/cmake"
chmod +x "$scratch/cmake"
while IFS='|' read -r what pass says; do
	! make -s -C "$src" sign BUILD="$scratch/build" CMAKE="$scratch/cmake" SIGNING_KEY=release@coucou.invalid \
		SIGNING_PASSPHRASE_FILE="$pass" </dev/null >"$scratch/out" 2>&1 || fail "make sign with $what: signed"
	grep -qF "$says" "$scratch/out" || fail "make sign with $what: not refused for it: $(cat "$scratch/out")"
	[ ! -e "$scratch/built" ] && [ ! -e "$scratch/build" ] || fail "make sign with $what: refused, after building"
	echo "make sign with $what: refused, nothing written: $(grep -F "$says" "$scratch/out")"
done <<-EOF
	a wrong passphrase|$scratch/wrong|Bad passphrase
	no passphrase file||can't get input
EOF

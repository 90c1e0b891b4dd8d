#!/bin/sh
# build.sh SOURCE WORK VERSION: two clones of SOURCE, from a path with
# a space, with no container engine to call, and (as root) the second
# built by another user, give one archive byte for byte, and the same
# SBOMs and VEX.  The first is made as a release, with make sign and a
# throwaway GnuPG key, which lists and signs the archive that make image
# made, its labels and all.  The archive, the program it holds (with what
# went into it) are left in WORK for the other image tests, and the
# release, every file that SHA256SUMS lists with it and its signature, in
# WORK/release, the key in WORK/release-key.gpg.  The clones take Debian's
# files from the build's download cache, COUCOU_CACHE.
. "$(dirname "$0")/containers.sh"
src=$1 work=$2 version=$3
begin
rm -rf "$work"
mkdir -p "$work"
gnupg_home
# The key has a passphrase, which make sign reads from a file.
printf 'secret\n' >"$scratch/passphrase"
gpg --batch --quiet --pinentry-mode loopback --passphrase-file "$scratch/passphrase" \
	--quick-gen-key 'coucou release <release@coucou.invalid>' ed25519 sign never \
	2>"$scratch/err" || fail "gpg: $(cat "$scratch/err")"

# Any engine the build might call fails loudly.
mkdir "$scratch/bin"
for engine in podman docker buildah; do
	printf '#!/bin/sh\necho "%s was called" >&2\nexit 1\n' "$engine" >"$scratch/bin/$engine"
	chmod +x "$scratch/bin/$engine"
done
PATH="$scratch/bin:$PATH"

# The clone's history may belong to root, in a worktree's repository.
as_nobody() {
	setpriv --reuid=nobody --regid=nogroup --clear-groups \
		env GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0='*' \
		TMPDIR="$scratch/nobody" "$@"
}
chmod 755 "$scratch"
if [ "$(id -u)" -eq 0 ]; then
	mkdir "$scratch/nobody"
	chown nobody: "$scratch/nobody"
	# What the other user's clone reads of the build tree's cache is the
	# machine's apt configuration, machine/, and its files; apt's partial
	# directories and the lock of its lists there (mode 0700, 0640) are
	# apt-get update's, and the other suites' files are the kernel tests'.
	# Where it cannot read that, it gets a copy.
	if [ -n "${COUCOU_CACHE-}" ] &&
		! as_nobody sh -c 'cd "$1/machine" || exit 1
			! find . \( -name partial -o -path ./lists/lock \) -prune -o \
				! -readable -print -o -type d ! -executable -print | grep -q .' _ "$COUCOU_CACHE" 2>/dev/null
	then
		mkdir "$scratch/cache"
		[ ! -d "$COUCOU_CACHE/machine" ] ||
			tar -C "$COUCOU_CACHE" --exclude='machine/*/partial/*' -cf - machine | tar -C "$scratch/cache" -xf - ||
			fail "cannot copy $COUCOU_CACHE/machine for nobody"
		chown -R nobody: "$scratch/cache"
		nobody_cache=$scratch/cache
	fi
fi
archive=coucou-$version.oci.tar
# make_in DIR GOAL...: make -j GOAL in the clone DIR, as $as, which names the archive.
make_in() {
	d=$1
	shift
	made=$($as env COUCOU_CACHE="$cache" make -s -j"$(nproc)" -C "$d" "$@" BUILD=build 2>&1 </dev/null) ||
		fail "make $* in $d: $made"
	echo "$made" | grep -qxF "$d/build/$archive" || fail "make $* did not name its archive: $made"
}
# The two clones are built at once, the second in the background, which
# a failure of the first waits for before the scratch directory goes.
second=
at_exit wait_second
wait_second() { [ -z "$second" ] || wait "$second" 2>/dev/null || true; }
for clone in two one; do
	dir="$scratch/sp ace/$clone"
	sh "$(dirname "$0")/../copy-tree.sh" "$src" "$dir"
	as= cache=${COUCOU_CACHE-}
	if [ "$clone" = two ] && [ "$(id -u)" -eq 0 ]; then
		chown -R nobody: "$dir"
		as=as_nobody cache=${nobody_cache:-$cache}
	fi
	if [ "$clone" = two ]; then
		make_in "$dir" image >"$scratch/two.out" 2>&1 &
		second=$!
		continue
	fi
	# Clone one is released as the docs say: labels given to make image,
	# then make sign, which lists and signs the archive made, not another,
	# without a terminal to ask for the key's passphrase on;
	# make image without them makes it again, and make sign lists that one.
	was=
	while IFS='|' read -r goal made_again label; do
		# shellcheck disable=SC2086 # the goal and its variable
		make_in "$dir" $goal
		now=$(sha256sum <"$dir/build/$archive" | cut -c1-64)
		if [ "$made_again" = yes ]; then
			[ "$now" != "$was" ] || fail "make $goal left the archive as it was"
		else
			[ "$now" = "$was" ] || fail "make $goal made the archive again: $was, now $now"
			grep -qxF "$now  $archive" "$dir/build/SHA256SUMS" ||
				fail "make $goal: SHA256SUMS lists $(grep -F "$archive" "$dir/build/SHA256SUMS"), not the archive's $now"
		fi
		if tar -xOf "$dir/build/$archive" | grep -qF '"org.opencontainers.image.source":"https://example.org/coucou"'
		then got=yes; else got=no; fi
		[ "$got" = "$label" ] || fail "make $goal: the source label is there: $got, not $label"
		echo "make $goal: archive $now, source label: $got"
		was=$now
	done <<-EOF
		image IMAGE_SOURCE=https://example.org/coucou|yes|yes
		sign SIGNING_KEY=release@coucou.invalid SIGNING_PASSPHRASE_FILE=$scratch/passphrase|no|yes
		image|yes|no
		sign SIGNING_KEY=release@coucou.invalid SIGNING_PASSPHRASE_FILE=$scratch/passphrase VALID_DAYS=7|no|no
	EOF
done
# make sign makes the apt repository as make repo does, VALID_DAYS and all.
grep -q '^Valid-Until: ' "$scratch/sp ace/one/build/repo/dists/stable/Release" ||
	fail "make sign VALID_DAYS=7: the repository's Release has no Valid-Until"
status=0
wait "$second" || status=$?
second=
[ "$status" -eq 0 ] || fail "the second clone: $(cat "$scratch/two.out")"
one="$scratch/sp ace/one/build" two="$scratch/sp ace/two/build"
cmp "$one/$archive" "$two/$archive" || fail "two clones give two archives"
for doc in "$one"/coucou-"$version"-*.json; do
	cmp "$doc" "$two/${doc##*/}" || fail "two clones give two ${doc##*/}"
done
cp "$one/$archive" "$work/image.oci.tar"
cp "$one/coucou" "$one/coucou.inputs" "$work/"
mkdir "$work/release"
(cd "$one" && cut -c67- SHA256SUMS | tar -cf - -T - SHA256SUMS SHA256SUMS.asc) | tar -xf - -C "$work/release"
gpg --export release@coucou.invalid >"$work/release-key.gpg"
echo "one archive from two clones: $(sha256sum <"$work/image.oci.tar" | cut -c1-64)"

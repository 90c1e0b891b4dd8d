#!/bin/sh
# image-build.sh SOURCE WORK VERSION: two clones of SOURCE, from a path with
# a space, with no container engine to call, and (as root) the second
# built by another user, give one archive byte for byte.  The archive and
# the program it holds are left in WORK for the other image tests.  The
# clones take Debian's files from the build's download cache, COUCOU_CACHE.
. "$(dirname "$0")/image-lib.sh"
src=$1 work=$2 version=$3
begin
rm -rf "$work"
mkdir -p "$work"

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
mkdir "$scratch/nobody"
chown nobody: "$scratch/nobody"
# The other user may not reach the build tree's cache: it gets a copy.
if [ "$(id -u)" -eq 0 ] && [ -n "${COUCOU_CACHE-}" ] &&
	! as_nobody sh -c 'cd "$1" || exit 1; ! find . ! -readable | grep -q .' _ "$COUCOU_CACHE" 2>/dev/null; then
	cp -R "$COUCOU_CACHE" "$scratch/cache"
	chown -R nobody: "$scratch/cache"
	nobody_cache=$scratch/cache
fi
archive=coucou-$version.oci.tar
for clone in one two; do
	dir="$scratch/sp ace/$clone"
	sh "$(dirname "$0")/copy-tree.sh" "$src" "$dir"
	as= cache=${COUCOU_CACHE-}
	if [ "$clone" = two ] && [ "$(id -u)" -eq 0 ]; then
		chown -R nobody: "$dir"
		as=as_nobody cache=${nobody_cache:-$cache}
	fi
	made=$($as env COUCOU_CACHE="$cache" make -s -C "$dir" image BUILD=build 2>&1) ||
		fail "make image in clone $clone: $made"
	echo "$made" | grep -qxF "$dir/build/$archive" || fail "make image did not name its archive: $made"
done
cmp "$scratch/sp ace/one/build/$archive" "$scratch/sp ace/two/build/$archive" ||
	fail "two clones give two archives"
cp "$scratch/sp ace/one/build/$archive" "$work/image.oci.tar"
cp "$scratch/sp ace/one/build/coucou" "$work/coucou"
echo "one archive from two clones: $(sha256sum <"$work/image.oci.tar" | cut -c1-64)"

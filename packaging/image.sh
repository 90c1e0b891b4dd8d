#!/bin/sh
# image.sh BINARY VERSION EPOCH OUT: builds the image localhost/coucou:VERSION,
# FROM scratch and holding BINARY alone, with the podman named by $PODMAN,
# and writes it as the OCI archive OUT/coucou-VERSION.oci.tar.  Every time
# in both is EPOCH, so that one commit gives one image ID and one archive.
set -eu
binary=$1 version=$2 epoch=$3 out=$4
podman=${PODMAN:-podman}
tag=localhost/coucou:$version
archive=$out/coucou-$version.oci.tar
tmp=$(mktemp -d "$out/image.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

mkdir "$tmp/context"
cp "$binary" "$tmp/context/coucou"
# A timestamped build may hand back an older image from the cache, and
# one layer per step would leave an unnamed image behind.
$podman build --quiet --no-cache --layers=false --timestamp "$epoch" \
	--omit-history --identity-label=false \
	-f "$(dirname "$0")/Containerfile" -t "$tag" "$tmp/context" >/dev/null
# podman save stamps its archives with the time of day: write the archive
# from the image's directory, with fixed order, owners, modes and times.
$podman save --quiet --format oci-dir -o "$tmp/oci" "$tag"
tar --create --file "$tmp/archive" --directory "$tmp/oci" --sort=name --format=ustar \
	--owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX --mtime="@$epoch" \
	blobs index.json oci-layout
mv "$tmp/archive" "$archive"
echo "$tag $($podman image inspect --format '{{.Id}}' "$tag")"
echo "$archive"

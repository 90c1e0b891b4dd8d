#!/bin/sh
# image.sh OUT VERSION EPOCH REVISION PLATFORM=BINARY...: writes the image
# localhost/coucou:VERSION, with no container engine, as the archive
# OUT/coucou-VERSION.oci.tar.  The archive is an OCI image layout whose
# one entry is an image index holding one image per PLATFORM (an OCI
# platform, os/architecture[/variant], such as linux/amd64 or linux/arm/v7);
# each image is one layer holding its BINARY as /coucou, run as 65534:65534.
# Docker's manifest.json, in the same archive, names the first PLATFORM's
# image for Docker's classic loader.  Every byte follows from the arguments:
# every time in it is EPOCH, and REVISION (the commit) may be empty.
set -eu
. "$(dirname "$0")/platform.sh"
[ $# -ge 5 ] || { echo "usage: image.sh OUT VERSION EPOCH REVISION PLATFORM=BINARY..." >&2; exit 2; }
out=$1 version=$2 epoch=$3 revision=$4
shift 4
# These go into JSON as they are.
case $version$revision in *[!0-9A-Za-z.+~-]*) echo "image.sh: bad version or revision" >&2; exit 2 ;; esac
case $epoch in '' | *[!0-9]*) echo "image.sh: bad epoch: $epoch" >&2; exit 2 ;; esac

name=localhost/coucou:$version
archive=$out/coucou-$version.oci.tar
tmp=$(mktemp -d "$out/image.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
layout=$tmp/layout
mkdir -p "$layout/blobs/sha256" "$tmp/root"

# blob FILE TYPE: moves FILE into the layout, named by its digest; sets
# $digest, and $descriptor to its descriptor, of media type
# application/vnd.oci.image.TYPE.
blob() {
	digest=sha256:$(sha256sum <"$1" | cut -c1-64)
	descriptor="\"mediaType\":\"application/vnd.oci.image.$2\",\"digest\":\"$digest\",\"size\":$(wc -c <"$1")"
	mv "$1" "$layout/blobs/sha256/${digest#sha256:}"
}

# The same metadata as manifest annotations and as config labels.
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
m=org.opencontainers.image
meta="\"$m.created\":\"$created\""
meta="$meta,\"$m.description\":\"print the line coucou\",\"$m.licenses\":\"ISC\""
[ -z "$revision" ] || meta="$meta,\"$m.revision\":\"$revision\""
meta="$meta,\"$m.title\":\"coucou\",\"$m.version\":\"$version\""

images= first=
for pair; do
	platform=${pair%%=*} binary=${pair#*=}
	where=$(platform_fields "$platform") || { echo "image.sh: not a platform: $platform" >&2; exit 2; }

	# The layer: /coucou alone, mode 0755, owner 0, as a gzip'd tar.
	cp "$binary" "$tmp/root/coucou"
	tar --create --file "$tmp/layer.tar" --directory "$tmp/root" --format=ustar --blocking-factor=1 \
		--owner=0 --group=0 --numeric-owner --mode=0755 --mtime="@$epoch" coucou
	diff_id=sha256:$(sha256sum <"$tmp/layer.tar" | cut -c1-64)
	gzip -n -9 "$tmp/layer.tar"
	blob "$tmp/layer.tar.gz" layer.v1.tar+gzip
	layer=$descriptor layer_file=blobs/sha256/${digest#sha256:}

	printf '{%s,"created":"%s","config":{"User":"65534:65534","Entrypoint":["/coucou"],"Labels":{%s}},"rootfs":{"type":"layers","diff_ids":["%s"]}}' \
		"$where" "$created" "$meta" "$diff_id" >"$tmp/config"
	blob "$tmp/config" config.v1+json
	config=$descriptor config_file=blobs/sha256/${digest#sha256:}

	printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{%s},"layers":[{%s}],"annotations":{%s}}' \
		"$config" "$layer" "$meta" >"$tmp/manifest"
	blob "$tmp/manifest" manifest.v1+json
	images="$images${images:+,}{$descriptor,\"platform\":{$where}}"

	# Docker's classic loader reads the first image alone.
	[ -n "$first" ] ||
		first=$(printf '[{"Config":"%s","RepoTags":["%s"],"Layers":["%s"]}]' "$config_file" "$name" "$layer_file")
done

printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[%s],"annotations":{%s}}' \
	"$images" "$meta" >"$tmp/index"
blob "$tmp/index" index.v1+json
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{%s,"annotations":{"io.containerd.image.name":"%s","org.opencontainers.image.ref.name":"%s"}}]}' \
	"$descriptor" "$name" "$version" >"$layout/index.json"
printf '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
printf '%s' "$first" >"$layout/manifest.json"

tar --create --file "$tmp/archive" --directory "$layout" --sort=name --format=ustar \
	--owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX --mtime="@$epoch" \
	blobs index.json manifest.json oci-layout
mv "$tmp/archive" "$archive"
echo "$name $digest"
echo "$archive"

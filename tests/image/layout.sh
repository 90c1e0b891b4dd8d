#!/bin/sh
# layout.sh WORK VERSION SOURCE HOST: the archive in WORK is an OCI
# image layout that oci-image-tool finds valid, with Docker's manifest.json
# for the same image; the host's image (platform HOST) holds the program alone, as
# /coucou, mode 0755, owner 0, runs it as 65534:65534, and says what it is
# and where from.
. "$(dirname "$0")/containers.sh"
work=$1 version=$2 src=$3 host=$4
. "$(dirname "$0")/../../packaging/platform.sh"
begin
unpack_layout
valid() { oci-image-tool validate --type image "$1" >"$scratch/out" 2>&1 || fail "$(cat "$scratch/out")"; }

# oci-image-tool 1.0.0-rc1 does not follow an index inside the index, and
# refuses a layer of any media type but its own four, as the in-toto
# statements of the attestations are: the inner index's images, as
# index.json of a copy, are checked down to the layers; each attestation
# manifest and its config, on their own.
index=$(blob "$(jq -r '.manifests[0].digest' "$d/index.json")")
[ "$(jq -r .mediaType "$index")" = application/vnd.oci.image.index.v1+json ] || fail "index.json names $(jq -c . "$d/index.json")"
cp -R "$d" "$scratch/images"
jq '.manifests |= map(select(.platform.os != "unknown"))' "$index" >"$scratch/images/index.json"
valid "$scratch/images"
for a in $(jq -r '.manifests[] | select(.platform.os == "unknown") | .digest' "$index"); do
	oci-image-tool validate --type manifest "$(blob "$a")" >"$scratch/out" 2>&1 || fail "$(cat "$scratch/out")"
	oci-image-tool validate --type config "$(blob "$(jq -r .config.digest "$(blob "$a")")")" >"$scratch/out" 2>&1 ||
		fail "$(cat "$scratch/out")"
done

[ "$(jq -r '.manifests[0].annotations["io.containerd.image.name"]' "$d/index.json")" = "localhost/coucou:$version" ] ||
	fail "index.json names it $(jq -c '.manifests[0].annotations' "$d/index.json")"
# Every platform of platforms/list (make image builds them all), the
# host's first.
platforms=$(sh "$src/platforms/table" list platform | while read -r platform; do
	echo "{$(platform_fields "$platform")}"; done | jq -cs sort)
[ "$(jq -c '[.manifests[].platform | select(.os != "unknown")] | sort' "$index")" = "$platforms" ] &&
	[ "$(jq -c '.manifests[0].platform' "$index")" = "{$(platform_fields "$host")}" ] ||
	fail "the index has the platforms $(jq -c '[.manifests[].platform]' "$index")"
manifest=$(blob "$(jq -r '.manifests[0].digest' "$index")")
config=$(blob "$(jq -r '.config.digest' "$manifest")")
layer=$(blob "$(jq -r '.layers[0].digest' "$manifest")")

# Docker's classic loader: the same config and layer, by the same name.
[ "$(jq -c . "$d/manifest.json")" = "$(jq -c --arg c "${config#"$d/"}" --arg l "${layer#"$d/"}" --arg n "localhost/coucou:$version" \
	-n '[{Config: $c, RepoTags: [$n], Layers: [$l]}]')" ] || fail "manifest.json: $(cat "$d/manifest.json")"

platform_parts "$host"
[ "$(jq -c '[.config.User, .config.Entrypoint, .os, .architecture]' "$config")" = \
	"[\"65534:65534\",[\"/coucou\"],\"$os\",\"$arch\"]" ] || fail "the config: $(cat "$config")"
tar -tvzf "$layer" >"$scratch/list"
[ "$(cut -c1-18 "$scratch/list")" = "-rwxr-xr-x 0/0    " ] && [ "$(awk '{ print $6 }' "$scratch/list")" = coucou ] ||
	fail "the layer holds: $(cat "$scratch/list")"
tar -xOzf "$layer" coucou | cmp - "$work/coucou" || fail "the layer's /coucou is not the program"

# The same metadata as labels and as annotations; the commit only in git.
revision=$(git -C "$src" rev-parse HEAD 2>/dev/null || true)
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || true)}
want=$(jq -cn --arg v "$version" --arg r "$revision" --arg t "$(date -u -d "@${epoch:-0}" +%Y-%m-%dT%H:%M:%SZ)" '{
	"org.opencontainers.image.title": "coucou",
	"org.opencontainers.image.description": "print the line coucou",
	"org.opencontainers.image.version": $v,
	"org.opencontainers.image.licenses": "ISC"}
	+ if $r == "" then {} else {"org.opencontainers.image.revision": $r,
		"org.opencontainers.image.created": $t} end')
[ -n "$revision" ] || want=$(jq -c --argjson w "$want" '.config.Labels | {"org.opencontainers.image.created"} + $w' "$config")
for got in "$(jq -c .config.Labels "$config")" "$(jq -c .annotations "$manifest")" "$(jq -c .annotations "$index")"; do
	[ "$(echo "$got" | jq -S .)" = "$(echo "$want" | jq -S .)" ] || fail "metadata: $got, not $want"
done
echo "a valid layout, $(jq '[.manifests[] | select(.platform.os != "unknown")] | length' "$index") images, $host's first: $(jq -r '.manifests[0].digest' "$d/index.json")"

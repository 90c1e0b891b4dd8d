#!/bin/sh
# labels.sh WORK VERSION SOURCE HOST: image.sh, given IMAGE_SOURCE and
# IMAGE_URL (as make image passes them), writes them as the labels
# org.opencontainers.image.source and .url, in the config, the manifest
# and the index, and in the SBOM and provenance; left out when they are
# not given; a value that is no URL is refused before anything is written.
# The image is of WORK's program, the host's, of platform HOST.
#
#   IMAGE_SOURCE                 IMAGE_URL                 labels          exit
#   (none)                       (none)                    neither         0
#   https://example.org/coucou   (none)                    source          0
#   https://example.org/coucou   https://example.org/c?a=1 source and url  0
#   https://example.org/"a       (none)                    -               2
. "$(dirname "$0")/containers.sh"
work=$1 version=$2 src=$3 host=$4
begin
m=org.opencontainers.image
while IFS='|' read -r source url labels status; do
	out=$scratch/out
	rm -rf "$out"
	mkdir "$out"
	got=0
	IMAGE_SOURCE=$source IMAGE_URL=$url sh "$src/packaging/image.sh" "$out" "$version" 1 "" \
		"$host=$work/coucou" >"$scratch/said" 2>&1 || got=$?
	[ "$got" = "$status" ] || fail "source '$source', url '$url': exit $got, not $status: $(cat "$scratch/said")"
	if [ "$status" != 0 ]; then
		[ -z "$(ls "$out")" ] || fail "source '$source': refused, yet it wrote $(ls "$out")"
		echo "source '$source': refused"
		continue
	fi
	mkdir "$out/x"
	tar -xf "$out/coucou-$version.oci.tar" -C "$out/x"
	b() { echo "$out/x/blobs/sha256/${1#sha256:}"; }
	index=$(b "$(jq -r '.manifests[0].digest' "$out/x/index.json")")
	manifest=$(b "$(jq -r '.manifests[0].digest' "$index")")
	config=$(b "$(jq -r .config.digest "$manifest")")
	provenance=$(b "$(jq -r '.layers[1].digest' "$(b "$(jq -r '.manifests[1].digest' "$index")")")")
	want=$(jq -cn --arg s "$source" --arg u "$url" '{source: $s, url: $u} | with_entries(select(.value != ""))')
	for got in "$(jq -c .config.Labels "$config")" "$(jq -c .annotations "$manifest")" "$(jq -c .annotations "$index")"; do
		[ "$(echo "$got" | jq -c --arg m "$m." 'with_entries(select(.key == "\($m)source" or .key == "\($m)url")
			| .key |= ltrimstr($m))')" = "$want" ] || fail "$labels: the labels are $got"
	done
	[ "$(jq -c '.predicate.buildDefinition.externalParameters | {source, url} | with_entries(select(.value))' \
		"$provenance")" = "$want" ] || fail "$labels: the provenance says $(jq -c .predicate.buildDefinition "$provenance")"
	[ "$(jq -r .packages[0].downloadLocation "$out/coucou-$version-$(echo "$host" | tr / -).spdx.json")" = "${source:-NOASSERTION}" ] ||
		fail "$labels: the SBOM's downloadLocation"
	echo "source '$source', url '$url': $labels"
done <<-EOF
	||neither|0
	https://example.org/coucou||source|0
	https://example.org/coucou|https://example.org/c?a=1|source and url|0
	https://example.org/"a||-|2
EOF

#!/bin/sh
# registry.sh WORK VERSION READER: skopeo copies the archive in WORK,
# every platform and its attestations, to a registry of the test's own
# (Debian's docker-registry, plain HTTP on 127.0.0.1); the digest it
# reports, and the one skopeo inspect prints, are the archive's.  Then
# READER takes it from there: podman pulls the image by that digest into
# fresh storage and runs it; buildx (Debian 13's docker buildx) reads each
# platform's SBOM and provenance, skipped where there is no docker buildx.
. "$(dirname "$0")/containers.sh"
work=$1 version=$2 reader=$3
buildx=/usr/libexec/docker/cli-plugins/docker-buildx
case $reader in
podman) ;;
buildx) [ -x "$buildx" ] || skip "there is no docker buildx here (Debian 13 has it: apt-get install docker-buildx)" ;;
*) fail "no reader $reader" ;;
esac
isolate "$@"
begin
r=$scratch/registry
podman_store
start_registry "$r"
at=$registry_at/coucou

digest=$(tar -xOf "$work/image.oci.tar" index.json | jq -r '.manifests[0].digest')
skopeo copy -q --all --dest-tls-verify=false --digestfile "$r/digest" \
	"oci-archive:$work/image.oci.tar" "docker://$at:$version" 2>"$r/err" ||
	fail "skopeo copy: $(cat "$r/err")"
[ "$(cat "$r/digest")" = "$digest" ] || fail "skopeo copy reports $(cat "$r/digest"), not $digest"
said=$(skopeo inspect --tls-verify=false --format '{{.Digest}}' "docker://$at:$version" 2>&1) ||
	fail "skopeo inspect: $said"
[ "$said" = "$digest" ] || fail "skopeo inspect reports $said, not $digest"

# The attestations went too, each one that the index names.
index=$(tar -xOf "$work/image.oci.tar" "blobs/sha256/${digest#sha256:}")
for a in $(echo "$index" | jq -r '.manifests[] | select(.platform.os == "unknown") | .digest'); do
	skopeo inspect --raw --tls-verify=false "docker://$at@$a" >/dev/null 2>"$r/err" ||
		fail "the attestation $a is not in the registry: $(cat "$r/err")"
done
if [ "$reader" = buildx ]; then
	# Docker's reader of them finds each platform's SBOM and provenance by
	# the platform, given the index's digest, as the doc gives it.
	for platform in $(echo "$index" | jq -r '.manifests[].platform | select(.os != "unknown")
		| "\(.os)/\(.architecture)" + if .variant then "/\(.variant)" else "" end'); do
		said=$(DOCKER_CONFIG="$scratch/docker" "$buildx" imagetools inspect "$at@$digest" \
			--format "{{json (index .SBOM \"$platform\")}} {{json (index .Provenance \"$platform\")}}" 2>&1) ||
			fail "docker buildx imagetools inspect: $said"
		[ "$(echo "$said" | jq -rs '[.[0].SPDX.name, .[1].SLSA.buildDefinition.externalParameters.platform] | join(" ")')" = \
			"coucou $version $platform $platform" ] || fail "docker buildx reads for $platform: $said"
	done
	echo "pushed with its attestations: docker buildx read each platform's SBOM and provenance"
	exit 0
fi

pm "$store" pull -q --tls-verify=false "$at@$digest" >/dev/null 2>"$r/err" || fail "podman pull: $(cat "$r/err")"
if why=$(cannot_run "$store"); then
	skip "containers cannot run here: $why"
fi
pm "$store" run --rm --network=none "$at@$digest" >"$scratch/out" 2>"$scratch/err" ||
	fail "podman run: exit $?: $(cat "$scratch/err")"
is_line "$scratch/out" || fail "podman run printed: $(od -An -c "$scratch/out")"
echo "pushed with its attestations, pulled by $digest and run: the line"

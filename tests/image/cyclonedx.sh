#!/bin/sh
# cyclonedx.sh WORK NODE: every CycloneDX SBOM of the release in
# WORK/release, and every one in the archive's attestation manifests, is
# valid against CycloneDX 1.6's own strict JSON schema, as CycloneDX's
# library (installed in NODE by tools/npm-need) validates it; and that
# validator is one that refuses what a slip would write:
#
#   document                                             validator says
#   each platform's coucou-VERSION-PLATFORM.cdx.json      valid
#   each platform's CycloneDX statement, its predicate    valid
#   one with libgcc's licence expression as a licence id  invalid
#
# Skipped where npm could not install the library, saying why.
. "$(dirname "$0")/containers.sh"
work=$1 node=$2
begin
[ ! -e "$node/failed" ] || skip "CycloneDX's validator is not installed: $(cat "$node/failed")"
[ -d "$node/node_modules/@cyclonedx/cyclonedx-library" ] ||
	skip "CycloneDX's validator is not installed in $node (make check installs it, with tools/npm-need)"
validate() { NODE_PATH=$node/node_modules node "$(dirname "$0")/cyclonedx.js" "$@"; }

mkdir "$scratch/layout" "$scratch/docs"
tar -xf "$work/image.oci.tar" -C "$scratch/layout"
blobs=$scratch/layout/blobs/sha256
index=$blobs/$(jq -r '.manifests[0].digest | sub("sha256:"; "")' "$scratch/layout/index.json")
type=$(sh "$(dirname "$0")/../../platforms/table" ../packaging/attestations type name=cdx)
[ -n "$type" ] || skip "packaging/attestations has no CycloneDX SBOM (cdx)"
for a in $(jq -r '.manifests[] | select(.annotations["vnd.docker.reference.type"] == "attestation-manifest")
	| .digest | sub("sha256:"; "")' "$index"); do
	for l in $(jq -r --arg t "$type" '.layers[] | select(.annotations["in-toto.io/predicate-type"] == $t)
		| .digest | sub("sha256:"; "")' "$blobs/$a"); do
		jq .predicate "$blobs/$l" >"$scratch/docs/statement-$l.json"
	done
done
cp "$work"/release/*.cdx.json "$scratch/docs/"
platforms=$(jq '[.manifests[] | select(.platform.os != "unknown")] | length' "$index")
[ "$(ls "$scratch/docs" | wc -l)" -eq $((platforms * 2)) ] ||
	fail "$platforms platforms, but these CycloneDX documents: $(ls "$scratch/docs")"
validate "$scratch"/docs/*.json >"$scratch/said" || fail "$(grep -v ': valid$' "$scratch/said")"
echo "$(grep -c ': valid$' "$scratch/said") CycloneDX 1.6 documents valid, $platforms platforms"

# The expression where an SPDX licence ID goes.
first=$(ls "$work"/release/*.cdx.json | head -n 1)
jq '(.components[] | select(.licenses[0].expression) | .licenses) |= [{license: {id: .[0].expression}}]' "$first" \
	>"$scratch/slip.json"
! cmp -s "$first" "$scratch/slip.json" || fail "no licence expression in $first"
if validate "$scratch/slip.json" >"$scratch/said"; then fail "a licence expression as an ID was let through"; fi
grep -q ': invalid: ' "$scratch/said" || fail "the validator did not run: $(cat "$scratch/said")"
echo "a licence expression as an ID: invalid"

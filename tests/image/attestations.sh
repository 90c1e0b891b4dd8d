#!/bin/sh
# attestations.sh WORK VERSION SOURCE BUILD: in the archive in WORK,
# every platform's image has one attestation manifest beside it in the
# index, in the layout that BuildKit writes, whose subject (for the
# registries' referrers) is that image's manifest, holding four in-toto
# statements whose subject is that image's manifest too, named by its purl:
# - an SPDX 2.3 SBOM that gives the SHA-1 and SHA-256 of the /coucou in
#   the image's layer, the package coucou (VERSION, ISC), the musl it is
#   statically linked with as BUILD's sysroot (SOURCE's platforms/list
#   names the architecture) or, for the host, dpkg says it, and the gcc
#   that built it, libgcc's licence as Debian's copyright file gives it;
#   its namespace and time are the commit's;
# - a SLSA provenance v1 naming the platform, the commit, and the same musl;
# - a CycloneDX 1.6 SBOM of the same packages, versions and licences, and
#   the same file;
# - an OpenVEX document about that image (tests/image/vex-document.sh tests what it says).
# The documents of the release (WORK/release) are the same.  A platform
# whose musl BUILD has not fetched (a tree configured without the
# platforms) is left out, and the test, once it has checked the others,
# is skipped, saying which.
. "$(dirname "$0")/containers.sh"
work=$1 version=$2 src=$3 build=$4
begin
unpack_layout
index=$(blob "$(jq -r '.manifests[0].digest' "$d/index.json")")
revision=$(git -C "$src" rev-parse HEAD 2>/dev/null || true)
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || true)}
created=$(date -u -d "@${epoch:-0}" +%Y-%m-%dT%H:%M:%SZ)
host=$(c++ -dumpmachine)

count=0 unchecked=
for image in $(jq -r '.manifests[] | select(.platform.os != "unknown") | .digest' "$index"); do
	platform=$(jq -r --arg d "$image" '.manifests[] | select(.digest == $d) | .platform |
		"\(.os)/\(.architecture)" + if .variant then "/\(.variant)" else "" end' "$index")
	# The one attestation manifest that names this image.
	a=$(jq -r --arg d "$image" '[.manifests[] | select(.annotations["vnd.docker.reference.digest"] == $d)] |
		if length == 1 and .[0].annotations["vnd.docker.reference.type"] == "attestation-manifest"
			and .[0].platform == {architecture: "unknown", os: "unknown"}
			and .[0].mediaType == "application/vnd.oci.image.manifest.v1+json" then .[0].digest else empty end' "$index")
	[ -n "$a" ] || fail "$platform: no one attestation manifest for $image in $(jq -c .manifests "$index")"
	manifest=$(blob "$a")
	[ "$(jq -c '[.layers[] | [.mediaType, .annotations["in-toto.io/predicate-type"]]]' "$manifest")" = \
		'[["application/vnd.in-toto+json","https://spdx.dev/Document"],["application/vnd.in-toto+json","https://slsa.dev/provenance/v1"],["application/vnd.in-toto+json","https://cyclonedx.org/bom"],["application/vnd.in-toto+json","https://openvex.dev/ns"]]' ] ||
		fail "$platform: the attestation manifest: $(cat "$manifest")"
	[ "$(jq -c '[.artifactType, .subject.digest, .subject.mediaType]' "$manifest")" = \
		"[\"application/vnd.in-toto+json\",\"$image\",\"application/vnd.oci.image.manifest.v1+json\"]" ] &&
		[ "$(jq -r .subject.size "$manifest")" -eq "$(wc -c <"$(blob "$image")")" ] ||
		fail "$platform: the attestation manifest's subject and artifact type: $(jq -c '{artifactType, subject}' "$manifest")"
	# The subject's name is a purl, whose qualifier values are
	# percent-encoded: linux/arm/v7 as linux%2Farm%2Fv7.
	purl="pkg:docker/localhost/coucou@$version?platform=$(echo "$platform" | sed 's|/|%2F|g')"
	for layer in $(jq -r '.layers[] | "\(.digest)=\(.size)"' "$manifest"); do
		f=$(blob "${layer%=*}")
		[ "sha256:$(sha256sum <"$f" | cut -c1-64)=$(wc -c <"$f")" = "$layer" ] || fail "$platform: blob $layer"
		[ "$(jq -c '[._type, .subject[0].name, .subject[0].digest.sha256, (.subject | length)]' "$f")" = \
			"[\"https://in-toto.io/Statement/v1\",\"$purl\",\"${image#sha256:}\",1]" ] ||
			fail "$platform: a statement's subject is not $purl, the image $image: $(jq -c '{_type, subject}' "$f")"
	done
	sbom=$(blob "$(jq -r '.layers[0].digest' "$manifest")")
	provenance=$(blob "$(jq -r '.layers[1].digest' "$manifest")")
	cdx=$(blob "$(jq -r '.layers[2].digest' "$manifest")")
	vex=$(blob "$(jq -r '.layers[3].digest' "$manifest")")
	[ "$(jq -r .predicateType "$sbom" "$provenance" "$cdx" "$vex" | tr '\n' ' ')" = \
		"https://spdx.dev/Document https://slsa.dev/provenance/v1 https://cyclonedx.org/bom https://openvex.dev/ns " ] ||
		fail "$platform: the predicate types"

	# The program, from the image's own layer.
	layer=$(blob "$(jq -r '.layers[0].digest' "$(blob "$image")")")
	tar -xOzf "$layer" coucou >"$scratch/coucou"
	sha1=$(sha1sum <"$scratch/coucou" | cut -c1-40)
	# What its musl is, told by the sysroot or by dpkg, not by the image.
	line=$(sh "$src/platforms/table" list arch,triplet "platform=$platform")
	arch=${line% *} triplet=${line#* }
	if [ "$triplet" = "$host" ]; then
		musl=$(dpkg-query -W -f='${Package} ${Version}' "musl-dev:$arch")
		sum=$(apt-cache show "musl-dev:$arch=${musl#* }" 2>/dev/null | sed -n 's/^SHA256: //p' | head -n 1)
		musl="$musl ${sum:-none}"
	else
		o=$build/sysroot/$arch/origin
		if [ ! -f "$o" ]; then
			unchecked="$unchecked $platform"
			continue
		fi
		musl="$(sed -n 's/^package //p' "$o") $(sed -n 's/^version //p' "$o") $(sed -n 's/^sha256 //p' "$o")"
	fi
	gcc=$("$triplet-g++" -dumpfullversion)
	want=$(jq -cn --arg v "$version" --arg p "$platform" --arg r "$revision" --arg t "$created" \
		--arg sha1 "$sha1" --arg sha256 "$(sha256sum <"$scratch/coucou" | cut -c1-64)" \
		--arg code "$(printf %s "$sha1" | sha1sum | cut -c1-40)" --arg musl "$musl" --arg gcc "$gcc" '
		($musl | split(" ")) as $m | {
		version: "SPDX-2.3", created: $t, namespace: true,
		coucou: [$v, "ISC", $code], file: [$sha1, $sha256],
		musl: [$m[0], $m[1], (if $m[2] == "none" then null else $m[2] end)], gcc: $gcc}')
	got=$(jq -c --arg p "$platform" --arg r "$revision" '.predicate |
		(.packages | map({key: .SPDXID, value: .}) | from_entries) as $pkg
		| ([.relationships[] | select(.spdxElementId == "SPDXRef-File-coucou" and .relationshipType == "STATIC_LINK")
			| $pkg[.relatedSpdxElement] | select(.name == "musl-dev" or .name == "musl")] | first) as $musl
		| ([.relationships[] | select(.relatedSpdxElement == "SPDXRef-File-coucou" and .relationshipType == "BUILD_TOOL_OF")
			| $pkg[.spdxElementId]] | first) as $gcc
		| {version: .spdxVersion, created: .creationInfo.created,
		namespace: ($r == "" or (.documentNamespace | contains($r) and contains($p))),
		coucou: [$pkg["SPDXRef-Package-coucou"] | .versionInfo, .licenseDeclared,
			.packageVerificationCode.packageVerificationCodeValue],
		file: [.files[] | select(.SPDXID == "SPDXRef-File-coucou") | .checksums[] | .checksumValue],
		musl: [$musl.name, $musl.versionInfo, ($musl.checksums // [] | map(select(.algorithm == "SHA256")) | first | .checksumValue)],
		gcc: $gcc.versionInfo}' "$sbom")
	[ "$got" = "$want" ] || fail "$platform: the SBOM says $got, not $want"
	for doc in spdx="$sbom" cdx="$cdx" vex="$vex"; do
		f=$work/release/coucou-$version-$(echo "$platform" | tr / -).${doc%%=*}.json
		[ -f "$f" ] && [ "$(jq -S . "$f")" = "$(jq -S .predicate "${doc#*=}")" ] ||
			fail "$platform: the release's ${f##*/} is not the image's"
	done
	# gcc's runtime: its licence is the one Debian's copyright file gives
	# libgcc, in SPDX's words.
	[ "$(jq -c '[.predicate.packages[] | select(.name | startswith("libgcc")) | .licenseDeclared] | unique' "$sbom")" = \
		'["GPL-3.0-or-later WITH GCC-exception-3.1"]' ] ||
		fail "$platform: libgcc's licence: $(jq -c '[.predicate.packages[] | [.name, .licenseDeclared]]' "$sbom")"
	# CycloneDX says what SPDX says: the file, and each package linked with
	# its version, purl and licence.
	want=$(jq -c '.predicate | (.packages | map({key: .SPDXID, value: .}) | from_entries) as $pkg | {
		file: [.files[0].checksums[] | .checksumValue],
		linked: ([.relationships[] | select(.relationshipType == "STATIC_LINK") | $pkg[.relatedSpdxElement]
			| [.name, .versionInfo, .externalRefs[0].referenceLocator, .licenseDeclared]] | sort)}' "$sbom")
	got=$(jq -c '.predicate | (.dependencies[] | select(.ref == "coucou") | .dependsOn) as $deps | {
		file: [.metadata.component.hashes[] | .content],
		linked: ([.components[] | select(."bom-ref" as $r | $deps | index($r))
			| [.name, .version, .purl, (.licenses[0] // {} | .expression // .license.id // "NOASSERTION")]] | sort)}' "$cdx")
	[ "$got" = "$want" ] || fail "$platform: CycloneDX says $got, SPDX $want"

	want=$(jq -cn --arg p "$platform" --arg r "$revision" --arg musl "$musl" '($musl | split(" ")) as $m | {
		platform: $p, revision: (if $r == "" then null else $r end), source: (if $r == "" then [] else [$r] end),
		musl: (if $m[2] == "none" then [] else [$m[2]] end), builder: true}')
	got=$(jq -c --arg musl "${musl%% *}" '.predicate | {platform: .buildDefinition.externalParameters.platform,
		revision: .buildDefinition.externalParameters.revision,
		source: [.buildDefinition.resolvedDependencies[] | select(.digest.gitCommit) | .digest.gitCommit],
		musl: [.buildDefinition.resolvedDependencies[] | select(.uri // "" | startswith("pkg:deb/debian/\($musl)@")) | .digest.sha256],
		builder: (.runDetails.builder.id | length > 0)}' "$provenance")
	[ "$got" = "$want" ] || fail "$platform: the provenance says $got, not $want"
	jq -r .predicate.documentNamespace "$sbom" >>"$scratch/namespaces"
	count=$((count + 1))
done
[ "$count" -gt 0 ] || [ -n "$unchecked" ] || fail "no image in the index"
[ "$count" -eq 0 ] || [ "$(sort -u "$scratch/namespaces" | wc -l)" -eq "$count" ] ||
	fail "two SBOMs share a namespace: $(cat "$scratch/namespaces")"
echo "$count images, each with its SBOM and provenance: the layer's /coucou, its musl, the commit"
[ -z "$unchecked" ] || skip "not checked:$unchecked, whose musl is in the platforms' sysroot," \
	"which a tree configured without COUCOU_PLATFORMS has not fetched (make check does)"

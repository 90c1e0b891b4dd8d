#!/bin/sh
# attestations.sh WORK VERSION SOURCE BUILD: in the archive in WORK,
# every platform's image has one attestation manifest beside it in the
# index, in the layout that BuildKit writes, whose subject (for the
# registries' referrers) is that image's manifest, holding an in-toto
# statement for each row of SOURCE's packaging/attestations, in its order,
# whose subject is that image's manifest too, named by its purl; where
# the table has them:
# - an SPDX 2.3 SBOM that gives the SHA-1 and SHA-256 of the /coucou in
#   the image's layer, the package coucou (VERSION) and that file under
#   the licence that SOURCE's packaging/copyright gives, the musl it is
#   statically linked with as BUILD's sysroot (SOURCE's platforms/list
#   names the architecture) or, for the host, dpkg says it, under the
#   licence of its Debian copyright file (the sysroot's, the source
#   package's in BUILD's download cache, or the installed one), and the
#   gcc that built it, libgcc's licence as Debian's copyright file gives
#   it; its namespace and time are the commit's;
# - a SLSA provenance v1 naming the platform, the commit, the same musl,
#   and the tools that built it: the Debian packages of its compiler and
#   its linker, as dpkg says;
# - a CycloneDX 1.6 SBOM of the same packages, versions and licences, and
#   the same file, coucou under the same licence;
# - an OpenVEX document about that image (tests/image/vex-document.sh tests what it says);
# each of the version that its row gives, which a type that names a
# version names too.
# The documents of the release (WORK/release) are the same, those that
# the table says are released, and no others.  A platform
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
# license_of COPYRIGHT: the licence that a copyright file in Debian's
# format gives all the files.
license_of() { sed -n '/^Files: \*$/,/^$/ s/^License: *//p' "$1"; }
license=$(license_of "$src/packaging/copyright")
[ -n "$license" ] || fail "no licence in $src/packaging/copyright"
cache=$(sed -n 's/^COUCOU_CACHE:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
# The statements, NAME TYPE RELEASED VERSION a line each.
statements=$(sh "$src/platforms/table" ../packaging/attestations name,type,released,version)
types=$(echo "$statements" | jq -Rsc 'split("\n") | map(select(. != "") | split(" ")[1])')
released=$(echo "$statements" | awk '$3 == "yes" { print $1 }' | sort)
# A type that names a version (/v1) names its row's.
echo "$statements" | while read -r doc type _ format; do
	case $type in
	*/v[0-9]*) [ "${type##*/v}" = "$format" ] ||
		fail "packaging/attestations: $doc's type $type names another version than its row's, $format" ;;
	esac
done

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
	jq -e --argjson t "$types" '[.layers[] | [.mediaType, .annotations["in-toto.io/predicate-type"]]]
		== ($t | map(["application/vnd.in-toto+json", .]))' "$manifest" >/dev/null ||
		fail "$platform: the attestation manifest's layers are not statements of $types: $(cat "$manifest")"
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
	# Each statement is of its layer's type, the one of each row in $NAME;
	# the release's documents are the same.
	spdx= provenance= cdx= vex=
	while read -r doc type rel format; do
		layer=$(jq -r --arg t "$type" '.layers[] | select(.annotations["in-toto.io/predicate-type"] == $t) | .digest' "$manifest")
		[ "$(jq -r .predicateType "$(blob "$layer")")" = "$type" ] || fail "$platform: the $doc statement is not of type $type"
		# The version that the document says it is of, as its format says
		# it (a SLSA provenance by its parts), is its row's.
		said=$(jq -r --arg doc "$doc" '.predicate | {
			spdx: ((.spdxVersion | ltrimstr("SPDX-")) // null),
			cdx: .specVersion,
			vex: (((."@context" // "") | capture("/v(?<v>[^/]+)$").v) // null),
			provenance: (if .buildDefinition and .runDetails then "1"
				elif .buildType and .builder then "0.2" else null end)}
			| if has($doc) then .[$doc] // "none" else "unknown to this test" end' "$(blob "$layer")")
		[ "$said" = "$format" ] ||
			fail "$platform: the $doc document's version is $said, not $format, its row's in packaging/attestations"
		eval "$doc=\$(blob \"\$layer\")"
		[ "$rel" = yes ] || continue
		f=$work/release/coucou-$version-$(echo "$platform" | tr / -).$doc.json
		[ -f "$f" ] && [ "$(jq -S . "$f")" = "$(jq -S .predicate "$(blob "$layer")")" ] ||
			fail "$platform: the release's ${f##*/} is not the image's"
	done <<-EOF
		$statements
	EOF
	[ "$(cd "$work/release" && ls coucou-"$version-$(echo "$platform" | tr / -)".*.json | sed 's/.*\.\([^.]*\)\.json$/\1/' | sort)" = \
		"$released" ] || fail "$platform: the release's documents: $(ls "$work/release")"

	# The program, from the image's own layer.
	layer=$(blob "$(jq -r '.layers[0].digest' "$(blob "$image")")")
	tar -xOzf "$layer" coucou >"$scratch/coucou"
	sha1=$(sha1sum <"$scratch/coucou" | cut -c1-40)
	# What its musl is, told by the sysroot or by dpkg, not by the image.
	line=$(sh "$src/platforms/table" list arch,triplet "platform=$platform")
	arch=${line% *} triplet=${line#* }
	# Its licence, from Debian's copyright file: the installed one, the
	# sysroot's, or for a musl built from source, its Debian tarball's.
	if [ "$triplet" = "$host" ]; then
		musl=$(dpkg-query -W -f='${Package} ${Version}' "musl-dev:$arch")
		sum=$(apt-cache show "musl-dev:$arch=${musl#* }" 2>/dev/null | sed -n 's/^SHA256: //p' | head -n 1)
		musl="$musl ${sum:-none}"
		cp /usr/share/doc/musl-dev/copyright "$scratch/copyright"
	else
		o=$build/sysroot/$arch/origin
		if [ ! -f "$o" ]; then
			unchecked="$unchecked $platform"
			continue
		fi
		musl="$(sed -n 's/^package //p' "$o") $(sed -n 's/^version //p' "$o") $(sed -n 's/^sha256 //p' "$o")"
		if [ "$(sed -n 's/^architecture //p' "$o")" = source ]; then
			dsc=$(find "$cache" -name "$(sed -n 's/^file //p' "$o")" -type f | head -n 1)
			[ -n "$dsc" ] || fail "$platform: no $(sed -n 's/^file //p' "$o") in the download cache $cache"
			tar -xOf "${dsc%.dsc}.debian.tar.xz" debian/copyright >"$scratch/copyright" ||
				fail "$platform: no debian/copyright in ${dsc%.dsc}.debian.tar.xz"
		else
			cat "$build/sysroot/$arch"/usr/share/doc/*/copyright >"$scratch/copyright" ||
				fail "$platform: no copyright file in $build/sysroot/$arch"
		fi
	fi
	musl_license=$(license_of "$scratch/copyright")
	[ -n "$musl_license" ] || fail "$platform: Debian's copyright file of musl gives no licence for all its files"
	gcc=$("$triplet-g++" -dumpfullversion)
	if [ -n "$spdx" ]; then
		want=$(jq -cn --arg v "$version" --arg p "$platform" --arg r "$revision" --arg t "$created" \
			--arg sha1 "$sha1" --arg sha256 "$(sha256sum <"$scratch/coucou" | cut -c1-64)" --arg l "$license" \
			--arg code "$(printf %s "$sha1" | sha1sum | cut -c1-40)" --arg musl "$musl" --arg gcc "$gcc" \
			--arg ml "$musl_license" '
			($musl | split(" ")) as $m | {
			version: "SPDX-2.3", created: $t, namespace: true,
			coucou: [$v, $l, $l, $code], file: [$sha1, $sha256, $l],
			musl: [$m[0], $m[1], (if $m[2] == "none" then null else $m[2] end), $ml], gcc: $gcc}')
		got=$(jq -c --arg p "$platform" --arg r "$revision" '.predicate |
			(.packages | map({key: .SPDXID, value: .}) | from_entries) as $pkg
			| ([.relationships[] | select(.spdxElementId == "SPDXRef-File-coucou" and .relationshipType == "STATIC_LINK")
				| $pkg[.relatedSpdxElement] | select(.name == "musl-dev" or .name == "musl")] | first) as $musl
			| ([.relationships[] | select(.relatedSpdxElement == "SPDXRef-File-coucou" and .relationshipType == "BUILD_TOOL_OF")
				| $pkg[.spdxElementId]] | first) as $gcc
			| {version: .spdxVersion, created: .creationInfo.created,
			namespace: ($r == "" or (.documentNamespace | contains($r) and contains($p))),
			coucou: [$pkg["SPDXRef-Package-coucou"] | .versionInfo, .licenseDeclared, .licenseConcluded,
				.packageVerificationCode.packageVerificationCodeValue],
			file: [.files[] | select(.SPDXID == "SPDXRef-File-coucou") | (.checksums[] | .checksumValue), .licenseConcluded],
			musl: [$musl.name, $musl.versionInfo, ($musl.checksums // [] | map(select(.algorithm == "SHA256")) | first | .checksumValue),
				$musl.licenseDeclared],
			gcc: $gcc.versionInfo}' "$spdx")
		[ "$got" = "$want" ] || fail "$platform: the SBOM says $got, not $want"
		# gcc's runtime: its licence is the one Debian's copyright file gives
		# libgcc, in SPDX's words.
		[ "$(jq -c '[.predicate.packages[] | select(.name | startswith("libgcc")) | .licenseDeclared] | unique' "$spdx")" = \
			'["GPL-3.0-or-later WITH GCC-exception-3.1"]' ] ||
			fail "$platform: libgcc's licence: $(jq -c '[.predicate.packages[] | [.name, .licenseDeclared]]' "$spdx")"
		jq -r .predicate.documentNamespace "$spdx" >>"$scratch/namespaces"
	fi
	if [ -n "$spdx" ] && [ -n "$cdx" ]; then
		# CycloneDX says what SPDX says: coucou's licence, the file, and each
		# package linked with its version, purl and licence.
		want=$(jq -c '.predicate | (.packages | map({key: .SPDXID, value: .}) | from_entries) as $pkg | {
			coucou: [$pkg["SPDXRef-Package-coucou"].licenseDeclared],
			file: [.files[0].checksums[] | .checksumValue],
			linked: ([.relationships[] | select(.relationshipType == "STATIC_LINK") | $pkg[.relatedSpdxElement]
				| [.name, .versionInfo, .externalRefs[0].referenceLocator, .licenseDeclared]] | sort)}' "$spdx")
		got=$(jq -c '.predicate | (.dependencies[] | select(.ref == "coucou") | .dependsOn) as $deps | {
			coucou: [.metadata.component.licenses[] | .license.id // .expression],
			file: [.metadata.component.hashes[] | .content],
			linked: ([.components[] | select(."bom-ref" as $r | $deps | index($r))
				| [.name, .version, .purl, (.licenses[0] // {} | .expression // .license.id // "NOASSERTION")]] | sort)}' "$cdx")
		[ "$got" = "$want" ] || fail "$platform: CycloneDX says $got, SPDX $want"
	fi
	if [ -n "$provenance" ]; then
		# The packages of the compiler and the linker that built it, as
		# dpkg says, by the files they came as (the epoch left out).
		tools=$(for prog in "$triplet-g++" "$("$triplet-g++" -print-prog-name=ld)"; do
			case $prog in */*) ;; *) prog=$(command -v "$prog") ;; esac
			path=$(readlink -f "$prog")
			dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "${path#/usr}"
		done | grep -v '^diversion ' | sed 's/: .*//; s/, /\n/g' | sort -u |
			xargs dpkg-query -W -f='${Package}_${Version}_${Architecture}.deb\n' | sed 's/_[0-9]*:/_/' |
			jq -Rsc 'split("\n") | map(select(. != "")) | sort')
		want=$(jq -cn --arg p "$platform" --arg r "$revision" --arg musl "$musl" --argjson tools "$tools" '
			($musl | split(" ")) as $m | {
			platform: $p, revision: (if $r == "" then null else $r end), source: (if $r == "" then [] else [$r] end),
			musl: (if $m[2] == "none" then [] else [$m[2]] end), tools: $tools, builder: true}')
		got=$(jq -c --arg musl "${musl%% *}" --argjson tools "$tools" '.predicate | {
			platform: .buildDefinition.externalParameters.platform,
			revision: .buildDefinition.externalParameters.revision,
			source: [.buildDefinition.resolvedDependencies[] | select(.digest.gitCommit) | .digest.gitCommit],
			musl: [.buildDefinition.resolvedDependencies[] | select(.uri // "" | startswith("pkg:deb/debian/\($musl)@")) | .digest.sha256],
			tools: ([.buildDefinition.resolvedDependencies[] | select(.annotations.use == "tool") | .name] as $named
				| $tools | map(select(. as $t | $named | any(. == $t)))),
			builder: (.runDetails.builder.id | length > 0)}' "$provenance")
		[ "$got" = "$want" ] || fail "$platform: the provenance says $got, not $want"
	fi
	count=$((count + 1))
done
[ "$count" -gt 0 ] || [ -n "$unchecked" ] || fail "no image in the index"
[ ! -f "$scratch/namespaces" ] || [ "$(sort -u "$scratch/namespaces" | wc -l)" -eq "$count" ] ||
	fail "two SBOMs share a namespace: $(cat "$scratch/namespaces")"
echo "$count images, each with its statements ($(echo "$statements" | cut -d' ' -f1 | tr '\n' ' ' | sed 's/ $//')," \
	"each of its row's version): the layer's /coucou, its musl, the tools that built it, the commit, the licences"
[ -z "$unchecked" ] || skip "not checked:$unchecked, whose musl is in the platforms' sysroot," \
	"which a tree configured without COUCOU_PLATFORMS has not fetched (make check does)"

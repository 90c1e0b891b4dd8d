#!/bin/sh
# image.sh OUT VERSION EPOCH REVISION PLATFORM=BINARY...: writes the image
# localhost/coucou:VERSION, with no container engine, as the archive
# OUT/coucou-VERSION.oci.tar.  The archive is an OCI image layout whose
# one entry is an image index holding one image per PLATFORM (an OCI
# platform, os/architecture[/variant], such as linux/amd64 or linux/arm/v7);
# each image is one layer holding its BINARY as /coucou, run as 65534:65534.
# Docker's manifest.json, in the same archive, names the first PLATFORM's
# image for Docker's classic loader.
#
# Each image has its attestations beside it in the index, as BuildKit
# stores them: a manifest of platform unknown/unknown that names the
# image's digest, and has it as its subject, whose layers are in-toto
# statements about that image, one for each row of packaging/attestations
# (an SPDX 2.3 SBOM, a SLSA provenance v1, a CycloneDX 1.6 SBOM and an
# OpenVEX document).  They say what went into BINARY, from BINARY.inputs
# (written by inputs.sh as it was linked), and the VEX which of
# packaging/vulnerabilities that touches (vex.sh); those that the table
# says are released are also written as
# OUT/coucou-VERSION-PLATFORM.NAME.json, the platform's slashes as dashes.
# Nothing is written to OUT unless all of it was made.
#
# Every byte follows from the arguments and the inputs files: every time
# in it is EPOCH, and REVISION (the commit) may be empty.  IMAGE_SOURCE
# and IMAGE_URL, when set, are the labels org.opencontainers.image.source
# and .url.
set -eu
here=$(dirname "$0")
. "$here/platform.sh"
. "$here/oci.sh"
[ $# -ge 5 ] || { echo "usage: image.sh OUT VERSION EPOCH REVISION PLATFORM=BINARY..." >&2; exit 2; }
out=$1 version=$2 epoch=$3 revision=$4
shift 4
# They go into file names, tags and the SBOM's URLs as they are.
case $version$revision in *[!0-9A-Za-z.+~-]*) echo "image.sh: bad version or revision" >&2; exit 2 ;; esac
case $epoch in '' | *[!0-9]*) echo "image.sh: bad epoch: $epoch" >&2; exit 2 ;; esac
source=${IMAGE_SOURCE-} url=${IMAGE_URL-}
case $source$url in
*[!A-Za-z0-9._~:/?#@!\$\&\'\(\)*+,\;=%-]*) echo "image.sh: not a URL: $source $url" >&2; exit 2 ;;
esac

name=localhost/coucou:$version
archive=$out/coucou-$version.oci.tar
tmp=$(mktemp -d "$out/image.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
layout=$tmp/layout
mkdir -p "$layout/blobs/sha256" "$tmp/root" "$tmp/release"

# The statements, in the order of their layers, a line each: NAME TYPE
# RELEASED VERSION.  The function doc_NAME, below, writes each.
statements=$(sh "$here/../platforms/table" ../packaging/attestations name,type,released,version)

# sha1_of FILE: its SHA-1, in hex, as sha256_of (oci.sh) gives the other.
sha1_of() { sum=$(sha1sum <"$1") && echo "${sum%% *}"; }
oci=application/vnd.oci.image

# The same metadata as manifest annotations and as config labels.  The
# licence is the one that the Debian package's copyright file gives all
# its files.
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
license=$(sed -n '/^Files: \*$/,/^$/ s/^License: *//p' "$here/copyright")
case $license in '' | *[!A-Za-z0-9.+-]*) echo "image.sh: not one licence in $here/copyright: $license" >&2; exit 2 ;; esac
meta=$(jq -cn --arg created "$created" --arg license "$license" --arg revision "$revision" --arg source "$source" \
	--arg url "$url" --arg version "$version" '[["created", $created], ["description", "print the line coucou"],
	["licenses", $license], ["revision", $revision], ["source", $source], ["title", "coucou"], ["url", $url],
	["version", $version]] | map(select(.[1] != "") | {key: "org.opencontainers.image.\(.[0])", value: .[1]})
	| from_entries')

# What the SBOM and the provenance say of a Debian package, from a line
# of an inputs file ("linked" or "tool", name, version, architecture,
# SHA-256 or -, licence): its purl, the file it came as, its digest.
jq_lib='
def debs: split("\n") | map(select(. != "") | split(" ")
	| select(.[0] == "linked" or .[0] == "tool")
	| {role: .[0], name: .[1], version: .[2], arch: .[3],
		license: (.[5:] | join(" ") | if . == "" then "NOASSERTION" else . end),
		sha256: (if .[4] == "-" then null else .[4] end)}
	| .id = "SPDXRef-Package-\(.name | gsub("[^A-Za-z0-9.]"; "-"))"
	| .purl = "pkg:deb/debian/\(.name)@\(.version | @uri)?arch=\(.arch)"
	| .file = (if .arch == "source" then "\(.name)_\(.version | sub("^[0-9]+:"; "")).dsc"
		else "\(.name)_\(.version | sub("^[0-9]+:"; ""))_\(.arch).deb" end));
def gcc: split("\n") | map(select(startswith("gcc ")) | .[4:]) | first;
'

# The documents about one platform's image, each on standard output: the
# functions doc_NAME VERSION of packaging/attestations's rows, VERSION
# being the row's, of the document's format.  They read the platform's
# variables that the loop below sets.

# SPDX wants a file's SHA-1, and the package's "verification code": the
# SHA-1 of its files' SHA-1s, here one.
doc_spdx() {
	jq -n --rawfile inputs "$binary.inputs" --arg version "$version" --arg platform "$platform" \
		--arg created "$created" --arg revision "$revision" --arg source "$source" --arg license "$license" \
		--arg sha256 "$sha256" --arg sha1 "$sha1" --arg code "$code" --arg layer "${layer_file#blobs/sha256/}" \
		--arg namespace "$namespace" --arg spdx "SPDX-$1" "$jq_lib"'
		($inputs | debs | map(select(.role == "linked"))) as $linked
		| ($inputs | debs | map(select(.role == "tool") | "\(.name) \(.version)") | join(", ")) as $tools
		| {spdxVersion: $spdx, dataLicense: "CC0-1.0", SPDXID: "SPDXRef-DOCUMENT",
		name: "coucou \($version) \($platform)",
		documentNamespace: $namespace,
		creationInfo: {created: $created, creators: ["Tool: coucou-image.sh-\($version)"]},
		packages: ([{SPDXID: "SPDXRef-Package-coucou", name: "coucou", versionInfo: $version,
			downloadLocation: (if $source != "" then $source else "NOASSERTION" end),
			filesAnalyzed: true, packageVerificationCode: {packageVerificationCodeValue: $code},
			licenseConcluded: $license, licenseDeclared: $license, copyrightText: "NOASSERTION",
			primaryPackagePurpose: "APPLICATION", hasFiles: ["SPDXRef-File-coucou"]}]
			+ ($linked | map({SPDXID: .id, name, versionInfo: .version,
				supplier: "Organization: Debian", downloadLocation: "NOASSERTION", filesAnalyzed: false,
				licenseConcluded: "NOASSERTION", licenseDeclared: .license, copyrightText: "NOASSERTION",
				primaryPackagePurpose: (if .arch == "source" then "SOURCE" else "LIBRARY" end),
				externalRefs: [{referenceCategory: "PACKAGE-MANAGER", referenceType: "purl", referenceLocator: .purl}],
				sourceInfo: (if .arch == "source" then "built from the Debian source package \(.file)"
					else "from the Debian package \(.file)" end)}
				+ if .sha256 then {checksums: [{algorithm: "SHA256", checksumValue: .sha256}]} else {} end))
			+ [{SPDXID: "SPDXRef-Package-gcc", name: "gcc", versionInfo: ($inputs | gcc),
				downloadLocation: "NOASSERTION", filesAnalyzed: false, licenseConcluded: "NOASSERTION",
				licenseDeclared: "NOASSERTION", copyrightText: "NOASSERTION", primaryPackagePurpose: "APPLICATION"}
				+ if $tools != "" then {sourceInfo: "as the Debian packages \($tools) have it"} else {} end]),
		files: [{SPDXID: "SPDXRef-File-coucou", fileName: "./coucou",
			checksums: [{algorithm: "SHA1", checksumValue: $sha1}, {algorithm: "SHA256", checksumValue: $sha256}],
			fileTypes: ["BINARY", "APPLICATION"], licenseConcluded: $license, copyrightText: "NOASSERTION",
			comment: "/coucou in the image layer sha256:\($layer)"}],
		relationships: ([{spdxElementId: "SPDXRef-DOCUMENT", relationshipType: "DESCRIBES",
				relatedSpdxElement: "SPDXRef-Package-coucou"},
			{spdxElementId: "SPDXRef-Package-coucou", relationshipType: "CONTAINS",
				relatedSpdxElement: "SPDXRef-File-coucou"}]
			+ ($linked | map({spdxElementId: "SPDXRef-File-coucou", relationshipType: "STATIC_LINK",
				relatedSpdxElement: .id}))
			+ [{spdxElementId: "SPDXRef-Package-gcc", relationshipType: "BUILD_TOOL_OF",
				relatedSpdxElement: "SPDXRef-File-coucou"}])}'
}

# The same, for readers of CycloneDX; its serial number, a UUID (of
# RFC 9562's version 8) from the SPDX namespace.
doc_cdx() {
	uuid=$(printf %s "$namespace" | sha256sum |
		sed 's/^\(.\{8\}\)\(.\{4\}\).\(.\{3\}\).\(.\{3\}\)\(.\{12\}\).*/\1-\2-8\3-8\4-\5/')
	jq -n --rawfile inputs "$binary.inputs" --arg version "$version" --arg platform "$platform" \
		--arg created "$created" --arg source "$source" --arg serial "urn:uuid:$uuid" --arg license "$license" \
		--arg sha256 "$sha256" --arg sha1 "$sha1" --arg spec "$1" "$jq_lib"'
		($inputs | debs | map(select(.role == "linked"))) as $linked
		| ($inputs | debs | map(select(.role == "tool") | "\(.name) \(.version)") | join(", ")) as $tools
		| {bomFormat: "CycloneDX", specVersion: $spec, serialNumber: $serial, version: 1,
		metadata: {timestamp: $created,
			tools: {components: [{type: "application", name: "coucou-image.sh", version: $version}]},
			component: ({type: "application", "bom-ref": "coucou", name: "coucou", version: $version,
				description: "/coucou, for \($platform)", licenses: [{license: {id: $license}}],
				hashes: [{alg: "SHA-1", content: $sha1}, {alg: "SHA-256", content: $sha256}]}
				+ if $source != "" then {externalReferences: [{type: "vcs", url: $source}]} else {} end)},
		components: (($linked | map({type: "library", "bom-ref": .purl, supplier: {name: "Debian"},
				name, version, purl}
				+ if .license == "NOASSERTION" then {}
					elif (.license | test(" ")) then {licenses: [{expression: .license}]}
					else {licenses: [{license: {id: .license}}]} end
				+ if .sha256 then {externalReferences: [{type: "distribution", url: .file,
					comment: (if .arch == "source" then "the Debian source package" else "the Debian package" end),
					hashes: [{alg: "SHA-256", content: .sha256}]}]} else {} end))
			+ [{type: "application", "bom-ref": "gcc", name: "gcc", version: ($inputs | gcc), scope: "excluded",
				description: ("the compiler that built /coucou"
					+ if $tools != "" then ", as the Debian packages \($tools) have it" else "" end)}]),
		dependencies: [{ref: "coucou", dependsOn: ($linked | map(.purl))}]}'
}

# What it is in a scanner's eyes: which known vulnerabilities of the
# linked packages' versions it has the code of.  Its product is the
# image, by the purl that names an OCI image by its digest; vex.sh reads
# the version of its row itself.
doc_vex() {
	sh "$here/vex.sh" "$binary.inputs" "$here/vulnerabilities" \
		"https://coucou.invalid/vex/${namespace#https://coucou.invalid/spdx/}" "$created" \
		"pkg:oci/$repository@$image?arch=$arch" "$image"
}

# How it was built: the parameters, and everything it was made from.
# The builder's Debian release, by its codename (where os-release gives
# one), is the one whose packages a rebuild installs (make challenge).
doc_provenance() {
	debian=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME-}")
	jq -cn --rawfile inputs "$binary.inputs" --arg version "$version" \
		--arg platform "$platform" --arg epoch "$epoch" --arg revision "$revision" --arg source "$source" \
		--arg url "$url" --arg debian "$debian" "$jq_lib"'
		{buildDefinition: {
			buildType: "https://coucou.invalid/build-types/image.sh/v1",
			externalParameters: ({version: $version, platform: $platform}
				+ if $revision != "" then {revision: $revision} else {} end
				+ if $source != "" then {source: $source} else {} end
				+ if $url != "" then {url: $url} else {} end),
			internalParameters: ({sourceDateEpoch: ($epoch | tonumber), gcc: ($inputs | gcc)}
				+ if $debian != "" then {debianCodename: $debian} else {} end),
			resolvedDependencies: ((if $revision != "" then [{name: "source", digest: {gitCommit: $revision}}] else [] end)
				+ ($inputs | debs | map({uri: .purl, name: .file, annotations: {use: .role}}
					+ if .sha256 then {digest: {sha256: .sha256}} else {} end)))},
		runDetails: {builder: {id: "https://coucou.invalid/builders/make-image"}}}'
}

# A row without its writer stops here, before anything is made.
while read -r doc _; do
	command -v "doc_$doc" >/dev/null ||
		{ echo "image.sh: packaging/attestations has $doc, which image.sh has no doc_$doc to write" >&2; exit 2; }
done <<END
$statements
END

# The purl's name: the last part of the repository's.
repository=${name%:*} repository=${repository##*/}
# Each entry of the index, in its order: every image, then their
# attestation manifests.
images='[]' attestations='[]' first=
for pair; do
	platform=${pair%%=*} binary=${pair#*=}
	platform_parts "$platform" && where="{$(platform_fields "$platform")}" ||
		{ echo "image.sh: not a platform: $platform" >&2; exit 2; }
	[ -f "$binary.inputs" ] || { echo "image.sh: no $binary.inputs: what went into $binary is not known" >&2; exit 1; }

	# The layer: /coucou alone, mode 0755, owner 0, as a gzip'd tar.
	cp "$binary" "$tmp/root/coucou"
	tar --create --file "$tmp/layer.tar" --directory "$tmp/root" --format=ustar --blocking-factor=1 \
		--owner=0 --group=0 --numeric-owner --mode=0755 --mtime="@$epoch" coucou
	diff_id=sha256:$(sha256_of "$tmp/layer.tar")
	gzip -n -9 "$tmp/layer.tar"
	add_blob "$tmp/layer.tar.gz" "$oci.layer.v1.tar+gzip"
	layer=$descriptor layer_file=blobs/sha256/${digest#sha256:}

	jq -cjn --argjson where "$where" --arg created "$created" --argjson meta "$meta" --arg diff_id "$diff_id" \
		'$where + {created: $created, config: {User: "65534:65534", Entrypoint: ["/coucou"], Labels: $meta},
		rootfs: {type: "layers", diff_ids: [$diff_id]}}' >"$tmp/config"
	add_blob "$tmp/config" "$oci.config.v1+json"
	config=$descriptor config_file=blobs/sha256/${digest#sha256:}

	jq -cjn --arg type "$oci.manifest.v1+json" --argjson config "$config" --argjson layer "$layer" --argjson meta "$meta" \
		'{schemaVersion: 2, mediaType: $type, config: $config, layers: [$layer], annotations: $meta}' >"$tmp/manifest"
	add_blob "$tmp/manifest" "$oci.manifest.v1+json"
	image=$digest image_descriptor=$descriptor
	images=$(jq -cn --argjson a "$images" --argjson d "$descriptor" --argjson where "$where" '$a + [$d + {platform: $where}]')

	# What the documents say of the program.
	sha256=$(sha256_of "$binary") sha1=$(sha1_of "$binary")
	code=$(printf %s "$sha1" | sha1sum) code=${code%% *}
	namespace=https://coucou.invalid/spdx/coucou-$version/$platform/${revision:-sha256-$sha256}
	# Every statement is about this image: its manifest is their subject.
	subject=$(jq -cn --arg n "pkg:docker/${name%:*}@$version" --arg p "$platform" --arg d "${image#sha256:}" \
		'[{name: "\($n)?platform=\($p | @uri)", digest: {sha256: $d}}]')
	files=coucou-$version-$(echo "$platform" | tr / -)
	layers='[]'
	while read -r doc type released format; do
		"doc_$doc" "$format" </dev/null >"$tmp/$doc.json"
		jq -c --argjson s "$subject" --arg type "$type" '{_type: "https://in-toto.io/Statement/v1",
			subject: $s, predicateType: $type, predicate: .}' "$tmp/$doc.json" >"$tmp/statement"
		add_blob "$tmp/statement" application/vnd.in-toto+json
		layers=$(jq -cn --argjson a "$layers" --argjson d "$descriptor" --arg type "$type" \
			'$a + [$d + {annotations: {"in-toto.io/predicate-type": $type}}]')
		if [ "$released" = yes ]; then
			mv "$tmp/$doc.json" "$tmp/release/$files.$doc.json"
		else
			rm "$tmp/$doc.json"
		fi
	done <<-END
		$statements
	END

	# The attestation manifest's config is there for tools that want one;
	# its subject and artifact type are what a registry's referrers list
	# is made of.
	jq -cjn --argjson layers "$layers" '{architecture: "unknown", os: "unknown", config: {},
		rootfs: {type: "layers", diff_ids: $layers | map(.digest)}}' >"$tmp/config"
	add_blob "$tmp/config" "$oci.config.v1+json"
	jq -cjn --arg type "$oci.manifest.v1+json" --argjson config "$descriptor" --argjson layers "$layers" \
		--argjson subject "$image_descriptor" '{schemaVersion: 2, mediaType: $type,
		artifactType: "application/vnd.in-toto+json", config: $config, layers: $layers, subject: $subject}' >"$tmp/manifest"
	add_blob "$tmp/manifest" "$oci.manifest.v1+json"
	attestations=$(jq -cn --argjson a "$attestations" --argjson d "$descriptor" --arg image "$image" '$a + [$d
		+ {annotations: {"vnd.docker.reference.digest": $image, "vnd.docker.reference.type": "attestation-manifest"},
		platform: {architecture: "unknown", os: "unknown"}}]')

	# Docker's classic loader reads the first image alone.
	[ -n "$first" ] || first=$(jq -cn --arg config "$config_file" --arg name "$name" --arg layer "$layer_file" \
		'[{Config: $config, RepoTags: [$name], Layers: [$layer]}]')
done

jq -cjn --arg type "$oci.index.v1+json" --argjson images "$images" --argjson attestations "$attestations" \
	--argjson meta "$meta" '{schemaVersion: 2, mediaType: $type, manifests: ($images + $attestations),
	annotations: $meta}' >"$tmp/index"
add_blob "$tmp/index" "$oci.index.v1+json"
jq -cjn --arg type "$oci.index.v1+json" --argjson d "$descriptor" --arg name "$name" --arg version "$version" \
	'{schemaVersion: 2, mediaType: $type, manifests: [$d + {annotations: {"io.containerd.image.name": $name,
	"org.opencontainers.image.ref.name": $version}}]}' >"$layout/index.json"
jq -cjn '{imageLayoutVersion: "1.0.0"}' >"$layout/oci-layout"
printf '%s' "$first" >"$layout/manifest.json"

tar --create --file "$tmp/archive" --directory "$layout" --sort=name --format=ustar \
	--owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX --mtime="@$epoch" \
	blobs index.json manifest.json oci-layout
# The documents, then the archive, which make takes for the whole.
for f in "$tmp"/release/*; do
	[ ! -e "$f" ] || mv "$f" "$out/"
done
mv "$tmp/archive" "$archive"
echo "$name $digest"
echo "$archive"

#!/bin/sh
# push.sh ARCHIVE REPOSITORY TAG: pushes the image archive (image.sh's) to
# REPOSITORY:TAG, every manifest of it, signed, and for each platform's
# image its statements (those of packaging/attestations, in its
# attestation manifest) as signed attestations, where a registry and
# cosign look for them:
#
# - the manifests, the index and every one it holds: each signed with
#   PUSH_KEY in a manifest tagged sha256-HEX.sig (HEX: its digest), as
#   cosign sign stores it, its claim naming REPOSITORY:TAG and, as cosign
#   sign -a does, the annotation version=TAG (make push's tag is the
#   version); and with GnuPG's SIGNING_KEY, when it is given, by skopeo
#   ("simple signing", in the lookaside that registries.d names), which
#   names REPOSITORY:TAG too.  So a signature says which tag it was
#   pushed under: another version's signed index moved onto TAG is not
#   taken for it.
# - the attestations: each statement of the image's attestation manifest
#   in a DSSE envelope signed with PUSH_KEY, all in one manifest tagged
#   sha256-HEX.att, as cosign attest stores them.
# The signatures are made here with openssl, so that a release without
# cosign pushes the same, and cosign's needs no key of its own format (the
# cosign of Debian 13 cannot import an ECDSA key); no transparency log is
# written to.
# - the referrers: where the registry has no referrers API, an index of the
#   image's attestation manifests tagged sha256-HEX, as OCI registries
#   without one keep them.
#
# PUSH_KEY is an ECDSA P-256 private key in PEM (openssl genpkey's); its
# passphrase, when it has one, is read from the file PUSH_PASSPHRASE_FILE,
# or else from COSIGN_PASSWORD; a key with a passphrase and neither fails
# at once.  SIGNING_KEY's passphrase is read from the file
# SIGNING_PASSPHRASE_FILE, when given.  Nothing is ever asked for, at a
# terminal or elsewhere.  TLS_VERIFY=false: a registry of plain HTTP, or
# one whose certificate is not checked.
# Prints the index's digest, then each platform's image and its digest.
set -eu
. "$(dirname "$0")/oci.sh"
[ $# -eq 3 ] || { echo "usage: push.sh ARCHIVE REPOSITORY TAG" >&2; exit 2; }
archive=$1 repo=$2 tag=$3
key=${PUSH_KEY-} pass=${PUSH_PASSPHRASE_FILE-} gpg_key=${SIGNING_KEY-} gpg_pass=${SIGNING_PASSPHRASE_FILE-} verify=${TLS_VERIFY:-true}
fail() { echo "push.sh: $*" >&2; exit 1; }
[ -n "$key" ] || fail "PUSH_KEY, the key that signs the attestations, is not given"
[ -f "$archive" ] || fail "no $archive"
case $verify in true | false) ;; *) fail "TLS_VERIFY is true or false, not $verify" ;; esac

umask 077
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The keys, once: a wrong passphrase or curve stops before anything is
# pushed.  openssl is always given a passphrase, an empty one where there
# is none, so that it never asks for one.
if [ -n "$pass" ]; then
	[ -r "$pass" ] || fail "cannot read PUSH_PASSPHRASE_FILE $pass"
	passin=file:$pass
elif [ -n "${COSIGN_PASSWORD+set}" ]; then
	passin=env:COSIGN_PASSWORD
else
	passin=pass:
fi
if ! openssl pkey -in "$key" -passin "$passin" -out "$tmp/key.pem" </dev/null 2>"$tmp/err"; then
	[ "$passin" != pass: ] || ! grep -qE '^(-----BEGIN ENCRYPTED PRIVATE KEY-----|Proc-Type: 4,ENCRYPTED)' "$key" ||
		fail "$key has a passphrase: give it in the file PUSH_PASSPHRASE_FILE, or in COSIGN_PASSWORD"
	fail "cannot read $key: $(cat "$tmp/err")"
fi
openssl pkey -in "$tmp/key.pem" -noout -text_pub | grep -q 'NIST CURVE: P-256' ||
	fail "$key is not an ECDSA P-256 key"
[ -z "$gpg_key" ] || sh "$(dirname "$0")/../tools/gpg-sign" "$gpg_key" || exit 1

# The archive's layout, where the attestations' blobs join it.
layout=$tmp/layout
mkdir "$layout"
tar -xf "$archive" -C "$layout"
index=$(jq -r '.manifests[0].digest' "$layout/index.json")

skopeo copy -q --all --dest-tls-verify="$verify" ${gpg_key:+--sign-by "$gpg_key"} \
	${gpg_key:+${gpg_pass:+--sign-passphrase-file "$gpg_pass"}} \
	"oci-archive:$archive" "docker://$repo:$tag" 2>"$tmp/err" || fail "skopeo copy: $(cat "$tmp/err")"

# put REF TAG: the manifest or index named REF in the layout, to TAG, its
# bytes as they are.
put() {
	jq --arg d "$digest" --arg r "$1" '.manifests += [{mediaType: "application/vnd.oci.image.index.v1+json",
		digest: $d, size: 0, annotations: {"org.opencontainers.image.ref.name": $r}}]' "$layout/index.json" |
		jq --arg d "$digest" --argjson n "$(wc -c <"$(blob "$digest")")" \
			--arg t "$2" '(.manifests[] | select(.digest == $d)) |= (.size = $n | .mediaType = $t)' >"$tmp/index.json"
	mv "$tmp/index.json" "$layout/index.json"
	skopeo copy -q --all --preserve-digests --dest-tls-verify="$verify" "oci:$layout:$1" "docker://$repo:$1" \
		2>"$tmp/err" || fail "skopeo copy $1: $(cat "$tmp/err")"
}
dsse=application/vnd.dsse.envelope.v1+json statement=application/vnd.in-toto+json
oci=application/vnd.oci.image
# attach TAG LAYERS: a manifest of LAYERS (a JSON array of descriptors,
# with their blobs in the layout), as cosign makes them, to TAG.
attach() {
	jq -cjn --argjson layers "$2" '{architecture: "", config: {}, created: "0001-01-01T00:00:00Z",
		history: [{created: "0001-01-01T00:00:00Z"}], os: "",
		rootfs: {type: "layers", diff_ids: $layers | map(.digest)}}' >"$tmp/config"
	add_blob "$tmp/config" "$oci.config.v1+json"
	jq -cjn --arg type "$oci.manifest.v1+json" --argjson config "$descriptor" --argjson layers "$2" \
		'{schemaVersion: 2, mediaType: $type, config: $config, layers: $layers}' >"$tmp/manifest"
	add_blob "$tmp/manifest" "$oci.manifest.v1+json"
	put "$1" "$oci.manifest.v1+json"
}

# Each manifest's signature: of the claim that it is the manifest of that
# digest that REPOSITORY:TAG named, pushed as the version TAG.
for m in "$index" $(jq -r '.manifests[].digest' "$(blob "$index")"); do
	jq -cjn --arg r "$repo:$tag" --arg m "$m" --arg v "$tag" '{critical: {identity: {"docker-reference": $r},
		image: {"docker-manifest-digest": $m}, type: "cosign container image signature"},
		optional: {version: $v}}' >"$tmp/payload"
	openssl dgst -sha256 -sign "$tmp/key.pem" -out "$tmp/sig" "$tmp/payload"
	add_blob "$tmp/payload" application/vnd.dev.cosign.simplesigning.v1+json
	attach "sha256-${m#sha256:}.sig" "$(jq -cn --argjson d "$descriptor" --arg s "$(base64 -w0 <"$tmp/sig")" \
		'[$d + {annotations: {"dev.cosignproject.cosign/signature": $s}}]')"
done

# api PATH CURL-ARGS...: the registry's API at PATH, of the repository;
# without TLS_VERIFY by HTTPS unchecked, or else plain HTTP, as skopeo
# tries them.
api() {
	url=${repo%%/*}/v2/${repo#*/}/$1
	shift
	if [ "$verify" = true ]; then
		curl -sSf "$@" "https://$url"
	else
		curl -sSfk "$@" "https://$url" 2>/dev/null || curl -sSf "$@" "http://$url"
	fi
}
# Whether the registry lists referrers itself: it answers for an image
# with an index.
has_referrers() {
	api "referrers/$1" -o /dev/null -w '%{content_type}' 2>/dev/null | grep -q "^$oci.index.v1+json"
}

echo "$repo@$index"
jq -r '.manifests[] | select(.platform.os != "unknown") | .digest' "$(blob "$index")" | while read -r image; do
	platform=$(jq -r --arg d "$image" '.manifests[] | select(.digest == $d) | .platform |
		"\(.os)/\(.architecture)" + if .variant then "/\(.variant)" else "" end' "$(blob "$index")")
	attestation=$(jq -r --arg d "$image" '.manifests[] |
		select(.annotations["vnd.docker.reference.digest"] == $d) | .digest' "$(blob "$index")")
	[ -n "$attestation" ] || fail "$platform: the archive has no attestations for $image"

	# Each statement, signed: DSSE signs its pre-authentication encoding
	# of the payload's type and bytes.
	layers='[]'
	for layer in $(jq -r '.layers[] | select(.mediaType == "'"$statement"'") | .digest' "$(blob "$attestation")"); do
		s=$(blob "$layer")
		type=$(jq -r .predicateType "$s")
		{ printf 'DSSEv1 %s %s %s ' "${#statement}" "$statement" "$(wc -c <"$s")"; cat "$s"; } >"$tmp/pae"
		openssl dgst -sha256 -sign "$tmp/key.pem" -out "$tmp/sig" "$tmp/pae"
		jq -cn --arg t "$statement" --arg p "$(base64 -w0 <"$s")" --arg s "$(base64 -w0 <"$tmp/sig")" \
			'{payloadType: $t, payload: $p, signatures: [{keyid: "", sig: $s}]}' >"$tmp/envelope"
		add_blob "$tmp/envelope" "$dsse"
		layers=$(jq -cn --argjson a "$layers" --argjson d "$descriptor" --arg type "$type" \
			'$a + [$d + {annotations: {"dev.cosignproject.cosign/signature": "", predicateType: $type}}]')
	done
	attach "sha256-${image#sha256:}.att" "$layers"

	if ! has_referrers "$image"; then
		jq -c --arg d "$attestation" --argjson n "$(wc -c <"$(blob "$attestation")")" \
			'{schemaVersion: 2, mediaType: "application/vnd.oci.image.index.v1+json",
			manifests: [{mediaType: "application/vnd.oci.image.manifest.v1+json", digest: $d, size: $n,
				artifactType: .artifactType}]}' "$(blob "$attestation")" >"$tmp/referrers"
		# skopeo would write it anew, so it goes as it is, by the registry's API.
		api "manifests/sha256-${image#sha256:}" -X PUT -H "Content-Type: $oci.index.v1+json" \
			--data-binary "@$tmp/referrers" -o /dev/null 2>"$tmp/err" || fail "the referrers of $image: $(cat "$tmp/err")"
	fi
	echo "$platform $repo@$image"
done

#!/bin/sh
# pushed-attestations.sh WORK VERSION SOURCE CONSUMER: make push's script (SOURCE's
# packaging/push.sh) pushes the archive in WORK to a registry of the
# test's own (Debian's docker-registry, which has no referrers API), with
# throwaway keys, and a consumer checks what it pushed as
# docs/supply-chain.md says, with the commands written there:
#
#   for each platform's image, by its digest            outcome
#   its attestations, checked with the key               accepted
#   the same, checked with another key                   refused
#   the referrers tag lists its attestation manifest     listed
#   an unsigned image pushed over the tag: attestations  refused
#
# CONSUMER openssl: the envelopes fetched with skopeo and checked with
# openssl, as a consumer without cosign does (Debian 12), the referrers
# tag read with curl, and where there is oras, oras discover; every
# manifest has a GnuPG signature in the lookaside.  CONSUMER cosign:
# cosign verify-attestation of each type, and cosign verify of the index;
# skipped where there is no cosign.  The attestations are one of each type
# of SOURCE's packaging/attestations.
. "$(dirname "$0")/containers.sh"
work=$1 version=$2 src=$3 consumer=$4
[ "$consumer" = openssl ] || command -v cosign >/dev/null ||
	skip "there is no cosign here (Debian 13 has one)"
isolate "$@"
begin
gnupg_home
start_registry "$scratch/registry"
repo=$registry_at/coucou
archive=$work/image.oci.tar
cd "$scratch"

# The keys, as the doc makes them.
printf 'secret\n' >passphrase
export COSIGN_PASSWORD="$(cat passphrase)"
for key in coucou other; do
	openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc -pass env:COSIGN_PASSWORD \
		-out "$key.pem" 2>"$scratch/err" && openssl pkey -in "$key.pem" -passin env:COSIGN_PASSWORD -pubout -out "$key.pub" \
		2>>"$scratch/err" || fail "openssl: $(cat "$scratch/err")"
done
gpg --batch --quiet --passphrase '' --quick-gen-key 'release <release@coucou.invalid>' ed25519 sign never 2>"$scratch/err" ||
	fail "gpg: $(cat "$scratch/err")"
mkdir -p "$HOME/.config/containers/registries.d"
printf 'docker:\n  %s:\n    lookaside: file://%s\n    lookaside-staging: file://%s\n' \
	"$repo" "$scratch/lookaside" "$scratch/lookaside" >"$HOME/.config/containers/registries.d/coucou.yaml"

PUSH_KEY=coucou.pem SIGNING_KEY=release@coucou.invalid TLS_VERIFY=false \
	sh "$src/packaging/push.sh" "$archive" "$repo" "$version" >pushed 2>"$scratch/err" ||
	fail "push.sh: $(cat "$scratch/err")"

# What was pushed is what the archive holds.
index=$(tar -xOf "$archive" index.json | jq -r '.manifests[0].digest')
tar -xOf "$archive" "blobs/sha256/${index#sha256:}" >index.json
[ "$(head -n 1 pushed)" = "$repo@$index" ] || fail "push.sh says $(head -n 1 pushed), not $repo@$index"
jq -r --arg r "$repo" '.manifests[] | select(.platform.os != "unknown") | "\(.platform | "\(.os)/\(.architecture)"
	+ if .variant then "/\(.variant)" else "" end) \($r)@\(.digest)"' index.json >images
[ "$(tail -n +2 pushed | sort)" = "$(sort images)" ] || fail "push.sh pushed $(cat pushed), not $(cat images)"
# A GnuPG signature for the index and each manifest in it.
signed=$(find lookaside -name 'signature-1' | wc -l)
[ "$signed" -eq $(($(jq '.manifests | length' index.json) + 1)) ] || fail "$signed GnuPG signatures"

# The unsigned image: another one, pushed over the tag.
mkdir other
cp "$work/coucou" "$work/coucou.inputs" other/
sh "$src/packaging/image.sh" other "$version" 1 "" "linux/amd64=$scratch/other/coucou" >/dev/null ||
	fail "image.sh could not make another image"
unsigned=$(tar -xOf "other/coucou-$version.oci.tar" index.json | jq -r '.manifests[0].digest')
unsigned=$(tar -xOf "other/coucou-$version.oci.tar" "blobs/sha256/${unsigned#sha256:}" | jq -r '.manifests[0].digest')

# checked KEY DIGEST: the types of the attestations of DIGEST that KEY
# checks, as a consumer without cosign checks them (the doc's commands),
# or "none".
checked() {
	key=$1 DIGEST=$2
	rm -rf att
	skopeo copy -q --src-tls-verify=false "docker://$repo:sha256-${DIGEST#sha256:}.att" dir:att 2>/dev/null ||
		{ echo none; return; }
	for layer in $(jq -r '.layers[].digest | sub("sha256:"; "")' att/manifest.json); do
		jq -r .payload "att/$layer" | base64 -d >statement.json
		jq -r '.signatures[0].sig' "att/$layer" | base64 -d >sig
		{ printf 'DSSEv1 28 application/vnd.in-toto+json %s ' "$(wc -c <statement.json)"; cat statement.json; } >pae
		openssl dgst -sha256 -verify "$key" -signature sig pae >/dev/null &&
			jq -r --arg d "${DIGEST#sha256:}" 'select(.subject[0].digest.sha256 == $d) | .predicateType' statement.json
	done | sort | tr '\n' ' '
}
# The types, as checked() says them, and by cosign's names.
types=$(sh "$src/platforms/table" ../packaging/attestations type | sort | tr '\n' ' ')
cosign_types=$(sh "$src/platforms/table" ../packaging/attestations cosign)
# listed DIGEST: the attestation manifests that DIGEST's referrers tag
# lists, with their artifact type, whose subject is DIGEST.
listed() {
	curl -sf -H 'Accept: application/vnd.oci.image.index.v1+json' \
		"http://$registry_at/v2/coucou/manifests/sha256-${1#sha256:}" >referrers.json || { echo none; return; }
	for a in $(jq -r '.manifests[] | .digest' referrers.json); do
		curl -sf -H 'Accept: application/vnd.oci.image.manifest.v1+json' "http://$registry_at/v2/coucou/manifests/$a" |
			jq -r --arg d "$1" 'select(.subject.digest == $d) | .artifactType'
	done | tr '\n' ' '
}
skopeo copy -q --dest-tls-verify=false "oci-archive:other/coucou-$version.oci.tar" "docker://$repo:unsigned" \
	2>"$scratch/err" || fail "skopeo copy: $(cat "$scratch/err")"

case $consumer in
openssl)
while read -r PLATFORM ref; do
	DIGEST=$(skopeo inspect --raw --tls-verify=false "docker://$repo:$version" | jq -r --arg p "$PLATFORM" \
		'.manifests[] | select(.platform | [.os, .architecture, .variant // empty] | join("/") == $p) | .digest')
	[ "$repo@$DIGEST" = "$ref" ] || fail "$PLATFORM: the registry's index has $DIGEST, push.sh said $ref"
	platform=$PLATFORM
	a=$(jq -r --arg d "$DIGEST" '.manifests[] | select(.annotations["vnd.docker.reference.digest"] == $d) | .digest' index.json)
	while IFS='|' read -r what got want; do
		got=$(eval "$got")
		[ "$got" = "$want" ] || fail "$platform: $what: $got, not $want"
	done <<-EOF
		checked with the key|checked coucou.pub $DIGEST|$types
		checked with another key|checked other.pub $DIGEST|
		the referrers tag|listed $DIGEST|application/vnd.in-toto+json 
	EOF
	if command -v oras >/dev/null; then
		oras discover --plain-http "$ref" >oras.out 2>&1 || fail "oras discover $ref: $(cat oras.out)"
		grep -qF "$a" oras.out || fail "$platform: oras discover does not list $a: $(cat oras.out)"
	fi
	echo "$platform: its attestations ($types), checked with the key alone; listed in its referrers$(
		command -v oras >/dev/null && echo ", and by oras discover")"
done <images
[ "$(checked coucou.pub "$unsigned")" = none ] || fail "the unsigned image has attestations"
echo "an unsigned image: no attestations"
;;
cosign)
# verify KEY REF TYPE: cosign verify-attestation's outcome.
verify() {
	if cosign verify-attestation --key "$1" --insecure-ignore-tlog --allow-insecure-registry --allow-http-registry \
		--type "$3" "$2" >cosign.out 2>&1; then echo accepted; else echo refused; fi
}
while read -r platform ref; do
	for type in $cosign_types; do
		while IFS='|' read -r what key target want; do
			got=$(verify "$key" "$target" "$type")
			[ "$got" = "$want" ] || fail "$platform: $type, $what: $got, not $want: $(cat cosign.out)"
		done <<-EOF
			the key|coucou.pub|$ref|accepted
			another key|other.pub|$ref|refused
			the unsigned image|coucou.pub|$repo@$unsigned|refused
		EOF
	done
	for key in coucou other; do
		if cosign verify --key "$key.pub" --insecure-ignore-tlog --allow-insecure-registry --allow-http-registry "$ref" \
			>cosign.out 2>&1; then got=accepted; else got=refused; fi
		[ "$got $key" = "accepted coucou" ] || [ "$got $key" = "refused other" ] ||
			fail "$platform: cosign verify with $key.pub: $got: $(cat cosign.out)"
	done
	echo "$platform: cosign verify-attestation of each type ($(echo "$cosign_types" | tr "\n" " " | sed "s/ $//")), and cosign verify: accepted with the key; refused with another, and for the unsigned image"
done <images
cosign verify --key coucou.pub --insecure-ignore-tlog --allow-insecure-registry --allow-http-registry "$repo@$index" \
	>cosign.out 2>&1 || fail "cosign verify of the index: $(cat cosign.out)"
echo "cosign verify of the index: accepted"
# The tag, pushed over by the unsigned image.
skopeo copy -q --dest-tls-verify=false "oci-archive:other/coucou-$version.oci.tar" "docker://$repo:$version" \
	2>"$scratch/err" || fail "skopeo copy: $(cat "$scratch/err")"
for type in $cosign_types; do
	[ "$(verify coucou.pub "$repo:$version" "$type")" = refused ] ||
		fail "$type: the tag, pushed over by an unsigned image: accepted"
done
echo "the tag, pushed over by an unsigned image: refused, each type"
;;
*) fail "no consumer $consumer" ;;
esac

#!/bin/sh
# pushed-attestations.sh WORK VERSION SOURCE CONSUMER: make push, in a
# checkout of SOURCE whose build tree holds the archive in WORK, pushes it
# to a registry of the test's own (Debian's docker-registry, which has no
# referrers API), with throwaway keys made and used by the commands of
# docs/supply-chain.md as they are written there; run at a terminal, it
# asks for no passphrase there (nor waits for one), and a key it cannot
# use stops it before anything is pushed:
#
#   make push with                                  outcome
#   a P-384 key                                     refused, nothing pushed
#   a wrong PUSH_PASSPHRASE_FILE                    refused, nothing pushed
#   a wrong COSIGN_PASSWORD, no PUSH_PASSPHRASE_FILE refused, nothing pushed
#   the PEM's passphrase in neither                 refused, nothing pushed
#   a wrong passphrase of the GnuPG key             refused, nothing pushed
#   the GnuPG key's passphrase in no file           refused, nothing pushed
#   the keys, their passphrases in files            pushed
#
# The last push is by a gpg-agent that keeps no passphrase: every
# signature that GnuPG makes takes it from the file, none from the
# agent's memory of the key's check.
# Then a consumer checks what it pushed, with the doc's commands:
#
#   for the index and each manifest it lists            outcome
#   its signature, checked with the key (no cosign)      names it and the tag, accepted
#   the same, checked with another key                   refused
#   for each platform's image, by its digest
#   its attestations, checked with the key          accepted
#   the same, checked with another key                   refused
#   each .att layer's predicateType annotation      its statement's type
#   the referrers tag lists its attestation manifest     listed
#   an unsigned image pushed over the tag: attestations  refused
#
# CONSUMER openssl: the signature of every manifest and the envelopes,
# fetched with curl and checked with openssl, as a consumer without
# cosign does (Debian 12): a reader of their own, not push.sh's; the
# referrers tag read with curl, and where there is oras, oras discover;
# every manifest has a GnuPG signature in the lookaside.  CONSUMER
# cosign: cosign verify-attestation of each type, cosign verify of each
# image with its version (-a) and of the index; skipped where there is no
# cosign.  The attestations are one of
# each type of SOURCE's packaging/attestations.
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

doc=$src/docs/supply-chain.md
# placed: the doc's placeholders, this test's values.
placed() {
	sed -e "s|https://REGISTRY|http://$registry_at|g" -e "s|REGISTRY|$registry_at|g" -e "s|FINGERPRINT|$fpr|g"
}
# The user's checkout, its build tree holding the archive that make image
# made (which make push then takes as it is), and the keys' passphrase.
user=$scratch/user
sh "$src/tests/copy-tree.sh" "$src" "$user"
mkdir "$user/build"
echo "CMAKE_PROJECT_VERSION:STATIC=$version" >"$user/build/CMakeCache.txt"
ln -s "$archive" "$user/build/coucou-$version.oci.tar"
printf 'secret\n' >"$user/passphrase"
printf 'wrong\n' >"$user/wrong"
gpg --batch --quiet --pinentry-mode loopback --passphrase-file "$user/passphrase" \
	--quick-gen-key 'release <release@coucou.invalid>' ed25519 sign never 2>"$scratch/err" ||
	fail "gpg: $(cat "$scratch/err")"
fpr=$(gpg --with-colons --list-keys release@coucou.invalid | awk -F: '$1 == "fpr" { print $10; exit }')
mkdir -p "$HOME/.config/containers/registries.d"
printf 'docker:\n  %s:\n    lookaside: file://%s\n    lookaside-staging: file://%s\n' \
	"$repo" "$scratch/lookaside" "$scratch/lookaside" >"$HOME/.config/containers/registries.d/coucou.yaml"
printf '[[registry]]\nlocation = "%s"\ninsecure = true\n' "$registry_at" >"$HOME/.config/containers/registries.conf"

# The keys, as the doc makes them, on a machine where its first command
# installed openssl (here it is there already: that one is not run).
doc_block "$doc" ec_paramgen_curve:P-256 >block
placed <block >keys
grep -q '^apt-get install .* openssl$' keys || fail "the doc's commands make keys with openssl, and install none: $(cat keys)"
make_push=$(doc_commands "$doc" | grep '^make push ' | placed)
[ "$(echo "$make_push" | grep -c .)" -eq 1 ] || fail "the doc has not one make push: $make_push"
grep -v -e '^apt-get ' -e '^make push ' keys >keys.sh
for key in coucou other; do
	(cd "$user" && sed "s/coucou\./$key./g" "$scratch/keys.sh" | sh -eu) 2>"$scratch/err" ||
		fail "the doc's key commands: $(cat "$scratch/err")"
done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -aes-256-cbc -pass "file:$user/passphrase" \
	-out "$user/p384.pem" || fail "openssl could not make a P-384 key"
cp "$user/coucou.pub" "$user/other.pub" .

# pushing SECONDS ARGS...: the doc's make push, with ARGS after it (of a
# variable given twice, the last), at a terminal (script's) at which no
# one types: openssl and gpg would ask there, and it waits until cut off
# after SECONDS.
unset COSIGN_PASSWORD
mkfifo typed
exec 3<>typed
pushing() {
	limit=$1
	shift
	printf 'cd "$1" && %s TLS_VERIFY=false %s >"$2/pushed" 2>"$2/err"\n' "$make_push" "$*" >run-push
	status=0
	timeout "$limit" script -qec "sh run-push '$user' '$scratch'" terminal <typed >/dev/null || status=$?
	[ "$status" -ne 124 ] ||
		fail "make push $*: still there after ${limit}s, at a terminal that shows: $(tr -d '\r' <terminal | grep -v '^Script ')"
	return "$status"
}
# gpg-agent keeps a passphrase that it was given for a while, and then
# signs without asking: each row starts with none kept.
while IFS='|' read -r what args says; do
	gpgconf --reload gpg-agent
	! pushing 30 "$args" || fail "make push with $what: pushed: $(cat pushed)"
	grep -qF -- "$says" "$scratch/err" || fail "make push with $what: not refused for it: $(cat "$scratch/err")"
	catalog=$(curl -sSf "http://$registry_at/v2/_catalog") || fail "the registry's catalog: $catalog"
	[ "$catalog" = '{"repositories":[]}' ] || fail "make push with $what: refused, after pushing $catalog"
	echo "make push with $what: refused, nothing pushed ($(grep -F -- "$says" "$scratch/err" | head -n 1 | cut -c1-160))"
done <<-EOF
	a P-384 key|PUSH_KEY=p384.pem|is not an ECDSA P-256 key
	a wrong PUSH_PASSPHRASE_FILE|PUSH_PASSPHRASE_FILE=wrong|cannot read coucou.pem
	a wrong COSIGN_PASSWORD, no PUSH_PASSPHRASE_FILE|PUSH_PASSPHRASE_FILE= COSIGN_PASSWORD=wrong|cannot read coucou.pem
	the PEM's passphrase in neither|PUSH_PASSPHRASE_FILE=|coucou.pem has a passphrase
	a wrong passphrase of the GnuPG key|SIGNING_PASSPHRASE_FILE=wrong|Bad passphrase
	the GnuPG key's passphrase in no file|SIGNING_PASSPHRASE_FILE=|can't get input
EOF
# An agent that keeps nothing: skopeo's signatures take the passphrase
# from the file, or fail.
printf 'default-cache-ttl 0\nmax-cache-ttl 0\n' >"$GNUPGHOME/gpg-agent.conf"
gpgconf --reload gpg-agent
pushing 200 || fail "make push: $(cat "$scratch/err")"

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

# The doc's checks without cosign, each run as it is written there with
# DIGEST given: a manifest's signature (printing Verified OK, then the
# name and the digest that it vouches for), a platform's attestations,
# its referrers.
for check in sig:'.sig" >sig.json' att:'.att" >att.json' referrers:application/vnd.oci.image.index.v1+json; do
	doc_block "$doc" "${check#*:}" >block
	placed <block >"${check%%:*}.sh"
done
# vouched KEY DIGEST: what the doc's check of DIGEST's signature with KEY
# prints, on one line.
vouched() {
	rm -f sig.json
	sed "s/coucou\.pub/$1/g" sig.sh | DIGEST=$2 sh 2>/dev/null | tr '\n' ' '
}
# checked KEY DIGEST: the types of the attestations of DIGEST that KEY
# checks, or "none".
checked() {
	rm -f att.json
	sed "s/coucou\.pub/$1/g" att.sh | DIGEST=$2 sh >att.out 2>/dev/null || :
	[ -s att.json ] || { echo none; return; }
	grep -v -x -e 'Verified OK' -e 'Verification failure' att.out | sort | tr '\n' ' '
}
# annotated DIGEST: the predicateType annotation of each layer of DIGEST's
# .att manifest, where it is the type of the statement in that layer.
annotated() {
	curl -sSf -H 'Accept: application/vnd.oci.image.manifest.v1+json' \
		"http://$registry_at/v2/coucou/manifests/sha256-${1#sha256:}.att" |
		jq -r '.layers[] | "\(.digest) \(.annotations.predicateType)"' | while read -r layer type; do
		curl -sSf "http://$registry_at/v2/coucou/blobs/$layer" |
			jq -r --arg t "$type" '.payload | @base64d | fromjson | select(.predicateType == $t) | .predicateType'
	done | sort | tr '\n' ' '
}
# The types, as checked() says them, and by cosign's names.
types=$(sh "$src/platforms/table" ../packaging/attestations type | sort | tr '\n' ' ')
cosign_types=$(sh "$src/platforms/table" ../packaging/attestations cosign)
# listed DIGEST: the artifact types that DIGEST's referrers tag lists,
# each that of a manifest whose subject is DIGEST.
listed() {
	DIGEST=$1 sh referrers.sh >referrers.json 2>/dev/null || { echo none; return; }
	jq -r '.manifests[] | "\(.digest) \(.artifactType)"' referrers.json 2>/dev/null | while read -r a type; do
		curl -sf -H 'Accept: application/vnd.oci.image.manifest.v1+json' "http://$registry_at/v2/coucou/manifests/$a" |
			jq -r --arg d "$1" --arg t "$type" 'select(.subject.digest == $d and .artifactType == $t) | .artifactType'
	done | tr '\n' ' '
}
skopeo copy -q --dest-tls-verify=false "oci-archive:other/coucou-$version.oci.tar" "docker://$repo:unsigned" \
	2>"$scratch/err" || fail "skopeo copy: $(cat "$scratch/err")"

case $consumer in
openssl)
# Every manifest's signature, the index's and each that it lists.
INDEX=$index
for m in "$index" $(jq -r '.manifests[].digest' index.json); do
	while IFS='|' read -r what key want; do
		got=$(vouched "$key" "$m")
		[ "$got" = "$want" ] || fail "the signature of $m, checked with $what: $got, not $want"
	done <<-EOF
		the key|coucou.pub|Verified OK $repo:$version $m 
		another key|other.pub|Verification failure 
	EOF
done
echo "each of the $(($(jq '.manifests | length' index.json) + 1)) manifests: its signature, checked with the key alone, vouches for it"
by_platform=$(doc_commands "$doc" | grep '^DIGEST=$(skopeo inspect --raw ' | placed)
while read -r PLATFORM ref; do
	eval "$by_platform"
	[ "$repo@$DIGEST" = "$ref" ] || fail "$PLATFORM: the registry's index has $DIGEST, push.sh said $ref"
	platform=$PLATFORM
	a=$(jq -r --arg d "$DIGEST" '.manifests[] | select(.annotations["vnd.docker.reference.digest"] == $d) | .digest' index.json)
	while IFS='|' read -r what got want; do
		got=$(eval "$got")
		[ "$got" = "$want" ] || fail "$platform: $what: $got, not $want"
	done <<-EOF
		checked with the key|checked coucou.pub $DIGEST|$types
		checked with another key|checked other.pub $DIGEST|
		each .att layer annotated with its statement's type|annotated $DIGEST|$types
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
		if cosign verify --key "$key.pub" --insecure-ignore-tlog --allow-insecure-registry --allow-http-registry \
			-a "version=$version" "$ref" \
			>cosign.out 2>&1; then got=accepted; else got=refused; fi
		[ "$got $key" = "accepted coucou" ] || [ "$got $key" = "refused other" ] ||
			fail "$platform: cosign verify with $key.pub: $got: $(cat cosign.out)"
	done
	echo "$platform: cosign verify-attestation of each type ($(echo "$cosign_types" | tr "\n" " " | sed "s/ $//")), and cosign verify of the version: accepted with the key; refused with another, and for the unsigned image"
done <images
cosign verify --key coucou.pub --insecure-ignore-tlog --allow-insecure-registry --allow-http-registry "$repo@$index" \
	>cosign.out 2>&1 || fail "cosign verify of the index: $(cat cosign.out)"
echo "cosign verify of the index: accepted"
# It does not check the name that the signature gives: a copy elsewhere,
# its signature too, verifies.
for ref in "@$index" ":sha256-${index#sha256:}.sig"; do
	skopeo copy -q --all --preserve-digests --src-tls-verify=false --dest-tls-verify=false "docker://$repo$ref" \
		"docker://$registry_at/mirror${ref%%@*}" 2>"$scratch/err" || fail "skopeo copy: $(cat "$scratch/err")"
done
cosign verify --key coucou.pub --insecure-ignore-tlog --allow-insecure-registry --allow-http-registry \
	"$registry_at/mirror@$index" >cosign.out 2>&1 || fail "cosign verify of a mirror: $(cat cosign.out)"
echo "cosign verify of the index copied under another name: accepted, as the doc says"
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

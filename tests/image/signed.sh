#!/bin/sh
# signed.sh WORK VERSION SOURCE ROUTE HOST: the archive in WORK, pushed
# with every manifest signed to a registry of the test's own, by the
# commands of SOURCE's docs/supply-chain.md as they are written there
# (each one the test runs is looked up there), is pulled by podman under
# the policy that the doc gives, which accepts and refuses what a user
# would expect:
#
#   what is pulled                                     outcome
#   the signed tag                                     accepted
#   the signed image by its digest                     accepted
#   the same bytes under another name                  refused
#   an image signed by another key                     refused
#   an unsigned image pushed over the signed tag       refused
#   (GnuPG) an index signed alone, not its images      refused
#
# ROUTE gpg: with GnuPG keys (simple signing, the signatures in a
# lookaside directory).  ROUTE sigstore: with skopeo's own sigstore keys;
# ROUTE cosign: with cosign's, cosign verify checking them too (both with
# the signatures in the registry).  Those two are skipped where skopeo
# cannot make sigstore keys (Debian 12's has sigstore disabled, and so has
# its podman), and cosign's where there is no cosign.  The keys are
# throwaway ones, with a passphrase, in the test's own directory (and
# GnuPG home); the signer and the puller each have a configuration of
# their own there, and none of the machine's or the user's is read or
# written.  HOST is the platform of WORK's program, the host's.
. "$(dirname "$0")/containers.sh"
work=$1 version=$2 src=$3 route=$4 host=$5
isolate "$@"
begin
podman_store
gnupg_home
start_registry "$scratch/registry"
at=$registry_at
archive=oci-archive:$work/image.oci.tar
index=$(tar -xOf "$work/image.oci.tar" index.json | jq -r '.manifests[0].digest')

# Another image of the same program: unsigned, other bytes.
mkdir "$scratch/unsigned"
cp "$work/coucou" "$work/coucou.inputs" "$scratch/unsigned/"
sh "$src/packaging/image.sh" "$scratch/unsigned" "$version" 1 "" "$host=$scratch/unsigned/coucou" >/dev/null ||
	fail "image.sh could not make another image"
unsigned=oci-archive:$scratch/unsigned/coucou-$version.oci.tar

signer_and_puller
mkdir "$scratch/pki"
policy=$conf/policy.json
push() { as_signer skopeo copy -q "$@" 2>"$scratch/err" || fail "skopeo copy $*: $(cat "$scratch/err")"; }
# copy SOURCE-REF DEST-REF: from the registry to it, signatures and all.
copy() { as_signer skopeo copy -q --all "docker://$1" "docker://$2" 2>"$scratch/err" ||
	fail "skopeo copy $1 $2: $(cat "$scratch/err")"; }

# The user's directory: the archive where make image leaves it, and the
# keys' passphrase.
user=$scratch/user
mkdir -p "$user/build"
ln -s "$work/image.oci.tar" "$user/build/coucou-$version.oci.tar"
printf 'secret\n' >"$user/passphrase"

doc_commands "$src/docs/supply-chain.md" >"$scratch/commands"
# placed: the doc's placeholders, this test's values: REGISTRY (a
# repository path under this test's registry, one per route), VERSION,
# FINGERPRINT, DIGEST, the public keys' /etc/pki, the lookaside's places.
placed() {
	sed -e "s|REGISTRY|$at/$route_dir|g" -e "s|VERSION|$version|g" -e "s|FINGERPRINT|${fpr-}|g" -e "s|DIGEST|${digest-}|g" \
		-e "s|/etc/pki/|$scratch/pki/|g" -e "s|file:///srv/signatures|file://$scratch/lookaside|g" \
		-e "s|https://signatures.example.org/|file://$scratch/lookaside|g"
}
# doc COMMAND: runs COMMAND, which the doc must have as it is, in the
# user's directory, as the signer.
doc() {
	grep -qxF -- "$1" "$scratch/commands" || fail "docs/supply-chain.md has no command: $1"
	cmd=$(printf '%s\n' "$1" | placed)
	(cd "$user" && export HOME="$signer" XDG_CONFIG_HOME="$signer/.config" && eval "$cmd") 2>"$scratch/err" ||
		fail "$cmd: $(cat "$scratch/err")"
}
# doc_file TEXT FILE: writes FILE, the doc's one indented block that holds TEXT.
doc_file() {
	doc_block "$src/docs/supply-chain.md" "$1" >"$scratch/block"
	placed <"$scratch/block" >"$2"
}

# table [ROW]: the rows above (ROW one more, as they are written below),
# with the images already pushed under REGISTRY (coucou:VERSION signed,
# coucou/byother:VERSION signed by another key), the unsigned one pushed
# last over the tag.  A refusal is the policy's.
table() {
	repo=$at/$route_dir
	copy "$repo/coucou:$version" "$repo/coucou/copy:$version"
	while IFS='|' read -r want what ref; do
		[ -n "$want" ] || continue
		case $ref in unsigned) push --all "$unsigned" "docker://$repo/coucou:$version"; ref=$repo/coucou:$version ;; *) ref=$repo/$ref ;; esac
		rm -rf "$store"
		if pm "$store" pull -q --tls-verify=false "$ref" >/dev/null 2>"$scratch/err"; then got=accepted; else got=refused; fi
		[ "$got" = "$want" ] || fail "$route_dir: $what ($ref): $got, not $want: $(cat "$scratch/err")"
		why=
		if [ "$got" = refused ]; then
			grep -q 'Source image rejected' "$scratch/err" || fail "$route_dir: $what: refused, not by the policy: $(cat "$scratch/err")"
			why=" ($(grep -o 'Source image rejected.*' "$scratch/err" | tail -n 1 | cut -c1-90))"
		fi
		echo "$route_dir: $what: $got$why"
		pm_discard "$store"
	done <<-EOF
		accepted|the signed tag|coucou:$version
		accepted|the signed image by its digest|coucou@$index
		refused|the same bytes under another name|coucou/copy:$version
		refused|an image signed by another key|coucou/byother:$version
		${1-}
		refused|an unsigned image pushed over the signed tag|unsigned
	EOF
}

# The digest of the image pushed, as the doc gets it: the archive's index.
pushed_digest() {
	digest=$(doc "skopeo inspect --format '{{.Digest}}' docker://REGISTRY/coucou:VERSION")
	[ "$digest" = "$index" ] || fail "skopeo inspect gives the digest $digest, not the index's $index"
}
# key_fpr EMAIL: the fingerprint of the GnuPG key of EMAIL.
key_fpr() { gpg --with-colons --list-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'; }

case $route in
gpg)
	# GnuPG: simple signing, the signatures beside the registry in a
	# lookaside directory, where skopeo writes them and podman reads them.
	route_dir=gpg
	for key in release other; do
		gpg --batch --quiet --pinentry-mode loopback --passphrase-file "$user/passphrase" \
			--quick-gen-key "$key <$key@coucou.invalid>" ed25519 sign never 2>"$scratch/err" ||
			fail "gpg: $(cat "$scratch/err")"
	done
	fpr=$(key_fpr release@coucou.invalid)
	doc_file lookaside-staging "$signer/.config/containers/registries.d/coucou.yaml"
	grep -v lookaside-staging "$signer/.config/containers/registries.d/coucou.yaml" >"$conf/registries.d/coucou.yaml"
	doc "skopeo copy --all --sign-by FINGERPRINT --sign-passphrase-file passphrase oci-archive:build/coucou-VERSION.oci.tar docker://REGISTRY/coucou:VERSION"
	pushed_digest
	doc "gpg --export FINGERPRINT >/etc/pki/coucou.gpg"
	doc_file '"keyType": "GPGKeys"' "$policy"
	push --all --sign-by "$(key_fpr other@coucou.invalid)" --sign-passphrase-file "$user/passphrase" \
		"$archive" "docker://$at/gpg/coucou/byother:$version"
	# Every manifest is signed, the index and each image: podman checks the one
	# it pulls for its platform too.
	signed=$(find "$scratch/lookaside" -name 'signature-1' | wc -l)
	manifests=$(($(tar -xOf "$work/image.oci.tar" "blobs/sha256/${index#sha256:}" | jq '.manifests | length') + 1))
	[ "$signed" -eq "$((manifests * 2))" ] || fail "$signed signatures for $manifests manifests, twice"
	# An index signed alone: its signature where skopeo would put it.
	push --all "$archive" "docker://$at/gpg/coucou/indexonly:$version"
	tar -xOf "$work/image.oci.tar" "blobs/sha256/${index#sha256:}" >"$scratch/index.json"
	alone=$scratch/lookaside/gpg/coucou/indexonly@sha256=${index#sha256:}
	mkdir -p "$alone"
	skopeo standalone-sign --passphrase-file "$user/passphrase" -o "$alone/signature-1" \
		"$scratch/index.json" "$at/gpg/coucou/indexonly:$version" "$fpr" 2>"$scratch/err" ||
		fail "skopeo standalone-sign: $(cat "$scratch/err")"
	table "refused|an index signed alone, not its images|coucou/indexonly:$version"
	;;
sigstore | cosign)
	# sigstore keys, the signatures as attachments in the registry itself;
	# registries.d says so for REGISTRY.
	[ "$route" = sigstore ] || command -v cosign >/dev/null ||
		skip "there is no cosign here (Debian 13 has it: apt-get install cosign)"
	route_dir=skopeo
	[ "$route" = sigstore ] || route_dir=cosign
	doc_file use-sigstore-attachments "$signer/.config/containers/registries.d/coucou.yaml"
	cp "$signer/.config/containers/registries.d/coucou.yaml" "$conf/registries.d/coucou.yaml"
	# The other key first, to see whether skopeo can make one at all; where
	# it cannot, podman cannot check a sigstore signature either.
	skopeo generate-sigstore-key --output-prefix "$scratch/otherkey" --passphrase-file "$user/passphrase" \
		>/dev/null 2>"$scratch/err" ||
		skip "skopeo $(skopeo --version | cut -d' ' -f3) cannot make sigstore keys: $(tail -n 1 "$scratch/err" |
			sed 's/^time="[^"]*" level=[a-z]* msg=//')"
	if [ "$route" = sigstore ]; then
		doc "skopeo generate-sigstore-key --output-prefix coucou --passphrase-file passphrase" >/dev/null
		doc "skopeo copy --all --sign-by-sigstore-private-key coucou.private --sign-passphrase-file passphrase oci-archive:build/coucou-VERSION.oci.tar docker://REGISTRY/coucou:VERSION"
		pushed_digest
		cp "$user/coucou.pub" "$scratch/pki/coucou.pub"
		doc_file '"keyPath": "/etc/pki/coucou.pub"}]}}}' "$policy"
		push --all --sign-by-sigstore-private-key "$scratch/otherkey.private" --sign-passphrase-file "$user/passphrase" \
			"$archive" "docker://$at/skopeo/coucou/byother:$version"
		table
		exit 0
	fi

	# cosign signs a repository, not a tag: the policy matches the repository.
	mkdir "$scratch/othercosign"
	(cd "$scratch/othercosign" && COSIGN_PASSWORD=secret cosign generate-key-pair) >/dev/null 2>"$scratch/err" ||
		fail "cosign generate-key-pair: $(cat "$scratch/err")"
	doc 'COSIGN_PASSWORD="$(cat passphrase)" cosign generate-key-pair' >/dev/null
	doc "skopeo copy --all oci-archive:build/coucou-VERSION.oci.tar docker://REGISTRY/coucou:VERSION"
	pushed_digest
	doc "COSIGN_PASSWORD=\"\$(cat passphrase)\" cosign sign -y --key cosign.key --recursive --tlog-upload=false -a version=VERSION REGISTRY/coucou@DIGEST" >/dev/null
	doc "cosign verify --key cosign.pub --insecure-ignore-tlog -a version=VERSION REGISTRY/coucou@DIGEST" >/dev/null
	echo "cosign verify: accepted with the key that signed"
	! cosign verify --key "$scratch/othercosign/cosign.pub" --insecure-ignore-tlog "$at/cosign/coucou@$digest" >/dev/null 2>&1 ||
		fail "cosign verify accepts a key that did not sign"
	echo "cosign verify: refused with another key"
	! cosign verify --key "$user/cosign.pub" --insecure-ignore-tlog -a "version=0.$version" "$at/cosign/coucou@$digest" \
		>/dev/null 2>&1 || fail "cosign verify accepts the signature of $version for another version"
	echo "cosign verify: refused for another version"
	push --all "$archive" "docker://$at/cosign/coucou/byother:$version"
	COSIGN_PASSWORD=secret cosign sign -y --key "$scratch/othercosign/cosign.key" --tlog-upload=false --recursive \
		"$at/cosign/coucou/byother@$index" >/dev/null 2>"$scratch/err" || fail "cosign sign: $(cat "$scratch/err")"
	cp "$user/cosign.pub" "$scratch/pki/cosign.pub"
	doc_file '"keyPath": "/etc/pki/cosign.pub"' "$policy"
	table
	;;
*) fail "no route $route" ;;
esac

#!/bin/sh
# image-signed.sh WORK VERSION SOURCE ROUTE HOST: the archive in WORK, pushed
# with every manifest signed to a registry of the test's own, is pulled by
# podman under a policy that requires the signature, and the policy
# accepts and refuses what a user would expect:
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
# lookaside directory).  ROUTE sigstore: with sigstore keys, skopeo's own
# then cosign's (the signatures in the registry); skipped where skopeo
# cannot make them (Debian 12's has sigstore disabled, and so has its
# podman), and cosign's where there is no cosign.  The keys are throwaway
# ones, in the test's own directory (and GnuPG home); no configuration of
# the machine's or the user's is read or written.  HOST is the platform
# of WORK's program, the host's.
. "$(dirname "$0")/image-lib.sh"
work=$1 version=$2 src=$3 route=$4 host=$5
isolate "$@"
begin
store=$scratch/store
at_exit discard
discard() { pm_discard "$store"; }
gnupg_home
start_registry "$scratch/registry"
at=$registry_at
archive=oci-archive:$work/image.oci.tar
index=$(tar -xOf "$work/image.oci.tar" index.json | jq -r '.manifests[0].digest')

# Another image of the same program: unsigned, other bytes.
mkdir "$scratch/other"
cp "$work/coucou" "$work/coucou.inputs" "$scratch/other/"
sh "$src/packaging/image.sh" "$scratch/other" "$version" 1 "" "$host=$scratch/other/coucou" >/dev/null ||
	fail "image.sh could not make another image"
unsigned=oci-archive:$scratch/other/coucou-$version.oci.tar

# Where signatures are kept, and the policy: registries.d and policy.json
# in the test's HOME, where podman looks, and given to skopeo too.
conf=$HOME/.config/containers
mkdir -p "$conf/registries.d"
policy=$conf/policy.json
push() { skopeo --registries.d "$conf/registries.d" copy -q --dest-tls-verify=false "$@" 2>"$scratch/err" ||
	fail "skopeo copy $*: $(cat "$scratch/err")"; }
# copy SOURCE-REF DEST-REF: from the registry to it, signatures and all.
copy() { skopeo --registries.d "$conf/registries.d" --policy "$policy" copy -q --all --src-tls-verify=false \
	--dest-tls-verify=false "docker://$1" "docker://$2" 2>"$scratch/err" || fail "skopeo copy $1 $2: $(cat "$scratch/err")"; }

# table REPOSITORY [ROW]: the rows above (ROW one more, as they are
# written below), with the images already pushed under REPOSITORY
# (coucou:VERSION signed, byother:VERSION signed by another key), the
# unsigned one pushed last over the tag.  A refusal is the policy's.
table() {
	repo=$at/$1
	copy "$repo/coucou:$version" "$repo/copy:$version"
	while IFS='|' read -r want what ref; do
		[ -n "$want" ] || continue
		case $ref in unsigned) push "$unsigned" "docker://$repo/coucou:$version"; ref=$repo/coucou:$version ;; *) ref=$repo/$ref ;; esac
		rm -rf "$store"
		if pm "$store" pull -q --tls-verify=false "$ref" >/dev/null 2>"$scratch/err"; then got=accepted; else got=refused; fi
		[ "$got" = "$want" ] || fail "$1: $what ($ref): $got, not $want: $(cat "$scratch/err")"
		why=
		if [ "$got" = refused ]; then
			grep -q 'Source image rejected' "$scratch/err" || fail "$1: $what: refused, not by the policy: $(cat "$scratch/err")"
			why=" ($(grep -o 'Source image rejected.*' "$scratch/err" | tail -n 1 | cut -c1-90))"
		fi
		echo "$1: $what: $got$why"
		pm_discard "$store"
	done <<-EOF
		accepted|the signed tag|coucou:$version
		accepted|the signed image by its digest|coucou@$index
		refused|the same bytes under another name|copy:$version
		refused|an image signed by another key|byother:$version
		${2-}
		refused|an unsigned image pushed over the signed tag|unsigned
	EOF
}

# write_policy REQUIREMENT: policy.json takes only the images of this
# registry that meet REQUIREMENT (a JSON object of policy.json's); the
# archives the test pushes from are taken as they are.
write_policy() {
	cat >"$policy" <<-EOF
		{"default": [{"type": "reject"}],
		 "transports": {
		  "docker": {"$at": [$1]},
		  "oci-archive": {"": [{"type": "insecureAcceptAnything"}]}}}
	EOF
}

case $route in
gpg)
	# GnuPG: simple signing, the signatures beside the registry in a
	# lookaside directory, where skopeo writes them and podman reads them.
	for key in release other; do
		gpg --batch --quiet --passphrase '' --quick-gen-key "$key <$key@coucou.invalid>" ed25519 sign never 2>"$scratch/err" ||
			fail "gpg: $(cat "$scratch/err")"
	done
	gpg --export release@coucou.invalid >"$scratch/release.gpg"
	printf 'docker:\n  %s:\n    lookaside: file://%s\n    lookaside-staging: file://%s\n' \
		"$at/gpg" "$scratch/lookaside" "$scratch/lookaside" >"$conf/registries.d/gpg.yaml"
	write_policy "{\"type\": \"signedBy\", \"keyType\": \"GPGKeys\", \"keyPath\": \"$scratch/release.gpg\"}"
	push --all --sign-by release@coucou.invalid "$archive" "docker://$at/gpg/coucou:$version"
	push --all --sign-by other@coucou.invalid "$archive" "docker://$at/gpg/byother:$version"
	# Every manifest is signed, the index and each image: podman checks the one
	# it pulls for its platform too.
	signed=$(find "$scratch/lookaside" -name 'signature-1' | wc -l)
	manifests=$(($(tar -xOf "$work/image.oci.tar" "blobs/sha256/${index#sha256:}" | jq '.manifests | length') + 1))
	[ "$signed" -eq "$((manifests * 2))" ] || fail "$signed signatures for $manifests manifests, twice"
	# An index signed alone: its signature where skopeo would put it.
	push --all "$archive" "docker://$at/gpg/indexonly:$version"
	tar -xOf "$work/image.oci.tar" "blobs/sha256/${index#sha256:}" >"$scratch/index.json"
	fpr=$(gpg --with-colons --list-keys release@coucou.invalid | awk -F: '$1 == "fpr" { print $10; exit }')
	mkdir "$scratch/lookaside/gpg/indexonly@sha256=${index#sha256:}"
	skopeo standalone-sign -o "$scratch/lookaside/gpg/indexonly@sha256=${index#sha256:}/signature-1" \
		"$scratch/index.json" "$at/gpg/indexonly:$version" "$fpr" 2>"$scratch/err" ||
		fail "skopeo standalone-sign: $(cat "$scratch/err")"
	table gpg "refused|an index signed alone, not its images|indexonly:$version"
	;;
sigstore)
	# sigstore keys, the signatures as attachments in the registry itself.
	printf 'docker:\n  %s:\n    use-sigstore-attachments: true\n' "$at/sigstore" >"$conf/registries.d/sigstore.yaml"
	printf 'secret\n' >"$scratch/passphrase"
	for key in release other; do
		skopeo generate-sigstore-key --output-prefix "$scratch/$key" --passphrase-file "$scratch/passphrase" \
			>/dev/null 2>"$scratch/err" ||
			skip "skopeo $(skopeo --version | cut -d' ' -f3) cannot make sigstore keys: $(tail -n 1 "$scratch/err" |
				sed 's/^time="[^"]*" level=[a-z]* msg=//')"
	done
	write_policy "{\"type\": \"sigstoreSigned\", \"keyPath\": \"$scratch/release.pub\"}"
	for pair in coucou=release byother=other; do
		push --all --sign-by-sigstore-private-key "$scratch/${pair#*=}.private" \
			--sign-passphrase-file "$scratch/passphrase" "$archive" "docker://$at/sigstore/skopeo/${pair%=*}:$version"
	done
	table sigstore/skopeo

	# cosign signs a repository, not a tag: the policy matches the repository.
	command -v cosign >/dev/null || { echo "cosign's keys: skipped, there is no cosign here"; exit 0; }
	mkdir "$scratch/cosign"
	for key in release other; do
		(cd "$scratch/cosign" && COSIGN_PASSWORD=secret cosign generate-key-pair --output-key-prefix "$key") \
			>/dev/null 2>"$scratch/err" || fail "cosign generate-key-pair: $(cat "$scratch/err")"
	done
	write_policy "{\"type\": \"sigstoreSigned\", \"keyPath\": \"$scratch/cosign/release.pub\",
		\"signedIdentity\": {\"type\": \"matchRepository\"}}"
	for pair in coucou=release byother=other; do
		repo=$at/sigstore/cosign/${pair%=*}
		push --all "$archive" "docker://$repo:$version"
		COSIGN_PASSWORD=secret cosign sign -y --key "$scratch/cosign/${pair#*=}.key" --tlog-upload=false \
			--allow-insecure-registry --recursive "$repo@$index" >/dev/null 2>"$scratch/err" ||
			fail "cosign sign: $(cat "$scratch/err")"
	done
	table sigstore/cosign
	;;
*) fail "no route $route" ;;
esac

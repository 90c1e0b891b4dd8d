#!/bin/sh
# pull.sh WORK VERSION SOURCE ROUTE HOST: the archive in WORK, pushed by
# make push's script to a registry of the test's own, holds against
# someone who can push to that registry but holds no key, when it is
# pulled as docs/supply-chain.md says: by the index's digest, learnt from
# what is signed (the release's SHA256SUMS that make sign signed, or
# cosign verify of the tag), with the doc's commands.  A pull by the tag
# gets what the doc says it gets.  What podman pulls, on HOST (WORK's
# program's platform), under the doc's policy:
#
#   the tag names                        by the tag   by the signed digest  cosign verify of the tag
#   the signed index                     HOST's       HOST's                the index
#   an index whose HOST entry names
#     another platform's signed image    the other's  HOST's                refused
#   an unsigned index over the signed
#     images, its SPDX changed           HOST's       HOST's                refused
#   an older version's signed index
#     moved onto the tag                 refused      HOST's                refused
#
# The other platform is the first of the table (platforms/list) that is
# not HOST; the older version is one that make push pushed first, with
# the same keys, under its own tag.
# ROUTE gpg: make push's GnuPG signatures (in a lookaside directory),
# under the policy of signedBy; ROUTE sigstore: its signatures in the
# registry, under sigstoreSigned, its identity the tag, skipped where
# skopeo cannot make sigstore keys (Debian 12's podman cannot check
# them either).  The cosign column is left out where there is no cosign.
. "$(dirname "$0")/containers.sh"
work=$1 version=$2 src=$3 route=$4 host=$5
case $route in gpg | sigstore) ;; *) fail "no route $route" ;; esac
isolate "$@"
begin
podman_store
gnupg_home
start_registry "$scratch/registry"
repo=$registry_at/coucou
archive=$work/image.oci.tar
doc=$src/docs/supply-chain.md
cd "$scratch"
[ "$route" = gpg ] || { echo x >probe-pass && skopeo generate-sigstore-key --output-prefix probe --passphrase-file probe-pass; } >/dev/null 2>&1 ||
	skip "skopeo $(skopeo --version | cut -d' ' -f3) cannot make sigstore keys, nor its podman check them"

# The signer's configuration is the attacker's too; the puller's is as
# the doc has it.
signer_and_puller
mkdir pki
printf 'docker:\n  %s:\n    lookaside: file://%s\n    lookaside-staging: file://%s\n' \
	"$repo" "$scratch/lookaside" "$scratch/lookaside" >"$signer/.config/containers/registries.d/coucou.yaml"
placed() {
	sed -e "s|REGISTRY|$registry_at|g" -e "s|VERSION|$version|g" -e "s|FINGERPRINT|$fpr|g" -e "s|/etc/pki/|$scratch/pki/|g" \
		-e "s|https://signatures.example.org/|file://$scratch/lookaside|g"
}

# make push's keys, and its push.
gpg --batch --quiet --passphrase '' --quick-gen-key 'release <release@coucou.invalid>' ed25519 sign never 2>err ||
	fail "gpg: $(cat err)"
fpr=$(gpg --with-colons --list-keys release@coucou.invalid | awk -F: '$1 == "fpr" { print $10; exit }')
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out coucou.pem 2>err &&
	openssl pkey -in coucou.pem -pubout -out coucou.pub 2>err || fail "openssl: $(cat err)"
# The older version: the image of the same program that image.sh makes
# in a tree whose version is lower, pushed first.
older=0.$version
mkdir older
sh "$src/packaging/image.sh" older "$older" 1 "" "$host=$work/coucou" >/dev/null || fail "image.sh could not make $older"
for v in "$older" "$version"; do
	a=$archive
	[ "$v" = "$version" ] || a=older/coucou-$older.oci.tar
	as_signer env PUSH_KEY=coucou.pem SIGNING_KEY="$fpr" TLS_VERIFY=false \
		sh "$src/packaging/push.sh" "$a" "$repo" "$v" >pushed 2>err || fail "push.sh $v: $(cat err)"
done

# The puller's policy and registries.d, as the doc gives them.
if [ "$route" = gpg ]; then
	doc_block "$doc" lookaside-staging >block
	placed <block | grep -v lookaside-staging >"$conf/registries.d/coucou.yaml"
	gpg --export "$fpr" >pki/coucou.gpg
	doc_block "$doc" '"keyType": "GPGKeys"' >block
else
	doc_block "$doc" use-sigstore-attachments >block
	placed <block >"$conf/registries.d/coucou.yaml"
	cp coucou.pub pki/coucou.pub
	doc_block "$doc" '"keyPath": "/etc/pki/coucou.pub",' >block
fi
placed <block >"$conf/policy.json"

# The attacker's indexes, in a copy of the archive's layout, each the
# signed one with an entry changed: by jq's EDIT of the entry that SELECT
# picks.
unpack_layout
index=$(jq -r '.manifests[0].digest' "$layout/index.json")
platform='(.platform | [.os, .architecture, .variant // empty] | join("/"))'
other=$(sh "$src/platforms/table" list platform | awk -v host="$host" '$1 != host { print; exit }')
entry() { jq -c --arg p "$1" ".manifests[] | select($platform == \$p)" "$(blob "$index")"; }
mine=$(entry "$host" | jq -r .digest)
theirs=$(entry "$other")
[ -n "$mine" ] && [ -n "$theirs" ] || fail "the index has no $host or no $other image"
oci=application/vnd.oci.image
# over_tag SELECT EDIT: that index, pushed over the tag, as someone with no
# key can; over_tag older: the older version's index, moved onto the tag.
over_tag() {
	if [ "$1" = older ]; then
		set -- --remove-signatures "docker://$repo:$older"
	else
		jq --argjson e "$2" "(.manifests[] | select($1)) |= (. + \$e)" "$(blob "$index")" >new
		add_blob new "$oci.index.v1+json"
		jq --argjson e "$descriptor" '.manifests[0] |= (. + $e)' "$layout/index.json" >new &&
			mv new "$layout/index.json"
		set -- "oci:$layout"
	fi
	as_signer skopeo copy -q --all --preserve-digests --src-tls-verify=false "$@" "docker://$repo:$version" 2>err ||
		fail "skopeo copy: $(cat err)"
}
# The SPDX of HOST's image, changed: a new attestation manifest.
attestation=$(jq -r --arg d "$mine" '.manifests[] | select(.annotations["vnd.docker.reference.digest"] == $d) | .digest' \
	"$(blob "$index")")
spdx=$(jq -r '.layers[] | select(.annotations["in-toto.io/predicate-type"] == "https://spdx.dev/Document") | .digest' \
	"$(blob "$attestation")")
jq -c '.predicate.name = "not coucou"' "$(blob "$spdx")" >new
add_blob new application/vnd.in-toto+json
jq -c --arg d "$spdx" --argjson e "$descriptor" '(.layers[] | select(.digest == $d)) |= (. + $e)' "$(blob "$attestation")" >new
add_blob new "$oci.manifest.v1+json"
forged_attestation=$descriptor

# Which platform's image an ID is, by its config.
for d in $(jq -r '.manifests[] | select(.platform.os != "unknown") | .digest' "$(blob "$index")"); do
	echo "$(jq -r '.config.digest | sub("sha256:"; "")' "$(blob "$d")") $(jq -r --arg d "$d" \
		".manifests[] | select(.digest == \$d) | $platform" "$(blob "$index")")"
done >configs
# pulled REF: the platform of the image that podman pulls by REF, or why not.
pulled() {
	rm -rf "$store"
	if id=$(pm "$store" pull -q --tls-verify=false "$1" 2>err); then
		awk -v id="$id" '$1 == id { print $2 }' configs | grep . || echo "the image $id"
	elif grep -q 'Source image rejected' err; then
		echo refused
	else
		fail "podman pull $1: $(cat err)"
	fi
	pm_discard "$store"
}

# The doc's route: the index's digest, from the release, or from cosign.
commands=$(doc_commands "$doc")
has() { echo "$commands" | grep -qxF -- "$1" || fail "docs/supply-chain.md has no command: $1"; }
check='gpg --verify SHA256SUMS.asc SHA256SUMS && sha256sum -c --ignore-missing SHA256SUMS'
read_index="INDEX=\$(tar -xOf coucou-VERSION.oci.tar index.json | jq -r '.manifests[0].digest')"
has "$check"
has "$read_index"
read_index=$(echo "$read_index" | placed)
has 'podman pull REGISTRY/coucou@$INDEX'
gpg --quiet --import "$work/release-key.gpg" 2>err || fail "gpg --import: $(cat err)"
signed_sums=$(cd "$work/release" && eval "$check" >/dev/null 2>&1 && eval "$read_index" && echo "$INDEX") ||
	fail "the release's SHA256SUMS does not check out, or names no index"
[ "$signed_sums" = "$index" ] || fail "the release's archive names the index $signed_sums, not $index"
by_cosign=$(echo "$commands" | grep -F 'INDEX=$(cosign verify ' | placed |
	sed 's/cosign verify /cosign verify --allow-insecure-registry --allow-http-registry /')
[ -n "$by_cosign" ] || fail "docs/supply-chain.md has no INDEX=\$(cosign verify ..."
# from_cosign: the digest that the doc's cosign command gives, or refused.
from_cosign() {
	command -v cosign >/dev/null || { echo "(no cosign)"; return; }
	got=$(INDEX= && eval "$by_cosign" 2>/dev/null && echo "$INDEX")
	case $got in "$index") echo the index ;; '') echo refused ;; *) echo "$got" ;; esac
}

while IFS=';' read -r what select edit by_tag by_digest cosign; do
	[ -z "$select" ] || over_tag "$select" "$edit"
	got="$(pulled "$repo:$version")|$(pulled "$repo@$signed_sums")|$(from_cosign)"
	command -v cosign >/dev/null || cosign="(no cosign)"
	[ "$got" = "$by_tag|$by_digest|$cosign" ] ||
		fail "$route: $what: by the tag, by the signed digest, cosign verify of the tag: $got; not $by_tag|$by_digest|$cosign"
	echo "$route: the tag names $what: pulled by it: $by_tag; by the signed digest: $by_digest; cosign verify of the tag: $cosign"
done <<EOF
the signed index;;;$host;$host;the index
an index whose $host entry names the $other image;$platform == "$host";$(echo "$theirs" | jq -c '{digest, size}');$other;$host;refused
an unsigned index over the signed images, its SPDX changed;.digest == "$attestation";$forged_attestation;$host;$host;refused
an older version's signed index moved onto the tag;older;;refused;$host;refused
EOF

#!/bin/sh
# challenge.sh WORK SOURCE VERSION HOST KEPT REBUILT: make challenge, in a
# clone of SOURCE, of the release that the image fixture made with make
# sign (WORK/release, its key WORK/release-key.gpg), and of releases made
# from it, as a consumer would judge them:
#
#   the release                                          exit  what it says
#   as make sign made it, REBUILDER_KEY given            0     every file the same; signs their sums
#   made from a tree with one uncommitted change         1     each platform's program and package, and
#                                                              the archive, differ
#   its provenance naming a version the mirror lacks     1     that version; its inputs differ
#   checked with a key that did not sign it              1     SHA256SUMS.asc, and nothing built
#   its archive not the one SHA256SUMS gives the sum of  1     the archive, and nothing built
#   of a commit that the clone lacks                     1     the commit and how to fetch it, nothing built
#   REBUILDER_KEY with a wrong passphrase                1     the key, and nothing built
#
# and the other builders' signatures beside SHA256SUMS.asc, each judged:
#
#   the signature                                        what it says
#   REBUILDER_KEY's, that make challenge wrote           verifies, the same sums (and gpg verifies it)
#   another key's, of other sums                         verifies, but other sums, for the archive
#   one by a key that KEYRING lacks                      does not verify against KEYRING
#
# The rebuild's pristine Debian, with the release's packages, is kept in
# KEPT (or COUCOU_PRISTINE's), and what it rebuilt in REBUILT, so that a
# second run, and each case here after the first, rebuilds nothing.  HOST
# is the gcc triplet whose program is SHA256SUMS's coucou.
. "$(dirname "$0")/containers.sh"
work=$1 src=$2 version=$3 host=$4 kept=$5 rebuilt=$6
[ "$(id -u)" -eq 0 ] || skip "make challenge rebuilds in a pristine Debian, which only root can enter"
begin
gnupg_home
archive=coucou-$version.oci.tar
[ -s "$work/release/SHA256SUMS" ] || fail "no release in $work/release"
suite=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
sh "$src/tools/pristine" make "$suite" "$kept" >/dev/null 2>"$scratch/pristine" ||
	skip "no pristine Debian $suite to rebuild in: $(tail -n 1 "$scratch/pristine")"

# Keys: the builder of the releases made here, another builder, a
# stranger to KEYRING, and the rebuilder, with a passphrase (made last:
# the agent would give it to the key made after it).
echo secret >"$scratch/passphrase"
echo wrong >"$scratch/wrong"
for who in builder other stranger; do
	gpg --batch --quiet --passphrase '' --quick-gen-key "$who <$who@coucou.invalid>" ed25519 sign never 2>"$scratch/err" ||
		fail "gpg: $(cat "$scratch/err")"
done
gpg --batch --quiet --pinentry-mode loopback --passphrase-file "$scratch/passphrase" \
	--quick-gen-key 'rebuilder <rebuilder@coucou.invalid>' ed25519 sign never 2>"$scratch/err" ||
	fail "gpg: $(cat "$scratch/err")"
fingerprint() { gpg --with-colons --list-keys "$1@coucou.invalid" | awk -F: '$1 == "fpr" { print $10; exit }'; }
keyring=$scratch/keyring.gpg
{ cat "$work/release-key.gpg"; gpg --export rebuilder@coucou.invalid other@coucou.invalid; } >"$keyring"
gpg --export builder@coucou.invalid >"$scratch/builder.gpg"
# The agent forgets the rebuilder's passphrase, so that only the file
# can give it; now, before a signature is made in the background.
gpgconf --reload gpg-agent

# release NAME [DIR]: a copy of the fixture's release (or of DIR/build's), as $r.
release() {
	r=$scratch/$1
	rm -rf "$r"
	mkdir "$r"
	from=${2:+$2/build}
	(cd "${from:-$work/release}" && cut -c67- SHA256SUMS | tar -cf - -T - SHA256SUMS SHA256SUMS.asc) | tar -xf - -C "$r"
}
# challenge_in NAME CLONE KEPT REBUILT RELEASE KEYRING [MAKE-ARGUMENT...]:
# make challenge in CLONE, as a user would start it (not with the
# variables of the make that runs the tests), its output in
# $scratch/NAME.out and its status in $scratch/NAME.status: the
# challenge's own, as make names it when it fails (with its own, 2).
# outcome NAME: that output, $out, and status, $status.  challenge NAME
# RELEASE KEYRING [MAKE-ARGUMENT...]: both, in the clone of SOURCE, with
# KEPT and REBUILT.
clone=$scratch/clone
sh "$(dirname "$0")/../copy-tree.sh" "$src" "$clone"
challenge_in() {
	name=$1 in=$2 distcheck=$3 challenged=$4 r=$5 k=$6
	shift 6
	got=0
	env -u MAKEFLAGS -u MAKELEVEL make -s -C "$in" challenge RELEASE="$r" KEYRING="$k" DISTCHECK="$distcheck" \
		CHALLENGE="$challenged" "$@" </dev/null >"$scratch/$name.out" 2>&1 || got=$?
	[ "$got" -eq 0 ] ||
		got=$(sed -n "s/^make: \*\*\* \[.*challenge\] Error \([0-9]*\)\$/\1/p" "$scratch/$name.out")
	echo "${got:-make}" >"$scratch/$name.status"
}
outcome() {
	out=$scratch/$1.out status=$(cat "$scratch/$1.status")
	[ "$status" != make ] || fail "$what: make challenge failed, but not in the challenge: $(tail -n 5 "$out")"
}
challenge() {
	name=$1
	shift
	challenge_in "$name" "$clone" "$kept" "$rebuilt" "$@"
	outcome "$name"
}
# says TEXT: the output has that line, or a line with it.
says() { grep -qF -- "$1" "$out" || fail "$what did not say \"$1\": $(tail -n 20 "$out")"; }

# The release of a tree with one change: a clone of SOURCE whose program
# prints another line, its commit the same, made in the background.
dirty=$scratch/dirty
sh "$(dirname "$0")/../copy-tree.sh" "$src" "$dirty"
sed -i 's/println("coucou")/println("coucou!")/' "$dirty/main.cpp"
grep -qF 'println("coucou!")' "$dirty/main.cpp" || fail "main.cpp does not print coucou as the test expects"
env -u MAKEFLAGS -u MAKELEVEL make -s -C "$dirty" sign SIGNING_KEY=builder@coucou.invalid </dev/null \
	>"$scratch/dirty.out" 2>&1 &
made=$!
at_exit wait_dirty
wait_dirty() { [ -z "$made" ] || wait "$made" 2>/dev/null || true; }

# Each case that must stop before anything is built, with a kept and a
# rebuilt directory of its own, which it does not make.
release honest
release changed
printf x >>"$r/$archive"
lacking=$scratch/lacking
mkdir "$lacking"
(cd "$clone" && git ls-files -z | tar -cf - --null -T -) | tar -xf - -C "$lacking"
git -C "$lacking" init -q
git -C "$lacking" add -A
git -C "$lacking" -c user.name=coucou -c user.email=coucou@coucou.invalid commit -q -m 'the same files, another commit'
# The commit that the release names, as its index's revision label.
index=$(tar -xOf "$work/release/$archive" index.json | jq -r '.manifests[0].digest')
commit=$(tar -xOf "$work/release/$archive" "blobs/sha256/${index#sha256:}" |
	jq -r '.annotations["org.opencontainers.image.revision"]')
while IFS='|' read -r what dir key in said; do
	r=$scratch/$dir
	k=$keyring
	[ "$key" = keyring ] || { gpg --export "$key@coucou.invalid" >"$scratch/one.gpg"; k=$scratch/one.gpg; }
	set --
	[ "$what" != "REBUILDER_KEY with a wrong passphrase" ] ||
		set -- REBUILDER_KEY=rebuilder@coucou.invalid SIGNING_PASSPHRASE_FILE="$scratch/wrong"
	challenge_in stop "$scratch/$in" "$scratch/kept" "$scratch/rebuilt" "$r" "$k" "$@"
	outcome stop
	[ "$status" -eq 1 ] || fail "$what: exit $status, not 1: $(tail -n 5 "$out")"
	said=$(echo "$said" | sed "s/COMMIT/$commit/")
	says "$said"
	[ ! -e "$scratch/kept" ] && [ ! -e "$scratch/rebuilt" ] || fail "$what: it stopped, but after it made $(ls -d "$scratch/kept" "$scratch/rebuilt" 2>/dev/null)"
	echo "$what: exit 1, nothing built: $(grep -F -- "$said" "$out" | head -n 1)"
done <<-EOF
	a key that did not sign it|honest|stranger|clone|SHA256SUMS.asc is no good signature of SHA256SUMS by a key of KEYRING
	an archive that SHA256SUMS does not match|changed|keyring|clone|$archive: not the file that SHA256SUMS gives the sum of
	a commit the clone lacks|honest|keyring|lacking|has not the commit COMMIT that the release was built from: fetch it (git fetch
	REBUILDER_KEY with a wrong passphrase|honest|keyring|clone|REBUILDER_KEY rebuilder@coucou.invalid cannot sign
EOF

# The honest release, rebuilt, with REBUILDER_KEY: each file the same,
# but the signatures, and its sums signed.
r=$scratch/honest
signatures=$(cut -c67- "$r/SHA256SUMS" | grep -cE '\.asc$|/InRelease$|/Release\.gpg$')
files=$(wc -l <"$r/SHA256SUMS")
what="the honest release"
challenge honest "$r" "$keyring" REBUILDER_KEY=rebuilder@coucou.invalid SIGNING_PASSPHRASE_FILE="$scratch/passphrase"
[ "$status" -eq 0 ] || fail "the honest release: exit $status: $(grep -v ': the same' "$out" | tail -n 20)"
same=$(grep -c '^[^ ]*: the same' "$out") || true
[ "$same" -eq $((files - signatures)) ] && [ "$(grep -c '^[^ ]*: not compared: a signature$' "$out")" -eq "$signatures" ] ||
	fail "the honest release: $same of $files files the same and $signatures signatures not compared: $(grep -v ': the same' "$out")"
says "challenge: reproduced: commit $(echo "$commit" | cut -c1-12)"
says "challenge: the rebuilt image's index: $index"
echo "the honest release: exit 0, $same files the same, $signatures signatures not compared, the index $index"
mine=$r/SHA256SUMS.$(fingerprint rebuilder).asc
[ -f "$mine" ] || fail "REBUILDER_KEY's signature is not $mine: $(ls "$r")"
gpg --export rebuilder@coucou.invalid >"$scratch/rebuilder.gpg"
gpgv --keyring "$scratch/rebuilder.gpg" --output "$scratch/signed" "$mine" 2>"$scratch/err" ||
	fail "gpgv does not verify REBUILDER_KEY's signature: $(cat "$scratch/err")"
[ "$(grep -cvxF -f "$r/SHA256SUMS" "$scratch/signed")" -eq 0 ] && [ "$(wc -l <"$scratch/signed")" -eq "$same" ] ||
	fail "REBUILDER_KEY signs other lines than the $same sums it rebuilt: $(grep -vxF -f "$r/SHA256SUMS" "$scratch/signed" | head -n 3)"
echo "REBUILDER_KEY: ${mine##*/}, which gpgv verifies, signs the $same sums"

# Beside it, another builder's signature of other sums (the archive's),
# and one by a key that KEYRING lacks; each is judged.
sed "s/^[0-9a-f]\{8\}\(.*  $archive\)\$/00000000\1/" "$r/SHA256SUMS" >"$scratch/other"
gpg --batch --yes --local-user other@coucou.invalid --clearsign --output "$r/SHA256SUMS.$(fingerprint other).asc" "$scratch/other"
gpg --batch --yes --local-user stranger@coucou.invalid --clearsign \
	--output "$r/SHA256SUMS.$(fingerprint stranger).asc" "$r/SHA256SUMS"
judged=$r

# Its provenance naming, for one platform, its first tool in a version
# that no mirror has: the archive's statement, attestation manifest,
# index and SHA256SUMS made again to match, and signed by the builder.
release gone
l=$scratch/layout b=$scratch/layout/blobs/sha256
mkdir "$l"
tar -xf "$r/$archive" -C "$l"
# put FILE: FILE as a blob of the layout; its digest and size.
put() { sum=$(sha256sum <"$1" | cut -c1-64) && mv "$1" "$b/$sum" && echo "sha256:$sum $(wc -c <"$b/$sum")"; }
type=$(sh "$src/platforms/table" ../packaging/attestations type name=provenance)
top=$(jq -r '.manifests[0].digest' "$l/index.json")
attestation=$(jq -r '[.manifests[] | select(.annotations["vnd.docker.reference.type"] == "attestation-manifest")][0].digest' \
	"$b/${top#sha256:}")
statement=$(jq -r --arg t "$type" '.layers[] | select(.annotations["in-toto.io/predicate-type"] == $t) | .digest' \
	"$b/${attestation#sha256:}")
jq -c '.predicate.buildDefinition.resolvedDependencies |=
	((map(.annotations.use == "tool") | index(true)) as $i | .[$i].uri |= sub("@(?<v>[^?]*)"; "@\(.v)~gone1"))' \
	"$b/${statement#sha256:}" >"$l/new"
gone=$(jq -r '.predicate.buildDefinition.resolvedDependencies[] | select(.uri // "" | contains("~gone1")) | .uri' "$l/new" |
	sed 's|^pkg:deb/debian/\([^@]*\)@\([^?]*\)?arch=\(.*\)$|\1 \2 \3|; s/%2[Bb]/+/g')
[ -n "$gone" ] || fail "the fixture: no tool in the provenance of $statement"
# shellcheck disable=SC2046 # a digest and a size
set -- $(put "$l/new")
jq -c --arg was "$statement" --arg d "$1" --argjson n "$2" '(.layers[] | select(.digest == $was)) |= (.digest = $d | .size = $n)' \
	"$b/${attestation#sha256:}" >"$l/new"
# shellcheck disable=SC2046
set -- $(put "$l/new")
jq -c --arg was "$attestation" --arg d "$1" --argjson n "$2" '(.manifests[] | select(.digest == $was)) |= (.digest = $d | .size = $n)' \
	"$b/${top#sha256:}" >"$l/new"
# shellcheck disable=SC2046
set -- $(put "$l/new")
jq -c --arg d "$1" --argjson n "$2" '.manifests[0] |= (.digest = $d | .size = $n)' "$l/index.json" >"$l/new"
mv "$l/new" "$l/index.json"
tar -cf "$r/$archive" -C "$l" blobs index.json manifest.json oci-layout
sed -i "s/^[0-9a-f]\{64\}\(  $archive\)\$/$(sha256sum <"$r/$archive" | cut -c1-64)\1/" "$r/SHA256SUMS"
gpg --batch --yes --local-user builder@coucou.invalid --armor --detach-sign --output "$r/SHA256SUMS.asc" "$r/SHA256SUMS"
gone_release=$r

# The release of the changed tree.
status=0
wait "$made" || status=$?
made=
[ "$status" -eq 0 ] || fail "make sign in the changed clone: $(tail -n 20 "$scratch/dirty.out")"
release changed-tree "$dirty"

# Those three challenged side by side: the rebuild is the honest one's.
challenge_in judged "$clone" "$kept" "$rebuilt" "$judged" "$keyring" &
judging=$!
challenge_in gone "$clone" "$kept" "$rebuilt" "$gone_release" "$scratch/builder.gpg" &
going=$!
challenge_in changed-tree "$clone" "$kept" "$rebuilt" "$r" "$scratch/builder.gpg"
wait "$judging" "$going"

what="the honest release, judged"
outcome judged
[ "$status" -eq 0 ] || fail "the honest release with other builders' signatures: exit $status: $(tail -n 5 "$out")"
while IFS='|' read -r who said; do
	what="the signature of $who"
	says "challenge: SHA256SUMS.$(fingerprint "$who").asc: $said"
	echo "$who's signature: $said"
done <<-EOF
	rebuilder|verifies, by $(fingerprint rebuilder): the same sums as SHA256SUMS, for $same of its $files files
	other|verifies, by $(fingerprint other), but signs other sums than SHA256SUMS for: $archive
	stranger|does not verify against KEYRING
EOF

what="a provenance naming $gone"
outcome gone
[ "$status" -eq 1 ] || fail "a provenance naming $gone: exit $status, not 1: $(tail -n 5 "$out")"
says "challenge: $gone: not in Debian $suite's mirror"
says "its inputs differ from the provenance's"
echo "a provenance naming $gone: exit 1: $(grep -F "challenge: $gone:" "$out")"

# The release of the changed tree: every platform's program and package,
# and the archive, differ.
what="the release of a changed tree"
outcome changed-tree
[ "$status" -eq 1 ] || fail "the release of a changed tree: exit $status, not 1: $(tail -n 5 "$out")"
sh "$src/platforms/table" list name,arch,triplet | while read -r name arch triplet; do
	if [ "$triplet" = "$host" ]; then echo coucou; else echo "$name/coucou"; fi
	echo "coucou_${version}_$arch.deb"
done | awk '!seen[$0]++' >"$scratch/differing"
echo "$archive" >>"$scratch/differing"
while read -r path; do
	grep -q "^$path: differs" "$out" || fail "the release of a changed tree: not said to differ: $path: $(grep "^$path:" "$out")"
done <"$scratch/differing"
says "challenge: not reproduced:"
echo "the release of a changed tree: exit 1, $(wc -l <"$scratch/differing") files said to differ, among them: $(grep "^$archive: " "$out")"

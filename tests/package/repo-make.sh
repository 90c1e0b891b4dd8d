#!/bin/sh
# repo-make.sh SOURCE WORK: make repo, in a clone of SOURCE, with throwaway
# GnuPG keys, writes an apt repository of every platform's package of
# platforms/list, dated by the commit, with by-hash indexes, signed with
# the key it is given and only when that key can sign, whatever the
# user's gpg-agent holds:
#
#   SIGNING_KEY             SIGNING_PASSPHRASE_FILE  gpg-agent            make repo  build/repo
#   a key with a passphrase the key's                caches nothing       passes     written
#   the same                another file's           caches nothing       fails      as it was
#   the same                another file's           holds the passphrase fails      as it was, the agent still holds it
#   the same                none                     caches nothing       fails      as it was
#   a key without one       none                     caches nothing       passes     written: the same Release and Packages
#
# and valid for as long as VALID_DAYS says, from the time it signs:
#
#   VALID_DAYS  signed        Release                                         the rest
#   (none)      now           no Valid-Until                                  -
#   1           two days ago  Valid-Until a day after its signatures: passed  the same bytes
#   1           now           Valid-Until a day after its signatures          the same bytes
#
# Every package is Multi-Arch: foreign, with the Homepage that IMAGE_URL
# gives.  It leaves in WORK, for the apt tests (repo-apt.sh), the
# repositories that a web server serves, one a directory of WORK/srv:
# good (the repository made), later (one of a clone whose version is
# raised, of this machine's platform alone), changed (good, one Packages
# changed in each of its forms), unsigned (good, without InRelease and
# Release.gpg), otherkey (the same Release signed by another key), expired
# and resigned (good, signed with VALID_DAYS=1 two days ago and now); the
# key that signed them, WORK/key.gpg and armoured WORK/key.asc; and the
# packages' Homepage, WORK/homepage.
. "$(dirname "$0")/lib.sh"
src=$1 work=$2
rm -rf "$work"
# Under qemu-user, every platform's build in a clone outlasts the test.
emulator=$(sh "$src/tools/emulator")
[ -z "$emulator" ] || { echo "SKIP: this machine's programs run under $emulator, where a clone's make repo, every platform's build, outlasts the test's time"; exit 77; }
command -v faketime >/dev/null || { echo "SKIP: faketime is missing, which signs a repository in the past"; exit 77; }
export GNUPGHOME="$tmp/gnupg"
trap 'gpgconf --kill all 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir -m 700 "$GNUPGHOME"
mkdir -p "$work/srv"
echo secret >"$tmp/passphrase"
echo wrong >"$tmp/wrong"
# at SECONDS COMMAND...: COMMAND as if run SECONDS from now (-172800: two
# days ago), the clock alone moved.
at() {
	when=$1
	shift
	if [ "$when" = 0 ]; then "$@"; else FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f "$when" "$@"; fi
}
# The key is ten days old: it signs two days ago too.
at -864000 gpg --batch --quiet --pinentry-mode loopback --passphrase-file "$tmp/passphrase" \
	--quick-gen-key 'coucou repository <repo@coucou.invalid>' ed25519 sign never 2>"$tmp/err" ||
	fail "gpg: $(cat "$tmp/err")"
gpgconf --kill gpg-agent
gpg --batch --quiet --passphrase '' --quick-gen-key 'another <another@coucou.invalid>' ed25519 sign never 2>"$tmp/err" ||
	fail "gpg: $(cat "$tmp/err")"
gpg --export repo@coucou.invalid >"$work/key.gpg"
gpg --export --armor repo@coucou.invalid >"$work/key.asc"

clone=$tmp/clone
sh "$(dirname "$0")/../copy-tree.sh" "$src" "$clone"
version=$(sed -n 's/^project(coucou VERSION \([^ ]*\) .*/\1/p' "$clone/CMakeLists.txt")
repo=$clone/build/repo
homepage=https://example.org/coucou
# agent nothing|holds: the user's gpg-agent caches no passphrase, or
# caches them and holds the key's, having just signed with it.
agent() {
	if [ "$1" = holds ]; then ttl=600 cache="holding the passphrase"; else ttl=0 cache="caching nothing"; fi
	printf 'default-cache-ttl %s\nmax-cache-ttl %s\n' "$ttl" "$ttl" >"$GNUPGHOME/gpg-agent.conf"
	gpgconf --reload gpg-agent
	echo | gpg --batch --quiet --pinentry-mode loopback --passphrase-file "$tmp/passphrase" \
		--local-user repo@coucou.invalid --detach-sign >/dev/null
	if holds_it; then held=holds; else held=nothing; fi
	[ "$held" = "$1" ] || fail "gpg-agent $cache: after a signature it $held"
}
# Whether the agent signs with the key without being given the passphrase.
holds_it() { echo | gpg --batch --pinentry-mode error --local-user repo@coucou.invalid --detach-sign >/dev/null 2>&1; }
# make_repo PASSPHRASE-FILE MAKE-ARGUMENT...: make repo in the clone, as a
# user would, with no terminal to ask on.
make_repo() {
	file=$1
	shift
	make -C "$clone" repo BUILD=build ${file:+SIGNING_PASSPHRASE_FILE="$file"} "$@" \
		</dev/null >"$tmp/out" 2>&1
}
state() { (cd "$repo" && find . -type f | LC_ALL=C sort | xargs sha256sum) 2>/dev/null | sha256sum; }
# signed REPOSITORY: the time its InRelease was signed at, as seconds,
# once both signatures check out with the key given.
signed() {
	gpgv --keyring "$work/key.gpg" "$1/dists/stable/Release.gpg" "$1/dists/stable/Release" 2>"$tmp/err" ||
		fail "${1##*/}: Release.gpg is not a signature of Release by the key given: $(cat "$tmp/err")"
	gpgv --status-fd 1 --keyring "$work/key.gpg" "$1/dists/stable/InRelease" 2>"$tmp/err" |
		awk '$2 == "VALIDSIG" { print $5 }' | grep . ||
		fail "${1##*/}: InRelease is not signed by the key given: $(cat "$tmp/err")"
}

agent nothing
make_repo "$tmp/passphrase" SIGNING_KEY=repo@coucou.invalid IMAGE_URL="$homepage" ||
	{ tail -n 20 "$tmp/out" >&2; fail "make repo failed"; }
signed "$repo" >/dev/null
! holds_it || fail "gpg-agent caches nothing, yet it holds the passphrase after make repo"
made=$(state)
cp -R "$repo" "$work/srv/good"
echo "the key's passphrase, gpg-agent caching nothing: make repo passes, its signatures check out with that key"

while IFS='|' read -r what file held said; do
	agent "$held"
	case="passphrase file $what, gpg-agent $cache"
	if make_repo "$file" SIGNING_KEY=repo@coucou.invalid; then fail "$case: make repo passed"; fi
	grep -q "$said" "$tmp/out" || fail "$case: make repo did not say \"$said\": $(tail -n 5 "$tmp/out")"
	[ "$(state)" = "$made" ] || fail "$case: make repo changed build/repo"
	[ ! -e "$repo.new" ] || fail "$case: make repo left $repo.new"
	got="fails saying \"$said\", build/repo as it was"
	if [ "$held" = holds ]; then
		holds_it || fail "$case: make repo made gpg-agent forget the passphrase"
		got="$got, gpg-agent still holds it"
	fi
	echo "$case: make repo $got"
done <<-EOF
	another file's|$tmp/wrong|nothing|Bad passphrase
	another file's|$tmp/wrong|holds|Bad passphrase
	none||nothing|the GnuPG key repo@coucou.invalid cannot sign with no SIGNING_PASSPHRASE_FILE
EOF
agent nothing

# Another key, another time: the same indexes, other signatures.
sleep 1
make_repo '' SIGNING_KEY=another@coucou.invalid || { tail -n 20 "$tmp/out" >&2; fail "make repo with a key without a passphrase failed"; }
(cd "$work/srv/good" && find . -type f ! -name InRelease ! -name Release.gpg | LC_ALL=C sort) >"$tmp/files"
(cd "$repo" && find . -type f ! -name InRelease ! -name Release.gpg | LC_ALL=C sort) | cmp -s - "$tmp/files" ||
	fail "a second make repo of one commit writes other files"
while read -r f; do
	cmp -s "$work/srv/good/$f" "$repo/$f" || fail "a second make repo of one commit writes another $f"
done <"$tmp/files"
cp -R "$repo" "$work/srv/otherkey"
echo "a key without a passphrase, a second later: the same $(wc -l <"$tmp/files") files, Release and Packages byte for byte"

# What is in it: each architecture of platforms/list, its package in the
# pool as make debs made it, its indexes and their by-hash copies; the
# commit's date.
good=$work/srv/good dists=$work/srv/good/dists/stable
arches=$(sh "$src/platforms/table" list arch | awk '!seen[$0]++' | tr '\n' ' ')
arches=${arches% }
field() { sed -n "s/^$1: //p" "$dists/Release"; }
[ "$(field Architectures | tr ' ' '\n' | sort | tr '\n' ' ')" = "$(echo "$arches" | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')" ] ||
	fail "Release's Architectures: $(field Architectures), not $arches"
# The fields that name it, as docs/repo.md gives them: a client's pins
# name them, and apt-get update refuses a repository whose Origin, Label,
# Suite or Codename changed from the one it had.
while read -r name want; do
	[ "$(field "$name")" = "$want" ] || fail "Release's $name: $(field "$name"), not $want"
done <<-EOF
	Origin coucou
	Label coucou
	Suite stable
	Codename stable
	Components main
	Acquire-By-Hash yes
EOF
[ -z "$(field Valid-Until)" ] || fail "with no VALID_DAYS, Release has a Valid-Until: $(field Valid-Until)"
epoch=$(git -C "$clone" log -1 --format=%ct)
[ "$(field Date)" = "$(LC_ALL=C date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S UTC')" ] ||
	fail "Release's Date, $(field Date), is not the commit's"
for arch in $arches; do
	deb=pool/main/c/coucou/coucou_${version}_$arch.deb
	cmp -s "$good/$deb" "$clone/build/coucou_${version}_$arch.deb" || fail "the pool's $deb is not make debs' package"
	for f in Packages Packages.gz Packages.xz; do
		path=main/binary-$arch/$f
		[ -f "$dists/$path" ] || fail "no $path"
		sum=$(sha256sum <"$dists/$path" | cut -c1-64)
		awk -v p="$path" '/^SHA256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && $3 == p { print $1 }' "$dists/Release" |
			grep -qx "$sum" || fail "Release does not give $path its SHA256"
		cmp -s "$dists/$path" "$dists/main/binary-$arch/by-hash/SHA256/$sum" || fail "$path has no by-hash copy"
	done
	for line in "Filename: $deb" "Multi-Arch: foreign" "Homepage: $homepage"; do
		grep -qx "$line" "$dists/main/binary-$arch/Packages" || fail "binary-$arch/Packages has no \"$line\""
	done
done
echo "$homepage" >"$work/homepage"
echo "every architecture ($arches): its package, Multi-Arch: foreign, Homepage: $homepage;" \
	"its Packages (.gz, .xz) listed in Release, by-hash; no Valid-Until"

# Valid for a day, signed two days ago, then signed again now: each time
# the same files but the Release, which has one line more, Valid-Until,
# a day after the time that its signatures were made (no later, and no
# earlier than the time make repo started).
(cd "$good" && find . -type f ! -name InRelease ! -name Release.gpg ! -name Release | LC_ALL=C sort) >"$tmp/files"
while read -r name offset valid; do
	before=$(date +%s)
	at "$offset" make -C "$clone" repo BUILD=build SIGNING_KEY=repo@coucou.invalid \
		SIGNING_PASSPHRASE_FILE="$tmp/passphrase" VALID_DAYS=1 </dev/null >"$tmp/out" 2>&1 ||
		{ tail -n 20 "$tmp/out" >&2; fail "$name: make repo VALID_DAYS=1 failed"; }
	after=$(date +%s)
	sig=$(signed "$repo")
	[ "$sig" -ge $((before + offset)) ] && [ "$sig" -le $((after + offset)) ] ||
		fail "$name: signed at $(date -u -d "@$sig"), not between $(date -u -d "@$((before + offset))") and $(date -u -d "@$((after + offset))")"
	expiry=$(sed -n 's/^Valid-Until: //p' "$repo/dists/stable/Release")
	[ -n "$expiry" ] || fail "$name: make repo VALID_DAYS=1 wrote no Valid-Until"
	expiry=$(date -u -d "$expiry" +%s)
	[ $((expiry - 86400)) -le "$sig" ] && [ $((expiry - 86400)) -ge $((before + offset)) ] ||
		fail "$name: valid until $(date -u -d "@$expiry"), signed at $(date -u -d "@$sig")"
	if [ "$expiry" -gt "$(date +%s)" ]; then got=yes; else got=no; fi
	[ "$got" = "$valid" ] || fail "$name: valid until $(date -u -d "@$expiry"): valid now: $got"
	grep -v '^Valid-Until: ' "$repo/dists/stable/Release" | cmp -s - "$dists/Release" ||
		fail "$name: Release is not good's with one line more, Valid-Until"
	(cd "$repo" && find . -type f ! -name InRelease ! -name Release.gpg ! -name Release | LC_ALL=C sort) |
		cmp -s - "$tmp/files" || fail "$name: make repo VALID_DAYS=1 wrote other files"
	while read -r f; do
		cmp -s "$good/$f" "$repo/$f" || fail "$name: make repo VALID_DAYS=1 wrote another $f"
	done <"$tmp/files"
	cp -R "$repo" "$work/srv/$name"
	echo "$name: make repo VALID_DAYS=1 signed it at $(date -u -d "@$sig"), valid until $(date -u -d "@$expiry"); the rest as good's"
done <<-EOF
	expired -172800 no
	resigned 0 yes
EOF

# A repository of a later version: a clone whose version is raised, in a
# commit of its own, later than good's, built for this machine alone.
later=$tmp/later
sh "$(dirname "$0")/../copy-tree.sh" "$src" "$later"
raised=$(echo "$version" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
sed -i "s/^project(coucou VERSION $version /project(coucou VERSION $raised /" "$later/CMakeLists.txt"
now=$(date +%s)
when=$((now > epoch ? now : epoch + 1))
GIT_AUTHOR_NAME=coucou GIT_AUTHOR_EMAIL=coucou@example.org GIT_COMMITTER_NAME=coucou \
	GIT_COMMITTER_EMAIL=coucou@example.org GIT_AUTHOR_DATE="@$when" GIT_COMMITTER_DATE="@$when" \
	GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C "$later" commit -q -a -m "coucou $raised" ||
	fail "the raised version's commit"
{
	cmake -S "$later" -B "$later/build" -DBUILD_TESTING=OFF &&
		cmake --build "$later/build" &&
		(cd "$later/build" && cpack -G DEB) &&
		gpgconf --reload gpg-agent &&
		SIGNING_KEY=repo@coucou.invalid PASSPHRASE_FILE=$tmp/passphrase cmake --build "$later/build" --target repo
} >"$tmp/out" 2>&1 </dev/null || { tail -n 20 "$tmp/out" >&2; fail "the raised version's repository"; }
cp -R "$later/build/repo" "$work/srv/later"
echo "$raised" >"$work/raised"

# One Packages changed, in each of its forms and by-hash copies, as a
# server that hands out another package would: its SHA256 is another.
cp -R "$good" "$work/srv/changed"
host=$(dpkg --print-architecture)
bin=$work/srv/changed/dists/stable/main/binary-$host
[ -f "$bin/Packages" ] || fail "no binary-$host/Packages: this machine's architecture is not in platforms/list"
sed -i 's/^\(SHA256: \)./\1x/' "$bin/Packages"
gzip -9nc <"$bin/Packages" >"$bin/Packages.gz"
xz -c <"$bin/Packages" >"$bin/Packages.xz"
for f in Packages Packages.gz Packages.xz; do
	for sum in SHA256 SHA512; do
		was=$(awk -v p="main/binary-$host/$f" -v s="$sum:" '$1 == s { on = 1; next } /^[^ ]/ { on = 0 } on && $3 == p { print $1 }' \
			"$dists/Release")
		cp "$bin/$f" "$bin/by-hash/$sum/$was"
	done
done
cp -R "$good" "$work/srv/unsigned"
rm "$work/srv/unsigned/dists/stable/InRelease" "$work/srv/unsigned/dists/stable/Release.gpg"
echo "served: good, later ($raised), changed, unsigned, otherkey"

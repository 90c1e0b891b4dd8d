#!/bin/sh
# repo.sh SOURCE WORK: make repo, in a clone of SOURCE, with throwaway
# GnuPG keys, writes an apt repository of every platform's package of
# platforms/list, dated by the commit, with by-hash indexes, signed with
# the key it is given and only when that key can sign:
#
#   SIGNING_KEY             SIGNING_PASSPHRASE_FILE  make repo  build/repo
#   a key with a passphrase the key's                passes     written
#   the same                another file's           fails      as it was
#   the same                none                     fails      as it was
#   a key without one       none                     passes     written: the same Release and Packages
#
# It leaves in WORK, for the apt tests (repo-apt.sh), the repositories
# that a web server serves, one a directory of WORK/srv: good (the
# repository made), later (one of a clone whose version is raised, of
# this machine's platform alone), changed (good, one Packages changed in
# each of its forms), unsigned (good, without InRelease and Release.gpg),
# otherkey (the same Release signed by another key); and the key that
# signed good and later, WORK/key.gpg and armoured WORK/key.asc.
. "$(dirname "$0")/lib.sh"
src=$1 work=$2
rm -rf "$work"
# Under qemu-user, every platform's build in a clone outlasts the test.
emulator=$(sh "$src/tools/emulator")
[ -z "$emulator" ] || { echo "SKIP: this machine's programs run under $emulator, where a clone's make repo, every platform's build, outlasts the test's time"; exit 77; }
export GNUPGHOME="$tmp/gnupg"
trap 'gpgconf --kill all 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir -m 700 "$GNUPGHOME"
mkdir -p "$work/srv"
echo secret >"$tmp/passphrase"
echo wrong >"$tmp/wrong"
gpg --batch --quiet --pinentry-mode loopback --passphrase-file "$tmp/passphrase" \
	--quick-gen-key 'coucou repository <repo@coucou.invalid>' ed25519 sign never 2>"$tmp/err" ||
	fail "gpg: $(cat "$tmp/err")"
gpg --batch --quiet --passphrase '' --quick-gen-key 'another <another@coucou.invalid>' ed25519 sign never 2>"$tmp/err" ||
	fail "gpg: $(cat "$tmp/err")"
gpg --export repo@coucou.invalid >"$work/key.gpg"
gpg --export --armor repo@coucou.invalid >"$work/key.asc"

clone=$tmp/clone
sh "$(dirname "$0")/../copy-tree.sh" "$src" "$clone"
version=$(sed -n 's/^project(coucou VERSION \([^ ]*\) .*/\1/p' "$clone/CMakeLists.txt")
repo=$clone/build/repo
# make_repo PASSPHRASE-FILE MAKE-ARGUMENT...: make repo in the clone, as a
# user would, with no terminal to ask on; the agent has forgotten every
# passphrase, so that only the file can give it.
make_repo() {
	gpgconf --reload gpg-agent
	file=$1
	shift
	make -C "$clone" repo BUILD=build ${file:+SIGNING_PASSPHRASE_FILE="$file"} "$@" \
		</dev/null >"$tmp/out" 2>&1
}
state() { (cd "$repo" && find . -type f | LC_ALL=C sort | xargs sha256sum) 2>/dev/null | sha256sum; }

make_repo "$tmp/passphrase" SIGNING_KEY=repo@coucou.invalid || { tail -n 20 "$tmp/out" >&2; fail "make repo failed"; }
gpgv --keyring "$work/key.gpg" "$repo/dists/stable/InRelease" 2>"$tmp/err" ||
	fail "InRelease is not signed by the key given: $(cat "$tmp/err")"
gpgv --keyring "$work/key.gpg" "$repo/dists/stable/Release.gpg" "$repo/dists/stable/Release" 2>"$tmp/err" ||
	fail "Release.gpg is not a signature of Release by the key given: $(cat "$tmp/err")"
made=$(state)
cp -R "$repo" "$work/srv/good"
echo "the key's passphrase: make repo passes, its signatures check out with that key"

while IFS='|' read -r what file said; do
	if make_repo "$file" SIGNING_KEY=repo@coucou.invalid; then
		fail "passphrase file $what: make repo passed"
	fi
	grep -q "$said" "$tmp/out" || fail "passphrase file $what: make repo did not say \"$said\": $(tail -n 5 "$tmp/out")"
	[ "$(state)" = "$made" ] || fail "passphrase file $what: make repo changed build/repo"
	[ ! -e "$repo.new" ] || fail "passphrase file $what: make repo left $repo.new"
	echo "passphrase file $what: make repo fails saying \"$said\", build/repo as it was"
done <<-EOF
	another file's|$tmp/wrong|Bad passphrase
	none||the GnuPG key repo@coucou.invalid cannot sign with no SIGNING_PASSPHRASE_FILE
EOF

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
[ "$(field Acquire-By-Hash)" = yes ] || fail "Release has no Acquire-By-Hash: yes"
[ "$(field Suite) $(field Codename) $(field Components)" = "stable stable main" ] ||
	fail "Release: suite $(field Suite), codename $(field Codename), components $(field Components)"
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
	grep -qx "Filename: $deb" "$dists/main/binary-$arch/Packages" || fail "binary-$arch/Packages does not name $deb"
done
echo "every architecture ($arches): its package, its Packages (.gz, .xz) listed in Release, by-hash"

# A repository of a later version: a clone whose version is raised,
# built for this machine alone.
later=$tmp/later
sh "$(dirname "$0")/../copy-tree.sh" "$src" "$later"
raised=$(echo "$version" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
sed -i "s/^project(coucou VERSION $version /project(coucou VERSION $raised /" "$later/CMakeLists.txt"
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

#!/bin/sh
# repo.sh OUT EPOCH DEB...: OUT, an apt repository of the packages DEB
# (coucou_VERSION_ARCH.deb, one per architecture), signed with the GnuPG
# key SIGNING_KEY of the environment, whose passphrase, if it has one, is
# read from the file PASSPHRASE_FILE; gpg never asks for it.
# EPOCH is the file that holds the build's date (packaging/dates.cmake),
# the Release file's Date.  With VALID_DAYS=N in the environment, the
# Release is valid until N days after the time it is signed (its
# Valid-Until); without, for ever.
#
# apt-ftparchive writes every index: pool/main/c/coucou/ holds the
# packages, dists/stable/main/binary-ARCH/ their Packages (and .gz,
# .xz) with by-hash copies, dists/stable/ the Release that lists them,
# signed inline (InRelease) and detached (Release.gpg).  The tree is made
# beside OUT and takes OUT's place only once it is signed: a key that
# cannot sign leaves OUT as it was.
set -eu
fail() { echo "make repo: $*" >&2; exit 1; }
[ $# -ge 3 ] || fail "usage: repo.sh OUT EPOCH DEB..."
out=$1 epoch=$(cat "$2")
shift 2
key=${SIGNING_KEY-} passphrase=${PASSPHRASE_FILE-} days=${VALID_DAYS-}
[ -n "$key" ] || fail "SIGNING_KEY names no key to sign the repository with"
case $days in
'') ;;
*[!0-9]* | 0*) fail "VALID_DAYS=$days: a number of days, 1 or more" ;;
esac
command -v apt-ftparchive >/dev/null || fail "apt-ftparchive is missing (apt-utils)"
umask 022
# The suite, as Debian's stable is named, and the fields that name the
# repository; the packages are static, so one suite serves every release.
suite=stable
new=$out.new
tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$new"' EXIT
rm -rf "$new"
mkdir -p "$new/pool/main/c/coucou"
arches=
for deb; do
	[ -f "$deb" ] || fail "no package $deb: make debs makes them"
	name=${deb##*/}
	arch=${name##*_}
	arch=${arch%.deb}
	cp "$deb" "$new/pool/main/c/coucou/"
	mkdir -p "$new/dists/$suite/main/binary-$arch"
	arches="$arches $arch"
done
arches=${arches# }

# Its cache of what each package holds is this run's, never one that
# another run left (it goes by the file's name, and would describe an
# older package of the same name).
cat >"$tmp/generate.conf" <<EOF
Dir { ArchiveDir "."; CacheDir "$tmp"; };
Default { Packages::Compress ". gzip xz"; };
TreeDefault { Directory "pool/\$(SECTION)"; };
Tree "dists/$suite" { Sections "main"; Architectures "$arches"; };
EOF
# apt-ftparchive reports a failure on stderr (E: ...) but may still exit 0.
(cd "$new" && apt-ftparchive -q=2 --no-contents generate "$tmp/generate.conf") >"$tmp/log" 2>&1 &&
	! grep -q '^E:' "$tmp/log" || { cat "$tmp/log" >&2; fail "apt-ftparchive generate failed"; }

stamp() { LC_ALL=C date -u -d "@$1" '+%a, %d %b %Y %H:%M:%S UTC'; }
date=$(stamp "$epoch")
# apt-ftparchive writes a Valid-Until only when given a ValidTime, from
# its own clock, in another form than Date's: the field is given here,
# from the time of the signatures below.
set --
if [ -n "$days" ]; then
	seconds=$((days * 86400))
	expires=$(stamp $(($(date +%s) + seconds)))
	set -- -o APT::FTPArchive::Release::ValidTime="$seconds" -o APT::FTPArchive::Release::Valid-Until="$expires"
fi
(cd "$new" && apt-ftparchive -q=2 \
	-o APT::FTPArchive::Release::Origin=coucou \
	-o APT::FTPArchive::Release::Label=coucou \
	-o APT::FTPArchive::Release::Suite="$suite" \
	-o APT::FTPArchive::Release::Codename="$suite" \
	-o APT::FTPArchive::Release::Date="$date" \
	-o APT::FTPArchive::Release::Architectures="$arches" \
	-o APT::FTPArchive::Release::Components=main \
	-o APT::FTPArchive::Release::Description="coucou, for every Debian release" \
	-o APT::FTPArchive::Release::Acquire-By-Hash=yes \
	-o APT::FTPArchive::DoByHash=true \
	"$@" release "dists/$suite") >"$tmp/Release" 2>"$tmp/log" &&
	! grep -q '^E:' "$tmp/log" || { cat "$tmp/log" >&2; fail "apt-ftparchive release failed"; }
mv "$tmp/Release" "$new/dists/$suite/Release"

# gpg asks nothing: the passphrase is the file's or none.
sign() {
	SIGNING_PASSPHRASE_FILE=$passphrase sh "$(dirname "$0")/../tools/gpg-sign" "$key" "$@" 2>>"$tmp/gpg" ||
		{ cat "$tmp/gpg" >&2; fail "gpg cannot sign with the key $key; $out is left as it was"; }
}
sign --clearsign --output "$new/dists/$suite/InRelease" "$new/dists/$suite/Release"
sign --armor --detach-sign --output "$new/dists/$suite/Release.gpg" "$new/dists/$suite/Release"

rm -rf "$out"
mv "$new" "$out"
echo "$out: $suite main, $arches"

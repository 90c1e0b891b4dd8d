#!/bin/sh
# repo-apt.sh SOURCE WORK SUITE DIR: apt, in a pristine Debian SUITE
# (tools/pristine's, kept in DIR), takes the repositories that
# repo-make.sh left in WORK/srv from a web server on 127.0.0.1, with the
# .sources stanza of docs/repo.md, and nothing else:
#
#   the repository                          apt
#   changed: one Packages changed           refuses it: a hash or size mismatch
#   unsigned: no InRelease, Release.gpg     refuses it: not signed
#   otherkey: signed by another key         refuses it: not signed by the key
#   expired: its Valid-Until passed         refuses it: expired
#   good                                    installs coucou, which prints coucou; shows its Multi-Arch and Homepage
#   good, every other architecture          downloads each one's package, the pool's bytes
#   resigned: expired, signed again         takes it
#   resigned, served as it was 2 days later refuses it: expired (a frozen repository shows)
#   later: the version raised               upgrades coucou to it
#   then good there: older, no Valid-Until  says nothing, keeps later's indexes (a replay that nothing shows)
#   then expired there: older               refuses it: expired (the replay shows)
#   (then apt-get purge)                    leaves no file of coucou, dpkg owns none
. "$(dirname "$0")/lib.sh"
src=$1 work=$2 suite=$3 dir=$4
[ -n "${COUCOU_CACHE-}" ] || skip "COUCOU_CACHE names no download cache, where Debian's faketime comes from"
[ "$(id -u)" -eq 0 ] || skip "not root: a pristine Debian is made and entered as root"

[ -f "$work/raised" ] || skip "repo-make.sh made no repositories to serve"
python=$(command -v python3) || skip "python3 is missing, whose web server serves the repository"
pristine=$src/tools/pristine
tar=$(sh "$pristine" make "$suite" "$dir" 2>"$tmp/err") || skip "no pristine Debian $suite: $(tail -n 3 "$tmp/err")"
version=$(sed -n 's/^project(coucou VERSION \([^ ]*\) .*/\1/p' "$src/CMakeLists.txt")
raised=$(cat "$work/raised")
host=$(dpkg --print-architecture)

root=$work/$suite.root
# The address that serves later, then older repositories: this suite's,
# as the other's test may run at the same time.
live=$suite-live
server=
stop() {
	[ -z "$server" ] || kill "$server" 2>/dev/null || true
	sh "$pristine" remove "$root" || true
	rm -rf "$tmp" "$work/srv/$live"
}
trap stop EXIT
sh "$pristine" unpack "$tar" "$root"
# apt takes nothing from Debian's mirror: the repository alone.
rm -f "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d/"*
rm -rf "$root/var/lib/apt/lists"
mkdir -p "$root/var/lib/apt/lists/partial" "$root/usr/share/keyrings"
cp "$work/key.gpg" "$root/usr/share/keyrings/coucou-archive-keyring.gpg"

# The web server, on a port the system gives it.  Its log is made here:
# the server's own shell opens it later, maybe after the first look.
: >"$tmp/server"
"$python" -u -m http.server 0 --bind 127.0.0.1 --directory "$work/srv" >"$tmp/server" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
	port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$tmp/server")
	[ -z "$port" ] || break
	kill -0 "$server" 2>/dev/null || fail "the web server did not start: $(cat "$tmp/server")"
	sleep 0.1
done
[ -n "$port" ] || fail "the web server did not start: $(cat "$tmp/server")"

inside() { sh "$pristine" within "$root" "$@"; }
# stanza REPOSITORY [inline]: the stanza of docs/repo.md for
# WORK/srv/REPOSITORY, the key in the keyring or inline.
stanza() {
	{
		echo "Types: deb"
		echo "URIs: http://127.0.0.1:$port/$1"
		echo "Suites: stable"
		echo "Components: main"
		if [ "${2-}" = inline ]; then
			echo "Signed-By:"
			sed 's/^$/./; s/^/ /' "$work/key.asc"
		else
			echo "Signed-By: /usr/share/keyrings/coucou-archive-keyring.gpg"
		fi
	} >"$root/etc/apt/sources.list.d/coucou.sources"
}
apt() { inside env DEBIAN_FRONTEND=noninteractive apt-get -q "$@" >"$tmp/apt" 2>&1 </dev/null; }

while IFS='|' read -r repo said; do
	stanza "$repo"
	rm -rf "$root/var/lib/apt/lists/"*
	mkdir "$root/var/lib/apt/lists/partial"
	if apt update; then
		fail "$repo: apt-get update took it: $(cat "$tmp/apt")"
	fi
	said=$(grep -E "$said" "$tmp/apt" | head -n 1) || fail "$repo: apt-get update did not say $said: $(cat "$tmp/apt")"
	if apt install -y coucou; then fail "$repo: apt-get install coucou installed it"; fi
	echo "$repo: apt-get update refuses it: $said"
done <<-EOF
	changed|Hash Sum mismatch|File has unexpected size
	unsigned|is not signed
	otherkey|NO_PUBKEY|Missing key
	expired|is expired
EOF

stanza good
apt update || fail "apt-get update: $(cat "$tmp/apt")"
! grep -E '^(W|E):' "$tmp/apt" || fail "apt-get update warned"
apt install -y --no-install-recommends coucou || fail "apt-get install coucou: $(cat "$tmp/apt")"
out=$(inside coucou) || fail "coucou exited $?"
[ "$out" = coucou ] || fail "coucou printed: $out"
inside apt-cache show coucou >"$tmp/show" || fail "apt-cache show coucou: $(cat "$tmp/show")"
for line in "Multi-Arch: foreign" "Homepage: $(cat "$work/homepage")"; do
	grep -qx "$line" "$tmp/show" || fail "apt-cache show coucou does not show \"$line\": $(cat "$tmp/show")"
done
echo "good: apt-get install coucou, which prints $out; apt-cache show coucou shows Multi-Arch: foreign and its Homepage"

others=$(sh "$src/platforms/table" list arch "arch!=$host" | awk '!seen[$0]++')
for arch in $others; do
	inside dpkg --add-architecture "$arch" || fail "dpkg --add-architecture $arch"
done
apt update || fail "apt-get update with every architecture: $(cat "$tmp/apt")"
mkdir "$root/tmp/download"
chown _apt "$root/tmp/download" 2>/dev/null || chmod 777 "$root/tmp/download"
for arch in $others; do
	inside sh -c 'cd /tmp/download && exec apt-get -q download "coucou:$1"' _ "$arch" >"$tmp/apt" 2>&1 ||
		fail "apt-get download coucou:$arch: $(cat "$tmp/apt")"
	cmp -s "$root/tmp/download/coucou_${version}_$arch.deb" "$work/srv/good/pool/main/c/coucou/coucou_${version}_$arch.deb" ||
		fail "apt-get download coucou:$arch did not get the pool's package"
done
echo "good: apt-get download coucou:ARCH gets the pool's package for $(echo $others)"

# expired, signed again: taken.  Then the server is frozen: two days
# later by the machine's clock (the day the Release was valid for has
# passed), it serves the same files.
stanza resigned
apt update || fail "resigned: apt-get update: $(cat "$tmp/apt")"
! grep -E '^(W|E):' "$tmp/apt" || fail "resigned: apt-get update warned"
# The clock moved by faketime's library, the suite's own, installed there
# from the download cache.
deb=$(sh "$src/tools/fetch" --suite "$suite" "$COUCOU_CACHE" "libfaketime:$host" 2>"$tmp/err") ||
	fail "libfaketime of $suite: $(cat "$tmp/err")"
cp "$deb" "$root/tmp/libfaketime.deb"
inside dpkg -i /tmp/libfaketime.deb >"$tmp/dpkg" 2>&1 || fail "dpkg -i libfaketime: $(cat "$tmp/dpkg")"
lib=$(inside dpkg -L libfaketime | grep '/libfaketime\.so\.1$' | head -n 1)
[ -n "$lib" ] || fail "libfaketime has no libfaketime.so.1"
if inside env LD_PRELOAD="$lib" FAKETIME=+2d FAKETIME_DONT_FAKE_MONOTONIC=1 apt-get -q update >"$tmp/apt" 2>&1 </dev/null; then
	fail "resigned, frozen, two days later: apt-get update took it: $(cat "$tmp/apt")"
fi
said=$(grep 'is expired' "$tmp/apt") || fail "resigned, frozen, two days later: apt-get update did not say is expired: $(cat "$tmp/apt")"
echo "resigned: apt-get update takes it; frozen, two days later, refuses it: $said"

# One address that serves later, then older repositories, as a server
# that replays an older Release would.  Each is a new answer of the
# server's, later than the last (not "not modified").
served=$(($(date +%s) - 60))
serve() {
	rm -rf "$work/srv/$live"
	cp -R "$work/srv/$1" "$work/srv/$live"
	served=$((served + 1))
	find "$work/srv/$live" -exec touch -d "@$served" {} +
}
serve later
stanza "$live" inline
apt update || fail "apt-get update of the later repository: $(cat "$tmp/apt")"
apt upgrade -y || fail "apt-get upgrade: $(cat "$tmp/apt")"
got=$(inside dpkg-query -W -f '${Version}' coucou)
[ "$got" = "$raised" ] || fail "apt-get upgrade left coucou $got, not $raised"
[ "$(inside coucou)" = coucou ] || fail "coucou $raised does not print coucou"
echo "later (the key inline): apt-get upgrade takes coucou $raised"

serve good
apt update || fail "good replayed after later: apt-get update: $(cat "$tmp/apt")"
! grep -E '^(W|E):' "$tmp/apt" || fail "good replayed after later: apt-get update warned"
set -- "$root"/var/lib/apt/lists/*_"${live}"_dists_stable_InRelease
cmp -s "$1" "$work/srv/later/dists/stable/InRelease" || fail "good replayed after later: apt did not keep later's InRelease"
serve expired
if apt update; then fail "expired replayed after later: apt-get update took it: $(cat "$tmp/apt")"; fi
said=$(grep 'is expired' "$tmp/apt") || fail "expired replayed after later: apt-get update did not say is expired: $(cat "$tmp/apt")"
echo "an older Release replayed: without Valid-Until, apt-get update says nothing and keeps later's;" \
	"expired, it refuses it: $said"

apt purge -y coucou || fail "apt-get purge coucou: $(cat "$tmp/apt")"
status=$(inside dpkg-query -W -f '${db:Status-Abbrev}' coucou 2>/dev/null || true)
case $status in "" | un*) ;; *) fail "after apt-get purge, dpkg says coucou is $status" ;; esac
dpkg-deb -c "$work/srv/later/pool/main/c/coucou/coucou_${raised}_$host.deb" | awk '$1 !~ /^d/ { print substr($6, 2) }' >"$tmp/files"
[ -s "$tmp/files" ] || fail "the later package lists no file"
while read -r f; do
	[ ! -e "$root$f" ] || fail "after apt-get purge, $f is still there"
	if inside dpkg -S "$f" >/dev/null 2>&1; then fail "after apt-get purge, dpkg -S says a package owns $f"; fi
done <"$tmp/files"
set -- "$root"/var/lib/dpkg/info/coucou.* "$root"/usr/share/doc/coucou
for f; do [ ! -e "$f" ] || fail "after apt-get purge, ${f#"$root"} is still there"; done
echo "apt-get purge: none of coucou's $(wc -l <"$tmp/files") files left, dpkg owns none"

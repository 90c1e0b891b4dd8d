#!/bin/sh
# reprotest.sh SOURCE: Debian's reprotest builds a copy of SOURCE twice,
# with make -j deb debs image, the second time varying what may differ
# from one builder to another:
#
#   variation       the second build
#   umask           0002
#   locales         LANG and LC_ALL et_EE.UTF-8 (its own sort order)
#   timezone        TZ GMT-14, the first GMT+12
#   build_path      another directory
#   exec_path       one more directory on PATH
#   home            HOME a directory that does not exist
#   num_cpus        more CPUs than the first, which has half of them
#   fileordering    directories list their files shuffled (disorderfs)
#   environment     one more variable
#
# and every Debian package, the image archive and the documents released
# beside it must be the same bytes.  A variation that cannot be made here is left out, saying
# why, and the test is then a skip where the builds agree.  The copies
# take Debian's files from the build's download cache, COUCOU_CACHE.
. "$(dirname "$0")/lib.sh"
src=$1
command -v reprotest >/dev/null || fail "there is no reprotest here"
emulator=$(sh "$src/tools/emulator")
[ -z "$emulator" ] || { echo "SKIP: this machine's programs run under $emulator: two builds of every platform outlast the test's time"; exit 77; }
# reprotest's own work, the two trees and their builds, in $tmp.
export TMPDIR="$tmp"
sh "$(dirname "$0")/../copy-tree.sh" "$src" "$tmp/src"

vary=umask,timezone,build_path,exec_path,home,environment
cannot=
# cannot VARIATION REASON: VARIATION is left out.
cannot() { cannot="$cannot${cannot:+; }$1: $2"; }
if locale -a 2>/dev/null | grep -qix 'et_EE\.utf-\{0,1\}8'; then
	vary=$vary,locales
else
	cannot locales "there is no locale et_EE.UTF-8 (Debian's locales-all has it)"
fi
if [ "$(nproc)" -gt 1 ]; then vary=$vary,num_cpus; else cannot num_cpus "this machine has one CPU"; fi
# The first build has half the CPUs, not reprotest's one, and each
# build uses all it has: the test's time is that of two builds on half
# the machine.
cpus=$(( $(nproc) / 2 ))
[ "$cpus" -ge 1 ] || cpus=1
# disorderfs mounts with FUSE, which may be closed to this user or to
# this machine.
mkdir "$tmp/probe" "$tmp/shuffled"
if ! command -v disorderfs >/dev/null; then
	cannot fileordering "there is no disorderfs here"
elif ! disorderfs -q --shuffle-dirents=yes "$tmp/probe" "$tmp/shuffled" >"$tmp/probe.out" 2>&1; then
	cannot fileordering "disorderfs cannot mount here: $(tail -n 1 "$tmp/probe.out")"
else
	fusermount -u "$tmp/shuffled"
	vary=$vary,fileordering
fi

# Only the variations above: -all leaves out the kernel, ASLR, the time,
# the user and the host name, which this build does not read or which
# need root's configuration of the machine.
# diffoscope shows what differs; without it, only which files do.
diff=
command -v diffoscope >/dev/null || diff=--no-diffoscope
# What is compared: the packages, the archive, and each document that is
# released beside it (packaging/attestations).
artifacts="build/*.deb build/*.oci.tar$(sh "$src/platforms/table" ../packaging/attestations name released=yes |
	sed 's|.*| build/*.&.json|' | tr -d '\n')"
status=0
(cd "$tmp" && reprotest $diff --min-cpus="$cpus" --variations="-all,+$(echo "$vary" | sed 's/,/,+/g')" -s src \
	'make -j"$(nproc)" deb debs image >/dev/null' "$artifacts" -- null) \
	>"$tmp/said" 2>&1 || status=$?
head -n 200 "$tmp/said"
[ "$status" -eq 0 ] && grep -q '^Reproduction successful' "$tmp/said" ||
	fail "reprotest, varying $vary: exit $status"
echo "the same bytes, varying $vary"
[ -z "$cannot" ] || { echo "SKIP: not varied: $cannot"; exit 77; }

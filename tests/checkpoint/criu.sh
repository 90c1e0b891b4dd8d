#!/bin/sh
# criu.sh SRC KEPT WORK COUCOU RESTORE: the program checkpointed and
# restored by criu while it waits on a full pipe (RESTORE, the cases),
# in a Debian 13 whose criu (4.1) can checkpoint on the kernels that
# Debian 12's (3.17) cannot, entered by tools/pristine as its own
# machine: its own root, /proc and /sys.  That Debian with criu is kept
# as KEPT/trixie-criu.tar (or COUCOU_PRISTINE's), made once from the
# pristine one; each run unpacks it afresh in WORK.
set -eu
src=$1 kept=$2 work=$3 coucou=$4 restore=$5
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
pristine() { sh "$src/tools/pristine" "$@"; }

[ "$(id -u)" -eq 0 ] || skip "criu checkpoints as root only, in a Debian 13 that only root can enter"
emulator=$(sh "$src/tools/emulator")
[ -z "$emulator" ] || skip "this machine's programs run under $emulator, which criu cannot checkpoint"

mkdir -p "$work" "$kept"
kept=$(cd "$kept" && pwd) work=$(cd "$work" && pwd)
root=$work/root
trap 'pristine remove "$root" || true' EXIT

tar=${COUCOU_PRISTINE-}/trixie-criu.tar
if [ -z "${COUCOU_PRISTINE-}" ] || [ ! -f "$tar" ]; then
	tar=$kept/trixie-criu.tar
	exec 8>"$kept/trixie-criu.lock"
	flock 8
	if [ ! -f "$tar" ]; then
		base=$(pristine make trixie "$kept" 2>"$work/pristine.log") ||
			skip "no Debian 13 to run its criu in: $(tail -n 1 "$work/pristine.log")"
		pristine unpack "$base" "$root"
		pristine within "$root" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
			apt-get install -y -qq --no-install-recommends criu && apt-get clean' >"$work/criu.log" 2>&1 ||
			skip "Debian 13's criu could not be installed: $(tail -n 1 "$work/criu.log") (the whole log: $work/criu.log)"
		pristine pack "$root" "$tar"
		pristine remove "$root"
	fi
	exec 8>&-
fi

pristine unpack "$tar" "$root"
mkdir "$root/checkpoint"
cp "$coucou" "$root/checkpoint/coucou"
cp "$restore" "$root/checkpoint/restore"
status=0
pristine within "$root" sh -c '
	said=$(criu check 2>&1) ||
		{ echo "SKIP: criu $(criu --version | sed -n "s/^Version: //p") cannot checkpoint here: $said"; exit 77; }
	# A session of its own, whose leader criu can see in this PID namespace.
	exec setsid --wait env COUCOU=/checkpoint/coucou /checkpoint/restore' || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || fail "criu's checkpoints lost the line, or did not run (above)"
exit "$status"

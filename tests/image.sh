#!/bin/sh
# image.sh build SOURCE WORK VERSION: two clones of SOURCE, each built and made
# into an image in storage of its own, give one image ID and one archive,
# byte for byte; the archive is left in WORK for the next step.
#
# image.sh run WORK VERSION POD: the archive, loaded into fresh storage, is
# the same image, and it prints the line under podman run, with and
# without a terminal, and from the Pod manifest POD through podman kube play.
# Exits 77 (skipped) where this machine cannot run containers.
#
# Storage, state and configuration all live under WORK; every container,
# pod and image is removed, and nothing touches a network.
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }

# Whatever its storage options say, podman as root keeps some state of
# its own in /run, /var/tmp and /var/lib/containers.  Run in a mount
# namespace where those are fresh, so that it is all gone with the test.
if [ -z "${IMAGE_TEST_MOUNTS-}" ] && [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
	made=
	[ -d /var/lib/containers ] || { mkdir /var/lib/containers && made=/var/lib/containers; }
	status=0
	IMAGE_TEST_MOUNTS=1 unshare --mount --propagation private sh -c '
		for d in /run /var/tmp /var/lib/containers; do mount -n -t tmpfs tmpfs "$d" || exit 1; done
		exec sh "$0" "$@"' "$0" "$@" || status=$?
	[ -z "$made" ] || rmdir "$made"
	exit $status
fi

# A podman of our own, with storage under $1.
store() {
	mkdir -p "$1/tmp"
	echo "podman --root $1/storage --runroot $1/run --tmpdir $1/tmp --storage-driver vfs"
}

# Removes what a podman of ours made, mounts first, then its files.
discard() {
	p=$(store "$1")
	$p pod rm -af >/dev/null 2>&1 || true
	$p rm -af >/dev/null 2>&1 || true
	$p rmi -af >/dev/null 2>&1 || true
	awk -v d="$1/" 'index($2, d) == 1 { print $2 }' /proc/self/mounts | sort -r |
		while read -r m; do umount "$m"; done
	rm -rf "$1"
}

# A containers.conf for these runs only.  Containers get modest limits,
# since the defaults (a million open files and processes) may be more
# than this machine grants; crun refuses a cgroup v1 or hybrid layout,
# where runc works.
configure() {
	{
		echo '[containers]'
		echo 'default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]'
		echo '[engine]'
		echo 'cgroup_manager = "cgroupfs"'
		echo 'events_logger = "file"'
		if [ "$(stat -fc %T /sys/fs/cgroup)" != cgroup2fs ] && command -v runc >/dev/null; then
			echo 'runtime = "runc"'
		fi
	} >"$1/containers.conf"
	export CONTAINERS_CONF="$1/containers.conf" TMPDIR="$1/tmp"
	mkdir -p "$1/tmp"
}

build() {
	src=$1 work=$2 version=$3
	rm -rf "$work"
	mkdir -p "$work"
	configure "$work"
	trap 'discard "$work/one"; discard "$work/two"; rm -rf "$work/src"' EXIT
	ids=
	for clone in one two; do
		sh "$(dirname "$0")/copy-tree.sh" "$src" "$work/src/$clone"
		made=$(make -s -C "$work/src/$clone" image BUILD=build \
			PODMAN="$(store "$work/$clone")" 2>&1) || fail "make image: $made"
		echo "$made" | grep -q '^localhost/coucou:' || fail "make image said: $made"
		ids="$ids $($(store "$work/$clone") image inspect --format '{{.Id}}' "localhost/coucou:$version")"
	done
	set -- $ids
	[ "$1" = "$2" ] || fail "two clones give two image IDs: $1, $2"
	id_one=$1
	archive=coucou-$version.oci.tar
	cmp "$work/src/one/build/$archive" "$work/src/two/build/$archive" ||
		fail "two clones give two archives"
	if command -v skopeo >/dev/null; then
		skopeo inspect "oci-archive:$work/src/one/build/$archive" >/dev/null ||
			fail "skopeo does not read the archive"
	fi
	cp "$work/src/one/build/$archive" "$work/image.oci.tar"
	echo "$id_one" >"$work/image.id"
	echo "one image from two clones: $id_one, $(sha256sum <"$work/image.oci.tar" | cut -c1-64)"
}

# Whether containers can run here at all, or why not.
cannot_run() {
	[ "$(id -u)" -eq 0 ] || { echo "not root, and rootless podman needs subordinate IDs set up"; return 0; }
	unshare --mount --pid --ipc --uts --net --fork true 2>/dev/null ||
		{ echo "namespaces cannot be made"; return 0; }
	case $(stat -fc %T /sys/fs/cgroup 2>/dev/null) in
	cgroup2fs | tmpfs) ;;
	*) echo "no cgroup file system"; return 0 ;;
	esac
	return 1
}

run() {
	work=$1 tag=localhost/coucou:$2 pod=$3
	links=$(ip -o link 2>/dev/null | cut -d: -f2)
	[ -f "$work/image.oci.tar" ] || fail "no archive in $work: the build step did not run"
	if why=$(cannot_run); then
		echo "SKIP: containers cannot run here: $why"
		exit 77
	fi
	configure "$work"
	trap 'discard "$work/three"; rm -rf "$work"' EXIT
	p=$(store "$work/three")

	$p load -q -i "$work/image.oci.tar" >/dev/null || fail "podman load"
	id=$($p image inspect --format '{{.Id}}' "$tag")
	[ "$id" = "$(cat "$work/image.id")" ] || fail "the loaded image is $id"

	$p run --rm --network=none "$tag" >"$work/out" 2>"$work/err" ||
		fail "podman run: exit $?: $(cat "$work/err")"
	[ "$(od -An -c "$work/out" | tr -s ' ')" = " c o u c o u \n" ] ||
		fail "podman run printed: $(od -An -c "$work/out")"
	$p run --rm -t --network=none "$tag" </dev/null >"$work/out" 2>"$work/err" ||
		fail "podman run -t: $(cat "$work/err")"
	[ "$(od -An -c "$work/out" | tr -s ' ')" = " c o u c o u \r \n" ] ||
		fail "podman run -t printed: $(od -An -c "$work/out")"

	$p kube play --network=none "$pod" >/dev/null 2>"$work/err" ||
		fail "podman kube play: $(cat "$work/err")"
	status=$($p wait coucou-coucou)
	logs=$($p logs coucou-coucou)
	$p kube down "$pod" >/dev/null 2>&1 || true
	[ "$status" = 0 ] || fail "the Pod's container exited $status"
	[ "$logs" = coucou ] || fail "the Pod's log: $logs"
	[ "$(ip -o link 2>/dev/null | cut -d: -f2)" = "$links" ] || fail "a network link was left behind"
	echo "podman load, run, run -t and kube play: the line each time"
}

case ${1-} in
build) build "$2" "$3" "$4" ;;
run) run "$2" "$3" "$4" ;;
*) fail "usage: image.sh build SOURCE WORK VERSION | run WORK VERSION POD" ;;
esac

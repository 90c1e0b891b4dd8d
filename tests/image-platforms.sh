#!/bin/sh
# image-platforms.sh ARCHIVE LIST HOST BUILD WORK: every platform of LIST
# (platforms/list) has its image in the index ARCHIVE, its config naming
# that platform, its layer holding that platform's program from BUILD
# (BUILD/NAME/coucou, the host's BUILD/coucou); and podman, given that
# platform, takes that image from the index and runs it: the line.
# The host's platform HOST runs as it is; the others run through Debian's
# qemu-user-static, on the oldest CPU model that LIST names for them.
#
# qemu's handlers are registered in a binfmt_misc of the test's own: a
# user namespace (root's IDs mapped one to one) that the kernel gives a
# binfmt_misc instance of its own, Linux 6.7 and later.  Nothing is
# registered on the machine, and everything goes with the namespace.
# Exits 77 (skipped) where that cannot be had, or containers cannot run.
set -eu
archive=$1 list=$2 host=$3 build=$4 work=$5
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

# A podman of ours, with storage under WORK.
pm() { podman --root "$work/storage" --runroot "$work/run" --tmpdir "$work/tmp" --storage-driver vfs "$@"; }

inside() {
	mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
		skip "this kernel gives a user namespace no binfmt_misc of its own"
	for d in /run /var/tmp; do mount -n -t tmpfs tmpfs "$d"; done
	mkdir -p "$work/tmp"
	{
		echo '[containers]'
		echo 'default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]'
		echo '[engine]'
		echo 'cgroup_manager = "cgroupfs"'
		echo 'events_logger = "file"'
		echo 'runtime = "runc"'
	} >"$work/containers.conf"
	export CONTAINERS_CONF="$work/containers.conf" TMPDIR="$work/tmp"

	ran=0
	grep '^[a-z]' "$list" | {
		while read -r name platform arch triplet qemu cpu; do
			# Debian has no handler where the kernel runs the code
			# itself (i386 on amd64).
			conf=/usr/lib/binfmt.d/qemu-$qemu.conf
			on=$cpu
			if [ "$platform" = "$host" ] || [ ! -f "$conf" ]; then
				on="this machine's CPU"
			elif [ ! -e "/proc/sys/fs/binfmt_misc/qemu-$qemu" ]; then
				cat "$conf" >/proc/sys/fs/binfmt_misc/register
			fi
			# What the index holds for the platform, read by skopeo.
			os=${platform%%/*} rest=${platform#*/}
			variant=
			case $rest in */*) variant=${rest#*/} ;; esac
			set -- --override-os "$os" --override-arch "${rest%%/*}"
			[ -z "$variant" ] || set -- "$@" --override-variant "$variant"
			config=$(skopeo "$@" inspect --config "oci-archive:$archive") ||
				fail "$platform: not in the index"
			echo "$config" | grep -q "\"architecture\": \"${rest%%/*}\"" ||
				fail "$platform: the config's architecture: $config"
			if [ -n "$variant" ]; then
				echo "$config" | grep -q "\"variant\": \"$variant\"" ||
					fail "$platform: the config's variant: $config"
			fi
			rm -rf "$work/image"
			skopeo "$@" copy -q "oci-archive:$archive" "dir:$work/image" ||
				fail "$platform: skopeo copy"
			program=$build/$name/coucou
			[ "$platform" != "$host" ] || program=$build/coucou
			found=
			for blob in "$work/image/"*; do
				tar -xzOf "$blob" coucou >"$work/coucou" 2>/dev/null || continue
				found=yes
				cmp -s "$work/coucou" "$program" || fail "$platform: the layer holds another program"
			done
			[ -n "$found" ] || fail "$platform: no layer holds /coucou"

			id=$(pm pull -q --platform "$platform" "oci-archive:$archive" 2>"$work/err") ||
				fail "$platform: podman pull: $(cat "$work/err")"
			want=$(echo "$platform" | cut -d/ -f2)
			got=$(pm image inspect --format '{{.Architecture}}' "$id")
			[ "$got" = "$want" ] || fail "$platform: podman took the image for $got"
			pm run --rm --network=none --platform "$platform" --env QEMU_CPU="$cpu" "$id" \
				>"$work/out" 2>"$work/err" || fail "$platform: podman run: exit $?: $(cat "$work/err")"
			[ "$(od -An -c "$work/out" | tr -s ' ')" = " c o u c o u \n" ] ||
				fail "$platform: podman run printed: $(od -An -c "$work/out")"
			echo "$platform ($name, on $on): coucou"
			ran=$((ran + 1))
		done
		[ "$ran" -gt 1 ] || fail "only $ran platform run"
	}
	pm rm -af >/dev/null 2>&1 || true
	pm rmi -af >/dev/null 2>&1 || true
}

# Run as the namespace's root: the maps are written from here, as the
# machine's root, before it goes on.
if [ "${IMAGE_PLATFORMS_INSIDE-}" = 1 ]; then
	inside
	exit 0
fi
[ -f "$archive" ] || fail "no $archive"
[ "$(id -u)" -eq 0 ] || skip "not root: a user namespace mapping root's IDs needs root"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
mkfifo "$work/go"
IMAGE_PLATFORMS_INSIDE=1 unshare --user sh -c 'read -r _ <"$0" && exec unshare --mount --propagation private --fork sh "$@"' \
	"$work/go" "$0" "$@" &
pid=$!
while [ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
	kill -0 "$pid" 2>/dev/null || skip "no user namespace can be made here"
	sleep 0.01
done
echo "0 0 65536" >"/proc/$pid/uid_map"
echo "0 0 65536" >"/proc/$pid/gid_map"
echo go >"$work/go"
status=0
wait "$pid" || status=$?
exit $status

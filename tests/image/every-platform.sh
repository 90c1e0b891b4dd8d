#!/bin/sh
# every-platform.sh ARCHIVE SOURCE HOST BUILD: every platform of
# SOURCE's platforms/list has its image in the index ARCHIVE, its config
# naming that platform, its layer holding that platform's program from
# BUILD (BUILD/NAME/coucou, the host's BUILD/coucou); and podman, given
# that platform, takes that image from the index and runs it: the line.
# The host's platform HOST runs as it is; every other one runs through
# Debian's qemu-user-static, on the oldest CPU model that the list names
# for it, never on this machine's CPU, even where it could run it.
#
# qemu's handlers are registered in a binfmt_misc of the test's own: a
# user namespace (root's IDs mapped one to one) that the kernel gives a
# binfmt_misc instance of its own, Linux 6.7 and later.  Nothing is
# registered on the machine, and everything goes with the namespace.
# Exits 77 (skipped) where that cannot be had, or containers cannot run.
. "$(dirname "$0")/containers.sh"
. "$(dirname "$0")/../../packaging/platform.sh"
archive=$1 src=$2 host=$3 build=$4

inside() {
	mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
		skip "this kernel gives a user namespace no binfmt_misc of its own"
	for d in /run /var/tmp /dev/shm; do mount -n -t tmpfs tmpfs "$d"; done
	begin
	podman_store
	if why=$(cannot_run "$store"); then
		skip "containers cannot run here: $why"
	fi

	ran=0
	sh "$src/platforms/table" list name,platform,qemu,cpu | {
		while read -r name platform qemu cpu; do
			program=$build/$name/coucou
			[ "$platform" != "$host" ] || program=$build/coucou
			# A rule of our own, made from the program: Debian has
			# none where the machine could run it itself (i386 on
			# amd64, 32-bit ARM on arm64), and the kernel's rules
			# come before its own ELF loader.
			on=$cpu
			if [ "$platform" = "$host" ]; then
				on="this machine's CPU"
			elif [ ! -e "/proc/sys/fs/binfmt_misc/qemu-$qemu" ]; then
				emulator=$(command -v "qemu-$qemu-static") ||
					fail "$platform: qemu-$qemu-static is missing"
				sh "$src/tools/binfmt" "qemu-$qemu" "$emulator" "$program" >/proc/sys/fs/binfmt_misc/register ||
					fail "$platform: no binfmt_misc rule for qemu-$qemu-static"
			fi
			# What the index holds for the platform, read by skopeo.
			platform_parts "$platform" || fail "$platform: not a platform"
			set -- --override-os "$os" --override-arch "$arch"
			[ -z "$variant" ] || set -- "$@" --override-variant "$variant"
			config=$(skopeo "$@" inspect --config "oci-archive:$archive") ||
				fail "$platform: not in the index"
			echo "$config" | grep -q "\"architecture\": \"$arch\"" ||
				fail "$platform: the config's architecture: $config"
			if [ -n "$variant" ]; then
				echo "$config" | grep -q "\"variant\": \"$variant\"" ||
					fail "$platform: the config's variant: $config"
			fi
			rm -rf "$scratch/image"
			skopeo "$@" copy -q "oci-archive:$archive" "dir:$scratch/image" ||
				fail "$platform: skopeo copy"
			found=
			for blob in "$scratch/image/"*; do
				tar -xzOf "$blob" coucou >"$scratch/coucou" 2>/dev/null || continue
				found=yes
				cmp -s "$scratch/coucou" "$program" || fail "$platform: the layer holds another program"
			done
			[ -n "$found" ] || fail "$platform: no layer holds /coucou"

			id=$(pm "$store" pull -q --platform "$platform" "oci-archive:$archive" 2>"$scratch/err") ||
				fail "$platform: podman pull: $(cat "$scratch/err")"
			got=$(pm "$store" image inspect --format '{{.Architecture}}' "$id")
			[ "$got" = "$arch" ] || fail "$platform: podman took the image for $got"
			pm "$store" run --rm --network=none --platform "$platform" --env QEMU_CPU="$cpu" "$id" \
				>"$scratch/out" 2>"$scratch/err" || fail "$platform: podman run: exit $?: $(cat "$scratch/err")"
			is_line "$scratch/out" ||
				fail "$platform: podman run printed: $(od -An -c "$scratch/out")"
			echo "$platform ($name, on $on): coucou"
			ran=$((ran + 1))
		done
		[ "$ran" -gt 1 ] || fail "only $ran platform run"
	}
}

# Run as the namespace's root: the maps are written from here, as the
# machine's root, before it goes on.
if [ "${IMAGE_PLATFORMS_INSIDE-}" = 1 ]; then
	inside
	exit 0
fi
unemulated
[ -f "$archive" ] || fail "no $archive"
[ "$(id -u)" -eq 0 ] || skip "not root: a user namespace mapping root's IDs needs root"
go=$(scratch_dir)
trap 'rm -rf "$go"' EXIT
mkfifo "$go/go"
IMAGE_PLATFORMS_INSIDE=1 unshare --user sh -c 'read -r _ <"$0" && exec unshare --mount --net --propagation private --fork sh "$@"' \
	"$go/go" "$0" "$@" &
pid=$!
while [ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
	kill -0 "$pid" 2>/dev/null || skip "no user namespace can be made here"
	sleep 0.01
done
echo "0 0 65536" >"/proc/$pid/uid_map"
echo "0 0 65536" >"/proc/$pid/gid_map"
echo go >"$go/go"
status=0
wait "$pid" || status=$?
exit $status

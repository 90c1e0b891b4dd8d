# containers.sh: what the image tests share; each sources it first.
#
# Each test keeps all it makes (storage, state, configuration, HOME) in a
# short temporary directory of its own, $scratch, and removes it at exit
# with the containers, mounts, processes and cgroups it made.  A test exits
# 77 (skipped) only where containers cannot start: a probe (a container
# from a directory holding a static binary not ours) fails, or the
# namespaces or the daemon that it needs cannot be made; or where this
# machine's programs run under an emulator (unemulated, below).
set -eu
. "$(dirname "$0")/../../packaging/oci.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

# As root, run the test in namespaces of its own: a network holding only
# loopback, so that no link can be left on the host's; fresh /run,
# /var/tmp, /dev/shm and /var/lib/containers, where podman as root keeps
# state of its own whatever its options say; PIDs of its own, so that every process it
# started ends with it.  Where the machine has no /var/lib/containers,
# /var/lib gets a layer of the namespace's own to make it in.  An ordinary
# user can change none of those.
isolate() {
	[ "$(id -u)" -eq 0 ] && [ -z "${IMAGE_TEST_ISOLATED-}" ] || return 0
	unshare --mount --net --pid --fork true 2>/dev/null || skip "namespaces cannot be made here"
	IMAGE_TEST_ISOLATED=1 exec unshare --mount --net --pid --fork --kill-child --mount-proc \
		--propagation private sh -c '
		for d in /run /var/tmp /dev/shm; do mount -n -t tmpfs tmpfs "$d" || exit 1; done
		if [ ! -d /var/lib/containers ]; then
			mkdir /var/tmp/lib /var/tmp/lib/upper /var/tmp/lib/work &&
				mount -n -t overlay overlay \
					-o lowerdir=/var/lib,upperdir=/var/tmp/lib/upper,workdir=/var/tmp/lib/work /var/lib &&
				mkdir /var/lib/containers || exit 1
		fi
		mount -n -t tmpfs tmpfs /var/lib/containers || exit 1
		ip link set lo up && exec sh "$0" "$@"' "$0" "$@"
}

# podman's runroot must be shorter than 50 characters, whatever the path
# of the checkout: hence /tmp rather than the build tree (or TMPDIR).  The
# name holds make check's COUCOU_CHECK, by which tools/leftovers knows
# what the run left (the cgroups of dockerd's too, named after it).
scratch_dir() { mktemp -d "/tmp/coucou.${COUCOU_CHECK:+$COUCOU_CHECK.}XXXXXX"; }

# Where this machine's programs run under an emulator, the two clones'
# make image, which every image test reads, outlast their test's time.
unemulated() {
	emulator=$(sh "$(dirname "$0")/../../tools/emulator")
	[ -z "$emulator" ] || skip "this machine's programs run under $emulator, where two clones' make image outlast the test's time (make distcheck ARCH=... makes the image there and compares it with this machine's)"
}

begin() {
	unemulated
	scratch=$(scratch_dir)
	trap finish EXIT
	mkdir "$scratch/home" "$scratch/tmp"
	export HOME="$scratch/home" TMPDIR="$scratch/tmp" XDG_RUNTIME_DIR="$scratch/tmp"
	export XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
	# Containers get modest limits, since the defaults (a million open
	# files and processes) may be more than this machine grants; crun
	# refuses a cgroup v1 or hybrid layout, where runc works.
	{
		echo '[containers]'
		echo 'default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]'
		echo '[engine]'
		echo 'cgroup_manager = "cgroupfs"'
		echo 'events_logger = "file"'
		[ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] || echo 'runtime = "runc"'
	} >"$scratch/containers.conf"
	export CONTAINERS_CONF="$scratch/containers.conf"
	# podman leaves libpod_parent (and conmon in it) in each controller,
	# and rootless, a lock in /dev/shm.
	parent_was=$(echo /sys/fs/cgroup/*/libpod_parent)
	lock=/dev/shm/libpod_rootless_lock_$(id -u) lock_was=
	[ ! -e "$lock" ] || lock_was=yes
	cleanups=
}

# at_exit COMMAND: runs COMMAND (a function of the test's) when it ends.
# unpack_layout: WORK's archive as an OCI layout in $layout (and $d),
# $scratch/layout, whose blobs oci.sh's blob and add_blob name and add.
unpack_layout() {
	layout=$scratch/layout d=$scratch/layout
	mkdir "$layout"
	tar -xf "$work/image.oci.tar" -C "$layout"
}

at_exit() { cleanups="$1 $cleanups"; }

# A GnuPG home of the test's own, in $scratch; its agent is stopped at exit.
gnupg_home() {
	export GNUPGHOME="$scratch/gnupg"
	mkdir -m 700 "$GNUPGHOME"
	at_exit stop_agent
}
stop_agent() { gpgconf --kill all; gpgconf --remove-socketdir; } 2>/dev/null

finish() {
	status=$?
	for c in $cleanups; do "$c" || true; done
	[ -z "${podman_ids-}" ] || rm_cgroups $podman_ids
	for d in /sys/fs/cgroup/*/libpod_parent; do
		case " $parent_was " in *" $d "*) ;; *) rmdir "$d/conmon" "$d" 2>/dev/null || true ;; esac
	done
	[ -n "$lock_was" ] || rm -f "$lock"
	grep -F " $scratch/" /proc/self/mounts | cut -d' ' -f2 | sort -r |
		while read -r m; do umount "$m" 2>/dev/null || true; done
	rm -rf "$scratch"
	exit "$status"
}

# rm_cgroups NAME...: removes the cgroup directories of these names,
# under any controller, innermost first.
rm_cgroups() {
	for name; do
		find /sys/fs/cgroup -mindepth 2 -maxdepth 4 -type d -name "*$name*" 2>/dev/null
	done | sort -ur | while read -r d; do
		find "$d" -depth -type d -exec rmdir {} + 2>/dev/null || true
	done
}

# pm STORE ARGS...: a podman of the test's own, with storage under STORE.
pm() {
	pm_store=$1
	shift
	mkdir -p "$pm_store/tmp"
	podman --root "$pm_store/storage" --runroot "$pm_store/run" --tmpdir "$pm_store/tmp" \
		--storage-driver vfs "$@"
}

# pm_remember STORE: notes the IDs of its containers and pods, which name
# cgroup directories that podman leaves behind.
pm_remember() {
	podman_ids="${podman_ids-} $(pm "$1" ps -aq --no-trunc 2>/dev/null) $(pm "$1" pod ps -q --no-trunc 2>/dev/null)"
}

# pm_discard STORE: removes what pm STORE made: its containers, pods,
# images, the pause process it keeps when rootless (which it may have
# started even where it made no storage).
pm_discard() {
	if [ -d "$1/storage" ]; then
		pm_remember "$1"
		pm "$1" pod rm -af >/dev/null 2>&1 || true
		pm "$1" rm -af >/dev/null 2>&1 || true
		pm "$1" rmi -af >/dev/null 2>&1 || true
	fi
	[ ! -f "$1/tmp/pause.pid" ] || kill "$(cat "$1/tmp/pause.pid")" 2>/dev/null || true
}

# podman_store: $store, where this test's pm keeps what it makes; that is
# discarded at exit.
podman_store() {
	store=$scratch/store
	at_exit discard_store
}
discard_store() { pm_discard "$store"; }

# cannot_run STORE: why containers cannot run here, if they cannot: starts
# one from a directory holding catatonit alone, with the test's settings,
# as the image's user.
cannot_run() {
	mkdir -p "$scratch/probe"
	cp /usr/bin/catatonit "$scratch/probe/catatonit"
	pm "$1" run --rm --network=none --user 65534:65534 --rootfs "$scratch/probe" /catatonit -V \
		>"$scratch/probe.out" 2>&1 && return 1
	# Rootless, the image's user exists only in subordinate IDs.
	if [ "$(id -u)" -ne 0 ] && ! grep -qs -e "^$(id -un):" -e "^$(id -u):" /etc/subuid; then
		echo "$(id -un) has no subordinate IDs in /etc/subuid, so a rootless container has no user 65534"
	else
		tail -n 3 "$scratch/probe.out"
	fi
}

# start_registry DIR: a registry of the test's own (Debian's
# docker-registry), plain HTTP on 127.0.0.1, its files in DIR, stopped at
# exit; $registry_at is its host:port.
start_registry() {
	mkdir "$1"
	printf 'version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: %s\nhttp:\n  addr: 127.0.0.1:0\n' \
		"$1/data" >"$1/config.yml"
	docker-registry serve "$1/config.yml" >"$1/log" 2>&1 &
	registry=$!
	at_exit stop_registry
	# It listens on a port of the kernel's choosing.
	until port=$(ss -Hltnp | awk -v p="pid=$registry," 'index($0, p) { sub(/.*:/, "", $4); print $4; exit }') &&
		[ -n "$port" ]; do
		kill -0 "$registry" 2>/dev/null || fail "docker-registry: $(cat "$1/log")"
		sleep 0.1
	done
	registry_at=127.0.0.1:$port
}
stop_registry() { kill "$registry" 2>/dev/null && wait "$registry" 2>/dev/null || true; }

# signer_and_puller: the puller's configuration in $conf, in the test's
# HOME, where podman looks; the signer's in $signer, a HOME of its own,
# with the policy of Debian's containers-common, which takes anything.
# Both talk to start_registry's registry over plain HTTP.
# as_signer COMMAND...: runs COMMAND with the signer's HOME.
signer_and_puller() {
	conf=$HOME/.config/containers
	signer=$scratch/signer
	mkdir -p "$conf/registries.d" "$signer/.config/containers/registries.d"
	echo '{"default": [{"type": "insecureAcceptAnything"}]}' >"$signer/.config/containers/policy.json"
	for c in "$conf" "$signer/.config/containers"; do
		printf '[[registry]]\nlocation = "%s"\ninsecure = true\n' "$registry_at" >"$c/registries.conf"
	done
}
as_signer() { HOME=$signer XDG_CONFIG_HOME=$signer/.config "$@"; }

# config_of ARCHIVE: the config digest of the archive's first image, found
# from index.json as an OCI loader finds it.
config_of() {
	index=$(tar -xOf "$1" index.json | jq -r '.manifests[0].digest')
	manifest=$(tar -xOf "$1" "blobs/sha256/${index#sha256:}" | jq -r '.manifests[0].digest')
	tar -xOf "$1" "blobs/sha256/${manifest#sha256:}" | jq -r .config.digest
}

# is_line FILE [CR]: FILE holds the 7 bytes coucou and LF (with CR, 8).
is_line() {
	want=' c o u c o u \n'
	[ $# -eq 1 ] || want=' c o u c o u \r \n'
	[ "$(od -An -c "$1" | tr -s " ")" = "$want" ]
}

# doc_commands DOC: the commands of the markdown file DOC as a user types
# them: its indented lines, one ending in \ joined with the next, a
# trailing comment left out.
doc_commands() {
	awk '/^    / { sub(/^ +/, ""); line = line $0; if (sub(/\\$/, "", line)) next
		sub(/ +# .*$/, "", line); print line; line = "" }' "$1"
}
# doc_block DOC TEXT: the one indented block of DOC that holds TEXT, as it
# is there, unindented; fails unless there is exactly one.
doc_block() {
	awk -v t="$2" '/^    / { b = b substr($0, 5) "\n"; next }
		{ if (index(b, t)) { n++; out = b } b = "" }
		END { if (index(b, t)) { n++; out = b } if (n != 1) exit 1; printf "%s", out }' "$1" ||
		fail "${1##*/} has no one block with $2"
}

#!/bin/sh
# docker.sh WORK VERSION: a dockerd of the test's own (Debian's
# Docker, with its classic image store) loads the archive in WORK and runs
# it; the containerd that dockerd starts imports the same archive and runs
# it too.  dockerd stops at the end, and its files and cgroups go.
. "$(dirname "$0")/containers.sh"
work=$1 tag=localhost/coucou:$2
isolate "$@"
begin
d=$scratch/docker
group=/$(basename "$scratch")
dk() { /usr/bin/docker -H "unix://$d/sock" "$@"; }
ctr() { command ctr -a "$d/run/containerd/containerd.sock" -n coucou "$@"; }

# Debian 13 has the client in a package of its own, docker-cli.
[ -x /usr/bin/docker ] || fail "/usr/bin/docker, the client, is missing"
mkdir "$d"
echo '{}' >"$d/daemon.json"
/usr/sbin/dockerd --config-file "$d/daemon.json" --data-root "$d/data" --exec-root "$d/run" \
	-H "unix://$d/sock" --pidfile "$d/pid" --bridge=none --iptables=false --ip-forward=false \
	--ip-masq=false --userland-proxy=false --storage-driver vfs \
	--exec-opt native.cgroupdriver=cgroupfs --cgroup-parent "$group" >"$d/log" 2>&1 &
dockerd=$!
at_exit stop
stop() {
	kill "$dockerd" 2>/dev/null || return 0
	for _ in $(seq 100); do kill -0 "$dockerd" 2>/dev/null || break; sleep 0.1; done
	kill -9 "$dockerd" 2>/dev/null || true
	wait "$dockerd" 2>/dev/null || true
	rm_cgroups "${group#/}"
}
until dk version >/dev/null 2>&1; do
	kill -0 "$dockerd" 2>/dev/null || skip "dockerd cannot start here: $(tail -n 1 "$d/log")"
	sleep 0.1
done

said=$(dk load -i "$work/image.oci.tar" 2>&1) || fail "docker load: $said"
[ "$said" = "Loaded image: $tag" ] || fail "docker load said: $said"
config=$(config_of "$work/image.oci.tar")
[ "$(dk image inspect --format '{{.Id}}' "$tag")" = "$config" ] ||
	fail "docker loaded $(dk images --no-trunc), not the image $config"

mkdir "$scratch/probe"
cp /usr/bin/catatonit "$scratch/probe/catatonit"
tar -cf - -C "$scratch/probe" catatonit | dk import - coucou-probe >/dev/null
dk run --rm --network=none coucou-probe /catatonit -V >"$scratch/out" 2>&1 ||
	skip "containers cannot run here: $(tail -n 3 "$scratch/out")"

dk run --rm --network=none "$tag" >"$scratch/out" 2>"$scratch/err" ||
	fail "docker run: exit $?: $(cat "$scratch/err")"
is_line "$scratch/out" || fail "docker run printed: $(od -An -c "$scratch/out")"

said=$(ctr images import "$work/image.oci.tar" 2>&1) || fail "ctr images import: $said"
ctr images ls -q | grep -qxF "$tag" || fail "ctr images import said: $said"
ctr run --rm --cgroup "$group/ctr" "$tag" coucou >"$scratch/out" 2>"$scratch/err" ||
	fail "ctr run: exit $?: $(cat "$scratch/err")"
is_line "$scratch/out" || fail "ctr run printed: $(od -An -c "$scratch/out")"
echo "docker $(dk version --format '{{.Server.Version}}') load and run, ctr import and run: the line each time;" \
	"$(dk images --format '{{.Repository}}:{{.Tag}} {{.Size}}' "$tag")"

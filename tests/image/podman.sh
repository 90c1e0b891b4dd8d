#!/bin/sh
# podman.sh WORK VERSION POD: the archive in WORK, loaded into fresh
# storage, is the image it holds, and it prints the line under podman run,
# with and without a terminal, and from the Pod manifest POD (the
# restricted one) through podman kube play.
. "$(dirname "$0")/containers.sh"
work=$1 tag=localhost/coucou:$2 pod=$3
isolate "$@"
begin
podman_store

pm "$store" load -q -i "$work/image.oci.tar" >"$scratch/out" 2>&1 || fail "podman load: $(cat "$scratch/out")"
config=$(config_of "$work/image.oci.tar")
[ "sha256:$(pm "$store" image inspect --format '{{.Id}}' "$tag")" = "$config" ] ||
	fail "podman loaded $(pm "$store" images --no-trunc), not the image $config"
if why=$(cannot_run "$store"); then
	skip "containers cannot run here: $why"
fi

pm "$store" run --rm --network=none "$tag" >"$scratch/out" 2>"$scratch/err" ||
	fail "podman run: exit $?: $(cat "$scratch/err")"
is_line "$scratch/out" || fail "podman run printed: $(od -An -c "$scratch/out")"
pm "$store" run --rm -t --network=none "$tag" </dev/null >"$scratch/out" 2>"$scratch/err" ||
	fail "podman run -t: exit $?: $(cat "$scratch/err")"
is_line "$scratch/out" cr || fail "podman run -t printed: $(od -An -c "$scratch/out")"

pm "$store" kube play --network=none "$pod" >/dev/null 2>"$scratch/err" ||
	fail "podman kube play: $(cat "$scratch/err")"
status=$(pm "$store" wait coucou-coucou)
logs=$(pm "$store" logs coucou-coucou)
pm_remember "$store"
pm "$store" kube down "$pod" >/dev/null 2>&1 || true
[ "$status" = 0 ] || fail "the Pod's container exited $status"
[ "$logs" = coucou ] || fail "the Pod's log: $logs"
echo "podman load, run, run -t and kube play: the line each time; $(pm "$store" images --format '{{.Repository}}:{{.Tag}} {{.Size}}')"

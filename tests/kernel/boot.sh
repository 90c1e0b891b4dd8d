#!/bin/sh
# boot.sh WORK KERNELS PLATFORM PROGRAM BEHAVIOUR ROWS QEMU MACHINE CPU CONSOLE MEMORY PACKAGES:
# the behaviour tests ROWS (a --gtest_filter) of PLATFORM's PROGRAM, and
# the program as the machine's PID 1 with its reader gone, on a kernel
# of fetch-kernels.sh's (the directory KERNELS: kernel, busybox, version),
# booted by qemu-system-QEMU with TCG and MEMORY MiB, with the tests
# built for the machine (BEHAVIOUR) as its init's work.  WORK is made afresh and
# removed after.  Exit status 77 (a skip) where qemu-system-QEMU is
# missing (PACKAGES, comma-separated, are Debian's packages of it),
# saying why; a kernel that does not boot to the init is a failure,
# shown by the console's last lines.
set -eu
[ $# -eq 12 ] || {
	echo "usage: boot.sh WORK KERNELS PLATFORM PROGRAM BEHAVIOUR ROWS QEMU MACHINE CPU CONSOLE MEMORY PACKAGES" >&2
	exit 2
}
work=$1 kernels=$2 platform=$3 program=$4 behaviour=$5 rows=$6 qemu=$7 machine=$8 cpu=$9
console=${10} memory=${11} packages=${12}
here=$(cd "$(dirname "$0")" && pwd)
deadline=150 # seconds, for the whole boot: a busy machine emulates slowly

vm=$(command -v "qemu-system-$qemu") || {
	echo "SKIP: qemu-system-$qemu is missing; it comes with Debian's $(echo "$packages" | sed 's/?//g; s/,/ or /g')"
	exit 77
}
# Under qemu-user, qemu-system's TCG is emulated in turn: a kernel takes
# most of the deadline to boot, and the rows do not end within it.
emulator=$(sh "$here/../../tools/emulator")
[ -z "$emulator" ] || {
	echo "SKIP: this machine's programs run under $emulator, qemu-system's too: only a machine that runs them on its CPU boots the kernels in time"
	exit 77
}

rm -rf "$work"
mkdir -p "$work/root/bin"
trap 'rm -rf "$work"' EXIT
cp "$kernels/busybox" "$work/root/bin/busybox"
cp "$program" "$work/root/coucou"
cp "$behaviour" "$work/root/behaviour"
cp "$here/../vm/init.sh" "$work/root/init"
chmod 755 "$work/root/init"
printf 'rows=%s\n' "$rows" >"$work/root/vm.conf"
sh "$here/cpio.sh" "$work/root" init vm.conf coucou behaviour bin bin/busybox >"$work/initrd"

echo "$platform on Linux $(cat "$kernels/version"): qemu-system-$qemu -M $machine -cpu $cpu, $memory MiB"
start=$(date +%s.%N)
timeout -k 5 "$deadline" "$vm" -M "$machine" -cpu "$cpu" -m "$memory" -accel tcg \
	-display none -nodefaults -no-user-config -no-reboot -monitor none -serial stdio \
	-kernel "$kernels/kernel" -initrd "$work/initrd" \
	-append "console=$console panic=-1 quiet" </dev/null >"$work/console" 2>&1 &
pid=$!
# qemu's peak resident memory, read while it runs (timeout's child).
peak=0
while kill -0 "$pid" 2>/dev/null; do
	vm_pid=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null || true)
	now=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/${vm_pid% }/status" 2>/dev/null || true)
	[ -z "$now" ] || peak=$now
	sleep 0.2
done
status=0
wait "$pid" || status=$?
end=$(date +%s.%N)
seconds=$(echo "$start $end" | awk '{ printf "%.1f", $2 - $1 }')
ended="qemu ended with status $status after $seconds s, its peak resident memory $((peak / 1024)) MiB"

# qemu ends with status 0 when the machine does (a panic reboots it,
# which -no-reboot makes the end), 124 or 137 at the deadline, 1 when it
# cannot start.  A machine that the table says boots and that never ran
# its init is a fault of the table's or of ours, whichever it ended by.
if ! grep -q '^vm: init at' "$work/console"; then
	echo "$ended"
	case $status in
	0) why="Linux $(cat "$kernels/version") did not boot to its init (console=$console)" ;;
	124 | 137) why="Linux $(cat "$kernels/version") did not boot to its init within $deadline s (console=$console)" ;;
	*) why="qemu-system-$qemu did not start" ;;
	esac
	if [ -s "$work/console" ]; then
		echo "FAIL: $why; the console's last lines:"
		tail -n 20 "$work/console"
	else
		echo "FAIL: $why; the console stayed empty"
	fi
	exit 1
fi
cat "$work/console"
echo "$ended"
fail=
grep -q '^vm: behaviour ended with 0 ' "$work/console" || fail="$fail; a behaviour row failed"
# The machine's PID 1, its reader gone: exit status 1, which the kernel
# reports as it panics.
grep -q 'Attempted to kill init! exitcode=0x00000100' "$work/console" ||
	fail="$fail; as the machine's PID 1 with its reader gone it did not end in exit status 1"
[ -z "$fail" ] || { echo "FAIL${fail#;}"; exit 1; }
echo "machine_pid_1.reader_gone_ends_in_exit_1: OK"

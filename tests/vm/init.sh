#!/bin/busybox sh
# The first process of the virtual machine that kernel/boot.sh boots, with
# busybox, the program (/coucou) and the behaviour tests built for it
# (/behaviour) beside it, and /vm.conf saying the rows.
# The tests' report goes to the console; then the program itself becomes
# the machine's PID 1 with its reader gone, which ends the machine.
/bin/busybox mkdir -p /usr/bin /sbin /usr/sbin /proc /dev /tmp
/bin/busybox --install -s
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mount -t tmpfs tmp /tmp
ip link set lo up
. /vm.conf
echo "vm: init at $(cut -d ' ' -f 1 /proc/uptime) s, $(grep MemTotal /proc/meminfo)"
COUCOU=/coucou TMPDIR=/tmp \
	/behaviour --gtest_filter="$rows" --gtest_color=no
echo "vm: behaviour ended with $? at $(cut -d ' ' -f 1 /proc/uptime) s"

# A pipe whose reader has gone on descriptor 1: the FIFO is opened for
# reading and writing, then for writing, and the first one closed.
mkfifo /tmp/gone
exec 4<>/tmp/gone >/tmp/gone 4<&-
exec /coucou

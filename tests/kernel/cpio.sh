#!/bin/sh
# cpio.sh DIR PATH...: the directories and files PATH of DIR, in that
# order, as a cpio archive in the "newc" format that Linux unpacks as its
# initramfs, on standard output; owned by root, dated 0.
set -eu
dir=$1
shift
# Zeros up to the next multiple of 4 bytes, after N.
pad() { head -c $(((4 - $1 % 4) % 4)) /dev/zero; }
# entry NAME MODE SIZE: a header and the name.
entry() {
	printf '070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X' \
		"$ino" "$2" 0 0 1 0 "$3" 0 0 0 0 $((${#1} + 1)) 0
	printf '%s\0' "$1"
	pad $((110 + ${#1} + 1))
}
ino=0
for path; do
	ino=$((ino + 1))
	if [ -d "$dir/$path" ]; then
		entry "$path" $((0040755)) 0
	else
		[ -x "$dir/$path" ] && mode=$((0100755)) || mode=$((0100644))
		size=$(wc -c <"$dir/$path")
		entry "$path" "$mode" "$size"
		cat "$dir/$path"
		pad "$size"
	fi
done
ino=0
entry TRAILER!!! 0 0

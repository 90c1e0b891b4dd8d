#!/bin/sh
# no-qemu.sh SOURCE TRIPLET CTEST: on a host without qemu-user-static,
# SOURCE's tests configure (make check's CMake line), and each platform
# but the host's (TRIPLET, its compiler's) is one test under its labels,
# which skips saying that it is not tested, why, and what to install.
# That host is this one, in a mount namespace of the test's own, where
# each qemu-*-static that CMake would find is covered by a file that is
# not executable.
. "$(dirname "$0")/../package/lib.sh"
src=$1 triplet=$2 ctest=$3

# An ordinary user covers them in a user namespace of its own.
own=
[ "$(id -u)" -eq 0 ] || own=--map-root-user
unshare $own --mount true 2>"$tmp/err" || skip "no mount namespace can be made here: $(cat "$tmp/err")"

: >"$tmp/blank"
chmod 644 "$tmp/blank"
tree=$tmp/tree
unshare $own --mount sh -c '
	blank=$1 src=$2 tree=$3
	# Where find_program looks: PATH, then the system'\''s own directories.
	for dir in $(echo "$PATH" | tr : " ") /usr/local/bin /usr/local/sbin /usr/bin /usr/sbin /bin /sbin /opt/bin; do
		for program in "$dir"/qemu-*-static; do
			[ ! -f "$program" ] || mount --bind "$blank" "$program" || exit
		done
	done
	cmake -S "$src" -B "$tree" -DBUILD_TESTING=ON -DCOUCOU_PLATFORMS=ON' _ \
	"$tmp/blank" "$src" "$tree" >"$tmp/configure" 2>&1 ||
	fail "configuring without qemu-user-static failed: $(cat "$tmp/configure")"
found=$(sed -n 's/^QEMU_STATIC_[^:]*:FILEPATH=\(.*[^D]\)$/\1/p' "$tree/CMakeCache.txt" | grep -v -- '-NOTFOUND$' || true)
[ -z "$found" ] || fail "CMake still found: $found"

# Each platform of the list but the host's, once, with its qemu.
sh "$src/platforms/table" list name,qemu "triplet!=$triplet" | sort -u >"$tmp/platforms"
[ -s "$tmp/platforms" ] || fail "platforms/list has no platform but the host's"
while read -r name qemu; do
	want="SKIP: qemu-$qemu-static is missing, so $name is not tested; install it with: apt-get install qemu-user-static"
	for label in platforms "$name"; do
		# Listed under both labels, and no behaviour test of its own.
		"$ctest" --test-dir "$tree" -N -L "^$label\$" >"$tmp/listed" 2>&1 || fail "ctest -N -L $label: $(cat "$tmp/listed")"
		grep -q "Test *#[0-9]*: $name\.not_tested\$" "$tmp/listed" ||
			fail "ctest -L $label does not list $name.not_tested: $(cat "$tmp/listed")"
		! grep "Test *#[0-9]*: $name\." "$tmp/listed" | grep -v "\.not_tested\$" ||
			fail "ctest -L $label lists $name's behaviour tests"
	done
	status=0
	"$ctest" --test-dir "$tree" -R "^$name\\.not_tested\$" --output-junit "$tmp/run.xml" >"$tmp/run" 2>&1 || status=$?
	[ "$status" -eq 0 ] || fail "ctest: exit $status for a skip: $(cat "$tmp/run")"
	grep -q "Test *#[0-9]*: $name\.not_tested .*Skipped" "$tmp/run" || fail "$name.not_tested did not skip: $(cat "$tmp/run")"
	grep -qF "<system-out>$want" "$tmp/run.xml" || fail "$name.not_tested does not say: $want; it says: $(cat "$tmp/run.xml")"
	echo "$name: $want"
done <"$tmp/platforms"

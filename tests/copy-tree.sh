#!/bin/sh
# copy-tree.sh SOURCE DEST: the files that SOURCE's git tracks, as they
# are in its work tree (changes not yet committed, and new files added to
# the index, included; untracked files left out), in a clone of SOURCE's
# history at DEST, at SOURCE's last commit, whose date the build reads.
# Outside git, all but the build trees.
set -eu
src=$1 dest=$2
if ! git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	mkdir -p "$dest"
	(cd "$src" && tar -cf - --exclude='./build*' .) | tar -xf - -C "$dest"
	exit 0
fi
# A repository of its own, with copies of the objects rather than links
# to SOURCE's, which the caller may hand to another user.  Its index is
# the last commit's, so that git sees the change under test as a change.
git clone -q --no-hardlinks --no-checkout "$src" "$dest"
git -C "$dest" update-ref --no-deref HEAD "$(git -C "$src" rev-parse HEAD)"
git -C "$dest" read-tree HEAD
# A file deleted from the work tree is listed both as tracked and as
# deleted: listed once, it is there to copy.
(cd "$src" && git ls-files -z --cached --deleted | sort -z | uniq -z -u | tar -cf - --null -T -) |
	tar -xf - -C "$dest"

#!/bin/sh
# copy-tree.sh SOURCE DEST: copies the tree as git sees it, with its
# history, for the commit date; outside git, all but the build trees.
set -eu
mkdir -p "$2"
if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	(cd "$1" && { git ls-files -co --exclude-standard; echo .git; } | tar -cf - -T -) |
		tar -xf - -C "$2"
else
	(cd "$1" && tar -cf - --exclude='./build*' .) | tar -xf - -C "$2"
fi

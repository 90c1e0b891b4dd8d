#!/bin/sh
# dates.sh SOURCE: the man page's date and the Debian package's
# timestamps are the last commit's, and after a new commit make deb gives
# the new commit's, with no configure by hand: on a branch, on one whose
# ref is packed, on a detached HEAD and in a worktree.
. "$(dirname "$0")/lib.sh"
src=$1
unset SOURCE_DATE_EPOCH
export GIT_AUTHOR_NAME=coucou GIT_AUTHOR_EMAIL=coucou@example.org
export GIT_COMMITTER_NAME=coucou GIT_COMMITTER_EMAIL=coucou@example.org
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

# commit DIR DAY: an empty commit made on DAY, at noon.
commit() {
	GIT_AUTHOR_DATE="$2T12:00:00Z" GIT_COMMITTER_DATE="$2T12:00:00Z" \
		git -C "$1" commit -q --allow-empty -m "$2"
}

# deb DIR DAY MAN_DATE: make deb in DIR dates the man page and the
# package's files DAY.
deb() {
	make -C "$1" deb BUILD=build >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; fail "make deb in $1"; }
	grep -qx ".Dd $3" "$1/build/coucou.1" || fail "$case: the man page says $(grep '^.Dd' "$1/build/coucou.1")"
	when=$(dpkg-deb --fsys-tarfile "$1"/build/coucou_*_amd64.deb | tar -tvf - ./usr/bin/coucou)
	case $when in
	*" $2 "*) ;;
	*) fail "$case: the package has $when, not $2" ;;
	esac
}

# A repository of our own, whose one commit is from 2001.
sh "$(dirname "$0")/copy-tree.sh" "$src" "$tmp/repo"
rm -rf "$tmp/repo/.git"
git -C "$tmp/repo" init -q -b main
git -C "$tmp/repo" add -A
commit "$tmp/repo" 2001-02-03

for case in branch packed detached worktree; do
	dir=$tmp/$case
	git clone -q "$tmp/repo" "$dir"
	case $case in
	packed) git -C "$dir" pack-refs --all ;;
	detached) git -C "$dir" checkout -q --detach ;;
	worktree)
		git -C "$dir" worktree add -q -b other "$tmp/$case-tree"
		dir=$tmp/$case-tree
		;;
	esac
	deb "$dir" 2001-02-03 "February 3, 2001"
	commit "$dir" 2005-06-07
	deb "$dir" 2005-06-07 "June 7, 2005"
done
echo "the dates follow a new commit: on a branch, packed, detached and in a worktree"

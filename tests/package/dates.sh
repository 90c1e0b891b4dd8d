#!/bin/sh
# dates.sh SOURCE: the man page's date, the Debian package's timestamps
# and its changelog's date are the last commit's (when it was committed,
# not when its change was written), and after a new commit make deb gives
# the new commit's, with no configure by hand: on a branch, on one whose
# ref is packed, on a detached HEAD and in a worktree.  One build tree
# goes through the first three in turn; the worktree has its own.  The
# changelog is one that dpkg-parsechangelog reads without a warning, of
# the package's name, version and maintainer, an urgency that Debian
# has, and its date in Debian's form.
. "$(dirname "$0")/lib.sh"
src=$1
unset SOURCE_DATE_EPOCH
export GIT_AUTHOR_NAME=coucou GIT_AUTHOR_EMAIL=coucou@example.org
export GIT_COMMITTER_NAME=coucou GIT_COMMITTER_EMAIL=coucou@example.org
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

# commit DIR DAY: an empty commit made on DAY, at noon, of a change
# written long before (its author date), which dates nothing.
commit() {
	GIT_AUTHOR_DATE=1999-12-31T23:00:00Z GIT_COMMITTER_DATE="$2T12:00:00Z" \
		git -C "$1" commit -q --allow-empty -m "$2"
}

# changelog FIELD: the package's changelog's, as dpkg-parsechangelog reads it.
changelog() { sed -n "s/^$1: //p" "$tmp/parsed"; }

# deb DIR DAY: make deb in DIR dates the man page, the package's files
# and its changelog DAY, at noon.
deb() {
	make -C "$1" deb BUILD=build >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; fail "make deb in $1"; }
	said=$(date -u -d "$2" '+%B %-d, %Y')
	grep -qx ".Dd $said" "$1/build/coucou.1" || fail "$case: the man page says $(grep '^.Dd' "$1/build/coucou.1")"
	package=$(ls "$1"/build/coucou_*.deb)
	when=$(dpkg-deb --fsys-tarfile "$package" | tar -tvf - ./usr/bin/coucou)
	case $when in
	*" $2 "*) ;;
	*) fail "$case: the package has $when, not $2" ;;
	esac
	dpkg-deb --fsys-tarfile "$package" | tar -xOf - ./usr/share/doc/coucou/changelog.gz | gzip -dc >"$tmp/changelog"
	dpkg-parsechangelog -l "$tmp/changelog" >"$tmp/parsed" 2>"$tmp/warnings" && [ ! -s "$tmp/warnings" ] ||
		fail "$case: dpkg-parsechangelog: $(cat "$tmp/warnings") in $(cat "$tmp/changelog")"
	case $(changelog Urgency) in
	low | medium | high | emergency | critical) ;;
	*) fail "$case: the changelog's urgency, $(changelog Urgency), is none of Debian's" ;;
	esac
	got="$(changelog Source) $(changelog Version), $(changelog Maintainer), $(changelog Date)"
	want="$(dpkg-deb -f "$package" Package) $(dpkg-deb -f "$package" Version), $(dpkg-deb -f "$package" Maintainer),"
	want="$want $(LC_ALL=C date -u -R -d "$2T12:00:00Z")"
	[ "$got" = "$want" ] || fail "$case: the changelog says $got, not $want"
}

# A repository of our own, whose one commit is from 2001.
sh "$(dirname "$0")/../copy-tree.sh" "$src" "$tmp/repo"
rm -rf "$tmp/repo/.git"
git -C "$tmp/repo" init -q -b main
git -C "$tmp/repo" add -A
commit "$tmp/repo" 2001-02-03
dir=$tmp/clone
git clone -q "$tmp/repo" "$dir"
case=clone
deb "$dir" 2001-02-03

case=branch
commit "$dir" 2002-03-04
deb "$dir" 2002-03-04
case=packed
git -C "$dir" pack-refs --all
commit "$dir" 2003-04-05
deb "$dir" 2003-04-05
case=detached
git -C "$dir" checkout -q --detach
commit "$dir" 2004-05-06
deb "$dir" 2004-05-06

case=worktree
git -C "$dir" worktree add -q -b other "$tmp/worktree"
deb "$tmp/worktree" 2004-05-06
commit "$tmp/worktree" 2005-06-07
deb "$tmp/worktree" 2005-06-07
echo "the dates follow a new commit: on a branch, packed, detached and in a worktree"

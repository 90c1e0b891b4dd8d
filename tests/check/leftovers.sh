#!/bin/sh
# leftovers.sh SOURCE: tools/leftovers, around a command that leaves each
# thing in turn, names what the command left and nothing else, and exits
# as a user would expect:
#
#   the command                                   exit   named
#   leaves nothing                                0      nothing
#   leaves nothing, fails                         3      nothing
#   leaves sleep 600                              1      the process
#   leaves sleep 600 in a session of its own      1      the process
#   leaves a file in TMPDIR                       1      the file
#   leaves /tmp/coucou.COUCOU_CHECK.x             1      the directory
#   starts sleep 600 carrying another run's word  0      nothing (not its)
#   starts sleep 600 without COUCOU_CHECK, apart  0      nothing (as root: not its)
#                                                 1      the process (as a user: as
#                                                        podman's pause process)
#   writes a tree in HOME                         0      nothing (as root: listed as new)
#                                                 1      its top (as a user: as npm's cache)
#
# What the command starts, it writes the PID of to $tmp/pids, and this
# test stops it.
. "$(dirname "$0")/../package/lib.sh"
leftovers=$1/tools/leftovers
stop() {
	[ ! -s "$tmp/pids" ] || kill $(cat "$tmp/pids") 2>/dev/null || true
	: >"$tmp/pids"
}
trap 'stop; rm -rf "$tmp"' EXIT
export pids="$tmp/pids"
# HOME, which the command writes in, and which leftovers reads whole.
export HOME="$tmp/home"
mkdir "$HOME"

# A process of sleep 600 is named by its command line, which, where
# binfmt_misc hands every program to an emulator, is the emulator's,
# given sleep's path.
emulator=$(sh "$1/tools/emulator")
sleeping="sleep 600"
[ -z "$emulator" ] || sleeping="$emulator $(command -v sleep) 600"
# What an ordinary user's run is blamed for, beyond what carries its word.
apart="0|" home="0|"
if [ "$(id -u)" -ne 0 ]; then
	apart="1|process PID ($(id -un)): $sleeping" home="1|file $HOME/.npm"
fi

while IFS='|' read -r want named what command; do
	[ -n "$want" ] || continue
	got=0
	"$leftovers" "$tmp/out" sh -c "$command" || got=$?
	said=$(cat "$tmp/out/leftovers")
	stop
	# What it named, with the run's word and PIDs written as such (the
	# word of the run that runs this test may be in HOME's path).
	word=$(sed -n 's#^file /tmp/coucou\.\([0-9a-f]*\)\(/f\|\.x\)$#\1#p' "$tmp/out/leftovers" | head -n 1)
	said=$(echo "$said" | sed "s/^process [0-9]* /process PID /${word:+; s/$word/WORD/}")
	[ "$got" = "$want" ] || fail "$what: exit $got, not $want; it named: $said"
	[ "$said" = "$named" ] || fail "$what: it named '$said', not '$named'"
	[ -z "$word" ] || rm -rf "/tmp/coucou.$word" "/tmp/coucou.$word.x"
	echo "$what: exit $got${said:+, it named: $said}"
done <<EOF
0||leaves nothing|true
3||leaves nothing, fails|exit 3
1|process PID ($(id -un)): $sleeping|leaves sleep 600|sleep 600 & echo \$! >"\$pids"
1|process PID ($(id -un)): $sleeping|leaves sleep 600 in a session of its own|setsid sleep 600 & echo \$! >"\$pids"
1|file /tmp/coucou.WORD/f|leaves a file in TMPDIR|: >"\$TMPDIR/f"
1|file /tmp/coucou.WORD.x|leaves /tmp/coucou.COUCOU_CHECK.x|mkdir "/tmp/coucou.\$COUCOU_CHECK.x"
0||starts sleep 600 carrying another run's word|COUCOU_CHECK=0 setsid sleep 600 & echo \$! >"\$pids"
$apart|starts sleep 600 without COUCOU_CHECK, apart|env -i PATH="\$PATH" setsid sleep 600 & echo \$! >"\$pids"
$home|writes a tree in HOME|mkdir -p "\$HOME/.npm/_cacache" && : >"\$HOME/.npm/_cacache/index"
EOF

#!/bin/sh
# vex.sh INPUTS TABLE ID TIME PRODUCT DIGEST: writes an OpenVEX document
# about the image DIGEST (sha256:HEX), named PRODUCT, whose program was
# linked as INPUTS says (inputs.sh): a statement for each vulnerability of
# TABLE (packaging/vulnerabilities) that a linked package's version has.
# It is "fixed" where the package's Debian changelog names it (Debian
# applied the fix), else "affected" where one of the vulnerability's
# object files is among those the program was linked from, and else
# "not_affected", the code not being present.  ID is the document's @id,
# TIME its timestamp.  Its OpenVEX version is that of the row vex of
# packaging/attestations.
set -eu
[ $# -eq 6 ] || { echo "usage: vex.sh INPUTS TABLE ID TIME PRODUCT DIGEST" >&2; exit 2; }
inputs=$1 table=$2 id=$3 time=$4 product=$5 digest=$6
format=$(sh "$(dirname "$0")/../platforms/table" ../packaging/attestations version name=vex)
[ -n "$format" ] || { echo "vex.sh: packaging/attestations has no row vex to give its version" >&2; exit 2; }

[ -r "$inputs" ] || { echo "vex.sh: cannot read $inputs" >&2; exit 1; }

# id|package|version|arch|status|linked|files: each vulnerability of a
# linked package's version, and the vulnerable file that was linked, if
# any.  The loops read their files, not a pipe, so that a failure in them
# fails vex.sh.
statements=$(while read -r cve packages introduced fixed files _; do
	case $cve in '' | '#'*) continue ;; esac
	while read -r kind name version arch _; do
		[ "$kind" = linked ] || continue
		case ",$packages," in *",$name,"*) ;; *) continue ;; esac
		dpkg --compare-versions "$version" ge "$introduced" && dpkg --compare-versions "$version" lt "$fixed" ||
			continue
		grep -q "^object $name " "$inputs" ||
			{ echo "vex.sh: $inputs says nothing of what was linked from $name" >&2; exit 1; }
		linked=
		for f in $(echo "$files" | tr , ' '); do
			linked=$(awk -v p="$name" -v f="${f%.o}" '$1 == "object" && $2 == p {
				m = $3; sub(/\.l?o$/, "", m); if (m == f) { print $3; exit } }' "$inputs")
			[ -z "$linked" ] || break
		done
		status=not_affected
		[ -z "$linked" ] || status=affected
		! grep -qx "fixes $name $cve" "$inputs" || status=fixed
		echo "$cve|$name|$version|$arch|$status|$linked|$files"
	done <"$inputs"
done <"$table")
jq -n --arg lines "$statements" --arg id "$id" --arg time "$time" --arg product "$product" \
	--arg digest "${digest#sha256:}" --arg format "$format" '
	{"@context": "https://openvex.dev/ns/v\($format)", "@id": $id, author: "The coucou developers",
	timestamp: $time, version: 1,
	statements: [$lines | split("\n")[] | select(. != "")
		| split("|") | . as [$cve, $name, $version, $arch, $status, $linked, $files]
		| {vulnerability: {name: $cve},
		products: [{"@id": $product, hashes: {"sha-256": $digest},
			subcomponents: [{"@id": "pkg:deb/debian/\($name)@\($version | @uri)?arch=\($arch)"}]}],
		status: $status}
		+ if $status == "fixed" then
			{status_notes: "Debian'"'"'s changelog of \($name) \($version) names \($cve)"}
		elif $status == "affected" then
			{action_statement: "\($linked) of \($name) \($version) is linked into /coucou: rebuild with a \($name) that has the fix"}
		else
			{justification: "vulnerable_code_not_present",
			impact_statement: "/coucou is linked from none of \($name) \($version)'"'"'s \($files | split(",") | join(", "))"}
		end]}'

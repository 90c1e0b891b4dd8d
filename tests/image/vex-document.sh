#!/bin/sh
# vex-document.sh WORK SOURCE PROGRAM FIXTURE: what the VEX document says of musl's
# iconv vulnerability, CVE-2025-26519 (SOURCE's packaging/vulnerabilities:
# musl before 1.2.6, in iconv.o), follows from what the link map shows was
# linked, not from the table alone (the rows but the last with the CVE
# left out of Debian's changelog, where it is named there):
#
#   program                                       CVE-2025-26519
#   PROGRAM (coucou)                              not_affected, vulnerable_code_not_present
#   FIXTURE: linked the same way, calls iconv     affected
#   FIXTURE, its musl said to be 1.2.6            no statement
#   FIXTURE, its Debian changelog naming the CVE  fixed
#
# A record that names the musl that PROGRAM is linked with but none of
# its files, from which no VEX can be told, fails vex.sh and image.sh,
# which calls it, saying so; image.sh then writes nothing (no archive,
# no document).  In the archive in WORK, every platform's VEX says of its
# image and of the musl its SBOM names what PROGRAM's says (fixed, where
# Debian's changelog names the CVE), never affected; and every statement
# of it has one product, that image: its purl as an OCI image, by the
# digest and architecture that the index gives it (the in-toto
# statement's subject), with that digest as its hash.
. "$(dirname "$0")/containers.sh"
work=$1 src=$2 program=$3 fixture=$4
begin
cve=CVE-2025-26519
# The statements that this test reads, by their rows in packaging/attestations.
vex_type=$(sh "$src/platforms/table" ../packaging/attestations type name=vex)
spdx_type=$(sh "$src/platforms/table" ../packaging/attestations type name=spdx)
[ -n "$vex_type" ] && [ -n "$spdx_type" ] || skip "packaging/attestations has no VEX or no SPDX SBOM (vex, spdx)"

# said INPUTS: what vex.sh makes of a program linked as INPUTS says.
said() {
	sh "$src/packaging/vex.sh" "$1" "$src/packaging/vulnerabilities" https://coucou.invalid/vex/test \
		1970-01-01T00:00:00Z pkg:oci/test@sha256:0 sha256:0 >"$scratch/vex.json" 2>"$scratch/err" ||
		fail "vex.sh $1: $(cat "$scratch/err")"
	jq -r --arg c "$cve" '[.statements[] | select(.vulnerability.name == $c)
		| [.status, .justification // empty] | join(", ")] | if length == 0 then "no statement" else join("; ") end' \
		"$scratch/vex.json"
}
grep -v "^fixes .* $cve\$" "$program.inputs" >"$scratch/program.inputs"
grep -v "^fixes .* $cve\$" "$fixture.inputs" >"$scratch/fixture.inputs"
sed 's/^\(linked musl[a-z-]*\) [^ ]*/\1 1.2.6/' "$scratch/fixture.inputs" >"$scratch/fixed.inputs"
grep -q '^linked musl[a-z-]* 1.2.6 ' "$scratch/fixed.inputs" || fail "no musl in $fixture.inputs: $(cat "$fixture.inputs")"
musl=$(sed -n 's/^linked \(musl[a-z-]*\) .*/\1/p' "$fixture.inputs")
{ cat "$scratch/fixture.inputs"; echo "fixes $musl $cve"; } >"$scratch/patched.inputs"
while IFS='|' read -r what inputs want; do
	got=$(said "$inputs")
	[ "$got" = "$want" ] || fail "$what: $cve: $got, not $want"
	echo "$what: $cve: $got"
done <<-EOF
	the program|$scratch/program.inputs|not_affected, vulnerable_code_not_present
	a program that calls iconv|$scratch/fixture.inputs|affected
	the same, its musl 1.2.6|$scratch/fixed.inputs|no statement
	the same, Debian's changelog naming it|$scratch/patched.inputs|fixed
EOF

# The record with its musl's objects left out.
musl=$(sed -n 's/^linked \(musl[a-z-]*\) .*/\1/p' "$program.inputs")
mkdir "$scratch/out"
cp "$program" "$scratch/out/coucou"
grep -v "^object $musl " "$program.inputs" >"$scratch/out/coucou.inputs"
while IFS='|' read -r what command; do
	if eval "$command" >"$scratch/said" 2>"$scratch/err"; then fail "$what: exit status 0: $(cat "$scratch/said")"; fi
	grep -qxF "vex.sh: $scratch/out/coucou.inputs says nothing of what was linked from $musl" "$scratch/err" ||
		fail "$what: $(cat "$scratch/err")"
	[ "$(ls -A "$scratch/out")" = "$(printf 'coucou\ncoucou.inputs')" ] || fail "$what: it wrote $(ls -A "$scratch/out")"
	echo "$what: refused, $(cat "$scratch/err")"
done <<-EOF
	vex.sh, no $musl objects in the record|sh "$src/packaging/vex.sh" "$scratch/out/coucou.inputs" "$src/packaging/vulnerabilities" https://coucou.invalid/vex/test 1970-01-01T00:00:00Z pkg:oci/test@sha256:0 sha256:0
	image.sh, the same|sh "$src/packaging/image.sh" "$scratch/out" 1.0.0 1 "" "linux/amd64=$scratch/out/coucou"
EOF

unpack_layout
index=$(blob "$(jq -r '.manifests[0].digest' "$d/index.json")")
name=$(jq -r '.manifests[0].annotations["io.containerd.image.name"] | sub(":[^:/]*$"; "") | sub(".*/"; "")' "$d/index.json")
want=$(said "$program.inputs")
case $want in "not_affected, vulnerable_code_not_present" | fixed) ;; *) fail "the program: $cve: $want" ;; esac
count=0
for image in $(jq -r '.manifests[] | select(.platform.os != "unknown") | .digest' "$index"); do
	a=$(blob "$(jq -r --arg d "$image" '.manifests[] | select(.annotations["vnd.docker.reference.digest"] == $d) | .digest' "$index")")
	layer() { blob "$(jq -r --arg t "$1" '.layers[] | select(.annotations["in-toto.io/predicate-type"] == $t) | .digest' "$a")"; }
	vex=$(layer "$vex_type") sbom=$(layer "$spdx_type")
	musl=$(jq -r '[.predicate.packages[] | select(.name | startswith("musl")) | .externalRefs[0].referenceLocator] | first' "$sbom")
	got=$(jq -r --arg c "$cve" --arg d "${image#sha256:}" --arg m "$musl" '.predicate | [.statements[]
		| select(.vulnerability.name == $c and .products[0].hashes["sha-256"] == $d
			and .products[0].subcomponents[0]["@id"] == $m)
		| [.status, .justification // empty] | join(", ")] | if length == 0 then "no statement" else join("; ") end' "$vex")
	[ "$got" = "$want" ] || fail "$image: $cve of $musl: $got, not $want: $(jq -c .predicate.statements "$vex")"
	arch=$(jq -r --arg d "$image" '.manifests[] | select(.digest == $d) | .platform.architecture' "$index")
	product="pkg:oci/$name@$image?arch=$arch"
	[ "$(jq -r '.subject[0].digest.sha256' "$vex")" = "${image#sha256:}" ] &&
		jq -e --arg p "$product" --arg d "${image#sha256:}" '.predicate.statements | length > 0 and
			all(.products | length == 1 and .[0]["@id"] == $p and .[0].hashes == {"sha-256": $d})' "$vex" >/dev/null ||
		fail "$image: the VEX's products are not $product alone: $(jq -c '[.subject, [.predicate.statements[].products]]' "$vex")"
	count=$((count + 1))
done
[ "$count" -gt 0 ] || fail "no image in the index"
echo "$count images: $cve $want, each statement's product the image, as pkg:oci/$name@DIGEST?arch=ARCH"

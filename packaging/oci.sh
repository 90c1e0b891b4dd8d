# oci.sh, sourced: the blobs of the OCI image layout in the directory
# $layout, for the scripts that write one (image.sh, push.sh) and the
# tests that read or change one.

# sha256_of FILE: its SHA-256, in hex.  A file that cannot be read fails
# the caller's assignment.
sha256_of() { sum=$(sha256sum <"$1") && echo "${sum%% *}"; }

# blob DIGEST: the file of that blob.
blob() { echo "$layout/blobs/sha256/${1#sha256:}"; }

# add_blob FILE TYPE: moves FILE into the layout, named by its digest;
# sets $digest, and $descriptor to its descriptor (compact JSON), of
# media type TYPE.
add_blob() {
	digest=sha256:$(sha256_of "$1") &&
		descriptor=$(jq -cn --arg t "$2" --arg d "$digest" --argjson n "$(wc -c <"$1")" \
			'{mediaType: $t, digest: $d, size: $n}') &&
		mv "$1" "$(blob "$digest")"
}

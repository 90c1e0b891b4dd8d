# platform.sh, sourced: platform_parts PLATFORM sets $os, $arch and
# $variant (empty where there is none) from an OCI platform,
# os/architecture[/variant] such as linux/amd64 or linux/arm/v7, and
# fails on anything else.
platform_parts() {
	case $1 in
	*[!0-9a-z/]* | /* | */ | *//* | */*/*/*) return 1 ;;
	*/*) ;;
	*) return 1 ;;
	esac
	os=${1%%/*} arch=${1#*/} variant=
	case $arch in */*) variant=${arch#*/} arch=${arch%%/*} ;; esac
}

# platform_fields PLATFORM: the platform's fields in OCI's JSON, its keys
# sorted, without the braces around them.
platform_fields() {
	platform_parts "$1" || return 1
	printf '"architecture":"%s","os":"%s"%s' "$arch" "$os" "${variant:+,\"variant\":\"$variant\"}"
}

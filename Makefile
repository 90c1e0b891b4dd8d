# A front door only: CMake does the work, and stays usable directly.

BUILD  = build
PREFIX = /usr/local
CMAKE  = cmake
CTEST  = ctest
CPACK  = cpack
# make bench BENCH_FLAGS='--posix-spawn --rounds 5'
BENCH_FLAGS =
# make image IMAGE_SOURCE=https://... IMAGE_URL=https://...: the labels
# org.opencontainers.image.source and .url, left out when empty;
# IMAGE_URL, the project's home page, is the packages' Homepage too.
IMAGE_SOURCE =
IMAGE_URL =

# Debian packages that each goal needs beyond g++, cmake, make and git.
build_deps = musl-tools
# The other platforms' compilers, those of platforms/list but this
# host's; dpkg-dev fetches and builds their musl.
cross_deps = $(shell sh platforms/packages compilers) dpkg-dev
# The archive needs no engine: the engines are for loading and running it.
image_deps = $(build_deps) $(cross_deps) jq
# manpages-dev: the pages that coucou(1) refers to, which lint checks;
# gpgv: Debian 13's apt no longer brings it; locales-all: the locale that
# reprotest builds in; diffoscope-minimal: what it shows of a difference;
# npm: CycloneDX's validator (tools/npm-need), Debian's unless the machine
# has one of its own; python3: the web server that apt reaches the
# repository's tests through; debootstrap: the pristine Debian that they,
# and the checkpoint test's criu, run in; faketime: a repository signed
# in the past, which its tests see expire.
npm = $(if $(shell command -v npm),,npm)
check_deps = $(build_deps) libgtest-dev strace qemu-user lintian man-db mandoc manpages-dev \
	podman runc catatonit skopeo uidmap docker.io docker-cli? docker-registry oci-image-tool jq iproute2 \
	$(cross_deps) qemu-user-static gnupg gpgv cosign? docker-buildx? oras? openssl curl $(npm) \
	reprotest disorderfs locales-all diffoscope-minimal? $(repo_deps) python3 debootstrap faketime \
	$(shell sh platforms/packages kernels)
# make distcheck: a pristine Debian of SUITE (bookworm or trixie) in
# DISTCHECK; ARCH=arm64 (say): a Debian of that architecture, run by qemu;
# GOALS='deb image' (say): those goals after make run, not the usual ones.
SUITE = bookworm
ARCH =
GOALS =
distcheck_deps = debootstrap $(if $(ARCH),qemu-user-static jq)
DISTCHECK = $(BUILD)/distcheck
bench_deps = $(build_deps) valgrind strace
sign_deps = gnupg
repo_deps = apt-utils gnupg
push_deps = $(image_deps) skopeo openssl curl gnupg
# make push REPOSITORY=HOST/PATH PUSH_KEY=FILE [PUSH_PASSPHRASE_FILE=FILE]
#   [SIGNING_KEY=KEY [SIGNING_PASSPHRASE_FILE=FILE]] [TLS_VERIFY=false]:
# the image to REPOSITORY:VERSION, signed (docs/supply-chain.md); PUSH_KEY's
# passphrase from PUSH_PASSPHRASE_FILE, or else COSIGN_PASSWORD.
REPOSITORY =
PUSH_KEY =
PUSH_PASSPHRASE_FILE =
TLS_VERIFY = true
# make sign, make repo and make push: SIGNING_KEY, the GnuPG key, read
# with its passphrase from SIGNING_PASSPHRASE_FILE when it is given.
SIGNING_PASSPHRASE_FILE =
# make repo and make sign: VALID_DAYS=N, the apt repository's Release
# valid for N days from its signing (docs/repo.md); empty: for ever.
VALID_DAYS =
valid_days = case "$(VALID_DAYS)" in *[!0-9]*|0*) echo "VALID_DAYS=$(VALID_DAYS): a number of days, 1 or more" >&2; exit 2 ;; esac
gpg_sign = SIGNING_PASSPHRASE_FILE="$(SIGNING_PASSPHRASE_FILE)" tools/gpg-sign "$(SIGNING_KEY)"

# The sub-make that CMake starts would name every directory it enters.
MAKEFLAGS += --no-print-directory

# Every goal works in the one build tree, so they run one after the
# other even under make -j; CMake's own builds still share the jobs ("+").
.NOTPARALLEL:

# The build tree as a target name, which make would split at a space.
space := $(subst ,, )
tree = $(subst $(space),\ ,$(BUILD))

all: build

# CMake, saying only what goes wrong.
configure = $(CMAKE) -S . -B "$(BUILD)" -DCMAKE_RULE_MESSAGES=OFF -DCMAKE_TARGET_MESSAGES=OFF

# Configure once, and again only when a CMake file has changed (as the
# build would, but a new target has to be known before it is asked for).
# The tests, and what they need, are make check's.
$(tree)/configured: CMakeLists.txt $(wildcard */CMakeLists.txt packaging/*.cmake)
	@tools/need $(build_deps)
	@$(configure) -DBUILD_TESTING=OFF >/dev/null
	@touch "$@"

build: $(tree)/configured
	+@$(CMAKE) --build "$(BUILD)" --target coucou

run: build
	@"$(BUILD)/coucou"

# ctest's output goes to its log; after the tests, each that failed with
# all it printed, each reason that some were skipped for, what they left
# on the machine (which fails the run), and the counts.  The tests start
# make as a user does: not with this make's variables, nor with the
# jobserver that they name, whose descriptors the tests do not have
# (Debian 12's make would read whatever file has their numbers).
testing = $(BUILD)/Testing
check:
	@tools/need $(check_deps)
	@tools/npm-need "$(BUILD)/node"
	@$(configure) -DBUILD_TESTING=ON -DCOUCOU_PLATFORMS=ON >/dev/null
	+@$(CMAKE) --build "$(BUILD)"
	@mkdir -p "$(testing)" && rm -f "$(testing)/results.xml"
	@echo "ctest: running the tests, its output in $(testing)/ctest.log"
	@status=0; env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL tools/leftovers "$(testing)" \
		$(CTEST) --test-dir "$(BUILD)" --output-on-failure --no-tests=error -j $$(nproc) \
		--output-junit Testing/results.xml >"$(testing)/ctest.log" 2>&1 || status=$$?; \
	tools/tally "$(testing)/results.xml" "$(testing)/leftovers" "$(testing)/ctest.log" && exit $$status

# What the README promises, from nothing: make run and make check, as
# root, in a pristine Debian of SUITE, with this tree's last commit; for
# another ARCH, make run, make deb and make image, that image compared
# with this machine's.
distcheck:
	@tools/need $(distcheck_deps)
	@DISTCHECK_GOALS="$(GOALS)" tools/distcheck "$(SUITE)" "$(DISTCHECK)" . $(ARCH)

bench:
	@tools/need $(bench_deps)
	@$(configure) -DBUILD_BENCHMARK=ON -DBENCH_FLAGS="$(BENCH_FLAGS)" >/dev/null
	+@$(CMAKE) --build "$(BUILD)" --target run-bench

# The package's Homepage is IMAGE_URL, as the image's label .url, when
# it is given, and otherwise the build tree's.
deb: build
	$(if $(given_labels),@$(configure) $(given_labels) >/dev/null)
	cd "$(BUILD)" && $(CPACK) -G DEB

# Every platform of platforms/list: build/NAME/coucou, the host's build/coucou.
platforms: $(tree)/configured
	@tools/need $(cross_deps)
	@$(configure) -DCOUCOU_PLATFORMS=ON $(given_labels) >/dev/null
	+@$(CMAKE) --build "$(BUILD)" --target platforms

# A Debian package for each of them: build/coucou_VERSION_ARCH.deb.
debs: platforms
	+@$(CMAKE) --build "$(BUILD)" --target debs

image: $(tree)/configured
	@tools/need $(image_deps)
	@$(configure) -DCOUCOU_PLATFORMS=ON \
		-DCOUCOU_IMAGE_SOURCE="$(IMAGE_SOURCE)" -DCOUCOU_IMAGE_URL="$(IMAGE_URL)" >/dev/null
	+@$(CMAKE) --build "$(BUILD)" --target image

# build/SHA256SUMS: the sums of every platform's program and package, the
# image, its SBOMs and VEX, each built if missing; make sign SIGNING_KEY=KEY
# also writes build/SHA256SUMS.asc, its detached signature by the GnuPG
# key KEY (SIGNING_PASSPHRASE_FILE=FILE: its passphrase).  The image keeps the labels it was made with, unless others are
# given here.
given_labels = $(if $(filter command line,$(origin IMAGE_SOURCE)),-DCOUCOU_IMAGE_SOURCE="$(IMAGE_SOURCE)") \
	$(if $(filter command line,$(origin IMAGE_URL)),-DCOUCOU_IMAGE_URL="$(IMAGE_URL)")
# With SIGNING_KEY, as make sign gives it, the apt repository too, made
# first (make repo).
sums: $(tree)/configured
	@tools/need $(image_deps) $(if $(SIGNING_KEY),$(repo_deps))
	@$(configure) -DCOUCOU_PLATFORMS=ON $(given_labels) -DCOUCOU_SUMS_REPO=$(if $(SIGNING_KEY),ON,OFF) >/dev/null
	+@$(CMAKE) --build "$(BUILD)" --target debs
	+@$(CMAKE) --build "$(BUILD)" --target image
	$(if $(SIGNING_KEY),+@$(repo_made))
	+@$(CMAKE) --build "$(BUILD)" --target sums

# Neither make sign nor make push asks for a passphrase; each tries the
# key first, so that a wrong one stops it before it writes or pushes.
sign:
	@[ -n "$(SIGNING_KEY)" ] || { echo "make sign needs SIGNING_KEY=KEY, a GnuPG key to sign with" >&2; exit 2; }
	@$(valid_days)
	@tools/need $(sign_deps)
	@$(gpg_sign)
	@$(MAKE) sums
	$(gpg_sign) --armor --detach-sign --output "$(BUILD)/SHA256SUMS.asc" "$(BUILD)/SHA256SUMS"

# build/repo: an apt repository of every platform's package, signed with
# the GnuPG key SIGNING_KEY, whose passphrase, if it has one, is the file
# SIGNING_PASSPHRASE_FILE's (docs/repo.md).  The script has it under
# another name: the make that CMake starts would give the command line's
# to it, where a relative path names another file.
repo_made = passphrase="$(SIGNING_PASSPHRASE_FILE)"; \
	case $$passphrase in ""|/*) ;; *) passphrase=$$PWD/$$passphrase ;; esac; \
	SIGNING_KEY="$(SIGNING_KEY)" PASSPHRASE_FILE="$$passphrase" VALID_DAYS="$(VALID_DAYS)" \
	$(CMAKE) --build "$(BUILD)" --target repo
repo:
	@[ -n "$(SIGNING_KEY)" ] || { echo "make repo needs SIGNING_KEY=KEY, a GnuPG key to sign it with" >&2; exit 2; }
	@$(valid_days)
	@tools/need $(repo_deps)
	@$(gpg_sign)
	@$(MAKE) debs
	+@$(repo_made)

# The archive that make image made, as it is; made first if there is none.
push:
	@[ -n "$(REPOSITORY)" ] && [ -n "$(PUSH_KEY)" ] || { echo "make push needs REPOSITORY=HOST/PATH and PUSH_KEY=FILE, an ECDSA P-256 key" >&2; exit 2; }
	@tools/need $(push_deps)
	@[ -z "$(SIGNING_KEY)" ] || $(gpg_sign)
	@version=$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$(BUILD)/CMakeCache.txt" 2>/dev/null); \
	[ -n "$$version" ] && [ -f "$(BUILD)/coucou-$$version.oci.tar" ] || $(MAKE) image || exit; \
	version=$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$(BUILD)/CMakeCache.txt"); \
	PUSH_KEY="$(PUSH_KEY)" PUSH_PASSPHRASE_FILE="$(PUSH_PASSPHRASE_FILE)" SIGNING_KEY="$(SIGNING_KEY)" SIGNING_PASSPHRASE_FILE="$(SIGNING_PASSPHRASE_FILE)" \
		TLS_VERIFY="$(TLS_VERIFY)" \
		sh packaging/push.sh "$(BUILD)/coucou-$$version.oci.tar" "$(REPOSITORY)" "$$version"

# make challenge RELEASE=DIR KEYRING=FILE [REBUILDER_KEY=KEY [SIGNING_PASSPHRASE_FILE=FILE]]:
# the release in DIR, as make sign wrote it, checked against the keys of
# KEYRING, rebuilt from its commit in a pristine Debian of its builder's
# release (kept in DISTCHECK, the rebuild in CHALLENGE) and compared file
# by file; with REBUILDER_KEY, a rebuild that is the same signs its sums
# (docs/supply-chain.md).
RELEASE =
KEYRING =
REBUILDER_KEY =
CHALLENGE = $(BUILD)/challenge
challenge_deps = gnupg gpgv jq debootstrap diffoscope-minimal?
challenge:
	@[ -n "$(RELEASE)" ] && [ -n "$(KEYRING)" ] || { echo "make challenge needs RELEASE=DIR, a release as make sign wrote it, and KEYRING=FILE, the public keys to check it with" >&2; exit 2; }
	@tools/need $(challenge_deps)
	@SIGNING_PASSPHRASE_FILE="$(SIGNING_PASSPHRASE_FILE)" tools/challenge "$(RELEASE)" "$(KEYRING)" \
		"$(DISTCHECK)" "$(CHALLENGE)" "$${COUCOU_CACHE:-$(BUILD)/cache}" "$(REBUILDER_KEY)"

install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install "$(BUILD)" --prefix "$(PREFIX)"

# The files that install puts, and nothing else: not a manifest, which
# cpack rewrites with the package's own paths.
uninstall:
	rm -f "$(DESTDIR)$(PREFIX)/bin/coucou" "$(DESTDIR)$(PREFIX)/share/man/man1/coucou.1"

clean:
	rm -rf "$(BUILD)"

.PHONY: all build run check distcheck bench deb platforms debs image sums sign repo push challenge install uninstall clean

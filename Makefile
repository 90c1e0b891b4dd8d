# A front door only: CMake does the work, and stays usable directly.

BUILD  = build
PREFIX = /usr/local
CMAKE  = cmake
CTEST  = ctest
CPACK  = cpack
# make bench BENCH_FLAGS='--posix-spawn --rounds 5'
BENCH_FLAGS =

# Debian packages that each goal needs beyond g++, cmake, make and git.
build_deps = musl-tools
# The other platforms' compilers; dpkg-dev fetches and builds their musl.
cross_deps = g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-arm-linux-gnueabi \
	g++-i686-linux-gnu g++-powerpc64le-linux-gnu g++-s390x-linux-gnu \
	g++-riscv64-linux-gnu g++-mips64el-linux-gnuabi64 dpkg-dev
image_deps = $(build_deps) $(cross_deps) podman runc catatonit skopeo uidmap
check_deps = $(build_deps) libgtest-dev strace qemu-user lintian man-db mandoc \
	podman runc catatonit skopeo uidmap docker.io docker-registry oci-image-tool jq \
	$(cross_deps) qemu-user-static \
	qemu-system-x86 qemu-system-arm qemu-system-ppc qemu-system-mips qemu-system-misc \
	qemu-system-s390x? qemu-system-riscv?
bench_deps = $(build_deps) valgrind strace

# The sub-make that CMake starts would name every directory it enters.
MAKEFLAGS += --no-print-directory

# Every goal works in the one build tree, so they run one after the
# other even under make -j; CMake's own builds still share the jobs ("+").
.NOTPARALLEL:

# The build tree as a target name, which make would split at a space.
space := $(subst ,, )
tree = $(subst $(space),\ ,$(BUILD))

all: build

# Configure once, and again only when a CMake file has changed (as the
# build would, but a new target has to be known before it is asked for).
$(tree)/configured: CMakeLists.txt $(wildcard */CMakeLists.txt packaging/*.cmake)
	@tools/need $(build_deps)
	@$(CMAKE) -S . -B "$(BUILD)" >/dev/null
	@touch "$@"

build: $(tree)/configured
	+@$(CMAKE) --build "$(BUILD)" --target coucou

run: build
	@"$(BUILD)/coucou"

check:
	@tools/need $(check_deps)
	@$(CMAKE) -S . -B "$(BUILD)" -DBUILD_TESTING=ON -DCOUCOU_PLATFORMS=ON >/dev/null
	+@$(CMAKE) --build "$(BUILD)"
	$(CTEST) --test-dir "$(BUILD)" --output-on-failure --no-tests=error -j $$(nproc)

bench:
	@tools/need $(bench_deps)
	@$(CMAKE) -S . -B "$(BUILD)" -DBUILD_BENCHMARK=ON -DBENCH_FLAGS="$(BENCH_FLAGS)" >/dev/null
	+@$(CMAKE) --build "$(BUILD)" --target run-bench

deb: build
	cd "$(BUILD)" && $(CPACK) -G DEB

# Every platform of platforms/list: build/NAME/coucou, the host's build/coucou.
platforms: $(tree)/configured
	@tools/need $(cross_deps)
	@$(CMAKE) -S . -B "$(BUILD)" -DCOUCOU_PLATFORMS=ON >/dev/null
	+@$(CMAKE) --build "$(BUILD)" --target platforms

# A Debian package for each of them: build/coucou_VERSION_ARCH.deb.
debs: platforms
	+@$(CMAKE) --build "$(BUILD)" --target debs

image: $(tree)/configured
	@tools/need $(image_deps)
	@$(CMAKE) -S . -B "$(BUILD)" -DCOUCOU_PLATFORMS=ON >/dev/null
	+@$(CMAKE) --build "$(BUILD)" --target image

install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install "$(BUILD)" --prefix "$(PREFIX)"

# The files that install puts, and nothing else: not a manifest, which
# cpack rewrites with the package's own paths.
uninstall:
	rm -f "$(DESTDIR)$(PREFIX)/bin/coucou" "$(DESTDIR)$(PREFIX)/share/man/man1/coucou.1"

clean:
	rm -rf "$(BUILD)"

.PHONY: all build run check bench deb platforms debs image install uninstall clean

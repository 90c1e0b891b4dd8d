# A front door only: CMake does the work, and stays usable directly.

BUILD  ?= build
PREFIX ?= /usr/local
CMAKE  ?= cmake

# Debian packages that each goal needs beyond g++, cmake, make and git.
build_deps = musl-tools
check_deps = $(build_deps) libgtest-dev strace qemu-user lintian man-db
bench_deps = $(build_deps) valgrind strace

all: build

build:
	@tools/need $(build_deps)
	$(CMAKE) -S . -B $(BUILD)
	$(CMAKE) --build $(BUILD)

run: build
	$(BUILD)/coucou

check:
	@tools/need $(check_deps)
	$(CMAKE) -S . -B $(BUILD) -DBUILD_TESTING=ON
	$(CMAKE) --build $(BUILD)
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $$(nproc)

bench:
	@tools/need $(bench_deps)
	$(CMAKE) -S . -B $(BUILD) -DBUILD_BENCHMARK=ON
	$(CMAKE) --build $(BUILD) --target run-bench

deb: build
	cd $(BUILD) && cpack -G DEB

install: build
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do rm -fv "$(DESTDIR)$$f"; done < $(BUILD)/install_manifest.txt

clean:
	rm -rf $(BUILD)

.PHONY: all build run check bench deb install uninstall clean

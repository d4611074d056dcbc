# Thin wrapper over CMake presets; see README.md. Every target that builds installs what
# it needs first (scripts/install-deps does nothing when all is there).
JOBS ?= $(shell nproc)
ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build build-sanitize deps test test-release test-sanitize run bench install uninstall package soak soak-sanitize clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build build -j $(JOBS)

build-sanitize: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build build-sanitize -j $(JOBS)

# Sanitizer tree first, so that the last line printed is the release tree's summary.
test: build-sanitize build
	@cd build-sanitize && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)
	@cd build && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-release: build
	@cd build && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-sanitize: build-sanitize
	@cd build-sanitize && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: build
ifeq ($(strip $(ARGS)),)
	@scripts/demo
else
	@./build/lumo $(ARGS)
endif

bench: build
	@if [ -x bench/run ]; then bench/run; else echo "no benchmarks yet"; fi

# The stripped program (debug information in bin/.debug), manual page and completion scripts.
install: build
	@DESTDIR="$(DESTDIR)" scripts/install-lumo install build "$(PREFIX)"

uninstall:
	@DESTDIR="$(DESTDIR)" scripts/install-lumo uninstall build "$(PREFIX)"

# build/lumo_VERSION_ARCH.deb
package: build
	@cd build && cpack --config CPackConfig.cmake

# Endurance through OpenSSH sshd as the node under cuts: SOAK_MINUTES (default 10), SOAK_CUT_SECONDS
# (default 60), SOAK_HALF_CLOSE=0; see tests/soak/soak.py. Needs root, like the interop tests.
soak: build
	@/usr/bin/python3 tests/soak/soak.py build/lumo

soak-sanitize: build-sanitize
	@/usr/bin/python3 tests/soak/soak.py build-sanitize/lumo

clean:
	rm -rf build build-sanitize build-fuzz

# Thin wrapper over CMake presets; see README.md. Every target that builds installs what
# it needs first (scripts/install-deps does nothing when all is there).
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all build build-sanitize deps test test-release test-sanitize run bench clean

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

clean:
	rm -rf build build-sanitize build-fuzz

# Wraps CMake. `make run` and `make test` work on a fresh Debian 12 machine: each first installs
# whatever the build needs (scripts/bootstrap).
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
MAKEFLAGS += --no-print-directory

.PHONY: all build quiet-build run test bench bench-peers clean

all: build

configure = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build:
	@scripts/bootstrap build
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS)

# The same build with its progress kept in $(BUILD)/build.log, shown only when it fails.
quiet-build:
	@scripts/bootstrap build
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS) >$(BUILD)/build.log 2>&1 || { cat $(BUILD)/build.log; exit 1; }

# The bundled examples: the tree on standard error, the result line on standard output.
run: quiet-build
	@for name in worked play-tennis; do \
	    echo "\$$ $(BUILD)/decisiontree examples/$$name-train.csv examples/$$name-test.csv"; \
	    $(BUILD)/decisiontree examples/$$name-train.csv examples/$$name-test.csv 2>&1 || exit $$?; \
	done

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Speed and memory at scale (BENCH_LARGE=1 adds the 10M-row case; BENCH_RUNS sets the runs).
bench: quiet-build
	@scripts/bootstrap bench
	@bench/run

bench-peers: quiet-build
	@scripts/bootstrap peers
	@bench/run --peers

clean:
	rm -rf build build-*

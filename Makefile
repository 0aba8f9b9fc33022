# Wraps CMake. `make run` and `make test` work on a fresh Debian 12 machine: each first installs
# whatever the build needs (scripts/bootstrap).
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
MAKEFLAGS += --no-print-directory

.PHONY: all build quiet-build run test python bench bench-peers bench-accuracy check check-keys fuzz \
	memcheck install package test-qt6 tree-picture check-picture clean mpi check-mpi bench-mpi \
	bench-mpi-links package-mpi

all: build

# The Python module is built beside the program (it needs bootstrap's python profile).
configure = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DDECISIONTREE_PYTHON=ON \
	$(CMAKE_FLAGS) >/dev/null

# Each target's bootstrap keeps its install's log in the build folder of that target.
bootstrap = scripts/bootstrap --log-dir=$(1)

build:
	@$(call bootstrap,$(BUILD)) build python
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS)

# The same build with its progress kept in $(BUILD)/build.log, shown only when it fails.
quiet-build:
	@$(call bootstrap,$(BUILD)) build python
	@$(configure)
	@echo "building in $(BUILD)/ (log: $(BUILD)/build.log)"
	@cmake --build $(BUILD) -j $(JOBS) >$(BUILD)/build.log 2>&1 || { cat $(BUILD)/build.log; exit 1; }

# The bundled examples: the tree on standard error, the result line on standard output.
run: quiet-build
	@for name in worked play-tennis; do \
	    echo "\$$ $(BUILD)/decisiontree examples/$$name-train.csv examples/$$name-test.csv"; \
	    $(BUILD)/decisiontree examples/$$name-train.csv examples/$$name-test.csv 2>&1 || exit $$?; \
	done

# ctest, then the Python module's tests (python/tests) against this build: fails when either does.
test: quiet-build
	@status=0; (cd $(BUILD) && ctest --output-on-failure -j $(JOBS)) || status=1; \
	    DECISIONTREE_BUILD=$(CURDIR)/$(BUILD) PYTHONPATH=$(CURDIR)/$(BUILD)/python \
	    /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || status=1; exit $$status

# The Python module alone: $(BUILD)/python/decisiontree, importable with PYTHONPATH=$(BUILD)/python.
python:
	@$(call bootstrap,$(BUILD)) build python
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS) --target _decisiontree

# Speed and memory at scale (BENCH_LARGE=1 adds the 10M-row case; BENCH_RUNS sets the runs).
bench: quiet-build
	@$(call bootstrap,$(BUILD)) bench
	@bench/run

bench-peers: quiet-build
	@$(call bootstrap,$(BUILD)) peers
	@bench/run --peers

# The test error of the program and of Weka's J48 on real data sets, the same ten folds for each:
# a table, then the same in Markdown. BENCH_LINES adds program lines ("--a; --b --c": two lines).
bench-accuracy: quiet-build
	@scripts/bootstrap peers
	@bench/accuracy

# The whole test suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer, then
# with ThreadSanitizer (the tests run the program on several threads; tests/tsan.supp says what
# is suppressed and why).
check:
	@$(call bootstrap,build-asan) check
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDECISIONTREE_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS) >build-asan/build.log 2>&1 \
	    || { cat build-asan/build.log; exit 1; }
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --output-on-failure -j $(JOBS)
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDECISIONTREE_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) >build-tsan/build.log 2>&1 \
	    || { cat build-tsan/build.log; exit 1; }
	@# Without address-space randomisation: ThreadSanitizer's shadow memory needs a fixed layout,
	@# which kernels with many random mmap bits would otherwise break.
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	    setarch "$$(uname -m)" -R ctest --output-on-failure -j $(JOBS)

# The learner on MPI ranks: build-mpi/decisiontree-mpi and build-mpi/decisiontree-mpirun (with
# decisiontree itself beside them, from the same sources, for comparisons).
mpi:
	@$(call bootstrap,build-mpi) mpi
	@cmake -S . -B build-mpi -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DDECISIONTREE_MPI=ON \
	    -DDECISIONTREE_TESTS=OFF >/dev/null
	@echo "building in build-mpi/ (log: build-mpi/build.log)"
	@cmake --build build-mpi -j $(JOBS) >build-mpi/build.log 2>&1 \
	    || { cat build-mpi/build.log; exit 1; }

# Every example, fixture and generated case on 1 to 8 ranks against one process, byte for byte;
# then ranks on hosts of their own (network namespaces, TCP only), and the faults.
check-mpi: mpi
	@scripts/check-mpi build-mpi
	@scripts/check-mpi-hosts build-mpi

# decisiontree-mpi's own package, installed and tried.
package-mpi: mpi
	@$(call bootstrap,build-mpi) package
	@cd build-mpi && cpack >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@scripts/check-package-mpi build-mpi/decisiontree-mpi_$$(sed -n 's/^project(decisiontree VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)_$$(dpkg --print-architecture).deb

# Weak scaling on this machine: rows per rank fixed, 1 to 8 ranks.
bench-mpi: mpi
	@$(call bootstrap,build-mpi) bench
	@bench/mpi build-mpi

# The same on hosts of their own (network namespaces, a rank each) whose links hold every packet
# back BENCH_LINKS_MS (default 1) ms each way: 2, 4 and 6 ranks of 1M rows, against the same links
# undelayed, and what a 10 Gb/s, 0.1 ms cluster would take by the same counts. Needs root.
bench-mpi-links: mpi
	@$(call bootstrap,build-mpi) bench links
	@bench/mpi-links build-mpi

# The program under many hash keys and thread counts, on inputs large enough that dictionaries are
# keyed anew while they fill: every output must be the same.
check-keys: quiet-build
	@scripts/check-keys $(BUILD)

# The fuzzers, each for FUZZ_SECONDS (default 60): the learner from a seed corpus of the fixtures
# and examples, then the model file's reader from the model fixtures.
FUZZ_SECONDS ?= 60
fuzz:
	@$(call bootstrap,build-fuzz) fuzz
	@cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DDECISIONTREE_FUZZ=ON -DDECISIONTREE_SANITIZE=ON -DDECISIONTREE_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_decisiontree fuzz_model \
	    >build-fuzz/build.log 2>&1 || { cat build-fuzz/build.log; exit 1; }
	@fuzz/make-seeds build-fuzz/seeds
	@mkdir -p build-fuzz/corpus build-fuzz/model-corpus
	@cd build-fuzz && ASAN_OPTIONS=detect_leaks=1 ./fuzz/fuzz_decisiontree -max_len=8192 \
	    -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 corpus seeds
	@cd build-fuzz && ASAN_OPTIONS=detect_leaks=1 ./fuzz/fuzz_model -max_len=8192 \
	    -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 model-corpus \
	    $(CURDIR)/tests/data/models

# Every bundled example and a generated mid-size case under valgrind's memcheck.
memcheck: quiet-build
	@$(call bootstrap,$(BUILD)) memcheck
	@cmake --build $(BUILD) --target bench-generate >/dev/null
	@scripts/memcheck $(BUILD)

# Installs the program and its manual page under PREFIX (default /usr/local).
PREFIX ?= /usr/local
install: quiet-build
	@cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# A Debian package built by CPack, then unpacked into a scratch root and tried.
package: quiet-build
	@$(call bootstrap,$(BUILD)) package
	@cd $(BUILD) && cpack >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@scripts/check-package $(BUILD)/decisiontree_$$(sed -n 's/^project(decisiontree VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)_$$(dpkg --print-architecture).deb

# The same sources against Qt 6, with the whole test suite, the end-to-end table included.
test-qt6:
	@$(call bootstrap,build-qt6) qt6
	@cmake -S . -B build-qt6 -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DDECISIONTREE_QT=6 >/dev/null
	@cmake --build build-qt6 -j $(JOBS) >build-qt6/build.log 2>&1 \
	    || { cat build-qt6/build.log; exit 1; }
	@cd build-qt6 && ctest --output-on-failure -j $(JOBS)

# The README's picture of the play-tennis tree, drawn by show-tree --svg.
tree-picture: quiet-build
	@$(BUILD)/decisiontree examples/play-tennis-train.csv examples/play-tennis-test.csv 2>&1 \
	    >/dev/null | scripts/show-tree --svg >doc/play-tennis-tree.svg

# The pictures in headless Chromium, and the README's picture against what tree-picture makes.
check-picture: quiet-build
	@$(call bootstrap,$(BUILD)) browser
	@python3 tests/check_svg.py $(BUILD)/decisiontree

clean:
	rm -rf build build-*

# SPDX-License-Identifier: MIT
# Thin wrapper around CMake. `make test` and `make demo` work on a fresh
# machine: they first install what is missing.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
BENCH_BUILD ?= build-bench
# The second build of `make test`: library and tests under AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer.
ASAN_BUILD ?= build-asan
# `make memcheck`: every test program run under valgrind's memcheck (its
# allocator stays behind the fault tests' replaced malloc, as in other builds).
MEMCHECK_BUILD ?= build-memcheck
VALGRIND := valgrind;--soname-synonyms=somalloc=nouserintercepts;--error-exitcode=99;--leak-check=full;--errors-for-leak-kinds=definite,indirect;--show-leak-kinds=definite,indirect;-q
# The third build of `make test`: Release with Debian's default flags and
# warnings not fatal, as a distribution's package build compiles it.
RELEASE_BUILD ?= build-release
# `make demo` builds only the library, the demo and the command, here.
DEMO_BUILD ?= build-demo
# `make deb`: the Debian packages, with lintian's verdict.
DEB_DIR ?= dist/deb
# `make fuzz`: the libFuzzer targets, built with clang; FUZZ_SECONDS each.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20

# Nested makes (CMake's own included) do not announce every directory.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test test-asan test-release memcheck fuzz demo \
        deb test-deb test-desktop-unstable test-desktops bench format clean

all: build

deps:
	bash scripts/install-deps

configure:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Warnings are errors in the test builds (never in a user's plain build).
# The benchmarks are built too (not run), so that a change they no longer
# fit fails here rather than at the next `make bench`.
test: deps
	cmake -S . -B $(BUILD) -DCLIPSTORE_WERROR=ON -DCLIPSTORE_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	bash scripts/ctest-quiet $(BUILD) $(JOBS)
	$(MAKE) test-asan
	$(MAKE) test-release

test-release:
	bash tests/packaging/test_release_build.sh . $(RELEASE_BUILD) $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCLIPSTORE_SANITIZE=ON -DCLIPSTORE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	bash scripts/ctest-quiet $(ASAN_BUILD) $(JOBS)

# Every test program (each GoogleTest case on its own) runs under valgrind,
# which CTest puts in front of each test executable as its emulator.
memcheck: deps
	cmake -S . -B $(MEMCHECK_BUILD) -DCMAKE_BUILD_TYPE=Debug \
	  "-DCMAKE_CROSSCOMPILING_EMULATOR=$(VALGRIND)" $(CMAKE_FLAGS)
	cmake --build $(MEMCHECK_BUILD) -j $(JOBS)
	@grep -q valgrind $(MEMCHECK_BUILD)/tests/library/CTestTestfile.cmake || \
	  { echo "memcheck: CTest does not put valgrind in front of the tests" >&2; exit 1; }
	ctest --test-dir $(MEMCHECK_BUILD) --output-on-failure -j $(JOBS) --timeout 1200

# Each libFuzzer target for FUZZ_SECONDS, from the committed seed corpus;
# any crash, leak, hang or failed check fails the target.
fuzz: deps
	CC=clang CXX=clang++ cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash fuzz/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

demo:
	bash scripts/install-deps --demo
	cmake -S . -B $(DEMO_BUILD) -DCLIPSTORE_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target clipstore_demo clipstore_cli
	$(DEMO_BUILD)/clipstore_demo
	@echo
	bash examples/demo-session.sh $(DEMO_BUILD)/tools/clipstore

# The Debian packages from a copy of the tree, into $(DEB_DIR); the package
# build runs the test suite and lintian must find no error.
deb:
	bash scripts/install-deps --deb
	bash scripts/build-deb $(DEB_DIR) $(JOBS)

# Installs the packages that `make deb` built in a bare Debian root made
# for the test (as root) and uses, upgrades and purges them there.
test-deb:
	bash tests/packaging/test_deb_install.sh $(DEB_DIR)

# The watcher on KWin and sway of Debian's unstable suite, in a bare root of
# it kept in UNSTABLE_ROOT (outside the tree) between runs.
UNSTABLE_ROOT ?= /var/tmp/clipstore-unstable-root
test-desktop-unstable:
	bash scripts/test-desktop-unstable $(UNSTABLE_ROOT) $(JOBS)

# GNOME Shell, KWin and sway, each started headless in a bare Debian 13
# root (as root; made in DESKTOP_ROOT and kept there when given, else in a
# temporary directory), with the command built from this tree and used
# there; pictures of the picker go to DESKTOP_PICTURES when given.
# Skipped where no root can be made.
DESKTOP_ROOT ?=
DESKTOP_PICTURES ?=
test-desktops:
	bash scripts/install-deps --deb
	bash tests/desktops/test_desktops.sh $(if $(DESKTOP_ROOT),--root $(DESKTOP_ROOT)) \
	  $(if $(DESKTOP_PICTURES),--pictures $(DESKTOP_PICTURES)) || [ $$? -eq 77 ]

# Release build of the benchmarks in its own directory; prints the table of
# ratios (Google Benchmark's own report goes to $(BENCH_BUILD)/bench-report.txt).
# Each benchmark runs BENCH_ROUNDS times; the table pools the rounds' pairs.
# Then the command against cliphist and the process floors, over the grid
# of history sizes (bench/compare-cliphist.sh), and a Wayland copy until
# stored against cliphist's watcher (skipped where sway cannot start).
BENCH_ROUNDS ?= 3
bench:
	bash scripts/install-deps --bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCLIPSTORE_BENCH=ON -DCLIPSTORE_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target clipstore_bench clipstore_peak_capture
	$(BENCH_BUILD)/bench/clipstore_bench --benchmark_repetitions=$(BENCH_ROUNDS) \
	  --table=$(BENCH_BUILD)/bench-table.txt >$(BENCH_BUILD)/bench-report.txt
	@cat $(BENCH_BUILD)/bench-table.txt
	bash bench/compare-cliphist.sh $(BENCH_BUILD)
	bash bench/compare-watch-wayland.sh $(BENCH_BUILD) || [ $$? -eq 77 ]
	SIZE=65536 bash bench/compare-watch-wayland.sh $(BENCH_BUILD) || [ $$? -eq 77 ]
	bash bench/pick-thumbnails.sh $(BENCH_BUILD) || [ $$? -eq 77 ]

format:
	clang-format -i include/*.h source/*.cpp source/*.h tests/*/*.cpp tests/*/*.h \
	  $$(find tests/command tools/clipstore -name '*.[ch]') tests/*/*.c examples/*.c \
	  bench/*.cpp bench/*.h fuzz/*.cpp fuzz/*.h

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(MEMCHECK_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD) \
	  $(DEMO_BUILD) $(DEB_DIR)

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
# `make fuzz`: the libFuzzer targets, built with clang; FUZZ_SECONDS each.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: all deps configure build test test-asan memcheck fuzz demo bench format clean

all: build

deps:
	bash scripts/install-deps

configure:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) test-asan

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCLIPSTORE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Every test program (each GoogleTest case on its own) runs under valgrind,
# which CTest puts in front of each test executable as its emulator.
memcheck: deps
	cmake -S . -B $(MEMCHECK_BUILD) -DCMAKE_BUILD_TYPE=Debug \
	  "-DCMAKE_CROSSCOMPILING_EMULATOR=$(VALGRIND)" $(CMAKE_FLAGS)
	cmake --build $(MEMCHECK_BUILD) -j $(JOBS)
	@grep -q valgrind $(MEMCHECK_BUILD)/tests/CTestTestfile.cmake || \
	  { echo "memcheck: CTest does not put valgrind in front of the tests" >&2; exit 1; }
	ctest --test-dir $(MEMCHECK_BUILD) --output-on-failure -j $(JOBS) --timeout 1200

# Each libFuzzer target for FUZZ_SECONDS, from the committed seed corpus;
# any crash, leak, hang or failed check fails the target.
fuzz: deps
	CC=clang CXX=clang++ cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash fuzz/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

demo: deps
	$(MAKE) build
	$(BUILD)/clipstore_demo
	@echo
	bash examples/demo-session.sh $(BUILD)/tools/clipstore

# Release build of the benchmarks in its own directory; prints the table of
# ratios (Google Benchmark's own report goes to $(BENCH_BUILD)/bench-report.txt).
# Each benchmark runs BENCH_ROUNDS times; the table pools the rounds' pairs.
BENCH_ROUNDS ?= 3
bench:
	bash scripts/install-deps --bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCLIPSTORE_BENCH=ON -DCLIPSTORE_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target clipstore_bench clipstore_peak_capture
	$(BENCH_BUILD)/bench/clipstore_bench --benchmark_repetitions=$(BENCH_ROUNDS) \
	  --table=$(BENCH_BUILD)/bench-table.txt >$(BENCH_BUILD)/bench-report.txt
	@cat $(BENCH_BUILD)/bench-table.txt

format:
	clang-format -i include/*.h source/*.cpp source/*.h tests/*.cpp tests/*.h \
	  tests/*.c examples/*.c tools/*.c bench/*.cpp bench/*.h fuzz/*.cpp fuzz/*.h

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(MEMCHECK_BUILD) $(FUZZ_BUILD)

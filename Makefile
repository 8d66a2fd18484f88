# Thin wrapper around CMake. `make test` and `make demo` work on a fresh
# machine: they first install what is missing.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
BENCH_BUILD ?= build-bench

.PHONY: all deps configure build test demo bench format clean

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

demo: deps
	$(MAKE) build
	$(BUILD)/clipstore_demo
	@echo
	bash examples/demo-session.sh $(BUILD)/tools/clipstore

# Release build of the benchmarks in its own directory; prints the table of
# ratios (Google Benchmark's own report goes to $(BENCH_BUILD)/bench-report.txt).
bench:
	bash scripts/install-deps --bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCLIPSTORE_BENCH=ON -DCLIPSTORE_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target clipstore_bench clipstore_peak_capture
	$(BENCH_BUILD)/bench/clipstore_bench --table=$(BENCH_BUILD)/bench-table.txt >$(BENCH_BUILD)/bench-report.txt
	@cat $(BENCH_BUILD)/bench-table.txt

format:
	clang-format -i include/*.h source/*.cpp source/*.h tests/*.cpp tests/*.h tests/*.c examples/*.c

clean:
	rm -rf $(BUILD)

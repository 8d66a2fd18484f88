# Thin wrapper around CMake. `make test` and `make demo` work on a fresh
# machine: they first install what is missing.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo format clean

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

format:
	clang-format -i include/*.h source/*.cpp source/*.h tests/*.cpp tests/*.h tests/*.c examples/*.c

clean:
	rm -rf $(BUILD)

# The README's two commands are `make demo` and `make test`; both set up
# whatever is missing first.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
CMAKE := $(VENV)/bin/cmake
CONFIGURE = $(CMAKE) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY))

.PHONY: setup build install test test-cpp test-python demo sanitize bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@$(CONFIGURE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build build -j $(JOBS)

# Builds the abi3 wheel's module incrementally (build/wheel) and installs it.
install: setup
	@$(PY) -m pip install -q --no-build-isolation --no-deps .

test-cpp: build
	@cd build && ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

test-python: build install
	@$(PY) -m pytest -q

test: test-cpp test-python

demo: install
	@$(PY) examples/declare_robot.py

# The C++ suites under ASan+UBSan, then under TSan.
sanitize: setup
	@$(CONFIGURE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_PYTHON=OFF -DOSTREL_SANITIZE=address,undefined >/dev/null
	@$(CMAKE) --build build-asan -j $(JOBS)
	@cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)
	@$(CONFIGURE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_PYTHON=OFF -DOSTREL_SANITIZE=thread >/dev/null
	@$(CMAKE) --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

bench: setup
	@$(CONFIGURE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_PYTHON=OFF -DOSTREL_BENCH=ON >/dev/null
	@$(CMAKE) --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-asan build-tsan build-bench

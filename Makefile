# The README's two commands are `./make.sh demo` and `./make.sh test`, which
# install make itself and run these targets; every target sets up whatever
# else is missing first.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
CMAKE := $(VENV)/bin/cmake
# ccache keys on paths relative to the clone, so another clone of the same
# sources (CI's) hits the same entries.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 20G
CONFIGURE = $(CMAKE) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY))

.PHONY: setup build install wheel test test-cpp test-python demo sanitize sanitize-python soak fuzz-build fuzz-smoke fuzz bench bench-python bench-idle clean

setup:
	@bash scripts/setup.sh

build: setup
	@$(CONFIGURE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build build -j $(JOBS)

# pip building the package as the wheel ships it, incrementally in
# build/wheel: _core with every dependency linked statically, from Debian's
# archives and those scripts/deps.sh rebuilds once into ~/.cache.
PIP_STATIC = deps=$$(scripts/deps.sh) && $(PY) -m pip
STATIC_ARGS = --no-build-isolation --no-deps -Ccmake.define.OSTREL_STATIC_DEPS=$$deps

# Installs the package into the virtual environment.
install: setup
	@$(PIP_STATIC) install -q $(STATIC_ARGS) .

# The self-contained wheel, into dist/: the same build, tagged by auditwheel
# for the oldest glibc the module's symbol versions allow (GCC 12's static
# C++ runtime on bookworm needs glibc 2.36).
WHEEL_PLAT = manylinux_2_36_$(shell uname -m)
wheel: setup
	@rm -rf build/wheel-linux dist/ostrel-*.whl
	@$(PIP_STATIC) wheel -q $(STATIC_ARGS) -w build/wheel-linux .
	@$(PY) -m auditwheel repair --patcher none --only-plat --plat $(WHEEL_PLAT) -w dist build/wheel-linux/ostrel-*.whl \
	  >build/wheel-linux/auditwheel.log 2>&1 || { cat build/wheel-linux/auditwheel.log; exit 1; }
	@ls dist/ostrel-*.whl

test-cpp: build
	@cd build && ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

test-python: build install
	@$(PY) -m pytest -q

test: test-cpp test-python

# The intervention example end to end: the local control plane, an episode
# with a blended takeover, the inspector's summary and timeline image.
demo: install
	@$(PY) examples/teleop_intervention.py

# The C++ suites under ASan+UBSan, the Python suites against the same build's
# _core, then the C++ suites under TSan.
ASAN_CONFIGURE = $(CONFIGURE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined
sanitize: setup
	@$(ASAN_CONFIGURE) >/dev/null
	@$(CMAKE) --build build-asan -j $(JOBS)
	@cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory sanitize-python
	@$(CONFIGURE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_PYTHON=OFF -DOSTREL_SANITIZE=thread >/dev/null
	@$(CMAKE) --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(abspath scripts/tsan.supp)" ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

# The Python suites against build-asan's _core and C++ fixtures (see
# scripts/sanitize-python.sh); PYTEST_ARGS narrows the run.
sanitize-python: setup
	@$(ASAN_CONFIGURE) >/dev/null
	@$(CMAKE) --build build-asan -j $(JOBS) --target _core ostrel-reducer-fixture ostrel-crash-recorder ostrel-mcap-fixture
	@scripts/sanitize-python.sh build-asan $(PYTEST_ARGS)

# libFuzzer targets under clang-19 with ASan+UBSan (build-fuzz): fuzz-smoke
# runs each for 60 s (CI), fuzz for FUZZ_TIME seconds each. libstdc++ 12's
# stable_sort calls its own deprecated get_temporary_buffer, which clang
# reports at every use; that warning is off here.
FUZZ_TIME ?= 600
fuzz-build: setup
	@CC=clang-19 CXX=clang++-19 $(CONFIGURE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-Wno-deprecated-declarations -DOSTREL_TESTS=OFF -DOSTREL_PYTHON=OFF -DOSTREL_FUZZ=ON -DOSTREL_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
	@$(CMAKE) --build build-fuzz -j $(JOBS) --target fuzz-targets

fuzz-smoke: fuzz-build
	@fuzz/run.sh 60

fuzz: fuzz-build
	@fuzz/run.sh $(FUZZ_TIME)

bench: setup
	@$(CONFIGURE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_PYTHON=OFF -DOSTREL_BENCH=ON >/dev/null
	@$(CMAKE) --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# Episode.gate from Python against ndarray.copy(), and a 1 kHz loop for 60 s
# (not part of CI; BENCH_ARGS=--quick for a short run).
bench-python: install
	@$(PY) bench/python/session_bench.py $(BENCH_ARGS)

# What an idle session costs: wake-ups per second across its threads and CPU,
# offline and connected to the local control plane (not part of CI).
bench-idle: install
	@$(PY) bench/python/idle_bench.py $(BENCH_ARGS)

# Fault soak (not part of CI): the control plane going down every minute
# under a 1 kHz loop, interventions, teleop and stills; prints its figures.
SOAK_SECONDS ?= 600
soak: install
	@$(PY) tests/soak/soak.py --seconds $(SOAK_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz

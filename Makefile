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

.PHONY: setup build install wheel wheel-aarch64 build-aarch64 test test-cpp test-python test-python-3.10 test-browser demo sanitize sanitize-python \
	build-asan build-tsan build-tsa asan-cpp asan-python tsan-cpp soak fuzz-build fuzz-smoke fuzz bench bench-python bench-export bench-idle clean

setup:
	@bash scripts/setup.sh

build: setup
	@$(CONFIGURE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_PYTHON=OFF >/dev/null
	@$(CMAKE) --build build -j $(JOBS)

# pip building the package as the wheel ships it, incrementally in
# build/wheel: _core with every dependency linked statically, from Debian's
# archives and those scripts/deps.sh rebuilds once into ~/.cache, against
# glibc 2.31's libraries (scripts/glibc-floor.sh, cached beside them).
PIP_STATIC = deps=$$(scripts/deps.sh) && floor=$$(scripts/glibc-floor.sh) && $(PY) -m pip
STATIC_ARGS = --no-build-isolation --no-deps -Ccmake.define.OSTREL_STATIC_DEPS=$$deps -Ccmake.define.OSTREL_GLIBC_FLOOR=$$floor

# Installs the package into the virtual environment, from a wheel built as
# above (build/wheel-dev) that the CPython 3.10 suites install too.
DEV_WHEEL = build/wheel-dev/ostrel-*.whl
install: setup
	@rm -f $(DEV_WHEEL)
	@$(PIP_STATIC) wheel -q $(STATIC_ARGS) -w build/wheel-dev .
	@$(PY) -m pip install -q --force-reinstall --no-deps $(DEV_WHEEL)

# The self-contained wheel, into dist/: the same build, tagged by auditwheel
# manylinux_2_31, the glibc it is linked against.
# $(call static_wheel,MACHINE,DEPS_ARGS,PREFIX,PIP_ARGS): the wheel for
# MACHINE (uname -m's name), built by PREFIX pip with PIP_ARGS into
# build/wheel-linux-MACHINE and tagged into dist/.
# auditwheel names only the build machine's tags; another machine's wheel
# takes the lowest tag it is consistent with, which the ls below checks.
wheel_plat = $(if $(filter $(1),$(shell uname -m)),manylinux_2_31_$(1),auto)
define static_wheel
	@rm -rf build/wheel-linux-$(1) dist/ostrel-*_$(1).whl
	@deps=$$($(3) scripts/deps.sh $(2)) && floor=$$(scripts/glibc-floor.sh $(2)) && \
	  $(3) $(PY) -m pip wheel -q $(STATIC_ARGS) $(4) -w build/wheel-linux-$(1) .
	@$(PY) -m auditwheel repair --patcher none --only-plat --plat $(call wheel_plat,$(1)) -w dist build/wheel-linux-$(1)/ostrel-*.whl \
	  >build/wheel-linux-$(1)/auditwheel.log 2>&1 || { cat build/wheel-linux-$(1)/auditwheel.log; exit 1; }
	@ls dist/ostrel-*-cp310-abi3-manylinux_2_31_$(1).whl
endef
wheel: setup
	$(call static_wheel,$(shell uname -m))

# The same wheel for 64-bit ARM, cross-built with Debian's cross compilers
# against the arm64 -dev packages and the archives deps.sh cross-builds
# (cmake/linux-aarch64.cmake). Its build directory sits beside build-aarch64,
# at the same depth, so the compiler cache serves the one to the other. The
# Python headers are Debian's, whose pyconfig.h picks arm64's (from
# libpython3.11-dev:arm64), not the build's interpreter's.
CROSS_TOOLCHAIN = $(abspath cmake/linux-aarch64.cmake)
wheel-aarch64: setup
	@scripts/setup-cross.sh
	$(call static_wheel,aarch64,--arch arm64,_PYTHON_HOST_PLATFORM=linux-aarch64 nice -n 10,-Cbuild-dir=build-aarch64-wheel -Ccmake.define.Python_INCLUDE_DIR=/usr/include/python3.11 -Ccmake.define.CMAKE_TOOLCHAIN_FILE=$(CROSS_TOOLCHAIN))

# The C++ suites cross-built for 64-bit ARM, optimised as the wheel is; ctest
# runs them through qemu (scripts/check-aarch64.sh).
build-aarch64: setup
	@scripts/setup-cross.sh
	@$(CONFIGURE) -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=$(CROSS_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release -DOSTREL_PYTHON=OFF >/dev/null
	@nice -n 10 $(CMAKE) --build build-aarch64 -j $(JOBS)

test-cpp: build
	@cd build && ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

test-python: build install
	@$(PY) -m pytest -q

# The same suites on CPython 3.10, the oldest the wheel serves, against the
# same module, in a virtual environment of its own; skipped, saying so, on a
# machine without that interpreter (scripts/find-python.sh).
VENV310 := .venv-3.10
test-python-3.10: build install
	@if py=$$(scripts/find-python.sh 3.10); then \
	  VENV=$(VENV310) PYTHON=$$py bash scripts/setup.sh && \
	  $(VENV310)/bin/python -m pip install -q --force-reinstall --no-deps $(DEV_WHEEL) && \
	  $(VENV310)/bin/python -m pytest -q; \
	else echo "test-python-3.10: SKIPPED: no CPython 3.10 on this machine (neither python3.10 on PATH nor pyenv's)"; fi

# The devplane's web console in a real browser: Debian's chromium, headless,
# driven by Selenium (no browser is downloaded at run time). Screenshots of
# each step go to build/screenshots.
test-browser: install
	@source scripts/apt.sh && apt_install chromium chromium-driver
	@OSTREL_SCREENSHOTS=build/screenshots $(PY) -m pytest -q tests/browser

test: test-cpp test-python test-python-3.10 test-browser

# The intervention example end to end: the local control plane, an episode
# with a blended takeover, the inspector's summary and timeline image.
demo: install
	@$(PY) examples/teleop_intervention.py

# The sanitizer builds: ASan+UBSan with the Python module and the fixtures
# (build-asan), TSan without them (build-tsan). Each is configured and built
# once; the suites below only run.
build-asan: setup
	@$(CONFIGURE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined >/dev/null
	@$(CMAKE) --build build-asan -j $(JOBS)

build-tsan: setup
	@$(CONFIGURE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_PYTHON=OFF -DOSTREL_SANITIZE=thread >/dev/null
	@$(CMAKE) --build build-tsan -j $(JOBS)

# The C++ suites under ASan+UBSan, the Python suites against the same build's
# _core, and the C++ suites under TSan: both builds first, then the three
# suites at once (most of their time is spent waiting, not computing), each
# one's output kept together.
sanitize: build-asan build-tsan
	@$(MAKE) --no-print-directory -j3 --output-sync=target asan-cpp asan-python tsan-cpp

asan-cpp:
	@cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

asan-python:
	@scripts/sanitize-python.sh build-asan $(PYTEST_ARGS)

tsan-cpp:
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(abspath scripts/tsan.supp)" ../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

# The Python suites against build-asan's _core and C++ fixtures (see
# scripts/sanitize-python.sh); PYTEST_ARGS narrows the run.
sanitize-python: build-asan
	@$(MAKE) --no-print-directory asan-python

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

# clang-19's lock analysis over the libraries, the Python module and the
# suites (build-tsa): a field GUARDED_BY a mutex touched without it, or a
# function called without the lock it REQUIRES, fails the build. Compiled
# unoptimised and without debug information, as nothing here runs.
build-tsa: setup
	@CC=clang-19 CXX=clang++-19 $(CONFIGURE) -S . -B build-tsa -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
	  "-DCMAKE_CXX_FLAGS=-Wno-deprecated-declarations -Wthread-safety -Wthread-safety-beta -Werror=thread-safety" >/dev/null
	@$(CMAKE) --build build-tsa -j $(JOBS)

bench: setup
	@$(CONFIGURE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_PYTHON=OFF -DOSTREL_BENCH=ON >/dev/null
	@$(CMAKE) --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# Episode.gate from Python against ndarray.copy(), and a 1 kHz loop for 60 s
# (not part of CI; BENCH_ARGS=--quick for a short run).
bench-python: install
	@$(PY) bench/python/session_bench.py $(BENCH_ARGS)

# ostrel-export against its codec floor, and its peak memory, on a 30 s and a
# 120 s synthetic camera episode (not part of CI).
bench-export: install
	@$(PY) bench/python/export_bench.py $(BENCH_ARGS)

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
	rm -rf build build-asan build-tsan build-tsa build-bench build-fuzz build-aarch64 build-aarch64-wheel

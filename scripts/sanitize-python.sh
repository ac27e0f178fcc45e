#!/usr/bin/env bash
# Runs the Python suites against an ASan+UBSan build of _core.
#
#   scripts/sanitize-python.sh BUILD_DIR [PYTEST_ARGS...]
#
# BUILD_DIR holds the sanitized _core (BUILD_DIR/python/ostrel) and the C++
# fixture programs the suites run. BUILD_DIR/overlay/ostrel links to every
# entry of the package sources, with that module beside them, and goes first
# on PYTHONPATH, so the installed package is never touched; code that finds
# repository files from its own resolved path still finds them. The
# interpreter is not instrumented: the ASan runtime is preloaded so that it
# comes first, and leak detection is off because CPython keeps its own memory
# until exit. Child interpreters the tests start inherit all of this through
# the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/sanitize-python.sh BUILD_DIR [PYTEST_ARGS...]}
shift

module=$(ls "$build"/python/ostrel/_core*.so 2>/dev/null | head -1)
[ -n "$module" ] || { echo "sanitize-python: no _core module in $build/python/ostrel" >&2; exit 1; }
overlay=$build/overlay
rm -rf "$overlay"
mkdir -p "$overlay/ostrel"
for entry in python/ostrel/*; do
  case $(basename "$entry") in __pycache__ | _core*.so) continue ;; esac
  ln -s "$PWD/$entry" "$overlay/ostrel/"
done
cp "$module" "$overlay/ostrel/"

export PYTHONPATH=$PWD/$overlay${PYTHONPATH:+:$PYTHONPATH}
export OSTREL_BUILD_DIR=$PWD/$build
# libstdc++ too: loaded later (by the first C++ extension), its __cxa_throw
# escapes ASan's interceptor, which then fails its check on the first throw.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0:handle_segv=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec .venv/bin/python -m pytest -q -p no:cacheprovider "$@"

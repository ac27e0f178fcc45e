#!/usr/bin/env bash
# Prints the path of a CPython X.Y interpreter, or fails quietly if this
# machine has none: the newest of pyenv's X.Y.*, else pythonX.Y on PATH
# (pyenv's shims stand on PATH for versions they will not run, so every
# candidate is asked its version).
#
#   scripts/find-python.sh X.Y
set -euo pipefail
want=$1
root=${PYENV_ROOT:-$HOME/.pyenv}
for candidate in $(ls -d "$root"/versions/"$want".*/bin/"python$want" 2>/dev/null | sort -rV) \
                 $(command -v "python$want" || true); do
  if [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$want" ]; then
    echo "$candidate"
    exit 0
  fi
done
exit 1

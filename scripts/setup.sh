#!/usr/bin/env bash
# Installs what building and testing need, and nothing twice: Debian packages
# through apt-get, then a virtual environment with the PyPI packages of
# requirements-dev.txt at the versions pinned in constraints.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh

apt_install \
  build-essential pkg-config ninja-build ccache \
  python3 python3-venv python3-dev \
  libprotobuf-dev protobuf-compiler \
  libgrpc++-dev protobuf-compiler-grpc \
  libzstd-dev zlib1g-dev libturbojpeg0-dev libjpeg62-turbo-dev openssl \
  libgtest-dev libgmock-dev libbenchmark-dev libboost-dev \
  clang-19 libclang-rt-19-dev

# The virtual environment VENV (default .venv) of the interpreter PYTHON
# (default python3); `make test` makes a second one on CPython 3.10.
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
fi
stamp=$VENV/.requirements.sha
want=$(cat requirements-dev.txt constraints.txt | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  "$VENV/bin/python" -m pip install -q -c constraints.txt --upgrade pip
  "$VENV/bin/python" -m pip install -q -c constraints.txt -r requirements-dev.txt
  echo "$want" > "$stamp"
fi

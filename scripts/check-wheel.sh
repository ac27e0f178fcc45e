#!/usr/bin/env bash
# Proves that the wheel installs and works on a machine that has nothing of
# ours: no -dev package, no compiler, no Debian protobuf or gRPC.
#
#   scripts/check-wheel.sh          build the wheel (make wheel), check it, try it here
#   scripts/check-wheel.sh --bare   then also in a debootstrap minbase bookworm root (as root; slow)
#
# The wheel: auditwheel accepts it for its manylinux tag with no external
# library, the module needs nothing but glibc's libraries (ldd), no glibc
# symbol newer than its 2.31 floor, and exports nothing but PyInit__core
# (nm -D). A Debian bullseye minbase root (glibc 2.31; as root) then loads it
# with its own loader: ldd resolves every library and symbol version.
#
# Then, in each place: a new virtual environment without system site
# packages, the wheel installed with pip with its extras (numpy, grpcio,
# grpcio-tools, protobuf and the inspector's packages from PyPI at the
# versions of constraints.txt); tests/wheel/smoke.py (sessions offline and
# under a local control plane, interventions, the recording inspected); and
# tests/wheel/coexist.py in both import orders, extensions loaded with
# RTLD_GLOBAL, beside PyPI's grpcio, grpcio-tools and protobuf. Here that runs
# on Debian's CPython 3.11 and on 3.10, 3.12 and 3.13 where this machine has
# them (scripts/find-python.sh; each one missing is named as skipped). Last,
# the same beside Debian's python3-protobuf (the C++ implementation over
# libprotobuf), in a virtual environment that sees the system's packages.
#
# The bare root has only python3 and python3-venv added, then python3-protobuf
# for that last step.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh
source scripts/bare-root.sh
source scripts/wheel-checks.sh

bare=false
case "${1:-}" in
  "") ;;
  --bare) bare=true ;;
  *) echo "usage: scripts/check-wheel.sh [--bare]" >&2; exit 2 ;;
esac

tmp=$(mktemp -d /tmp/ostrel-check-wheel.XXXXXX)
trap 'bare_root_cleanup; rm -rf "$tmp"' EXIT

make --no-print-directory wheel
wheel=$(ls dist/ostrel-*_$(uname -m).whl)
[ "$(wc -w <<<"$wheel")" -eq 1 ] || { echo "check-wheel: expected one wheel in dist/, found: $wheel" >&2; exit 1; }
echo "check-wheel: $wheel ($(du -k "$wheel" | cut -f1) KiB)"

.venv/bin/python -m auditwheel show "$wheel"
wheel_auditwheel_verdict "$wheel"

wheel_module_checks "$wheel" "$tmp/unpacked"
module=$(ls "$tmp"/unpacked/ostrel/_core*.so)
wheel_glibc_floor "$module" 2.31

if [ "$(id -u)" -eq 0 ]; then
  bare_root_create "$tmp/bullseye" bullseye
  wheel_loader_check "$tmp/bullseye" "$module"
  bare_root_cleanup
  bare_roots=()
else
  echo "check-wheel: SKIPPED the bullseye root's loader check: making the root needs root"
fi

# The checks in fresh virtual environments, as bash commands to run in DIR
# (which wheel_stage fills): the smoke test, then the coexistence test.
# pypi_checks DIR [PYTHON [VENV]]
pypi_checks() {
  local venv=${3:-venv}
  wheel_pypi_install "$@"
  cat <<EOF
$venv/bin/python wheel/smoke.py
$venv/bin/python wheel/coexist.py ostrel-first --grpc
$venv/bin/python wheel/coexist.py others-first --grpc
EOF
}
debian_checks() {
  cat <<EOF
cd "$1"
python3 -m venv --system-site-packages venv-debian
venv-debian/bin/python -m pip install -q -c constraints.txt "\$(ls ostrel-*.whl)"
venv-debian/bin/python wheel/coexist.py ostrel-first --cpp-protobuf
venv-debian/bin/python wheel/coexist.py others-first --cpp-protobuf
EOF
}

# Here, with Debian's python3 for its python3-protobuf.
apt_install python3 python3-venv python3-protobuf
wheel_stage "$tmp/here" "$wheel"
PATH=/usr/bin:$PATH bash -euo pipefail -c "$(pypi_checks "$tmp/here")"
PATH=/usr/bin:$PATH bash -euo pipefail -c "$(debian_checks "$tmp/here")"
echo "check-wheel: installed and used in fresh virtual environments of Debian's CPython 3.11 here"
for version in 3.10 3.12 3.13; do
  if python=$(scripts/find-python.sh $version); then
    bash -euo pipefail -c "$(pypi_checks "$tmp/here" "$python" "venv-$version")"
    echo "check-wheel: installed and used in a fresh virtual environment of CPython $version ($python)"
  else
    echo "check-wheel: SKIPPED CPython $version: not on this machine (neither python$version on PATH nor pyenv's)"
  fi
done

if $bare; then
  root=$tmp/root
  bare_root_create "$root"
  wheel_stage "$root/check" "$wheel"
  bare_root_run "$root" "apt-get install -y -qq --no-install-recommends python3 python3-venv >/dev/null"
  # No compiler and no -dev package: nothing could have been built here.
  bare_root_run "$root" '! command -v cc && ! dpkg-query -W -f="\${Package}\n" | grep -- "-dev$"'
  echo "check-wheel: bare root: python3 and python3-venv added, no compiler, no -dev package"
  bare_root_run "$root" "$(pypi_checks /check)"
  bare_root_run "$root" "apt-get install -y -qq --no-install-recommends python3-protobuf >/dev/null"
  bare_root_run "$root" "$(debian_checks /check)"
  echo "check-wheel: installed and used in a bare debootstrap minbase bookworm root"
fi

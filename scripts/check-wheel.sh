#!/usr/bin/env bash
# Proves that the wheel installs and works on a machine that has nothing of
# ours: no -dev package, no compiler, no Debian protobuf or gRPC.
#
#   scripts/check-wheel.sh          build the wheel (make wheel), check it, try it here
#   scripts/check-wheel.sh --bare   then also in a debootstrap minbase bookworm root (as root; slow)
#
# The wheel: auditwheel accepts it for its manylinux tag with no external
# library, the module needs nothing but glibc's libraries (ldd) and exports
# nothing but PyInit__core (nm -D).
#
# Then, in each place: a new virtual environment without system site
# packages, the wheel installed with pip with its extras (numpy, grpcio,
# grpcio-tools, protobuf and the inspector's packages from PyPI at the
# versions of constraints.txt); tests/wheel/smoke.py (sessions offline and
# under a local control plane, interventions, the recording inspected); and
# tests/wheel/coexist.py in both import orders, extensions loaded with
# RTLD_GLOBAL, beside PyPI's grpcio, grpcio-tools and protobuf. Last, the same
# beside Debian's python3-protobuf (the C++ implementation over libprotobuf),
# in a virtual environment that sees the system's packages.
#
# The bare root has only python3 and python3-venv added, then python3-protobuf
# for that last step.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh
source scripts/bare-root.sh

bare=false
case "${1:-}" in
  "") ;;
  --bare) bare=true ;;
  *) echo "usage: scripts/check-wheel.sh [--bare]" >&2; exit 2 ;;
esac

tmp=$(mktemp -d /tmp/ostrel-check-wheel.XXXXXX)
trap 'bare_root_cleanup; rm -rf "$tmp"' EXIT

make --no-print-directory wheel
wheel=$(ls dist/ostrel-*.whl)
[ "$(wc -w <<<"$wheel")" -eq 1 ] || { echo "check-wheel: expected one wheel in dist/, found: $wheel" >&2; exit 1; }
echo "check-wheel: $wheel ($(du -k "$wheel" | cut -f1) KiB)"

# auditwheel's verdict: the wheel's own tag, and no library to graft.
.venv/bin/python -m auditwheel show --json "$wheel" 2>/dev/null | .venv/bin/python -c '
import json, sys
show, tag = json.load(sys.stdin), sys.argv[1].rsplit("-", 1)[1].removesuffix(".whl")
given, libs = show["overall_tag"], show["external_libs"]
assert given == tag, f"auditwheel gives {given}, the wheel says {tag}"
assert not libs, f"the wheel needs external libraries: {libs}"
print(f"check-wheel: auditwheel: consistent with {tag}, no external shared library")
' "$wheel"

.venv/bin/python -m zipfile -e "$wheel" "$tmp/unpacked"
module=$(ls "$tmp"/unpacked/ostrel/_core*.so)
echo "check-wheel: $(basename "$module") ($(du -k "$module" | cut -f1) KiB)"
needed=$(ldd "$module" | awk '{print $1}' | sed 's,.*/,,' | sort)
others=$(grep -vE '^(linux-vdso\.so\.1|ld-linux-[a-z0-9-]+\.so\.2|lib(c|m|dl|pthread|rt)\.so\.[0-9]+)$' <<<"$needed" || true)
[ -z "$others" ] || { echo "check-wheel: the module needs libraries beyond glibc's: $others" >&2; exit 1; }
exported=$(nm -D --defined-only "$module" | awk '{print $NF}')
[ "$exported" = PyInit__core ] || { echo "check-wheel: the module exports more than PyInit__core: $exported" >&2; exit 1; }
echo "check-wheel: needs only $(echo $needed), exports only PyInit__core"

# The checks in fresh virtual environments, as bash commands to run in DIR,
# which stage DIR fills with the wheel, constraints.txt and tests/wheel.
stage() {
  mkdir -p "$1"
  cp "$wheel" constraints.txt "$1/"
  cp -r tests/wheel "$1/wheel"
}
pypi_checks() {
  cat <<EOF
cd "$1"
python3 -m venv venv
venv/bin/python -m pip install -q -c constraints.txt "\$(ls ostrel-*.whl)[devplane,inspect]"
venv/bin/python wheel/smoke.py
venv/bin/python wheel/coexist.py ostrel-first --grpc
venv/bin/python wheel/coexist.py others-first --grpc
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
stage "$tmp/here"
PATH=/usr/bin:$PATH bash -euo pipefail -c "$(pypi_checks "$tmp/here")"
PATH=/usr/bin:$PATH bash -euo pipefail -c "$(debian_checks "$tmp/here")"
echo "check-wheel: installed and used in fresh virtual environments here"

if $bare; then
  root=$tmp/root
  bare_root_create "$root"
  stage "$root/check"
  bare_root_run "$root" "apt-get install -y -qq --no-install-recommends python3 python3-venv >/dev/null"
  # No compiler and no -dev package: nothing could have been built here.
  bare_root_run "$root" '! command -v cc && ! dpkg-query -W -f="\${Package}\n" | grep -- "-dev$"'
  echo "check-wheel: bare root: python3 and python3-venv added, no compiler, no -dev package"
  bare_root_run "$root" "$(pypi_checks /check)"
  bare_root_run "$root" "apt-get install -y -qq --no-install-recommends python3-protobuf >/dev/null"
  bare_root_run "$root" "$(debian_checks /check)"
  echo "check-wheel: installed and used in a bare debootstrap minbase bookworm root"
fi

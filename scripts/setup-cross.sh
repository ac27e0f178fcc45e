#!/usr/bin/env bash
# Installs what cross-building for 64-bit ARM needs, and nothing twice: Debian's
# cross compilers, and the arm64 -dev packages of everything scripts/setup.sh
# installs for this machine, beside this machine's own through multiarch.
# Multiarch keeps an arm64 library at exactly the version of the same library
# for this machine, so apt may upgrade this machine's copy to match.
#
#   scripts/setup-cross.sh [--emulation]   also what scripts/check-aarch64.sh
#                                          runs the arm64 code with (qemu)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "adding the arm64 architecture to dpkg" >&2
  dpkg --add-architecture arm64
  apt-get update -qq
fi
apt_install g++-aarch64-linux-gnu \
  libprotobuf-dev:arm64 libgrpc++-dev:arm64 libzstd-dev:arm64 zlib1g-dev:arm64 \
  libturbojpeg0-dev:arm64 libjpeg62-turbo-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 \
  libpython3.11-dev:arm64
if [ "${1:-}" = --emulation ]; then
  apt_install qemu-user-static binfmt-support debootstrap
fi

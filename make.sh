#!/bin/sh
# The README's entry point: `./make.sh TARGET` is `make TARGET` on a Debian
# machine that may not even have make yet. It installs make first (through
# apt-get, as root or with sudo); every target then installs the rest it
# needs itself (scripts/setup.sh).
set -eu
cd "$(dirname "$0")"
. scripts/apt.sh
apt_install make
exec make "$@"

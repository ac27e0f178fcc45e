#!/usr/bin/env bash
# Prints a directory holding glibc 2.31's link-time libraries for this
# machine's architecture or DEBIAN_ARCH, fetching them first if needed.
#
#   scripts/glibc-floor.sh [--arch DEBIAN_ARCH]
#
# The wheel's module is compiled with this machine's toolchain but linked
# against these libraries (the module's OSTREL_GLIBC_FLOOR), so that every
# glibc symbol it calls binds to a version that glibc 2.31 already had, and
# the wheel installs on every system from glibc 2.31 on (Ubuntu 20.04, Debian
# 11, Jetson's JetPack 5). They are Debian bullseye's libc6 and libc6-dev at
# a pinned version, fetched with apt from bullseye's archive through an apt
# configuration of their own (this machine's sources stay as they are).
#
# From each package only what a link reads is kept, in one flat directory:
# the shared libraries, libc_nonshared.a (which provides stat and its kin
# before 2.33 made them symbols of libc), and linker scripts naming their
# files by absolute path inside the directory. The compiler finds them there
# before its own (-L), and the linker follows their dependencies there too
# (-rpath-link).
#
# Cached outside the clone, keyed by architecture and this script's commands:
#   ${OSTREL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-core/deps}/glibc-floor/<multiarch>/<key>
# Progress goes to stderr; stdout carries the directory alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/apt.sh"
apt_install dpkg-dev

GLIBC_VERSION=2.31-13+deb11u11
SUITE=bullseye
MIRROR=${OSTREL_FLOOR_MIRROR:-http://deb.debian.org/debian}

arch=${OSTREL_ARCH:-}
case ${1:-} in
  --arch) arch=$2 ;;
  --arch=*) arch=${1#--arch=} ;;
  "") ;;
  *) echo "usage: scripts/glibc-floor.sh [--arch DEBIAN_ARCH]" >&2; exit 2 ;;
esac
arch=${arch:-$(dpkg --print-architecture)}
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)

cache=${OSTREL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-core/deps}/glibc-floor/$multiarch
key=$(grep -v '^ *#' "$0" | sha256sum | cut -c1-16)
out=$cache/$key
ready() { [ -f "$out/complete" ]; }
if ready; then echo "$out"; exit 0; fi

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if ready; then echo "$out"; exit 0; fi

echo "glibc-floor: fetching $SUITE's glibc $GLIBC_VERSION for $arch into $out (once)" >&2
work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial" "$work/debs" "$work/root" "$out.new"
echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR $SUITE main" >"$work/apt/sources.list"
apt_opts=(-q -o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt" -o Dir::State::status=/dev/null
  -o APT::Architecture="$arch" -o APT::Architectures::="$arch" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update >&2
(cd "$work/debs" && apt-get "${apt_opts[@]}" download "libc6:$arch=$GLIBC_VERSION" "libc6-dev:$arch=$GLIBC_VERSION" >&2)
for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$work/root"; done

# The shared libraries, by their sonames, as real files.
rm -rf "$out.new" && mkdir -p "$out.new"
for lib in libc.so.6 libm.so.6 libmvec.so.1 libpthread.so.0 libdl.so.2 librt.so.1 libresolv.so.2 libutil.so.1; do
  [ -e "$work/root/lib/$multiarch/$lib" ] || continue
  cp -L "$work/root/lib/$multiarch/$lib" "$out.new/$lib"
done
loader=$(sed -n 's/.*AS_NEEDED *( *\/[^ ]*\/\(ld-linux[^ ]*\) *).*/\1/p' "$work/root/usr/lib/$multiarch/libc.so")
cp -L "$work/root/lib/$multiarch/$loader" "$out.new/$loader"
cp "$work/root/usr/lib/$multiarch/libc_nonshared.a" "$out.new/"
# The development names: linker scripts (libc's, and libm's on x86-64) with
# their paths moved into the directory, links to the sonames for the rest.
for lib in c:6 m:6 pthread:0 dl:2 rt:1 resolv:2 util:1; do
  name=lib${lib%:*}.so
  if [ -L "$work/root/usr/lib/$multiarch/$name" ]; then
    ln -s "$name.${lib#*:}" "$out.new/$name"
  else
    sed -E "s,/(usr/)?lib(64)?/($multiarch/)?,$out/,g" "$work/root/usr/lib/$multiarch/$name" >"$out.new/$name"
  fi
done
grep -q "$out/libc.so.6" "$out.new/libc.so" || { echo "glibc-floor: unexpected libc.so script" >&2; exit 1; }

echo "$GLIBC_VERSION" >"$out.new/complete"
rm -rf "$out"
mv "$out.new" "$out"
echo "$out"

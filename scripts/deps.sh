#!/usr/bin/env bash
# Prints the directory whose lib/ holds the static archives that the wheel's
# module cannot take from Debian as they are, building them first if needed.
#
#   scripts/deps.sh [--arch DEBIAN_ARCH]
#
# The archives are for this machine's architecture, or for DEBIAN_ARCH (also
# taken from OSTREL_ARCH), cross-built with Debian's cross compilers against
# that architecture's -dev packages installed through multiarch (only arm64
# has a toolchain file, cmake/linux-aarch64.cmake).
#
# The module links protobuf, gRPC with everything it needs, zstd and
# libjpeg-turbo statically from Debian's -dev packages. Some of those archives
# hold code that is not position-independent and so cannot go into a shared
# object: libprotobuf, libturbojpeg, libre2 and many of abseil's (thread-locals
# in the executable-only model, glibc's stderr reached directly). This script
# rebuilds those four libraries, all of abseil's archives, with -fPIC from
# Debian's own source packages, at exactly the versions of the installed -dev
# packages (whose headers the module is compiled against), with Debian's build
# flags and each package's own build options.
#
# They are built once into a cache outside the clone, keyed by architecture,
# the source versions and this script's commands (not its comments), so that
# rebuilding the wheel, or another clone (CI's), finds them ready:
#   ${OSTREL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-core/deps}/<multiarch>/<key>/lib
# Concurrent callers wait for each other. Progress goes to stderr; stdout
# carries the directory alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/apt.sh"
apt_install dpkg-dev

arch=${OSTREL_ARCH:-}
case ${1:-} in
  --arch) arch=$2 ;;
  --arch=*) arch=${1#--arch=} ;;
  "") ;;
  *) echo "usage: scripts/deps.sh [--arch DEBIAN_ARCH]" >&2; exit 2 ;;
esac

# Everything that depends on the machine the archives are for is set here.
build_arch=$(dpkg --print-architecture)
arch=${arch:-$build_arch}
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
cmake_toolchain=()
configure_toolchain=()
make_toolchain=()
strip=strip
if [ "$arch" != "$build_arch" ]; then
  toolchain=$(cd "$here/.." && pwd)/cmake/linux-${multiarch%%-*}.cmake
  [ -f "$toolchain" ] || { echo "deps: no toolchain file for $arch ($toolchain)" >&2; exit 1; }
  cmake_toolchain=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  # protoc is only needed for protobuf's own tests; the build machine's would do.
  configure_toolchain=(--build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" --host="$multiarch" --with-protoc=/usr/bin/protoc)
  make_toolchain=(CXX="$multiarch-g++" AR="$multiarch-ar")
  strip=$multiarch-strip
  # Debian's flags for that architecture.
  export DEB_HOST_ARCH=$arch
  apt_install "g++-$multiarch"
fi

# The source packages, and the -dev package of each whose headers we compile against.
SOURCES=(protobuf abseil re2 libjpeg-turbo)
declare -A DEV=([protobuf]=libprotobuf-dev [abseil]=libabsl-dev [re2]=libre2-dev [libjpeg-turbo]=libturbojpeg0-dev)

declare -A version
for src in "${SOURCES[@]}"; do
  version[$src]=$(dpkg-query -W -f='${source:Version}' "${DEV[$src]}:$arch" 2>/dev/null) ||
    { echo "deps: ${DEV[$src]}:$arch is not installed (make setup installs it)" >&2; exit 1; }
done

cache=${OSTREL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-core/deps}/$multiarch
key=$( { grep -v '^ *#' "$0"; for src in "${SOURCES[@]}"; do echo "$src=${version[$src]}"; done; } | sha256sum | cut -c1-16)
out=$cache/$key
ready() { [ -f "$out/complete" ]; }
if ready; then echo "$out"; exit 0; fi

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if ready; then echo "$out"; exit 0; fi

echo "deps: building ${SOURCES[*]} with -fPIC into $out (once)" >&2
apt_install cmake ninja-build autoconf automake libtool nasm python3 python3-six unicode-data perl

# apt-get source needs source indexes: derive them from the configured Debian
# archives when there are none.
if ! apt-get indextargets --format '$(IDENTIFIER)' | grep -qx Sources; then
  echo "deps: adding deb-src entries for the configured Debian archives" >&2
  debian_uri='/debian(-security)?/?([[:space:]]|$)'
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    awk -v RS= -v ORS='\n\n' -v uri="$debian_uri" \
      '/(^|\n)Types:[^\n]*deb/ && $0 ~ uri { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
  done > /etc/apt/sources.list.d/ostrel-deb-src.sources
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    grep -E "^deb[[:space:]]" | grep -E "$debian_uri" | sed 's/^deb/deb-src/' \
    > /etc/apt/sources.list.d/ostrel-deb-src.list || true
  shopt -u nullglob
  apt-get update -qq
fi

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib"
jobs=$(nproc)

# Debian's flags, as debhelper passes them, plus -fPIC.
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS) -fPIC"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) -fPIC"

# run COMMAND...: its output goes to the build log, shown only when it fails.
run() {
  "$@" >>"$work/build.log" 2>&1 || { echo "deps: failed: $*" >&2; tail -n 40 "$work/build.log" >&2; exit 1; }
}

# fetch SOURCE: the patched source tree of the installed version, in $work/SOURCE.
fetch() {
  local src=$1 ver=${version[$1]}
  (cd "$work" && run apt-get source -q --download-only --only-source "$src=$ver")
  run dpkg-source -x "$work/${src}_${ver#*:}.dsc" "$work/$src"
}

# cmake_target SOURCE TARGET... [-DARGS...]: configures as debhelper does and builds the targets.
cmake_target() {
  local src=$1 targets=() args=()
  shift
  for a in "$@"; do
    case $a in -D*) args+=("$a") ;; *) targets+=("$a") ;; esac
  done
  run /usr/bin/cmake -S "$work/$src" -B "$work/$src/build" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON "${cmake_toolchain[@]}" "${args[@]}"
  run /usr/bin/cmake --build "$work/$src/build" -j "$jobs" --target "${targets[@]}"
}

fetch abseil
cmake_target abseil all -DCMAKE_CXX_STANDARD=17 -DBUILD_SHARED_LIBS=OFF
find "$work/abseil/build/absl" -name 'libabsl_*.a' -exec cp {} "$work/lib/" \;

# protobuf builds with autotools, as the package does (its CMake build would
# compile as C++11, the package's as GCC's default, gnu++17).
fetch protobuf
(
  cd "$work/protobuf"
  run autoreconf -fi
  run ./configure --with-pic --disable-shared --with-zlib "${configure_toolchain[@]}"
  run make -C src -j "$jobs" libprotobuf.la
)
cp "$work/protobuf/src/.libs/libprotobuf.a" "$work/lib/"

fetch libjpeg-turbo
cmake_target libjpeg-turbo turbojpeg-static -DWITH_SIMD=1 -DWITH_JAVA=0 -DENABLE_SHARED=OFF
cp "$work/libjpeg-turbo/build/libturbojpeg.a" "$work/lib/"

# re2 builds with its own Makefile, its Unicode tables regenerated from
# Debian's unicode-data as the package does.
fetch re2
CXXFLAGS="${CXXFLAGS/-O2/-O3} -pthread -Wall -std=c++11" \
  run make -C "$work/re2" -j "$jobs" "${make_toolchain[@]}" REBUILD_TABLES=1 obj/libre2.a
cp "$work/re2/obj/libre2.a" "$work/lib/"

# As dh_strip leaves Debian's archives.
"$strip" --strip-debug --remove-section=.comment --remove-section=.note \
  --enable-deterministic-archives "$work"/lib/*.a
for src in "${SOURCES[@]}"; do echo "$src ${version[$src]}"; done > "$work/lib/versions"

rm -rf "$out"
mkdir -p "$out"
mv "$work/lib" "$out/lib"
touch "$out/complete"
echo "$out"

# Cross-building for 64-bit ARM Linux on a Debian machine of another
# architecture: Debian's cross compilers (g++-aarch64-linux-gnu), with the
# arm64 -dev packages installed beside the machine's own through multiarch
# (dpkg --add-architecture arm64), so that every library and header is found
# under /usr/lib/aarch64-linux-gnu and /usr/include without a sysroot.
#
# Programs run at build time (protoc, grpc_cpp_plugin, python3) are the build
# machine's own, which must be the same versions as the arm64 libraries.
# Test binaries run through qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# Libraries, headers and packages' CMake files are arm64's only; programs are
# the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

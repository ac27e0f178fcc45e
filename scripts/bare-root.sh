# Sourced by check-wheel.sh and check-fresh.sh (bash, as root): a bare Debian
# (bookworm unless told), made with `debootstrap --variant=minbase` and nothing
# added, to prove things on a machine that has none of this one's set-up.
#
#   bare_root_create DIR [SUITE]   makes the root
#   bare_root_run DIR CMD   runs the bash command CMD as root inside it, in a clean environment
#   bare_root_cleanup       unmounts and removes every root made; the caller's EXIT trap calls it
#
# Only what a network needs comes from this machine: its resolv.conf and its CA
# bundle, the latter under a name of its own with PIP_CERT pointing at it, so
# that pip reaches PyPI through whatever this machine's network requires
# (installing ca-certificates in the root would write over the system bundle).
# The packages debootstrap fetches are cached under ~/.cache/ostrel-core; the
# root itself is made anew every time. A root for another architecture
# (bare_root_create_foreign) runs its programs through qemu.

BARE_MIRROR=${BARE_MIRROR:-http://deb.debian.org/debian}
BARE_CA=/etc/ostrel-host-ca.pem
bare_roots=()

# What is mounted in a root: its own kernel file systems, nothing of this
# machine's (the device nodes are debootstrap's).
BARE_MOUNTS=("proc proc" "sysfs sys" "devpts dev/pts" "tmpfs dev/shm")

bare_root_cleanup() {
  local root mount
  for root in "${bare_roots[@]}"; do
    for mount in "${BARE_MOUNTS[@]}"; do
      # Lazily, when a process that was killed has not quite let go yet.
      umount "$root/${mount#* }" 2>/dev/null || umount -l "$root/${mount#* }" 2>/dev/null || true
    done
    rm -rf --one-file-system "$root"
  done
}

bare_root_create() {
  local root=$1 suite=${2:-bookworm}
  _bare_root_debootstrap "$root" "$(dpkg --print-architecture)" "$suite"
  _bare_root_furnish "$root"
}

# bare_root_create_foreign DIR ARCH PACKAGE...: a root for another
# architecture (Debian's name, e.g. arm64; BARE_SUITE names a suite other
# than bookworm) with PACKAGEs added, run through
# qemu's user-mode emulator, which must be registered with binfmt_misc before
# bare_root_run. Only debootstrap's first stage runs, here: its packages and
# PACKAGEs (with what they depend on) are unpacked as they are, without their
# maintainer scripts, which would all run emulated.
bare_root_create_foreign() {
  local root=$1 arch=$2 deb
  shift 2
  _bare_root_debootstrap "$root" "$arch" "${BARE_SUITE:-bookworm}" --foreign ${1:+--include="$(IFS=,; echo "$*")"}
  # Over debootstrap's merged /usr: /bin, /lib and /sbin stay links into it.
  for deb in "$root"/var/cache/apt/archives/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$root"
  done
  # What base-passwd's and base-files' scripts would have written.
  cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
  cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
  _bare_root_furnish "$root"
}

# _bare_root_debootstrap DIR ARCH SUITE [DEBOOTSTRAP_ARGS...]: a minbase
# root of SUITE for ARCH in DIR, its packages cached per architecture.
_bare_root_debootstrap() {
  local root=$1 arch=$2 suite=$3
  local debs=${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-core/debootstrap/$arch
  shift 3
  [ "$(id -u)" -eq 0 ] || { echo "a debootstrap root needs root" >&2; return 1; }
  source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"
  apt_install debootstrap
  bare_roots+=("$root")
  mkdir -p "$debs"
  debootstrap --variant=minbase --arch="$arch" --cache-dir="$debs" "$@" "$suite" "$root" "$BARE_MIRROR" >/dev/null
}

# _bare_root_furnish DIR: what a network needs, and the root's own kernel
# file systems.
_bare_root_furnish() {
  local root=$1
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The /etc/hosts that Debian's installer writes and debootstrap leaves out:
  # without it, localhost is looked up through DNS.
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  cp "${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}" "$root$BARE_CA"
  local mount
  for mount in "${BARE_MOUNTS[@]}"; do
    # Never through a link out of the root (a foreign debootstrap links
    # proc to this machine's).
    [ ! -L "$root/${mount#* }" ] || rm "$root/${mount#* }"
    mkdir -p "$root/${mount#* }"
    mount -t "${mount% *}" "${mount% *}" "$root/${mount#* }"
  done
}

bare_root_run() {
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive PIP_CERT="$BARE_CA" /bin/bash -euo pipefail -c "$*"
}

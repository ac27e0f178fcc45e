# Sourced by the set-up scripts (POSIX sh): installs the Debian packages that
# are missing, through sudo when not run as root; does nothing when all are
# installed.
#
#   apt_install PACKAGE...

apt_install() {
  apt_missing=""
  for apt_p in "$@"; do
    dpkg-query -W -f='${Status}' "$apt_p" 2>/dev/null | grep -q "install ok installed" ||
      apt_missing="$apt_missing $apt_p"
  done
  [ -n "$apt_missing" ] || return 0
  echo "installing$apt_missing" >&2
  apt_sudo=""
  [ "$(id -u)" -eq 0 ] || apt_sudo=sudo
  $apt_sudo apt-get update -qq
  # shellcheck disable=SC2086 # one word per package
  DEBIAN_FRONTEND=noninteractive $apt_sudo apt-get install -y -qq --no-install-recommends $apt_missing >/dev/null
}

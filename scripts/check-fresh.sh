#!/usr/bin/env bash
# Proves that the README's set-up works on a bare Debian: makes a
# `debootstrap --variant=minbase` bookworm root with nothing added, copies a
# clean clone of this repository's HEAD into it, and runs the README's two
# commands there as root, one after the other, printing how long each took.
# Everything they need they must install themselves; nothing is shared with
# this machine but its network settings (see scripts/bare-root.sh), so the
# dependencies and the compiler cache start cold. Run as root; it takes a while.
#
#   scripts/check-fresh.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bare-root.sh

# The README's two commands, from the first sh block of its quick start.
mapfile -t COMMANDS < <(sed -n '/^## Quick start/,/^## /p' README.md | sed -n '/^```sh$/,/^```$/p' |
  grep -v '^```' | sed 's/ *#.*//')
[ "${#COMMANDS[@]}" -eq 2 ] || { echo "check-fresh: expected two commands in the README, found: ${COMMANDS[*]}" >&2; exit 1; }

tmp=$(mktemp -d /tmp/ostrel-check-fresh.XXXXXX)
trap 'bare_root_cleanup; rm -rf "$tmp"' EXIT
root=$tmp/root

start=$SECONDS
bare_root_create "$root"
echo "check-fresh: bare bookworm root made in $((SECONDS - start)) s"
git clone -q --no-hardlinks "$PWD" "$root/root/ostrel-core"
echo "check-fresh: clean clone of $(git rev-parse --short HEAD) copied in"

took=()
for i in "${!COMMANDS[@]}"; do
  echo "check-fresh: running \`${COMMANDS[i]}\`"
  start=$SECONDS
  bare_root_run "$root" "cd /root/ostrel-core && ${COMMANDS[i]}"
  took[i]=$((SECONDS - start))
  echo "check-fresh: \`${COMMANDS[i]}\` passed"
done
for i in "${!COMMANDS[@]}"; do
  printf 'check-fresh: %-16s %3d min %02d s\n' "${COMMANDS[i]}" $((took[i] / 60)) $((took[i] % 60))
done

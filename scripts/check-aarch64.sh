#!/usr/bin/env bash
# Proves the 64-bit ARM build on this machine, under qemu's user-mode
# emulation (as root; slow, so not part of CI):
#
#   1. the wheel (make wheel-aarch64): auditwheel accepts it for its manylinux
#      aarch64 tag with no external library, and its module needs only glibc's
#      libraries, no glibc symbol newer than its 2.31 floor, and exports only
#      PyInit__core;
#   2. the C++ suites cross-built (make build-aarch64);
#   3. qemu's aarch64 handler registered with binfmt_misc (mounted first when it
#      is not), so that arm64 programs, and every process they start, run as
#      if native; both are undone at exit, leaving the machine as it was;
#   4. the C++ suites under emulation, but for the tests in EMULATION_SKIP
#      (below); then the ring, latest-slot, plan-cell and gate-thread stress tests
#      repeated STRESS_REPEAT times;
#   5. an arm64 bullseye root (glibc 2.31), whose own loader resolves every
#      library and symbol version of the module;
#   6. an arm64 bookworm root with only python3 and python3-venv, the wheel
#      installed with its extras in a fresh virtual environment there, and the
#      smoke test of check-wheel.sh.
#
#   scripts/check-aarch64.sh [--wheel-only]   --wheel-only: stages 1, 3, 5 and 6
#
# Prints how long each stage took. qemu on x86-64 keeps x86's stronger memory
# order, so the stress tests prove the arm64 code's logic, not its barriers.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bare-root.sh
source scripts/wheel-checks.sh

wheel_only=false
case "${1:-}" in
  "") ;;
  --wheel-only) wheel_only=true ;;
  *) echo "usage: scripts/check-aarch64.sh [--wheel-only]" >&2; exit 2 ;;
esac
STRESS_REPEAT=${STRESS_REPEAT:-200}
# A ctest -E regex of tests to leave out under emulation. qemu's user mode
# wakes a joining thread before the joined one's task is gone, so right after
# shutdown /proc/self/task can still list a joined thread.
EMULATION_SKIP=${EMULATION_SKIP-OfflineSessionTest.ThreadNamesAndShutdownJoinsEveryThread}

[ "$(id -u)" -eq 0 ] || { echo "check-aarch64: needs root (binfmt_misc, the arm64 root)" >&2; exit 1; }
scripts/setup-cross.sh --emulation

tmp=$(mktemp -d /tmp/ostrel-check-aarch64.XXXXXX)
binfmt=/proc/sys/fs/binfmt_misc
mounted=false
registered=false
cleanup() {
  bare_root_cleanup
  if $registered; then update-binfmts --disable qemu-aarch64 || true; fi
  if $mounted; then umount "$binfmt" || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

stage_start=$SECONDS
stage_done() {
  echo "check-aarch64: $1 ($(( (SECONDS - stage_start) / 60 )) min $(( (SECONDS - stage_start) % 60 )) s)"
  stage_start=$SECONDS
}

make --no-print-directory wheel-aarch64
wheel=$(ls dist/ostrel-*_aarch64.whl)
echo "check-aarch64: $wheel ($(du -k "$wheel" | cut -f1) KiB)"
wheel_auditwheel_verdict "$wheel"
wheel_module_checks "$wheel" "$tmp/unpacked" aarch64-linux-gnu-
module=$(ls "$tmp"/unpacked/ostrel/_core*.so)
wheel_glibc_floor "$module" 2.31 aarch64-linux-gnu-
stage_done "wheel cross-built and checked"

if ! $wheel_only; then
  make --no-print-directory build-aarch64
  stage_done "C++ suites cross-built"
fi

if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
  mounted=true
fi
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  update-binfmts --enable qemu-aarch64
  registered=true
fi
grep -qx enabled "$binfmt/qemu-aarch64" || { echo "check-aarch64: qemu's aarch64 handler is registered but disabled" >&2; exit 1; }

if ! $wheel_only; then
  (cd build-aarch64 && ../.venv/bin/ctest --output-on-failure -j "$(nproc)" ${EMULATION_SKIP:+-E "$EMULATION_SKIP"})
  stage_done "C++ suites passed under emulation${EMULATION_SKIP:+ (skipped: $EMULATION_SKIP)}"

  build-aarch64/libs/ostrel-ingest/ostrel-ingest-tests --gtest_brief=1 --gtest_repeat="$STRESS_REPEAT" \
    --gtest_filter='SpscRingTest.TwoThreads*:LatestSlotTest.ReadersKeepValuesWhileTheWriterPublishes'
  build-aarch64/libs/ostrel-gate/ostrel-gate-tests --gtest_brief=1 --gtest_repeat="$STRESS_REPEAT" \
    --gtest_filter='PlanCellTest.*:GateThreadsTest.*'
  stage_done "ring, latest-slot, plan-cell and gate-thread stress tests passed $STRESS_REPEAT times under emulation"
fi

BARE_SUITE=bullseye bare_root_create_foreign "$tmp/bullseye" arm64
wheel_loader_check "$tmp/bullseye" "$module"
stage_done "the module loads in an arm64 bullseye root"

root=$tmp/root
bare_root_create_foreign "$root" arm64 python3 python3-venv
wheel_stage "$root/check" "$wheel"
stage_done "arm64 root made"
bare_root_run "$root" "$(wheel_pypi_install /check)"
stage_done "wheel installed in an arm64 virtual environment"
bare_root_run "$root" "cd /check && venv/bin/python -c 'import platform; assert platform.machine() == \"aarch64\"' && venv/bin/python wheel/smoke.py"
stage_done "smoke test passed under emulation"

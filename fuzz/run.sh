#!/usr/bin/env bash
# Runs every built fuzz target for SECONDS (default 60), one after another,
# from its committed seed corpus. New inputs go to build-fuzz/corpus/<target>
# and crash reproducers to build-fuzz/artifacts/, never into fuzz/corpus.
# Exits non-zero when any target crashes or a sanitizer reports.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for bin in build-fuzz/fuzz/*_fuzz; do targets+=("$(basename "$bin" _fuzz)"); done
fi
mkdir -p build-fuzz/logs build-fuzz/artifacts
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
failed=()
for t in "${targets[@]}"; do
  bin=build-fuzz/fuzz/${t}_fuzz
  [ -x "$bin" ] || { echo "fuzz: $t is not built" >&2; failed+=("$t"); continue; }
  mkdir -p "build-fuzz/corpus/$t"
  log=build-fuzz/logs/$t.log
  "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$t-" "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  echo "fuzz: $t rc=$rc ${last}"
  if ((rc != 0)); then
    grep -E '==[0-9]+==ERROR|_fuzz: |SUMMARY|Test unit written|deadly signal' "$log" | head -20 >&2
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (logs in build-fuzz/logs)" >&2
  exit 1
fi

#!/usr/bin/env bash
# Runs every built fuzz target for SECONDS (default 60) from its committed
# seed corpus, as many at once as there are cores (FUZZ_JOBS). New inputs go
# to build-fuzz/corpus/<target> and crash reproducers to
# build-fuzz/artifacts/, never into fuzz/corpus. Exits non-zero when any
# target crashes or a sanitizer reports.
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
jobs=${FUZZ_JOBS:-$(nproc)}
mkdir -p build-fuzz/logs build-fuzz/artifacts
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1

# run TARGET: one target's run; its summary line, and on failure the
# sanitizer's report, go to build-fuzz/logs/TARGET.result.
run() {
  local t=$1 bin=build-fuzz/fuzz/${1}_fuzz log=build-fuzz/logs/$1.log result=build-fuzz/logs/$1.result
  if [ ! -x "$bin" ]; then
    echo "fuzz: $t is not built" >"$result"
    return 1
  fi
  mkdir -p "build-fuzz/corpus/$t"
  "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$t-" "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
  local rc=$?
  echo "fuzz: $t rc=$rc $(grep -E '^#[0-9]+' "$log" | tail -1)" >"$result"
  ((rc == 0)) || grep -E '==[0-9]+==ERROR|_fuzz: |SUMMARY|Test unit written|deadly signal' "$log" | head -20 >>"$result"
  return "$rc"
}

declare -A pid_of
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  run "$t" &
  pid_of[$t]=$!
done
failed=()
for t in "${targets[@]}"; do
  wait "${pid_of[$t]}" || failed+=("$t")
  cat "build-fuzz/logs/$t.result"
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (logs in build-fuzz/logs)" >&2
  exit 1
fi

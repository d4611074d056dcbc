#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, `cmake --preset fuzz`) and runs each for a while from the
# saved corpus. Usage: run_fuzzers.sh SOURCE_DIR [SECONDS_EACH]. New inputs go to a scratch copy
# of the corpus, so the repository stays clean. Fails if any target finds a crash.
set -euo pipefail
src=${1:?source dir}
seconds=${2:-20}
cd "$src"
cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j 2 --target fuzz_targets >/dev/null
total=0
for target in $(ls tests/fuzz/corpus); do
  work=build-fuzz/corpus-run/$target
  rm -rf "$work" && mkdir -p "$work"
  cp tests/fuzz/corpus/$target/* "$work"/
  log=build-fuzz/$target.log
  if ! build-fuzz/tests/fuzz/$target -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      "$work" >"$log" 2>&1; then
    echo "$target: FAILED"
    tail -n 60 "$log"
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  echo "$target: ${seconds}s clean, $runs runs"
  total=$((total + seconds))
done
echo "fuzzers ran ${total}s clean in total"

#!/usr/bin/env bash
# Builds the two fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time (seconds, the
# first argument; 60 by default), seeded with the project's own job files:
# tx4_fuzz_job takes job text to the end of preparation, tx4_fuzz_evaluation
# through one evaluation and the results writer. Any finding fails the run;
# its input is left in build/fuzz/findings/<target> to be copied into
# tests/fuzz/regressions, which every build replays through both.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
packages=(clang libclang-rt-dev libomp-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
cmake --preset fuzz
cmake --build --preset fuzz
# Each target runs for the given time on a corpus of its own, seeded alike.
for target in tx4_fuzz_job tx4_fuzz_evaluation; do
  corpus=build/fuzz/corpus/$target
  findings=build/fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  cp tests/fuzz/seeds/* "$corpus"/
  find examples -name '*.job' -exec cp {} "$corpus"/ \; 2>/dev/null || true
  # One input alone first: the process's leak check at its exit also sees
  # what the fuzzing loop checks only now and then (a thread the sanitizer
  # was not told of, its start-up's allocations).
  ASAN_OPTIONS=allocator_may_return_null=1 build/fuzz/$target -artifact_prefix="$findings/" \
    "$(ls tests/fuzz/seeds/* | head -n 1)"
  echo "== $target: ${seconds}s"
  ASAN_OPTIONS=allocator_may_return_null=1 build/fuzz/$target \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -artifact_prefix="$findings/" "$corpus"
done

#!/usr/bin/env bash
# Builds the job-text fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time, seeded with the
# project's own job files. Any finding fails the run; its input is left in
# build/fuzz/findings to be copied into tests/fuzz/regressions.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
packages=(clang libclang-rt-14-dev libomp-dev)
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
corpus=build/fuzz/corpus
findings=build/fuzz/findings
mkdir -p "$corpus" "$findings"
cp tests/fuzz/seeds/* "$corpus"/
find examples -name '*.job' -exec cp {} "$corpus"/ \; 2>/dev/null || true
ASAN_OPTIONS=allocator_may_return_null=1 build/fuzz/tx4_fuzz_job \
  -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -artifact_prefix="$findings/" "$corpus"

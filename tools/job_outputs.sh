#!/usr/bin/env bash
# Runs the program on every job of examples/ (and on any recorded run given
# as a directory holding dir/, args and stdin) and keeps what each run leaves:
# standard output, standard error, exit status and the files of its working
# directory. Two output directories made by two builds of the program compare
# with `diff -r -I '^ \*SamplePct'` (which thread writes a progress record
# depends on timing); a change that only moves code must leave no difference.
#
# usage: tools/job_outputs.sh PROGRAM OUTDIR [RECORDED_RUN...]
set -uo pipefail
program=$(realpath "$1")
out=$(realpath -m "$2")
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"

# run NAME WORKDIR STDIN ARGS...: one run in a copy of WORKDIR.
run() {
  local name=$1 work=$2 input=$3
  shift 3
  local dest="$out/$name" tmp
  tmp=$(mktemp -d)
  cp -r "$work/." "$tmp/"
  (cd "$tmp" && timeout 600 "$program" "$@" <"$input" >"$dest.stdout" 2>"$dest.stderr"
   echo $? >"$dest.status")
  mkdir -p "$dest.files"
  cp -r "$tmp/." "$dest.files/"
  rm -rf "$tmp"
}

for job in "$root"/examples/*.job; do
  name=$(basename "$job" .job)
  work=$(mktemp -d)
  cp "$job" "$work/"
  run "example-$name" "$work" /dev/null "$(basename "$job")" keep
  rm -rf "$work"
done

for rec in "$@"; do
  mapfile -d '' args <"$rec/args"
  run "recorded-$(basename "$rec")" "$rec/dir" "$rec/stdin" "${args[@]}"
done

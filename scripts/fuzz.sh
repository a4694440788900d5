#!/usr/bin/env bash
# Runs every libFuzzer target of the "fuzz" preset for SECONDS each (default
# 10), FUZZ_JOBS at a time (default: the number of processors), on a copy of
# its seeds in fuzz/corpus/NAME. Fails when any target finds a crash, a
# broken property, a leak or a slow input; the input is kept in
# build/fuzz/artifacts/ and the target's log is printed.
#   scripts/fuzz.sh [SECONDS] [NAME...]      e.g. scripts/fuzz.sh 600 url semver
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-10}"
shift || true
bin_dir="${FUZZ_BUILD_DIR:-$root/build/fuzz}/fuzz"
artifacts="${FUZZ_BUILD_DIR:-$root/build/fuzz}/artifacts"
jobs="${FUZZ_JOBS:-$(nproc)}"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in "$root"/fuzz/fuzz_*.cpp; do
    name="$(basename "$source" .cpp)"
    names+=("${name#fuzz_}")
  done
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

run_one() {
  local name="$1" binary="$bin_dir/fuzz_$1"
  [ -x "$binary" ] || { echo "$name: $binary is missing; build the preset \"fuzz\" first" >"$work/$name.log"; return 1; }
  mkdir -p "$work/$name"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$work/$name/"
  # -timeout: one input slower than this is a finding (a matcher gone
  # exponential), far above what any input needs.
  "$binary" -max_total_time="$seconds" -max_len=4096 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$work/$name" >"$work/$name.log" 2>&1
}
export -f run_one
export root seconds bin_dir artifacts work

status=0
printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {} || touch "$work/{}.failed"' || true
for name in "${names[@]}"; do
  log="$work/$name.log"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1)"
  speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" 2>/dev/null | tail -1)"
  if [ -e "$work/$name.failed" ]; then
    status=1
    echo "FAILED $name"
    # The finding and the input that caused it, without the progress lines.
    grep -v -E '^#[0-9]+' "$log" | grep -v -E '^ +#[0-9]+ 0x' | tail -n 40 || true
  else
    printf 'ok     %-12s %10s runs %8s/s\n' "$name" "${runs:-?}" "${speed:-?}"
  fi
done
exit $status

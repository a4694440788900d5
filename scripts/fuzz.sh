#!/usr/bin/env bash
# Runs the libFuzzer targets of the preset "fuzz", FUZZ_JOBS at a time
# (default: the number of processors). Each target first replays every file of
# its corpus fuzz/corpus/NAME, then fuzzes from those seeds; the inputs it adds
# go to a scratch directory, so the repository is never written.
#   scripts/fuzz.sh [NAME...]           the check of `make test`: a fixed seed
#                                       and a fixed number of runs per target,
#                                       so one tree always gives one answer
#   scripts/fuzz.sh SECONDS [NAME...]   a random seed, SECONDS per target
#                                       (`make fuzz-long FUZZ_SECONDS=3600`)
# Fails when a target finds a crash, a broken property, a leak or an input
# slower than 30 s: the input is kept in build/fuzz/artifacts/ and the end of
# the target's log is printed.
set -euo pipefail
shopt -s nullglob
export LC_ALL=C # seeds in byte order, whatever the locale

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=""
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
bin_dir="${FUZZ_BUILD_DIR:-$root/build/fuzz}/fuzz"
artifacts="${FUZZ_BUILD_DIR:-$root/build/fuzz}/artifacts"
jobs="${FUZZ_JOBS:-$(nproc)}"

# The fixed check's seed and runs: about 10 s per target, two at a time, on an
# otherwise idle 2-core build machine; longer when the machine is busy, since
# the work is fixed. A target not listed gets 100000.
fixed_seed=1
declare -A fixed_runs=(
  [bypass]=150000 [config]=250000 [decrypt]=250000 [lpsz_proxy]=750000 [metadata]=110000
  [options]=230000 [patch_apply]=50000 [proxy_url]=90000 [semver]=500000 [signature_der]=1000000 [url]=350000
)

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

# Writes $work/NAME.log; on a finding also $work/NAME.failed, which holds
# "corpus" when a file of the corpus itself fails.
run_one() {
  local name="$1" binary="$bin_dir/fuzz_$1" log="$work/$1.log"
  local seeds=("$root/fuzz/corpus/$name"/*)
  local started=$SECONDS
  if [ ! -x "$binary" ]; then
    echo "$binary is missing; build the preset \"fuzz\" first" >"$log"
    touch "$work/$name.failed"
    return
  fi
  # -timeout: one input slower than this is a finding (a matcher gone
  # exponential), far above what any input needs.
  local common=(-timeout=30 -artifact_prefix="$artifacts/$name-")

  # Each corpus file whole and on its own, so one that fails names itself.
  if [ ${#seeds[@]} -gt 0 ] && ! "$binary" "${common[@]}" "${seeds[@]}" >"$work/$name.replay.log" 2>&1; then
    mv "$work/$name.replay.log" "$log"
    echo corpus >"$work/$name.failed"
    return
  fi

  local flags=("${common[@]}" -max_len=4096 -print_final_stats=1 -print_funcs=0)
  if [ ${#seeds[@]} -gt 0 ]; then
    # Named in a fixed order rather than copied: libFuzzer takes seeds of one
    # size in the order it gets them, and a directory lists in its own order.
    if [[ "${seeds[*]}" == *,* ]]; then
      echo "a file name in fuzz/corpus/$name holds a comma, which libFuzzer cannot take" >"$log"
      touch "$work/$name.failed"
      return
    fi
    (IFS=,; printf '%s' "${seeds[*]}") >"$work/$name.seeds"
    flags+=(-seed_inputs=@"$work/$name.seeds")
  fi
  if [ -n "$seconds" ]; then
    flags+=(-max_total_time="$seconds")
  else
    # -use_cmp=0: compared values include addresses, which move from run to
    # run. -reload and -purge_allocator_interval act on the clock, not on the
    # count of runs.
    flags+=(-seed="$fixed_seed" -runs="${fixed_runs[$name]:-100000}" -use_cmp=0 -reload=0
            -purge_allocator_interval=-1)
  fi
  mkdir "$work/$name"
  "$binary" "${flags[@]}" "$work/$name" >"$log" 2>&1 || touch "$work/$name.failed"
  echo $((SECONDS - started)) >"$work/$name.seconds"
}

for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait

final_stat() { sed -n "s/^stat::$2: *//p" "$1" | tail -1; }

status=0
for name in "${names[@]}"; do
  log="$work/$name.log"
  if [ ! -e "$work/$name.failed" ]; then
    # The coverage reached tells two runs of the fixed check apart.
    coverage="$(sed -n 's/^#[0-9]*[[:space:]]*DONE *\(cov: [0-9]* ft: [0-9]*\).*/\1/p' "$log" | tail -1)"
    seed="$(sed -n 's/^INFO: Seed: //p' "$log" | tail -1)"
    printf 'ok     %-12s %8s runs %7s/s  %-20s seed %-10s %4ss\n' "$name" "$(final_stat "$log" number_of_executed_units)" \
      "$(final_stat "$log" average_exec_per_sec)" "$coverage" "$seed" "$(cat "$work/$name.seconds")"
    continue
  fi
  status=1
  echo "FAILED $name"
  # The finding and the input that caused it, without the progress lines.
  grep -v -E '^#[0-9]+' "$log" | grep -v -E '^ +#[0-9]+ 0x' | tail -n 40 || true
  input="$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)"
  if [ "$(cat "$work/$name.failed")" = corpus ]; then
    file="$(sed -n 's/^Running: //p' "$log" | tail -1)"
    echo "=> The corpus file ${file#"$root"/} fails; run it again with"
    echo "   ${bin_dir#"$root"/}/fuzz_$name ${file#"$root"/}"
  elif [ -n "$input" ]; then
    echo "=> The input is kept in ${input#"$root"/}; run it again with"
    echo "   ${bin_dir#"$root"/}/fuzz_$name ${input#"$root"/}"
    echo "   Once mended, add it to fuzz/corpus/$name/ under a name that says what it holds,"
    echo "   together with a unit test beside the code."
  fi
done
exit $status

#!/usr/bin/env bash
# The patch's size and the apply's memory, on three pairs of files:
#   random   MiB random bytes (1 by default) and a copy with 1 % of its bytes
#            changed in runs of 1 to 16
#   updater  build/linux/korvex-service-updater built twice from this tree's
#            committed sources, the second time with one source line changed
#   large    32 MiB random bytes and such a copy, for the apply's memory
# For each: the patch's bytes as a share of the new file, the time to make
# it, and the apply's peak memory (its growth inside the process, and the
# whole process's peak). A benchmark, not a test: it prints figures and never
# fails on them.
# Usage: bench/patch.sh [MiB]   (after `make build-linux`)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mib=${1:-1}
tool="${KORVEX_BUILD_DIR:-$here/build/linux}/patch_bench"
[[ -x $tool ]] || { echo "build first: make build-linux" >&2; exit 1; }
jobs=${JOBS:-$(nproc)}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mutate() {  # SOURCE TARGET SEED
  python3 - "$@" <<'PY'
import random, sys
data = bytearray(open(sys.argv[1], "rb").read())
rng = random.Random(int(sys.argv[3]))
changed = 0
while changed < len(data) // 100:
    at, run = rng.randrange(len(data)), rng.randint(1, 16)
    for i in range(at, min(at + run, len(data))):
        data[i] ^= rng.randint(1, 255)
        changed += 1
open(sys.argv[2], "wb").write(data)
PY
}

measure() {  # NAME OLD NEW
  local name=$1 old=$2 new=$3 started made applied
  started=$(date +%s.%N)
  made=$("$tool" make "$old" "$new" "$tmp/$name.patch")
  local seconds
  seconds=$(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$started" "$(date +%s.%N)")
  applied=$(/usr/bin/time -f "process_peak_kib=%M" "$tool" apply "$old" "$tmp/$name.patch" "$tmp/$name.out" 2>&1)
  cmp -s "$new" "$tmp/$name.out" || { echo "$name: the applied patch differs from the new file" >&2; exit 1; }
  printf '%-8s %s make_seconds=%s %s\n' "$name" "$made" "$seconds" "$(echo $applied | tr '\n' ' ')"
}

head -c $((mib * 1024 * 1024)) /dev/urandom >"$tmp/random.old"
mutate "$tmp/random.old" "$tmp/random.new" 1
measure random "$tmp/random.old" "$tmp/random.new"

# The updater twice, from a copy of the committed tree: only the changed
# file compiles again, as between two releases that differ by one line.
mkdir "$tmp/src"
git -C "$here" archive HEAD | tar -x -C "$tmp/src"
build() {
  cmake --build "$tmp/src/build" --target korvex_updater --parallel "$jobs" >"$tmp/build.log" 2>&1 ||
    { tail -20 "$tmp/build.log" >&2; exit 1; }
}
cmake -S "$tmp/src" -B "$tmp/src/build" -DCMAKE_BUILD_TYPE=Release -DKORVEX_TEST_TRUST=ON -DKORVEX_BUILD_TESTS=OFF \
  >"$tmp/configure.log" 2>&1 || { tail -20 "$tmp/configure.log" >&2; exit 1; }
build
cp "$tmp/src/build/korvex-service-updater" "$tmp/updater.old"
line='another korvex-service-updater is updating this host; trying again later'
grep -q "$line" "$tmp/src/src/updater/update_pass.cpp" || { echo "the changed line is gone from update_pass.cpp" >&2; exit 1; }
sed -i "s/$line/${line/later/soon}/" "$tmp/src/src/updater/update_pass.cpp"
build
cp "$tmp/src/build/korvex-service-updater" "$tmp/updater.new"
measure updater "$tmp/updater.old" "$tmp/updater.new"
strip -o "$tmp/updater.old.stripped" "$tmp/updater.old"
strip -o "$tmp/updater.new.stripped" "$tmp/updater.new"
measure stripped "$tmp/updater.old.stripped" "$tmp/updater.new.stripped"

head -c $((32 * 1024 * 1024)) /dev/urandom >"$tmp/large.old"
mutate "$tmp/large.old" "$tmp/large.new" 2
measure large "$tmp/large.old" "$tmp/large.new"

#!/usr/bin/env bash
# Startup cost and size of the product: wall time and peak memory of
# `-version` on the Linux build, and the stripped sizes of both executables.
# A benchmark, not a test: it prints figures and never fails on them.
# Usage: bench/startup.sh [runs]   (after `make build-linux build-windows`)
set -euo pipefail
# Rows "measure|figure|goal" also go to $FIGURES when bench/footprint.sh runs this.
row() { [[ -z ${FIGURES:-} ]] || printf '%s|%s|%s\n' "$1" "$2" "$3" >>"$FIGURES"; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-300}
linux="${KORVEX_BUILD_DIR:-$here/build/linux}/korvex-service-updater"
windows="${KORVEX_WINDOWS_BUILD_DIR:-$here/build/windows}/korvex-service-updater-windows-x64.exe"

# /bin/true is the floor: what starting any process costs on this machine.
python3 - "$linux" "$runs" "${FIGURES:-/dev/null}" <<'PY'
import statistics, subprocess, sys, time
exe, runs = sys.argv[1], int(sys.argv[2])
def measure(argv):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        samples.append((time.perf_counter() - start) * 1000)
    samples.sort()
    return statistics.median(samples), samples[int(runs * 0.9)]
floor, floor90 = measure(["/bin/true"])
median, p90 = measure([exe, "-version"])
print(f"-version wall time over {runs} runs: median {median:.2f} ms, p90 {p90:.2f} ms "
      f"(/bin/true on this machine: median {floor:.2f} ms, p90 {floor90:.2f} ms)")
with open(sys.argv[3], "a") as figures:
    figures.write(f"Start-up: -version, median of {runs} runs|{median:.2f} ms (/bin/true: {floor:.2f} ms, "
                  f"ratio {median / floor:.2f})|at most 1.5x /bin/true\n")
PY

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/time -o "$tmp/time" -f "-version peak resident memory: %M KiB" "$linux" -version >/dev/null
cat "$tmp/time"
row "Peak memory of -version" "$(awk '{printf "%.1f MiB", $5 / 1024}' "$tmp/time")" ""
strip -o "$tmp/linux" "$linux"
x86_64-w64-mingw32-strip -o "$tmp/windows.exe" "$windows"
printf 'stripped sizes: Windows %s bytes, Linux %s bytes\n' "$(stat -c %s "$tmp/windows.exe")" "$(stat -c %s "$tmp/linux")"
row "Stripped size, Windows executable" "$(awk -v b="$(stat -c %s "$tmp/windows.exe")" 'BEGIN {printf "%.2f MiB", b / 1048576}')" ""
row "Stripped size, Linux executable" "$(awk -v b="$(stat -c %s "$tmp/linux")" 'BEGIN {printf "%.2f MiB", b / 1048576}')" ""
printf 'Windows imports: %s\n' "$(x86_64-w64-mingw32-objdump -p "$windows" | awk '/DLL Name/ {print $3}' | tr '\n' ' ')"

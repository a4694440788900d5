#!/usr/bin/env bash
# The Windows product under Wine beside its floors, each measured in this run:
#   - `-version` against a static program that prints one line;
#   - resident memory while it waits between passes (agent current, running)
#     against a static program that made one WinHTTP request and one CNG
#     hash, then waits (bench/floors/).
# A benchmark, not a test: it prints figures and never fails on them.
# Usage: bench/windows_footprint.sh [runs]   (after `make build-windows`; runs
# in its own prefix, build/wineprefix-bench, made on first use)
set -euo pipefail
row() { [[ -z ${FIGURES:-} ]] || printf '%s|%s|%s\n' "$1" "$2" "$3" >>"$FIGURES"; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-30}
build="${KORVEX_WINDOWS_BUILD_DIR:-$here/build/windows}"
exe_name=korvex-service-updater-windows-x64.exe
[[ -f $build/$exe_name && -f $build/fake_agent.exe ]] || { echo "build first: make build-windows" >&2; exit 1; }
export WINEPREFIX="${KORVEX_BENCH_WINEPREFIX:-$here/build/wineprefix-bench}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wine reg delete 'HKLM\SOFTWARE\Korvex' /f /reg:32 >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

x86_64-w64-mingw32-g++ -O2 -static "$here/bench/floors/trivial.cpp" -o "$tmp/trivial.exe"
x86_64-w64-mingw32-g++ -O2 -static -municode "$here/bench/floors/waiting.cpp" -o "$tmp/waiting.exe" -lwinhttp -lbcrypt
mkdir -p "$WINEPREFIX"
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1

echo "== -version under Wine, median of $runs runs each, alternating"
python3 - "$build/$exe_name" "$tmp/trivial.exe" "$runs" "${FIGURES:-/dev/null}" <<'PY'
import statistics, subprocess, sys, time
product, floor, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
def once(argv):
    start = time.perf_counter()
    subprocess.run(["wine"] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start
ours, base = [], []
for _ in range(runs):
    ours.append(once([product, "-version"]))
    base.append(once([floor]))
m, f = statistics.median(ours), statistics.median(base)
print(f"-version: {m:.3f} s; the static one-line program: {f:.3f} s; ratio {m / f:.2f}")
with open(sys.argv[4], "a") as figures:
    figures.write(f"Windows -version under Wine|{m:.3f} s (floor {f:.3f} s, ratio {m / f:.2f})|at most 1.2x the floor\n")
PY

echo "== resident memory between passes under Wine"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
www="$tmp/www"
mkdir -p "$www/api/v1/infrastructure/internal/korvex-service"
printf '{"Download_url_v2":"http://127.0.0.1:%s/bin/ko-service.exe","Filename":"ko-service.exe","Version":"1.0.0","Config_name":"config.json","Config":{"api_url":"x"}}' \
  "$port" >"$www/api/v1/infrastructure/internal/korvex-service/download"
python3 -m http.server --bind 127.0.0.1 --directory "$www" "$port" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port/api/v1/infrastructure/internal/korvex-service/download" && break; sleep 0.1; done

install="$WINEPREFIX/drive_c/KorvexBench"
rm -rf "$install"
mkdir -p "$install"
cp "$build/$exe_name" "$install/"
{ cat "$build/fake_agent.exe"; printf '\n#fake-agent-baked\nversion=1.0.0\n'; } >"$install/ko-service.exe"
printf 'installed=1\nrunning=1\n' >"$install/fake-agent-state.txt"
printf '{"api_url":"http://127.0.0.1:%s/"}' "$port" >"$install/korvex-service-updater.json"
wine reg add 'HKLM\SOFTWARE\Korvex' /v InstallPath /t REG_SZ /d 'C:\KorvexBench' /reg:32 /f >/dev/null 2>&1

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
# The Linux process of a Windows program: the newest whose command line names it.
wine_pid() {
  for _ in $(seq 100); do
    local pid
    pid=$(pgrep -n -f "$1" || true)
    if [[ -n $pid ]]; then echo "$pid"; return; fi
    sleep 0.1
  done
  echo "no process for $1" >&2
  return 1
}
measure() {  # label pid
  local rss anon
  rss=$(kib "$2" VmRSS) anon=$(kib "$2" RssAnon)
  printf '%s: %s KiB resident (anonymous %s)\n' "$1" "$rss" "$anon" >&2
  echo "$rss $anon"
}

(cd "$install" && wine "C:\\KorvexBench\\$exe_name" >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 600); do grep -q 'up to date' "$install/logs/updater/log.txt" 2>/dev/null && break; sleep 0.1; done
sleep 3
read -r ours ours_anon < <(measure "the updater between passes" "$(wine_pid "$exe_name")")

wine "$tmp/waiting.exe" "http://127.0.0.1:$port/api/v1/infrastructure/internal/korvex-service/download" \
  >"$tmp/waiting.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 600); do grep -q fetched "$tmp/waiting.out" 2>/dev/null && break; sleep 0.1; done
sleep 3
read -r floor floor_anon < <(measure "the floor program, waiting" "$(wine_pid waiting.exe)")

mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
echo "beyond the floor: $(mib $((ours - floor))) MiB resident, $(mib $((ours_anon - floor_anon))) MiB anonymous"
row "Windows, resident between passes under Wine" \
  "$(mib "$ours") MiB, anonymous $(mib "$ours_anon") (floor $(mib "$floor"), anonymous $(mib "$floor_anon"); $(mib $((ours - floor))) MiB beyond)" \
  "at most 1 MiB beyond the floor"

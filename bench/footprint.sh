#!/usr/bin/env bash
# What the running updater costs the host, on the Linux build:
#   - resident memory while it waits between passes (agent current, running);
#   - peak memory and duration of a pass that installs a large agent
#     (256 MiB by default), against curl + sha256sum on the same files;
#   - peak memory of a pass that updates such an agent (backup included);
# a pass runs in a worker process (-pass DIR), which is what the pass figures
# measure (its agent commands included);
# then bench/startup.sh for start-up time and executable sizes, then
# bench/windows_footprint.sh for the Windows product under Wine beside its
# floor programs (when built), and a table of every figure against its goal
# at the end.
# A benchmark, not a test: it prints figures and never fails on them.
# Usage: bench/footprint.sh [MiB] [rounds]   (after `make build-linux build-windows`)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mib=${1:-256}
rounds=${2:-3}
build="${KORVEX_BUILD_DIR:-$here/build/linux}"
updater="$build/korvex-service-updater"
agent="$build/fake_agent"
[[ -x $updater && -x $agent ]] || { echo "build first: make build-linux" >&2; exit 1; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

tmp=$(mktemp -d)
export FIGURES="$tmp/figures"  # rows "measure|figure|goal", startup.sh's too
: >"$FIGURES"
row() { printf '%s|%s|%s\n' "$1" "$2" "$3" >>"$FIGURES"; }
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
www="$tmp/www"
mkdir -p "$www/api/v1/infrastructure/internal/korvex-service" "$www/bin"
python3 -m http.server --bind 127.0.0.1 --directory "$www" "$port" >/dev/null 2>&1 &
pids+=($!)

# The agent of VERSION, padded to PAD_MIB (its settings must stay at the end).
offer() {
  local version=$1 pad_mib=$2
  { cat "$agent"; head -c $((pad_mib * 1024 * 1024)) /dev/urandom; printf '\n#fake-agent-baked\nversion=%s\n' "$version"; } \
    >"$www/bin/ko-service.exe"
  sha256sum "$www/bin/ko-service.exe" | cut -d' ' -f1 >"$www/bin/ko-service.exe.sha256"
  # A build that trusts its throwaway test key wants the release signed by it.
  local key="$build/test-trust/update-key.pem"
  [ ! -f "$key" ] || openssl dgst -sha256 -sign "$key" -out "$www/bin/ko-service.exe.sig" "$www/bin/ko-service.exe"
  printf '{"Download_url_v2":"http://127.0.0.1:%s/bin/ko-service.exe","Filename":"ko-service.exe","Version":"%s","Config_name":"config.json","Config":{"api_url":"x"}}' \
    "$port" "$version" >"$www/api/v1/infrastructure/internal/korvex-service/download"
}

# A fresh install directory and registry; prints the directory.
fresh_host() {
  local dir="$tmp/host$1"
  rm -rf "$dir" "$tmp/registry$1"
  mkdir -p "$dir" "$tmp/registry$1/SOFTWARE/Korvex"
  printf 'REG_SZ\n%s\n' "$dir" >"$tmp/registry$1/SOFTWARE/Korvex/InstallPath"
  printf '{"api_url":"http://127.0.0.1:%s/"}' "$port" >"$dir/korvex-service-updater.json"
  echo "$dir"
}

run_updater() {  # dir registry -> pid
  KORVEX_REGISTRY_ROOT="$2" "$updater" >/dev/null 2>&1 &
  echo $!
}

# One pass as the service runs it, in a worker of its own: prints its wall
# time in seconds and its peak resident memory (KiB; the largest of it and
# its agent commands).
run_pass() {  # registry dir
  KORVEX_REGISTRY_ROOT="$1" python3 - "$updater" "$2" <<'PY'
import resource, subprocess, sys, time
start = time.perf_counter()
subprocess.run([sys.argv[1], "-pass", sys.argv[2]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(f"{time.perf_counter() - start:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
}

# Waits for a log line matching the first pattern, then for one matching the
# second (if given); prints the seconds between the two.
await() {
  python3 - "$@" <<'PY'
import re, sys, time
log, patterns = sys.argv[1], [re.compile(p) for p in sys.argv[2:]]
deadline = time.monotonic() + 300
seen = []
while patterns and time.monotonic() < deadline:
    try:
        with open(log, errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    if patterns[0].search(text):
        seen.append(time.monotonic())
        patterns.pop(0)
        continue
    time.sleep(0.002)
if patterns:
    sys.exit("timed out waiting in " + log)
print(f"{seen[-1] - seen[0]:.3f}")
PY
}

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
mib_of() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

echo "== idle: a current agent, running; the updater waits for its next pass"
offer 1.0.0 0
dir=$(fresh_host idle)
install -m 0755 "$www/bin/ko-service.exe" "$dir/ko-service.exe"
printf 'installed=1\nrunning=1\n' >"$dir/fake-agent-state.txt"
pid=$(run_updater "$dir" "$tmp/registryidle"); pids+=("$pid")
await "$dir/logs/updater/log.txt" 'up to date' >/dev/null
sleep 2
rss=$(kib "$pid" VmRSS) anon=$(kib "$pid" RssAnon) file=$(kib "$pid" RssFile)
pss=$(awk '$1 == "Pss:" {print $2}' "/proc/$pid/smaps_rollup")
printf 'resident memory between passes: %s KiB (anonymous %s, file pages %s; proportional %s KiB)\n' \
  "$rss" "$anon" "$file" "$pss"
row "Resident memory between passes" "$(mib_of "$rss") MiB (anonymous $(mib_of "$anon"), shared-library and file pages $(mib_of "$file"); proportional $(mib_of "$pss"))" "at most 4 MiB"
echo "   largest file mappings (KiB resident):"
awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6} $1 == "Rss:" && name ~ /\// {sum[name] += $2}
     END {for (n in sum) if (sum[n] >= 64) printf "   %6d %s\n", sum[n], n}' "/proc/$pid/smaps" | sort -rn | head -14
kill "$pid"

echo "== a pass that installs a ${mib} MiB agent, ${rounds} rounds, medians"
offer 2.0.0 "$mib"
pass=() ref=() peak=()
for round in $(seq "$rounds"); do
  dir=$(fresh_host "pass$round")
  read -r seconds kib_peak < <(run_pass "$tmp/registrypass$round" "$dir")
  grep -q 'successfully installed' "$dir/logs/updater/log.txt" || echo "   (round $round did not install)"
  pass+=("$seconds")
  peak+=("$kib_peak")
  ref+=("$(python3 -c '
import subprocess, sys, time
start = time.perf_counter()
subprocess.run(sys.argv[1], shell=True, check=True, stdout=subprocess.DEVNULL)
print(f"{time.perf_counter() - start:.3f}")' "curl -s -o $tmp/ref.exe http://127.0.0.1:$port/bin/ko-service.exe && sha256sum $tmp/ref.exe")")
  rm -f "$tmp/ref.exe"
  rm -rf "$dir"
done
python3 - "${pass[*]}" "${ref[*]}" "${peak[*]}" "$mib" >>"$FIGURES" <<'PY'
import statistics, sys
p, r, k = ([float(x) for x in a.split()] for a in sys.argv[1:4])
mib = sys.argv[4]
m = statistics.median
print(f"Peak memory of a pass installing a {mib} MiB agent|{m(k)/1024:.1f} MiB|at most 32 MiB")
print(f"That pass (download, digest, check, configuration, 4 agent commands)|{m(p):.3f} s|")
print(f"curl + sha256sum of the same binary|{m(r):.3f} s|")
print(f"Ratio of the two|{m(p)/m(r):.2f}|at most 1.15")
PY
tail -4 "$FIGURES"

echo "== a pass that updates a ${mib} MiB agent to another (backup, download, check, commands)"
offer 1.0.0 "$mib"
dir=$(fresh_host update)
# The pass ends without the health check's two minutes.
printf '{"api_url":"http://127.0.0.1:%s/","health_check_seconds":0}' "$port" >"$dir/korvex-service-updater.json"
install -m 0755 "$www/bin/ko-service.exe" "$dir/ko-service.exe"
printf 'installed=1\nrunning=1\n' >"$dir/fake-agent-state.txt"
offer 2.0.0 "$mib"
read -r _ kib_peak < <(run_pass "$tmp/registryupdate" "$dir")
grep -q 'successfully updated' "$dir/logs/updater/log.txt" || echo "   (the update did not succeed)"
row "Peak memory of a pass updating a ${mib} MiB agent" "$(mib_of "$kib_peak") MiB" "at most 32 MiB"
tail -1 "$FIGURES"

echo "== start-up and sizes"
"$here/bench/startup.sh" 100

if command -v wine >/dev/null && [[ -f "${KORVEX_WINDOWS_BUILD_DIR:-$here/build/windows}/korvex-service-updater-windows-x64.exe" ]]; then
  echo "== the Windows product under Wine, beside its floor programs"
  "$here/bench/windows_footprint.sh" 20
fi

echo
echo "| Measure | Figure | Goal |"
echo "|---|---|---|"
awk -F'|' '{printf "| %s | %s | %s |\n", $1, $2, ($3 == "" ? "" : $3)}' "$FIGURES"

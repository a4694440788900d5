#!/usr/bin/env bash
# The agent's outage during an update, on the Linux build: a running agent
# (1.0.0) is updated to one of MiB mebibytes (2.0.0) served at Mbit/s.
# Prints the downtime (from the old agent's stop to the new agent's start, as
# the fake agent's state file shows them) and the pass's time (from the
# updater's start to "successfully updated"), the median of `rounds` runs.
# The health check is turned off: during it the new agent already runs.
# A benchmark, not a test: it prints figures and never fails on them.
# Usage: bench/downtime.sh [MiB] [Mbit/s] [rounds] [updater]   (after `make build-linux`)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mib=${1:-256}
mbit=${2:-100}
rounds=${3:-3}
build="${KORVEX_BUILD_DIR:-$here/build/linux}"
updater="${4:-$build/korvex-service-updater}"
agent="$build/fake_agent"
[[ -x $updater && -x $agent ]] || { echo "build first: make build-linux" >&2; exit 1; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
www="$tmp/www"
mkdir -p "$www/api/v1/infrastructure/internal/korvex-service" "$www/bin"
# A static server whose bodies leave at the link's rate.
python3 - "$www" "$port" "$((mbit * 1000 * 1000 / 8))" >/dev/null 2>&1 <<'PY' &
import functools, http.server, sys, time
www, port, rate = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
class Paced(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, out):
        start, sent = time.monotonic(), 0
        while piece := source.read(256 * 1024):
            out.write(piece)
            sent += len(piece)
            ahead = sent / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Paced, directory=www)).serve_forever()
PY
pids+=($!)

# The agent of VERSION, padded to PAD_MIB (its settings must stay at the end).
agent_of() {
  { cat "$agent"; head -c $(($2 * 1024 * 1024)) /dev/zero; printf '\n#fake-agent-baked\nversion=%s\n' "$1"; }
}
agent_of 2.0.0 "$mib" >"$www/bin/ko-service.exe"
sha256sum "$www/bin/ko-service.exe" | cut -d' ' -f1 >"$www/bin/ko-service.exe.sha256"
# A build that trusts its throwaway test key wants the release signed by it.
key="$build/test-trust/update-key.pem"
[ ! -f "$key" ] || openssl dgst -sha256 -sign "$key" -out "$www/bin/ko-service.exe.sig" "$www/bin/ko-service.exe"
printf '{"Download_url_v2":"http://127.0.0.1:%s/bin/ko-service.exe","Filename":"ko-service.exe","Version":"2.0.0","Config_name":"config.json","Config":{"api_url":"x"}}' \
  "$port" >"$www/api/v1/infrastructure/internal/korvex-service/download"
agent_of 1.0.0 "$mib" >"$tmp/old.exe"

# Watches the state file and the log: prints "downtime pass" in seconds.
watch_update() {
  python3 - "$@" <<'PY'
import sys, time
state, log, started = sys.argv[1], sys.argv[2], time.monotonic()
stopped = restarted = None
deadline = started + 600
while time.monotonic() < deadline:
    try:
        running = "running=1" in open(state).read()
    except FileNotFoundError:
        running = None
    now = time.monotonic()
    if running is False and stopped is None:
        stopped = now
    if running and stopped is not None and restarted is None:
        restarted = now
    try:
        if "successfully updated" in open(log, errors="replace").read():
            print(f"{(restarted or now) - (stopped or now):.3f} {now - started:.3f}")
            sys.exit(0)
    except FileNotFoundError:
        pass
    time.sleep(0.002)
sys.exit("timed out")
PY
}

downtimes=() passes=()
for round in $(seq "$rounds"); do
  dir="$tmp/host$round"
  mkdir -p "$dir" "$tmp/registry$round/SOFTWARE/Korvex"
  printf 'REG_SZ\n%s\n' "$dir" >"$tmp/registry$round/SOFTWARE/Korvex/InstallPath"
  printf '{"api_url":"http://127.0.0.1:%s/","health_check_seconds":0}' "$port" >"$dir/korvex-service-updater.json"
  install -m 0755 "$tmp/old.exe" "$dir/ko-service.exe"
  printf 'installed=1\nrunning=1\n' >"$dir/fake-agent-state.txt"
  KORVEX_REGISTRY_ROOT="$tmp/registry$round" "$updater" >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  read -r down pass < <(watch_update "$dir/fake-agent-state.txt" "$dir/logs/updater/log.txt")
  kill "$pid"
  downtimes+=("$down") passes+=("$pass")
  rm -rf "$dir"
done
python3 - "${downtimes[*]}" "${passes[*]}" "$mib" "$mbit" "$updater" <<'PY'
import statistics, sys
d, p = ([float(x) for x in a.split()] for a in sys.argv[1:3])
print(f"{sys.argv[5]}: a {sys.argv[3]} MiB agent at {sys.argv[4]} Mbit/s, medians of {len(d)}:")
print(f"  downtime (old agent stopped to new agent started): {statistics.median(d):.3f} s")
print(f"  pass (start to \"successfully updated\"):           {statistics.median(p):.3f} s")
PY

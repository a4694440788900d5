#!/usr/bin/env bash
# The product at work under Wine: its installer package puts the Windows
# executable in place and starts it as a service, which keeps a stand-in
# agent (the fake agent, ko-service.exe) installed, current and running,
# against a local backend:
#   1. the backend offers agent 1.0.0: `msiexec /i` installs the updater,
#      whose first pass installs the agent;
#   2. the backend moves to 2.0.0: the updater updates it (backup, download,
#      digest check, re-registration, start);
#   3. the backend serves a broken 3.0.0 (it will not start): the updater
#      rolls back to 2.0.0, which runs again;
#   4. a 3.0.1 that stops within its health check is rolled back and skipped;
# then `msiexec /x` removes the updater.
# The updater checks the backend once per service start and then every 4 to
# 6 hours, so each stage restarts the service. Run through `make demo`
# (which builds first and keeps one wineserver warm).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$here/build/windows"
export WINEPREFIX="${WINEPREFIX:-$here/build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# The demo talks to its backend directly.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

exe_name=korvex-service-updater-windows-x64.exe
package="$build/korvex-service-updater-windows-x64.msi"
install_win='C:\KorvexDemo'
install_unix="$WINEPREFIX/drive_c/KorvexDemo"
log="$install_unix/logs/updater/log.txt"
backend=$(mktemp -d)
backend_pid=

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }
updater() { run wine "$install_win\\$exe_name" "$@"; }
agent() { run wine "$install_win\\ko-service.exe" "$@"; }
unregister() {
  wine msiexec /x "$package" /qn >/dev/null 2>&1 || true
  wine "$install_win\\$exe_name" -service uninstall >/dev/null 2>&1 || true
  wine reg delete 'HKLM\SOFTWARE\Korvex' /f /reg:32 >/dev/null 2>&1 || true
}
cleanup() {
  [[ -n $backend_pid ]] && kill "$backend_pid" 2>/dev/null || true
  rm -rf "$backend"
}
trap cleanup EXIT

# Puts agent VERSION on the backend; extra lines are settings baked into the
# stand-in binary (such as fail=start for a broken release).
offer() {
  local version=$1
  shift
  local dir="$backend/bin/$version"
  mkdir -p "$dir" "$backend/api/v1/infrastructure/internal/korvex-service"
  { cat "$build/fake_agent.exe"; printf '\n#fake-agent-baked\nversion=%s\n' "$version"; printf '%s\n' "$@"; } \
    >"$dir/ko-service.exe"
  # This build pins the throwaway test publisher: the release carries its
  # Authenticode signature, made before the digest and the detached signature.
  osslsigncode sign -h sha256 -certs "$build/test-trust/publisher-leaf.pem" -key "$build/test-trust/publisher-leaf.key" \
    -in "$dir/ko-service.exe" -out "$dir/ko-service.signed.exe" >/dev/null
  mv -f "$dir/ko-service.signed.exe" "$dir/ko-service.exe"
  sha256sum "$dir/ko-service.exe" | cut -d' ' -f1 >"$dir/ko-service.exe.sha256"
  # The publisher's detached signature, by the key this build trusts.
  openssl dgst -sha256 -sign "$build/test-trust/update-key.pem" -out "$dir/ko-service.exe.sig" "$dir/ko-service.exe"
  cat >"$backend/api/v1/infrastructure/internal/korvex-service/download" <<EOF
{"Download_url_v2": "http://127.0.0.1:$port/bin/$version/ko-service.exe", "Filename": "ko-service.exe",
 "Version": "$version", "Config_name": "ko-service-config.json", "Config": {"api_url": "https://agents.example/v$version"}}
EOF
  echo "backend now offers $version$( (($#)) && echo " (baked into the binary: $*)")"
}

# Waits until the log has a line matching the pattern (at most 90 s).
await() {
  for _ in $(seq 900); do
    if grep -qE "$1" "$log" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for: $1" >&2
  return 1
}

# The log lines of the last pass (after the last "Updater Version").
last_pass() {
  awk '/Updater Version/ {n=NR} {line[NR]=$0} END {for (i=n; i<=NR; i++) print line[i]}' "$log" |
    grep -vE 'Trying to load|Loaded configuration' | sed 's/^/    /'
}

step "Start a local backend on 127.0.0.1 (the metadata route and the agent binaries with their digests)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$backend" "$port" >/dev/null 2>&1 &
backend_pid=$!
offer 1.0.0
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port/bin/1.0.0/ko-service.exe.sha256" && break; sleep 0.1; done

step "1. Install the updater from its package, silently, naming the backend: the service starts, finds no agent and installs 1.0.0"
unregister
rm -rf "$install_unix"
run wine msiexec /i "$package" /qn INSTALLDIR="$install_win" API_URL="http://127.0.0.1:$port/"
run wine reg query 'HKLM\SOFTWARE\Korvex' /v InstallPath /reg:32
run cat "$install_unix/korvex-service-updater.json"
updater -status
await 'successfully installed|could not'
last_pass
agent -version
agent -status
echo "configuration written for the agent:"
run cat "$install_unix/ko-service-config.json"; echo

# A health check of 10 s after an update instead of 120, for the demo's sake.
python3 - "$install_unix/korvex-service-updater.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["health_check_seconds"] = 10
json.dump(config, open(sys.argv[1], "w"))
PY

step "2. The backend moves to 2.0.0; restart the service: it fetches and checks 2.0.0 while 1.0.0 runs, updates, and keeps it once it ran through its health check"
offer 2.0.0
: >"$install_unix/fake-agent-journal.txt"
updater -service restart
await 'update kept|rolling back'
last_pass
echo "agent commands of the update (old binary first, then the new one):"
sed 's/^/    /' "$install_unix/fake-agent-journal.txt"
agent -version
agent -status
run ls "$install_unix"

step "3. The backend serves a broken 3.0.0 (it will not start); restart: the updater rolls back"
offer 3.0.0 fail=start
updater -service restart
await 'restored previous working version|Removing the service'
last_pass
agent -version
agent -status

step "4. The backend serves 3.0.1, which starts but stops within its health check; restart: rolled back, then skipped for a day"
offer 3.0.1 status_output=0
updater -service restart
await 'health check of korvex-service 3.0.1 failed'
# The second rollback of the demo has ended.
for _ in $(seq 300); do
  (($(grep -c 'restored previous working version' "$log") >= 2)) && break
  sleep 0.1
done
last_pass
updater -service restart
await 'failed its health check within the last 24 hours'
last_pass
agent -version

step "Remove the updater with its package (the agent is stopped and unregistered first)"
run wine msiexec /x "$package" /qn
run wine sc query "Korvex Service Updater" || true
run wine reg query 'HKLM\SOFTWARE\Korvex' /v InstallPath /reg:32 || true
agent -status || true
echo "kept for a later install: $(cd "$install_unix" && echo korvex-service-updater.json logs ko-service.exe)"

step "Clean up the backend"
echo
echo "Demo finished."

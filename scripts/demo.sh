#!/usr/bin/env bash
# The product at work under Wine: its installer package puts the Windows
# executable in place and starts it as a service, which keeps a stand-in
# agent (the fake agent, ko-service.exe) installed, current and running,
# against a backend that is nothing but a published release tree served by
# nginx on 127.0.0.1:
#   1. the publisher publishes agent 1.0.0: `msiexec /i` installs the
#      updater, whose first pass installs the agent;
#   2. it publishes 2.0.0: the updater updates the agent (backup, download,
#      signed statement and digest check, re-registration, start, health
#      check);
#   3. it publishes a broken 3.0.0 (it will not start): the updater rolls
#      back to 2.0.0, which runs again;
#   4. a 3.0.1 that stops within its health check is rolled back and skipped;
# then `msiexec /x` removes the updater.
# Releases are made as a publisher makes them, with `korvex-release publish`
# and the throwaway key this test build trusts. The updater checks the
# backend once per service start and then every 4 to 6 hours, so each stage
# restarts the service. Every stage checks what it says happened and the
# demo ends with status 1 when something did not. Run through `make demo`
# (which builds first and keeps one wineserver warm).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$here/build/windows"
release_tool="$here/build/linux/korvex-release"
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
status_file="$install_unix/korvex-service-updater.status.json"
work=$(mktemp -d)
tree="$work/tree"
nginx_pid=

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
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Ends the demo with the reason and the end of the updater's log.
fail() {
  printf '\n\033[1;31mDemo failed: %s\033[0m\n' "$*" >&2
  if [[ -f $log ]]; then
    echo "the end of the updater's log ($log):" >&2
    tail -n 40 "$log" | sed 's/^/    /' >&2
  fi
  exit 1
}

for tool in "$release_tool" "$build/$exe_name" "$package" "$build/fake_agent.exe" /usr/sbin/nginx; do
  [[ -e $tool ]] || fail "$tool is missing (make demo builds and installs what the demo needs)"
done

# Publishes agent VERSION into the tree; extra arguments are settings baked
# into the stand-in binary (such as fail=start for a broken release).
publish() {
  local version=$1
  shift
  local dir="$work/release-$version"
  mkdir -p "$dir"
  { cat "$build/fake_agent.exe"; printf '\n#fake-agent-baked\nversion=%s\n' "$version"; printf '%s\n' "$@"; } \
    >"$dir/ko-service.unsigned.exe"
  # This build pins the throwaway test publisher: the binary carries its
  # Authenticode signature before the release is published.
  osslsigncode sign -h sha256 -certs "$build/test-trust/publisher-leaf.pem" \
    -key "$build/test-trust/publisher-leaf.key" \
    -in "$dir/ko-service.unsigned.exe" -out "$dir/ko-service.exe" >/dev/null ||
    fail "osslsigncode could not sign agent $version"
  printf '{"api_url": "https://agents.example/v%s"}\n' "$version" >"$dir/agent-config.json"
  run "$release_tool" publish --binary "$dir/ko-service.exe" --version "$version" \
    --key "$build/test-trust/update-key.pem" --base-url "http://127.0.0.1:$port/" --out "$tree" \
    --config "$dir/agent-config.json" --config-name ko-service-config.json ||
    fail "korvex-release could not publish agent $version"
  echo "the backend now offers $version$( (($#)) && echo " (baked into the binary: $*)")"
}

# When the last pass in the status file started and ended, empty before
# one has ended.
pass_ended() {
  python3 - "$status_file" <<'PY' 2>/dev/null || true
import json, sys
try:
    last = json.load(open(sys.argv[1])).get("pass", {})
    if last.get("ended"):
        print(last.get("started", "") + " to " + last["ended"])
except (OSError, ValueError):
    pass
PY
}

# One member of the last pass in the status file ("outcome", "agent_version").
pass_member() {
  python3 - "$status_file" "$1" <<'PY'
import json, sys
print(json.load(open(sys.argv[1]))["pass"].get(sys.argv[2], ""))
PY
}

# Waits (at most 120 s) for a pass other than the one recorded in
# $before to end, then checks its outcome and the agent's version after it.
await_pass() {
  local outcome=$1 version=$2
  echo "... waiting for the next pass to end (its outcome should be \"$outcome\", the agent then $version)"
  for _ in $(seq 1200); do
    local ended
    ended=$(pass_ended)
    [[ -n $ended && $ended != "$before" ]] && break
    sleep 0.1
  done
  ended=$(pass_ended)
  [[ -n $ended && $ended != "$before" ]] ||
    fail "timed out after 120 s waiting for a pass to end ($status_file shows no new pass)"
  before=$ended
  local got_outcome got_version
  got_outcome=$(pass_member outcome)
  got_version=$(pass_member agent_version)
  echo "the pass ran from $ended: outcome \"$got_outcome\", agent $got_version"
  [[ $got_outcome == "$outcome" ]] || fail "the pass's outcome is \"$got_outcome\", not \"$outcome\""
  [[ $got_version == "$version" ]] || fail "the agent is at version \"$got_version\" after the pass, not $version"
}

# Checks that the log holds a line matching the pattern.
expect_log() {
  grep -qE "$1" "$log" || fail "the updater's log has no line matching: $1"
}

# Checks what the installed agent says of itself.
expect_agent() {
  local version
  version=$(wine "$install_win\\ko-service.exe" -version 2>/dev/null | tr -d '\r') || true
  printf '$ wine %s\\ko-service.exe -version\n%s\n' "$install_win" "$version"
  [[ $version == "$1" ]] || fail "the agent says it is version \"$version\", not $1"
}

# The log lines of the last pass (after the last "Updater Version").
last_pass() {
  awk '/Updater Version/ {n=NR} {line[NR]=$0} END {for (i=n; i<=NR; i++) print line[i]}' "$log" |
    grep -vE 'Trying to load|Loaded configuration' | sed 's/^/    /'
}

step "Serve a release tree with nginx on 127.0.0.1 and publish agent 1.0.0 into it"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tree" "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $tree;
    # The metadata document has no extension.
    default_type application/json;
  }
}
EOF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" </dev/null >/dev/null 2>&1 &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start: $(cat "$work/nginx/error.log" 2>/dev/null)"
  sleep 0.1
done
publish 1.0.0
run curl -sf "http://127.0.0.1:$port/api/v1/infrastructure/internal/korvex-service/download" ||
  fail "nginx does not serve the metadata document"
echo
(cd "$tree" && find . -type f | sort | sed 's/^/    /')

step "1. Install the updater from its package, silently, naming the backend: the service starts, finds no agent and installs 1.0.0"
unregister
rm -rf "$install_unix"
before=
run wine msiexec /i "$package" /qn INSTALLDIR="$install_win" API_URL="http://127.0.0.1:$port/" ||
  fail "msiexec could not install the package"
run wine reg query 'HKLM\SOFTWARE\Korvex' /v InstallPath /reg:32
run cat "$install_unix/korvex-service-updater.json"
echo
updater -status
await_pass installed 1.0.0
last_pass
expect_log 'successfully installed ko-service.exe in version 1.0.0'
expect_agent 1.0.0
agent -status
echo "configuration written for the agent:"
run cat "$install_unix/ko-service-config.json"; echo
grep -q 'agents.example/v1.0.0' "$install_unix/ko-service-config.json" ||
  fail "the agent's configuration is not the one published with 1.0.0"

# A health check of 10 s after an update instead of 120, for the demo's sake.
python3 - "$install_unix/korvex-service-updater.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["health_check_seconds"] = 10
json.dump(config, open(sys.argv[1], "w"))
PY

step "2. The publisher publishes 2.0.0; restart the service: it fetches and checks 2.0.0 while 1.0.0 runs, updates, and keeps it once it ran through its health check"
publish 2.0.0
: >"$install_unix/fake-agent-journal.txt"
updater -service restart
await_pass updated 2.0.0
last_pass
expect_log 'korvex-service 2.0.0 kept running for 10 s; update kept'
echo "agent commands of the update (old binary first, then the new one):"
sed 's/^/    /' "$install_unix/fake-agent-journal.txt"
expect_agent 2.0.0
agent -status
grep -q 'agents.example/v2.0.0' "$install_unix/ko-service-config.json" ||
  fail "the agent's configuration is not the one published with 2.0.0"
run ls "$install_unix"

step "3. The publisher publishes a broken 3.0.0 (it will not start); restart: the updater rolls back"
publish 3.0.0 fail=start
updater -service restart
await_pass rolled_back 2.0.0
last_pass
expect_log 'restored previous working version of korvex-service'
expect_agent 2.0.0
agent -status

step "4. The publisher publishes 3.0.1, which starts but stops within its health check; restart: rolled back, then skipped for a day"
publish 3.0.1 status_output=0
updater -service restart
await_pass rolled_back 2.0.0
last_pass
expect_log 'health check of korvex-service 3.0.1 failed'
updater -service restart
await_pass skipped 2.0.0
last_pass
expect_log 'failed its health check within the last 24 hours'
expect_agent 2.0.0

step "Remove the updater with its package (the agent is stopped and unregistered first)"
run wine msiexec /x "$package" /qn || fail "msiexec could not remove the package"
if wine sc query "Korvex Service Updater" >/dev/null 2>&1; then fail "the updater's service is still registered"; fi
echo "the updater's service is gone"
if wine reg query 'HKLM\SOFTWARE\Korvex' /v InstallPath /reg:32 >/dev/null 2>&1; then
  fail "InstallPath is still recorded"
fi
echo "InstallPath is gone"
agent -status || true
echo "kept for a later install: $(cd "$install_unix" && echo korvex-service-updater.json logs ko-service.exe)"

echo
echo "Demo finished."

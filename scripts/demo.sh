#!/usr/bin/env bash
# The service lifecycle under Wine: seed the install path, install the
# updater's service, query it, start it, read its log, stop and uninstall it.
# Run through `make demo` (which builds first and keeps one wineserver warm).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$here/build/windows"
export WINEPREFIX="${WINEPREFIX:-$here/build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

exe_name=korvex-service-updater-windows-x64.exe
install_win='C:\KorvexDemo'
install_unix="$WINEPREFIX/drive_c/KorvexDemo"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }
updater() { run wine "$install_win\\$exe_name" "$@"; }
unregister() {
  wine "$install_win\\$exe_name" -service uninstall >/dev/null 2>&1 || true
  wine reg delete 'HKLM\SOFTWARE\Korvex' /f /reg:32 >/dev/null 2>&1 || true
}

step "Prepare a demo install directory $install_win (the updater and a stand-in agent, ko-service.exe)"
unregister
rm -rf "$install_unix"
mkdir -p "$install_unix"
cp "$build/$exe_name" "$install_unix/"
cp "$build/fake_agent.exe" "$install_unix/ko-service.exe"
printf 'installed=1\nrunning=1\nversion=1.0.0\n' >"$install_unix/fake-agent-state.txt"
ls -l "$install_unix"

step "Record the install directory where the installer would: HKLM\\SOFTWARE\\Korvex InstallPath, 32-bit view"
run wine reg add 'HKLM\SOFTWARE\Korvex' /v InstallPath /t REG_SZ /d "$install_win" /reg:32 /f

step "The program's version"
updater -version

step "Install the updater's own service"
updater -service install
run wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\Korvex Service Updater'

step "Status of the service (0 unknown, 1 running, 2 stopped)"
updater -status

step "Start the service"
updater -service start
updater -status
sleep 2

step "The service's log: $install_win\\logs\\updater\\log.txt"
cat "$install_unix/logs/updater/log.txt"

step "Stop the service (the agent is stopped first through its own command line)"
updater -service stop
updater -status
echo "Agent commands received:"
cat "$install_unix/fake-agent-journal.txt"
echo "Log after the stop:"
tail -n 3 "$install_unix/logs/updater/log.txt"

step "Uninstall the service (the agent is stopped and unregistered first)"
updater -service uninstall
updater -status
echo "Agent commands received:"
cat "$install_unix/fake-agent-journal.txt"

step "Clean up the demo registry value"
run wine reg delete 'HKLM\SOFTWARE\Korvex' /f /reg:32
echo
echo "Demo finished."

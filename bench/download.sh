#!/usr/bin/env bash
# The agent download against two references on the same files and server:
#   DownloadBinary (binary hashed as it is written, digest file, check)
#   curl -s -o FILE URL && sha256sum FILE
#   curl -s -o FILE URL && openssl dgst -sha256 FILE
# A 256 MiB binary (size in MiB as $2) and its digest are served from
# 127.0.0.1; each round runs the three in turn; medians are printed with the
# peak resident memory of the downloading process. A benchmark, not a test:
# it prints figures and never fails on them.
# Usage: bench/download.sh [rounds] [MiB]   (after `make build-linux`)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-5}
mib=${2:-256}
driver="${KORVEX_BUILD_DIR:-$here/build/linux}/download_bench"
[[ -x $driver ]] || { echo "build first: make build-linux" >&2; exit 1; }

tmp=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/www" "$tmp/install" "$tmp/registry" "$tmp/ref"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$tmp/www/agent.exe"
sha256sum "$tmp/www/agent.exe" | cut -d' ' -f1 >"$tmp/www/agent.exe.sha256"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$tmp/www" "$port" >/dev/null 2>&1 &
server_pid=$!
url="http://127.0.0.1:$port/agent.exe"
for _ in $(seq 50); do curl -sf -o /dev/null "$url.sha256" && break; sleep 0.1; done

KORVEX_REGISTRY_ROOT="$tmp/registry" python3 - "$driver" "$url" "$tmp" "$rounds" "$mib" <<'PY'
import os, statistics, subprocess, sys, time
driver, url, tmp, rounds, mib = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
ref = f"{tmp}/ref/agent.exe"
def clean():
    for d in (f"{tmp}/install", f"{tmp}/ref"):
        for name in os.listdir(d):
            os.remove(os.path.join(d, name))
def shell(cmd):
    clean()
    start = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start
ours, rss, sha, ossl = [], [], [], []
for _ in range(rounds):
    clean()
    out = subprocess.run([driver, url, "agent.exe", f"{tmp}/install"], check=True,
                         capture_output=True, text=True).stdout
    fields = dict(kv.split("=") for kv in out.split())
    ours.append(float(fields["seconds"])); rss.append(int(fields["peak_rss_kib"]))
    sha.append(shell(f"curl -s -o {ref} {url} && sha256sum {ref}"))
    ossl.append(shell(f"curl -s -o {ref} {url} && openssl dgst -sha256 {ref}"))
m = statistics.median
print(f"{mib} MiB binary from 127.0.0.1, {rounds} rounds, medians")
print(f"{'':44} {'seconds':>8} {'ratio':>6}")
print(f"{'DownloadBinary (with digest file and check)':44} {m(ours):8.3f} {'':>6}")
print(f"{'curl + sha256sum':44} {m(sha):8.3f} {m(ours)/m(sha):6.2f}")
print(f"{'curl + openssl dgst -sha256':44} {m(ossl):8.3f} {m(ours)/m(ossl):6.2f}")
print(f"peak resident memory of DownloadBinary: median {m(rss)/1024:.1f} MiB, max {max(rss)/1024:.1f} MiB")
PY

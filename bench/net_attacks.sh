#!/usr/bin/env bash
# The local HTTP server under hostile peers, each attack a bounded loop: a
# connection flood at a low descriptor limit, many unfinished 16 MiB bodies,
# and slow headers. For each: the host's peak memory, whether it survived,
# and a normal client's latency meanwhile (wrk, 4 keep-alive connections),
# next to the same client against the idle host in the same run.
#   bash bench/net_attacks.sh [build-dir] [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-15}"
host="$build/bin/kestrin-host"
source "$root/bench/lib/common.sh"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
python=/usr/bin/python3

open_workspace
mkdir -p "$work/control"
host_env "$work/hostrun"
data="$HOME/.local/share/Kestrin/Rero"
mkdir -p "$data"
pack_ui "$root/bench/net/LiveMain.qml" "$data/ui.rcc"

# normal <label>: a normal client's p99 against the fixed reply.
normal() {
    wrk -t1 -c4 -d"${seconds}s" --latency "http://127.0.0.1:$host_port/fixed" > "$work/wrk.txt" 2>&1 || true
    awk -v label="$1" '/Requests\/sec/ { rps = $2 } /^ +99%/ { p99 = $2 } /Non-2xx/ { bad = $NF }
        END { printf "  %-44s %8.0f req/s  p99 %-8s%s\n", label, rps, p99, bad ? "  non-2xx: " bad : "" }' "$work/wrk.txt"
}

# attack <label> <descriptor limit> <mode> <connections>
attack() {
    local label="$1" limit="$2" mode="$3" connections="$4"
    host_port=$(free_port)
    ( ulimit -n "$limit"; exec "$host" --bench-port="$host_port" --bench-control="$work/control" > /dev/null 2> "$work/host.err" ) &
    HOST_PID=$!
    wait_for_port "$host_port"
    echo "$label (ulimit -n $limit, $connections attacking connections):"
    normal "normal client, no attack"
    local before
    before=$(kib_of "$HOST_PID" VmRSS)
    "$python" "$root/bench/net/attack.py" "$mode" "$host_port" "$connections" "$((seconds + 3))" > "$work/closed.txt" &
    local attacker=$!
    sleep 2
    normal "normal client during the attack"
    wait "$attacker" || true
    local peak alive
    peak=$(kib_of "$HOST_PID" VmHWM)
    if kill -0 "$HOST_PID" 2>/dev/null && curl -s -m 5 "http://127.0.0.1:$host_port/x" | grep -q success; then
        alive=yes
    else
        alive=NO
    fi
    printf '  host alive and serving afterwards: %s; memory %d MB before, peak %d MB; connections the server ended: %s\n' \
        "$alive" "$((before / 1024))" "$((peak / 1024))" "$(cat "$work/closed.txt")"
    kill "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
    HOST_PID=""
}

attack "Connection flood" 1024 flood 1500
attack "Unfinished 16 MiB bodies" 4096 bodies 200
attack "Slow headers" 4096 slowheaders 1000

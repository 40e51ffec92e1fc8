#!/usr/bin/env bash
# The host under hostile and merely slow peers, each attack a bounded loop.
# The local server: a connection flood at a low descriptor limit, unfinished
# 16 MiB bodies, slow headers, idle keep-alive connections, slow bodies,
# bodies that would hold the body budget, tiny header lines in front of a
# dripping body, large JSON posts back to back, and /live posts the UI never
# answers. The script side: a webhook that never answers and one whose
# answer never ends (sendFeishuText every 100 ms, with a 1 MiB main stack),
# a gzip bomb through httpGet and through downloads, and 600 httpGet at once
# to a peer that drips its headers, at ulimit -n 1024.
#
# For each: whether the host survived and still serves, its peak memory
# (limit 300 MB), a normal client's /live POST latency meanwhile (wrk, 4
# keep-alive connections; p99 limit 50 ms), next to the same client against
# the idle host in the same run; and where requests wait, that each got
# exactly one answer.
#   bash bench/net_attacks.sh [build-dir] [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-15}"
host="$build/bin/kestrin-host"
source "$root/bench/lib/common.sh"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
python=/usr/bin/python3
PEER_PID=""

open_workspace
mkdir -p "$work/control"
host_env "$work/hostrun"
data="$HOME/.local/share/Kestrin/Rero"
mkdir -p "$data"
pack_ui "$root/bench/net/AttackMain.qml" "$data/ui.rcc"
trap 'close_workspace; [ -n "$PEER_PID" ] && kill "$PEER_PID" 2>/dev/null; true' EXIT

# normal <label>: a normal client's /live POST, answered by the UI; p99 in ms
# goes to $work/p99.
normal() {
    wrk -t1 -c4 -d"${seconds}s" --latency -s "$root/bench/net/post.lua" "http://127.0.0.1:$host_port/live" \
        > "$work/wrk.txt" 2>&1 || true
    awk -v label="$1" -v out="$work/p99" '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000 }
        /Requests\/sec/ { rps = $2 } /^ +99%/ { p99 = $2 } /Non-2xx/ { bad = $NF }
        /Socket errors/ { sub(/^ +Socket errors: /, ""); errors = $0 }
        END { printf "  %-44s %8.0f req/s  p99 %-9s%s%s%s\n", label, rps, p99, bad ? "  non-2xx: " bad : "",
                     errors ? "  socket errors: " errors : "",
                     p99 == "" ? "  (no answer)" : (ms(p99) < 50 ? "" : "  OVER 50 ms")
              print (p99 == "" ? 99999 : ms(p99)) > out }' "$work/wrk.txt"
}

# start_host <nofile> <stack KiB or -> [host args] : the host with the attack UI.
start_host() {
    local limit="$1" stack="$2"
    shift 2
    host_port=$(free_port)
    rm -f "$work/control/script.json" "$work/control/ready"
    (
        ulimit -n "$limit"
        [ "$stack" != - ] && ulimit -s "$stack"
        exec "$host" --bench-port="$host_port" --bench-control="$work/control" "$@" > /dev/null 2> "$work/host.err"
    ) &
    HOST_PID=$!
    wait_for_port "$host_port"
}

# finish_host <label-extra>: alive check, memory, stop.
finish_host() {
    local before="$1" peak alive
    peak=$(kib_of "$HOST_PID" VmHWM)
    if kill -0 "$HOST_PID" 2>/dev/null && curl -s -m 5 "http://127.0.0.1:$host_port/x" | grep -q success; then
        alive=yes
    else
        alive=NO
    fi
    printf '  host alive and serving afterwards: %s; memory %d MB before, peak %d MB%s\n' \
        "$alive" "$((before / 1024))" "$((${peak:-0} / 1024))" "$([ "${peak:-0}" -lt $((300 * 1024)) ] || echo '  OVER 300 MB')"
    kill "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
    HOST_PID=""
}

# Only these attack modes, when given: ATTACKS=flood,bigjson bash bench/net_attacks.sh
only="${ATTACKS:-}"
selected() { [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]; }

# attack <label> <descriptor limit> <mode> <connections> [env assignments]
attack() {
    local label="$1" limit="$2" mode="$3" connections="$4"
    shift 4
    selected "$mode" || return 0
    for assignment in "$@"; do export "$assignment"; done
    start_host "$limit" -
    for assignment in "$@"; do unset "${assignment%%=*}"; done
    echo "$label (ulimit -n $limit, $connections attacking connections${*:+, $*}):"
    normal "normal client, no attack"
    local before
    before=$(kib_of "$HOST_PID" VmRSS)
    "$python" "$root/bench/net/attack.py" "$mode" "$host_port" "$connections" "$((seconds + 3))" > "$work/closed.txt" &
    local attacker=$!
    sleep 2
    normal "normal client during the attack"
    wait "$attacker" || true
    echo "  connections the server ended: $(cat "$work/closed.txt")"
    finish_host "$before"
}

# script_attack <label> <peer mode> <ui mode> <nofile> <stack KiB or -> [env assignments]
script_attack() {
    local label="$1" peer="$2" mode="$3" limit="$4" stack="$5"
    shift 5
    selected "$mode" || return 0
    local peer_port
    peer_port=$(free_port)
    "$python" "$root/bench/net/peers.py" "$peer" "$peer_port" &
    PEER_PID=$!
    wait_for_port "$peer_port"
    for assignment in "$@"; do export "$assignment"; done
    start_host "$limit" "$stack" --bench-mode="$mode" --bench-url="http://127.0.0.1:$peer_port/hook?token=bench"
    for assignment in "$@"; do unset "${assignment%%=*}"; done
    echo "$label (ulimit -n $limit$([ "$stack" != - ] && echo ", ulimit -s $stack")${*:+, $*}):"
    local before
    before=$(kib_of "$HOST_PID" VmRSS)
    sleep 2
    normal "normal client during the attack"
    if [ "$mode" = many ]; then
        # Every one of the requests must come back, once.
        for _ in $(seq 240); do
            grep -q '"responses":600' "$work/control/script.json" 2>/dev/null && break
            sleep 0.5
        done
    else
        sleep 3
    fi
    echo "  script side: $(cat "$work/control/script.json" 2>/dev/null || echo 'no report')"
    finish_host "$before"
    kill "$PEER_PID" 2>/dev/null || true
    wait "$PEER_PID" 2>/dev/null || true
    PEER_PID=""
}

attack "Connection flood" 1024 flood 1500
attack "Unfinished 16 MiB bodies" 4096 bodies 200
attack "Slow headers" 4096 slowheaders 1000
attack "Idle keep-alive connections" 4096 idlekeepalive 300
attack "Slow bodies (26 B/s in all)" 4096 slowbodies 256
attack "Bodies holding the budget (0.4 B/s each)" 4096 budget 200
attack "Tiny header lines, dripping body" 4096 tinyheaders 4
attack "Large JSON posts back to back" 4096 bigjson 2
attack "Posts the UI never answers" 4096 unanswered 200 KESTRIN_SERVER_WAITTIMEOUTSECONDS=10
script_attack "Notifier, webhook never answers, every 100 ms" silent notifier 1024 1024
script_attack "Notifier, webhook answer without end" endless notifier 1024 1024
script_attack "httpGet of a gzip bomb (1 GiB of zeros) every 200 ms" gzipbomb get 1024 -
script_attack "Download of a gzip bomb every 500 ms" gzipbomb download 1024 -
script_attack "600 httpGet at once, peer drips its headers" dripheaders many 1024 - KESTRIN_HTTP_IDLETIMEOUTSECONDS=2

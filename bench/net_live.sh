#!/usr/bin/env bash
# Local HTTP server under wrk (keep-alive, 64 connections): a fixed reply and
# a /live POST answered by the QML handler, next to nginx returning a fixed
# reply, in the same run.
#   bash bench/net_live.sh [build-dir] [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-10}"
host="$build/bin/kestrin-host"
source "$root/bench/lib/common.sh"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

open_workspace

# run_wrk <label> <url> [wrk args]: prints one summary line.
run_wrk() {
    local label="$1" url="$2"
    shift 2
    wrk -t4 -c64 -d"${seconds}s" --latency "$@" "$url" > "$work/wrk.txt"
    awk -v label="$label" '
        /Requests\/sec/ { rps = $2 }
        /^ +Latency/ && !avg { avg = $2 }
        /^ +50%/ { p50 = $2 } /^ +99%/ { p99 = $2 }
        /Non-2xx/ { bad = $NF }
        /Socket errors/ { errors = $0 }
        END { printf "  %-34s %10.0f req/s   latency avg %-8s p50 %-8s p99 %-8s%s%s\n", label, rps, avg, p50, p99,
              bad ? "  non-2xx: " bad : "", errors ? "  " errors : "" }' "$work/wrk.txt"
    awk '/Requests\/sec/ { print $2 }' "$work/wrk.txt" > "$work/last.rps"
}

mkdir -p "$work/www" "$work/control"
nginx_port=$(free_port)
start_nginx "$work/nginx" "$nginx_port" "$work/www"

host_env "$work/hostrun"
data="$HOME/.local/share/Kestrin/Rero"
mkdir -p "$data"
pack_ui "$root/bench/net/LiveMain.qml" "$data/ui.rcc"
host_port=$(free_port)
# The server logs every request on standard error, as it does in use.
"$host" --bench-port="$host_port" --bench-control="$work/control" > /dev/null 2> /dev/null &
HOST_PID=$!
wait_for_port "$host_port"

# Each answer must be what the UI sends.
answer=$(curl -s -H 'Content-Type: text/plain' --data '{"question":"check"}' "http://127.0.0.1:$host_port/live")
echo "$answer" | grep -q '"answer": "check"' || { echo "unexpected /live answer: $answer" >&2; exit 1; }

echo "wrk -t4 -c64 -d${seconds}s, keep-alive, same machine:"
run_wrk "nginx, fixed reply" "http://127.0.0.1:$nginx_port/fixed"
nginx_rps=$(cat "$work/last.rps")
run_wrk "kestrin-host, fixed reply" "http://127.0.0.1:$host_port/fixed"
fixed_rps=$(cat "$work/last.rps")
run_wrk "kestrin-host, /live POST via QML" "http://127.0.0.1:$host_port/live" -s "$root/bench/net/post.lua"
live_rps=$(cat "$work/last.rps")
awk -v n="$nginx_rps" -v f="$fixed_rps" -v l="$live_rps" 'BEGIN {
    printf "  ratio host fixed reply / nginx: %.2f\n", f / n
    printf "  ratio host /live via QML / nginx: %.2f\n", l / n
}'

#!/usr/bin/env bash
# Analytics delivery the way the UI drives it: the host runs a UI package
# that calls ztutil.sensorsTrack once per event, and its client delivers them
# in the background. Reported: requests, bytes, the time from the first track
# until the last record was delivered, and the host's peak memory, next to
# `gzip -9 | base64` of the very same batch texts in the same run.
#
# Servers: our analytics test server (it decodes and counts every record)
# answering at once and after 100 ms; and nginx answering 200 at once, whose
# own cost per request is small enough to time the client itself.
#   bash bench/analytics.sh [build-dir] [events]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
events="${2:-10000}"
host="$build/bin/kestrin-host"
source "$root/bench/lib/common.sh"
[ -x "$host" ] || { echo "missing $host (build first)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }

open_workspace
SERVER_PID=""
trap '[ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null; close_workspace' EXIT

host_env "$work/hostrun"
data="$HOME/.local/share/Kestrin/Rero"
mkdir -p "$data"
pack_ui "$root/bench/analytics/AnalyticsMain.qml" "$data/ui.rcc"

json() { python3 -c "import json,sys; v = json.loads(sys.argv[1])['$2']; print(v if v is not None else 0)" "$1"; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
stop_server() {
    [ -n "$SERVER_PID" ] && { kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; }
    SERVER_PID=""
}

# run_host <dir> <url> <count>: starts the host, waits until it has tracked
# every event and its staging file is empty (every record confirmed by the
# server), notes its peak memory and stops it. Sets r_start, r_tracked, r_hwm.
run_host() {
    local dir="$1" url="$2" count="$3"
    "$host" --bench-url="$url" --bench-events="$count" --bench-staging="$dir/staging.txt" \
        >/dev/null 2>"$dir/host.err" &
    HOST_PID=$!
    local line=""
    for _ in $(seq 12000); do
        line=$(grep -m1 "bench tracked" "$dir/host.err" || true)
        [ -n "$line" ] && [ -f "$dir/staging.txt" ] && [ ! -s "$dir/staging.txt" ] && break
        kill -0 "$HOST_PID" 2>/dev/null || break
        sleep 0.01
    done
    r_hwm=$(kib_of "$HOST_PID" VmHWM)
    kill "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
    HOST_PID=""
    [ -n "$line" ] || { echo "the host did not track:" >&2; cat "$dir/host.err" >&2; exit 1; }
    [ ! -s "$dir/staging.txt" ] || { echo "records left unsent in $dir/staging.txt" >&2; exit 1; }
    r_start=$(echo "$line" | sed -n 's/.* from \([0-9]*\) to .*/\1/p')
    r_tracked=$(echo "$line" | sed -n 's/.* to \([0-9]*\).*/\1/p')
}

# run_python <label> <delay-ms>: against the analytics test server. Sets r_*
# and r_dir (its batches/ hold the batch texts).
run_python() {
    local dir="$work/$1" delay="$2"
    mkdir -p "$dir/batches"
    mkfifo "$dir/server.out"
    python3 "$root/tests/tools/analytics_server.py" --save-dir "$dir/batches" >"$dir/server.out" &
    SERVER_PID=$!
    local port
    read -r _ port <"$dir/server.out"
    local control="http://127.0.0.1:$port/__control"
    curl -s --data "$delay" "$control/delay" >/dev/null
    run_host "$dir" "http://127.0.0.1:$port/sa?project=default" "$events"
    local stats
    stats="$(curl -s "$control/stats")"
    stop_server
    r_delivered=$(json "$stats" delivered)
    r_requests=$(json "$stats" batches)
    r_bytes=$(json "$stats" requestBytes)
    r_whole_ms=$(( $(json "$stats" lastDeliveredMs) - r_start ))
    r_dir="$dir"
    [ "$r_delivered" -eq "$events" ] || { echo "$1: $r_delivered of $events delivered" >&2; exit 1; }
}

# run_nginx <label>: against nginx answering every POST with 200 at once; its
# access log gives the requests and the time of the last one.
run_nginx() {
    local dir="$work/$1" port
    mkdir -p "$dir/nginx/logs"
    port=$(free_port)
    cat > "$dir/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
    log_format batches '\$msec \$status';
    access_log $dir/nginx/logs/access.log batches;
    keepalive_requests 1000000;
    client_body_temp_path $dir/nginx/body;
    proxy_temp_path $dir/nginx/proxy;
    fastcgi_temp_path $dir/nginx/fastcgi;
    uwsgi_temp_path $dir/nginx/uwsgi;
    scgi_temp_path $dir/nginx/scgi;
    server {
        listen 127.0.0.1:$port;
        location / { return 200 'ok'; }
    }
}
CONF
    nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" &
    SERVER_PID=$!
    wait_for_port "$port"
    run_host "$dir" "http://127.0.0.1:$port/sa?project=default" "$events"
    stop_server
    local log="$dir/nginx/logs/access.log"
    r_requests=$(grep -c ' 200$' "$log")
    r_whole_ms=$(tail -n1 "$log" | awk -v s="$r_start" '{ printf "%d", $1 * 1000 - s }')
}

ms_of() {
    local start end
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}

echo "$events events through ztutil.sensorsTrack, one call each (parts of 30: $(( (events + 29) / 30 )) requests at the least):"

run_python "python-0" 0
echo "  analytics test server, answers at once:"
echo "    requests:                   $r_requests, $r_bytes bytes, $r_delivered records delivered"
echo "    tracking (UI thread busy):  $(( r_tracked - r_start )) ms"
echo "    first track to all drained: $r_whole_ms ms (the server's own cost per request included)"
echo "    host peak memory (VmHWM):   $r_hwm KiB"
hwm_python0=$r_hwm
batches_dir="$r_dir/batches"
# The standard tools on the same batch texts: one gzip member per batch (-n:
# no name or time stamp, as our client writes none).
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
tool_ms=$(for _ in 1 2 3 4 5; do ms_of sh -c "gzip -9 -n -c '$batches_dir'/*.json | base64 -w0 > '$work/tool.b64'"; done | median)
echo "  gzip -9 | base64 of the same batch texts: $tool_ms ms, median of 5 ($(wc -c <"$work/tool.b64") bytes)"

# The machine is shared: the median of three runs.
for n in 1 2 3; do
    run_nginx "nginx-0-$n"
    echo "$r_whole_ms $r_requests $(( r_tracked - r_start )) $r_hwm" >> "$work/nginx-runs.txt"
done
read -r r_whole_ms r_requests track_ms r_hwm < <(sort -n "$work/nginx-runs.txt" | sed -n 2p)
echo "  nginx, answers at once (median of 3 runs, by drain time):"
echo "    requests:                   $r_requests"
echo "    tracking (UI thread busy):  $track_ms ms"
echo "    first track to all drained: $r_whole_ms ms (all runs: $(cut -d' ' -f1 "$work/nginx-runs.txt" | tr '\n' ' '))"
echo "    host peak memory (VmHWM):   $r_hwm KiB"
echo "    ratio drained / gzip -9 | base64: $(ratio "$r_whole_ms" "$tool_ms")"

run_python "python-100" 100
echo "  analytics test server, answers after 100 ms:"
echo "    requests:                   $r_requests, $r_bytes bytes, $r_delivered records delivered"
echo "    first track to all drained: $r_whole_ms ms; ideal (requests x 100 ms) $(( r_requests * 100 )) ms"
echo "    ratio drained / ideal:      $(ratio "$r_whole_ms" "$(( r_requests * 100 ))")"
echo "    host peak memory (VmHWM):   $r_hwm KiB"
hwm_python100=$r_hwm

events_saved=$events
events=0
mkdir -p "$work/idle"
run_host "$work/idle" "http://127.0.0.1:9/sa" 0
events=$events_saved
echo "  host peak memory without events: $r_hwm KiB; with $events: +$(( hwm_python0 - r_hwm )) KiB at once," \
     "+$(( hwm_python100 - r_hwm )) KiB at 100 ms"

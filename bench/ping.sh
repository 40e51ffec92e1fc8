#!/usr/bin/env bash
# Round trips of 20 pings to 127.0.0.1: the diagnostics' ICMP probe next to
# `ping -c 20 127.0.0.1` in the same run (both one request a second).
#   bash bench/ping.sh [build-dir] [count] [address]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
count="${2:-20}"
address="${3:-127.0.0.1}"
ours="$build/bin/kestrin-ping-bench"

echo "== ping -c $count $address"
ping_out="$(ping -c "$count" "$address")"
echo "$ping_out" | tail -2
echo "== kestrin-ping-bench $count $address"
ours_out="$("$ours" "$count" "$address")"
echo "$ours_out" | tail -3

ping_avg="$(echo "$ping_out" | sed -n 's|^rtt min/avg/max/mdev = [0-9.]*/\([0-9.]*\)/.*|\1|p')"
probe_avg="$(echo "$ours_out" | sed -n 's|^probe rtt min/avg/max = [0-9.]*/\([0-9.]*\)/.*|\1|p')"
call_avg="$(echo "$ours_out" | sed -n 's|^probe call min/avg/max = [0-9.]*/\([0-9.]*\)/.*|\1|p')"
echo "== average round trip: ping ${ping_avg} ms, probe ${probe_avg} ms (whole call ${call_avg} ms)"
awk -v a="$ping_avg" -v b="$probe_avg" 'BEGIN {
    d = b - a; if (d < 0) d = -d
    printf "difference %.3f ms (%s)\n", d, d < 1 ? "within 1 ms" : "MORE than 1 ms"
}'

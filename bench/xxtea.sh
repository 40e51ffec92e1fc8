#!/usr/bin/env bash
# XXTEA decoding of a 256 MiB protected file: the host's decoder next to the
# plain C reference loop (bench/storage/xxtea_reference.c, -O2), in the same
# run, with the peak memory of the whole-file decode.
#   bash bench/xxtea.sh [build-dir] [MiB] [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
mib="${2:-256}"
runs="${3:-5}"
reference="$build/bin/kestrin-xxtea-reference"
ours="$build/bin/kestrin-xxtea-bench"
key="bench-key-0123456789"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$reference" make "$mib" "$key" "$work/protected.bin"
size=$(stat -c %s "$work/protected.bin")

# Median of the value named $1 printed by "$@" (after the name) over $runs runs.
median() {
    local name="$1"; shift
    for _ in $(seq "$runs"); do
        "$@" | tr ' ' '\n' | sed -n "s/^$name=//p"
    done | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}
peak_kib() {
    /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1
}

ref_loop=$(median loop_ms "$reference" decode "$work/protected.bin" "$key" "$work/ref.txt")
ref_total=$(median total_ms "$reference" decode "$work/protected.bin" "$key" "$work/ref.txt")
our_loop=$(median loop_ms "$ours" loop "$work/protected.bin" "$key" "$work/ours.txt")
our_total=$(median total_ms "$ours" file "$work/protected.bin" "$key" "$work/ours.txt")
cmp -s "$work/ref.txt" "$work/ours.txt" || { echo "outputs differ"; exit 1; }
ref_peak=$(peak_kib "$reference" decode "$work/protected.bin" "$key" "$work/ref.txt")
our_peak=$(peak_kib "$ours" file "$work/protected.bin" "$key" "$work/ours.txt")

echo "XXTEA decoding of a $((size / 1048576)) MiB file, median of $runs runs:"
echo "  decryption loop only : host ${our_loop} ms, C reference -O2 ${ref_loop} ms"
echo "  whole file (read, decode, write): host ${our_total} ms, C reference ${ref_total} ms"
awk -v r="$ref_loop" -v o="$our_loop" 'BEGIN { printf "  speed ratio host/reference, loop       : %.2fx\n", r / o }'
awk -v r="$ref_total" -v o="$our_total" 'BEGIN { printf "  speed ratio host/reference, whole file : %.2fx\n", r / o }'
awk -v p="$our_peak" -v r="$ref_peak" -v s="$size" 'BEGIN {
    printf "  peak memory, whole file: host %.0f MiB (%.2fx the file), C reference %.0f MiB (%.2fx)\n",
        p / 1024, p * 1024 / s, r / 1024, r * 1024 / s }'

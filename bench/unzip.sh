#!/usr/bin/env bash
# Archive extraction: the host's unzip (bench/storage/unzip_bench.cpp, the
# code behind ztutil.unzip, with its flush of every file and folder it wrote
# before the renames) next to Info-ZIP's `unzip -o -q` (which flushes
# nothing) on the same archives, in the same run, alternating, median wall
# time of several runs each:
#   small  5,000 files of 1-20 KiB in 50 folders, into a new folder and over
#          an earlier copy
#   many   100,000 entries of 100 bytes
#   big    one entry of 1 GiB
#   busy   a 100 KB archive (20 files) while another process has 1 GiB
#          written but not yet on disk: the host's time alone, which must stay
#          small because the extraction waits only for its own files
# A ratio below 1 means the host is faster. Run it on the file system to
# judge (BENCH_DIR, default the build folder); it prints which one that is.
#   bash bench/unzip.sh [build-dir] [runs] [big-MiB] [cases, default "small many big busy"]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
big_mib="${3:-1024}"
cases=" ${4:-small many big busy} "
ours="$build/bin/kestrin-unzip-bench"
command -v unzip >/dev/null || { echo "Info-ZIP unzip is not installed"; exit 1; }
[ -x "$ours" ] || { echo "$ours not built"; exit 1; }

# On the disk (not tmpfs), where the durability barrier costs what it costs.
work="$(mktemp -d "${BENCH_DIR:-$build}/unzip-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$big_mib" <<'PY'
import os, random, sys, zipfile, base64
work, big_mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(15)
# Text-like content that compresses about 3:1, like course files.
words = [base64.b32encode(rng.randbytes(5)).decode().lower() for _ in range(4000)]
def text(size):
    out = []
    n = 0
    while n < size:
        w = rng.choice(words)
        out.append(w)
        n += len(w) + 1
    return (" ".join(out))[:size].encode()
with zipfile.ZipFile(os.path.join(work, "small.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(5000):
        z.writestr("lesson%02d/page%04d.js" % (i % 50, i), text(rng.randint(1024, 20 * 1024)))
with zipfile.ZipFile(os.path.join(work, "busy.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(20):
        z.writestr("page%02d.js" % i, text(15 * 1024))
with zipfile.ZipFile(os.path.join(work, "many.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(100000):
        z.writestr("d%03d/f%06d.txt" % (i % 500, i), text(100))
# 1 MiB of random bytes as Base64 (compresses about 4:3), repeated.
block = base64.b64encode(rng.randbytes(786432))
with zipfile.ZipFile(os.path.join(work, "big.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    with z.open("video.bin", "w", force_zip64=True) as f:
        for _ in range(big_mib):
            f.write(block)
PY

ms_now() { date +%s%3N; }
# time_ms <fresh|over> <dest> <command...>: wall time of one extraction.
time_ms() {
    local mode="$1" dest="$2"; shift 2
    if [ "$mode" = fresh ]; then rm -rf "$dest"; fi
    sync
    local start end
    start=$(ms_now)
    "$@" >/dev/null
    end=$(ms_now)
    echo $((end - start))
}
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# compare <label> <archive> <fresh|over>
compare() {
    local label="$1" archive="$2" mode="$3" i
    local a="$work/out-ours" b="$work/out-zip"
    if [ "$mode" = over ]; then
        rm -rf "$a" "$b"; "$ours" "$archive" "$a"; unzip -o -q "$archive" -d "$b"
    fi
    local ours_ms=() zip_ms=()
    for i in $(seq "$runs"); do
        ours_ms+=("$(time_ms "$mode" "$a" "$ours" "$archive" "$a")")
        zip_ms+=("$(time_ms "$mode" "$b" unzip -o -q "$archive" -d "$b")")
    done
    diff -r "$a" "$b" >/dev/null || { echo "  $label: outputs differ"; exit 1; }
    local o z
    o=$(printf '%s\n' "${ours_ms[@]}" | median)
    z=$(printf '%s\n' "${zip_ms[@]}" | median)
    awk -v l="$label" -v o="$o" -v z="$z" \
        'BEGIN { printf "  %-34s host %6d ms, unzip -o -q %6d ms, time ratio host/unzip %.2fx\n", l, o, z, o / z }'
    rm -rf "$a" "$b"
}

echo "Archive extraction, median of $runs runs (work folder $work on $(df --output=fstype "$work" | tail -1)," \
     "mounted $(findmnt -n -o OPTIONS --target "$work"))"
case "$cases" in *" small "*)
    compare "small: 5,000 files, new folder" "$work/small.zip" fresh
    compare "small: 5,000 files, over a copy" "$work/small.zip" over ;;
esac
case "$cases" in *" many "*) compare "many: 100,000 entries, new folder" "$work/many.zip" fresh ;; esac
case "$cases" in *" big "*) compare "big: one ${big_mib} MiB entry, new folder" "$work/big.zip" fresh ;; esac
case "$cases" in *" busy "*) ;; *) exit 0 ;; esac

# The busy disk: 1 GiB written by dd and left for the kernel to write back,
# then the small archive unpacked; Dirty in /proc/meminfo shows the backlog.
busy_ms=()
for i in $(seq "$runs"); do
    rm -rf "$work/out-busy"
    sync
    dd if=/dev/urandom of="$work/dirty.bin" bs=1M count=1024 status=none
    backlog=$(awk '/^Dirty:/ { print int($2 / 1024) }' /proc/meminfo)
    # No sync first here: the backlog is the point.
    start=$(ms_now)
    "$ours" "$work/busy.zip" "$work/out-busy"
    busy_ms+=("$(($(ms_now) - start))")
    echo "  busy run $i: ${busy_ms[-1]} ms with $backlog MiB unwritten"
    rm -f "$work/dirty.bin"
done
b=$(printf '%s\n' "${busy_ms[@]}" | median)
echo "  busy: 100 KB archive beside 1 GiB unwritten  host $b ms (median; the target is 50 ms at most)"

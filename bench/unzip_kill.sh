#!/usr/bin/env bash
# Archive extraction killed at random moments: the host's unzip
# (kestrin-unzip-bench, the code behind ztutil.unzip) of 20,000 files and one
# 64 MiB file over a folder that holds the other version of the same files,
# killed with SIGKILL at a random moment; then what the next start does
# (kestrin-unzip-bench --recover) or, every third round, the next extraction
# into the folder (of the version being unpacked, which must then succeed).
# Each round passes when the folder is then wholly the old or wholly the new
# version, and nothing the extraction made is left beside or inside it. Half the kills land anywhere in the run, half in the moving
# phase (timed from an uninterrupted run's trace). Rounds alternate the two
# versions, so each starts from the result of the last.
#   bash bench/unzip_kill.sh [build-dir] [rounds, default 20]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-20}"
ours="$build/bin/kestrin-unzip-bench"
[ -x "$ours" ] || { echo "$ours not built"; exit 1; }

work="$(mktemp -d "${BENCH_DIR:-$build}/unzip-kill.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
for version in ("a", "b"):
    rng = random.Random(version)
    with zipfile.ZipFile(os.path.join(work, version + ".zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for i in range(20000):
            z.writestr("lesson%02d/page%05d.js" % (i % 40, i), ("%s %d " % (version, i)).encode() * rng.randint(2, 40))
        z.writestr("media/video.bin", rng.randbytes(64 << 20))
PY

dest="$work/content"
# manifest <folder>: one line per entry (type, name, and a digest of files),
# so two folders compare by one digest.
manifest() {
    (cd "$1" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort && \
        find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) | md5sum | cut -d' ' -f1
}
leftovers() {
    { ls -A "$work" | grep -E '^\.content\.unzip-' || true; ls -A "$dest" | grep -E '^\.unzip-|\.unzip-copy$' || true; }
}

# The two states, each made by an uninterrupted extraction over the other.
"$ours" "$work/a.zip" "$dest"
echo "own file" > "$dest/keep.txt"
"$ours" "$work/b.zip" "$dest"
state_b=$(manifest "$dest")
start=$(date +%s%3N)
KESTRIN_UNZIP_TRACE=1 "$ours" "$work/a.zip" "$dest" 2>"$work/trace"
total=$(($(date +%s%3N) - start))
state_a=$(manifest "$dest")
# The moving phase of an uninterrupted run, from its trace.
moves_from=$(awk '/ committed / { print $1 }' "$work/trace")
moves_to=$(awk '/ finished / { print $1 }' "$work/trace")
echo "uninterrupted run ${total} ms; journal written at ${moves_from} ms, moves done at ${moves_to} ms"

current=a passed=0 finished=0 undone=0 untouched=0
for round in $(seq "$rounds"); do
    next=$([ "$current" = a ] && echo b || echo a)
    if [ $((round % 2)) = 0 ]; then
        delay=$((moves_from + RANDOM % (moves_to - moves_from + 1)))
    else
        delay=$((RANDOM % (total + 1)))
    fi
    "$ours" "$work/$next.zip" "$dest" 2>/dev/null &
    pid=$!
    sleep "$(awk -v ms="$delay" 'BEGIN { printf "%.3f", ms / 1000 }')"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    journal=$([ -e "$work/.content.unzip-journal" ] && echo "journal" || echo "no journal")
    if [ $((round % 3)) = 0 ]; then
        # The next extraction, of the version the killed one was unpacking:
        # it first ends the killed one itself, then must succeed.
        how="next unzip"
        if "$ours" "$work/$next.zip" "$dest"; then got=$(manifest "$dest"); else got="failed"; fi
    else
        how="start"
        "$ours" --recover "$dest"
        got=$(manifest "$dest")
    fi
    left=$(leftovers)
    if [ "$got" = "$state_a" ]; then ended=a; elif [ "$got" = "$state_b" ]; then ended=b; else ended=mixed; fi
    verdict=FAIL
    if [ "$ended" != mixed ] && [ -z "$left" ]; then
        verdict=ok
        passed=$((passed + 1))
    fi
    if [ "$ended" = "$next" ]; then finished=$((finished + 1)); else untouched=$((untouched + 1)); fi
    [ "$journal" = journal ] && [ "$ended" = "$current" ] && undone=$((undone + 1))
    printf '  round %2d: kill at %5d ms (%s at the kill), %-10s -> %s version %s%s\n' \
        "$round" "$delay" "$journal" "$how" "$verdict:" "$ended" "${left:+, left behind: $left}"
    [ "$ended" = mixed ] && exit 1
    if [ "$how" = "next unzip" ]; then current=$next; else current=$ended; fi
done
echo "wholly old or wholly new, nothing left behind: $passed/$rounds" \
     "(ended new $finished, old $untouched, of those undone from a journal $undone)"
[ "$passed" = "$rounds" ]

#!/usr/bin/env bash
# Longer differential run of the request parser against h11 than the ctest
# corpus: many seeded random corpora, each checked by h11_differential.py.
# Prints the requests checked and the differences found (goal: none).
#   bash bench/net_parser_differential.sh [build-dir] [rounds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-20}"
python=/usr/bin/python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
total=0
failed=0
for seed in $(seq 1 "$rounds"); do
    "$python" "$root/tests/services/net/make_http_corpus.py" 5000 "$seed" > "$work/corpus.jsonl"
    if ! "$python" "$root/tests/services/net/h11_differential.py" "$build/bin/httpparse_dump" "$work/corpus.jsonl" > "$work/out.txt"; then
        failed=$((failed + 1))
        grep DIFFERS -A1 "$work/out.txt" | head -6
    fi
    total=$((total + $(wc -l < "$work/corpus.jsonl")))
done
echo "request parser vs h11: $total requests in $rounds corpora, $failed corpora with differences"

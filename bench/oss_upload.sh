#!/usr/bin/env bash
# Upload of a 256 MiB file to the local object store (tests/tools/oss_server.py
# on 127.0.0.1): the host's storage upload next to `curl -T` of the same file
# with the same signed headers, in the same run against the same server.
#   bash bench/oss_upload.sh [build-dir] [MiB] [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
mib="${2:-256}"
runs="${3:-3}"
ours="$build/bin/kestrin-oss-upload-bench"

work="$(mktemp -d)"
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

key_id="LTAI5tBenchKeyId000000001"
# A throw-away secret for this run only, known to this script and the server.
secret="$(head -c 15 /dev/urandom | od -An -tx1 | tr -d ' \n')"
bucket="number-wise"
head -c "$((mib * 1048576))" /dev/urandom > "$work/upload.bin"
mkdir -p "$work/store"

OSS_TEST_SECRET="$secret" python3 "$root/tests/tools/oss_server.py" --key-id "$key_id" --bucket "$bucket" \
    --root "$work/store" > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/server.out")
endpoint="127.0.0.1:$port"

export KESTRIN_OSS_KEYID="$key_id" KESTRIN_OSS_KEYSECRET="$secret" KESTRIN_OSS_ENDPOINT="$endpoint" \
       KESTRIN_OSS_BUCKET="$bucket"

host_ms() {
    "$ours" "$work/upload.bin" "bench/host.bin" | sed -n 's/^upload_ms=\([0-9.]*\).*/\1/p'
}
curl_ms() {
    local date signature start end code
    date="$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT')"
    signature="$(printf 'PUT\n\napplication/octet-stream\n%s\n/%s/bench/curl.bin' "$date" "$bucket" \
        | openssl dgst -sha1 -hmac "$secret" -binary | base64)"
    start=$(date +%s%N)
    code=$(curl -sS -o /dev/null -w '%{http_code}' -T "$work/upload.bin" \
        -H "Date: $date" -H "Content-Type: application/octet-stream" \
        -H "Authorization: OSS $key_id:$signature" "http://$endpoint/$bucket/bench/curl.bin")
    end=$(date +%s%N)
    [ "$code" = 200 ] || { echo "curl upload failed: $code" >&2; return 1; }
    echo "$(( (end - start) / 1000000 ))"
}
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

host_times=(); curl_times=()
for _ in $(seq "$runs"); do
    host_times+=("$(host_ms)")
    curl_times+=("$(curl_ms)")
done
host=$(printf '%s\n' "${host_times[@]}" | median)
curl=$(printf '%s\n' "${curl_times[@]}" | median)
for stored in "$work/store/$bucket"/*; do
    cmp -s "$work/upload.bin" "$stored" || { echo "stored object differs from the file"; exit 1; }
done

echo "upload of a $mib MiB file to the local store, median of $runs runs:"
echo "  host storage upload : ${host} ms   (runs: ${host_times[*]})"
echo "  curl -T             : ${curl} ms   (runs: ${curl_times[*]})"
awk -v h="$host" -v c="$curl" -v m="$mib" 'BEGIN {
    printf "  throughput: host %.0f MiB/s, curl %.0f MiB/s; ratio host/curl speed %.2fx\n",
        m * 1000 / h, m * 1000 / c, c / h }'

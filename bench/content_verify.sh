#!/usr/bin/env bash
# Verification of a signed 256 MiB package: kestrin-sign verify (streaming
# SHA-512 of the file and the Ed25519 check of its manifest) next to
# sha512sum plus openssl pkeyutl -verify on the same file, in the same run.
#   bash bench/content_verify.sh [build-dir] [MiB] [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
mib="${2:-256}"
runs="${3:-5}"
tool="$build/bin/kestrin-sign"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
head -c "$((mib * 1048576))" /dev/urandom > "$work/ui.rcc"
public=$("$tool" keygen --out "$work/key.pem" 2>/dev/null)
"$tool" sign "$work/ui.rcc" --key "$work/key.pem" --version 1 > /dev/null
# The same check with the standard tools: the file's digest, then the
# signature over the manifest line.
head -n 1 "$work/ui.rcc.sig" | tr -d '\n' > "$work/manifest"
sed -n 2p "$work/ui.rcc.sig" | base64 -d > "$work/signature"
openssl pkey -in "$work/key.pem" -pubout -out "$work/public.pem"

ms() { local start end; start=$(date +%s%N); "$@" > /dev/null; end=$(date +%s%N); echo $(((end - start) / 1000000)); }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
standard() {
    sha512sum "$work/ui.rcc" > /dev/null
    openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -rawin -in "$work/manifest" -sigfile "$work/signature"
}
cat "$work/ui.rcc" > /dev/null   # warm the page cache for both
ours=$(for _ in $(seq "$runs"); do ms "$tool" verify "$work/ui.rcc" --pubkey "$public"; done | median)
theirs=$(for _ in $(seq "$runs"); do ms standard; done | median)
echo "Verifying a signed ${mib} MiB package, median of $runs runs:"
echo "  kestrin-sign verify            ${ours} ms"
echo "  sha512sum + openssl pkeyutl    ${theirs} ms"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ratio %.2f (goal <= 1.20)\n", a / b }'

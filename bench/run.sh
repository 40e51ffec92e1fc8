#!/usr/bin/env bash
# Runs every benchmark of this folder against the build in $1 (default build/).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build}"
for bench in "$here"/*.sh; do
    [ "$(basename "$bench")" = run.sh ] && continue
    echo "== $(basename "$bench" .sh)"
    bash "$bench" "$build" || echo "   (failed: $?)"
done

#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $1, with extra
# CMake arguments after it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
generator=()
command -v ninja >/dev/null && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" "$@"
# KESTRIN_TARGET builds one target (and what it needs) instead of everything.
cmake --build "$build" --parallel "$(nproc)" ${KESTRIN_TARGET:+--target "$KESTRIN_TARGET"}

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal
# build in build/, then the test suite again built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/, then the tests of the threaded
# parts (label "tsan") built with ThreadSanitizer in build-tsan/.
# Every pass runs whatever an earlier one did; the exit status is non-zero
# when any failed, and the last lines name each failed pass.
# KESTRIN_SKIP_SANITIZERS=1 skips both sanitizer passes.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" || { echo "test.sh: installing the packages failed" >&2; exit 1; }
jobs="$(nproc)"
failed=()

# Runs one pass (a name, then its command); a failure is remembered, not fatal.
pass() {
    local name="$1"
    shift
    echo "=== test.sh: pass '$name'"
    if ! "$@"; then
        echo "=== test.sh: pass '$name' FAILED" >&2
        failed+=("$name")
    fi
}

normal() {
    bash "$root/scripts/build.sh" "$root/build" &&
        (cd "$root/build" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$jobs" --timeout 600)
}

asan() {
    bash "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE=ON -DKESTRIN_BENCH=OFF &&
        # Qt and the embedded browser keep some allocations until exit; leaks
        # are not what this run looks for.
        (cd "$root/build-asan" && QT_QPA_PLATFORM=offscreen \
            ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            ctest --output-on-failure --parallel "$jobs" --timeout 900 -LE no-asan)
}

tsan() {
    KESTRIN_TARGET=kestrin_tsan_tests bash "$root/scripts/build.sh" "$root/build-tsan" \
        -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_TSAN=ON -DKESTRIN_BENCH=OFF &&
        (cd "$root/build-tsan" && QT_QPA_PLATFORM=offscreen \
            TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1 \
            ctest --output-on-failure --parallel "$jobs" --timeout 900 -L tsan)
}

pass normal normal
if [ "${KESTRIN_SKIP_SANITIZERS:-0}" != "1" ]; then
    pass asan asan
    pass tsan tsan
else
    echo "=== test.sh: KESTRIN_SKIP_SANITIZERS=1: the ASan+UBSan and TSan passes are skipped"
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "=== test.sh: failed passes: ${failed[*]}" >&2
    exit 1
fi
echo "=== test.sh: every pass succeeded"

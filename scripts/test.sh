#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal
# build in build/, then the test suite again built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/, then the tests of the threaded
# parts (label "tsan") built with ThreadSanitizer in build-tsan/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
jobs="$(nproc)"

bash "$root/scripts/build.sh" "$root/build"
(cd "$root/build" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$jobs" --timeout 600)

if [ "${KESTRIN_SKIP_SANITIZERS:-0}" != "1" ]; then
    bash "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE=ON -DKESTRIN_BENCH=OFF
    # Qt and the embedded browser keep some allocations until exit; leaks are
    # not what this run looks for.
    (cd "$root/build-asan" && QT_QPA_PLATFORM=offscreen \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --output-on-failure --parallel "$jobs" --timeout 900 -LE no-asan)
fi

if [ "${KESTRIN_SKIP_SANITIZERS:-0}" != "1" ]; then
    KESTRIN_TARGET=kestrin_tsan_tests bash "$root/scripts/build.sh" "$root/build-tsan" \
        -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_TSAN=ON -DKESTRIN_BENCH=OFF
    (cd "$root/build-tsan" && QT_QPA_PLATFORM=offscreen TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1 \
        ctest --output-on-failure --parallel "$jobs" --timeout 900 -L tsan)
fi

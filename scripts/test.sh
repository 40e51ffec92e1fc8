#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal
# build in build/, then the test suite again built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/, then the tests of the threaded
# parts (label "tsan") built with ThreadSanitizer in build-tsan/.
# Every pass runs whatever an earlier one did; the exit status is non-zero
# when any failed, and the last lines name each failed pass.
# KESTRIN_SKIP_SANITIZERS=1 skips both sanitizer passes.
# Last, the Windows build of the Qt-free platform layers (build-win32/, and
# build-win64/ for 64-bit Windows) runs its tests under Wine, and the Linux
# build opens the dumps of its crash test; KESTRIN_SKIP_WINDOWS=1 skips that.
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

# Wine's 32-bit part comes from the i386 architecture, which setup.sh (it
# installs package names only) does not add.
install_wine32() {
    if dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
        return 0
    fi
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "test.sh: installing wine32:i386"
    $sudo dpkg --add-architecture i386 &&
        $sudo apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq wine32:i386
}

# A Wine prefix of its own in a temporary folder, made without a display and
# without the Mono and Gecko installers; a first boot that fails is tried
# once more in a fresh folder. Wine's debugger is off: it would take over a
# program that crashes unhandled and wait, instead of letting it end.
wine_prefix() {
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" DISPLAY=""
    local attempt
    for attempt in 1 2; do
        WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/kestrin-wine.XXXXXX")"
        export WINEPREFIX
        if timeout 300 wineboot --init </dev/null && timeout 120 wineserver -w; then
            return 0
        fi
        echo "test.sh: wineboot failed (attempt $attempt)" >&2
        wineserver -k 2>/dev/null
        rm -rf "$WINEPREFIX"
    done
    return 1
}

# A PulseAudio server of the pass's own for Wine's wave input: a null sink
# and, over its monitor, the default source (a monitor alone is no capture
# device). Sets PULSE_SERVER and pulse_pid; false when it does not come up.
start_pulse() {
    command -v pulseaudio >/dev/null || return 1
    local folder="$1" waited
    mkdir -p "$folder/run" "$folder/home" && chmod 700 "$folder/run" || return 1
    printf '%s\n' \
        "load-module module-native-protocol-unix auth-anonymous=1 socket=$folder/run/native" \
        "load-module module-null-sink sink_name=kestrin_null rate=16000 channels=1" \
        "set-default-sink kestrin_null" \
        "load-module module-remap-source master=kestrin_null.monitor source_name=kestrin_mic" \
        "set-default-source kestrin_mic" >"$folder/default.pa"
    HOME="$folder/home" XDG_RUNTIME_DIR="$folder/run" PULSE_RUNTIME_PATH="$folder/run" \
        PULSE_STATE_PATH="$folder/state" XDG_CONFIG_HOME="$folder/config" DBUS_SESSION_BUS_ADDRESS="" \
        timeout 1800 pulseaudio -n -F "$folder/default.pa" --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no --disable-shm=yes --log-level=error --log-target=stderr </dev/null &
    pulse_pid=$!
    for waited in $(seq 1 100); do
        if [ -S "$folder/run/native" ]; then
            export PULSE_SERVER="unix:$folder/run/native"
            return 0
        fi
        kill -0 "$pulse_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# One Windows build (its folder, its toolchain file) and its tests.
windows_build() {
    local build="$1" toolchain="$2"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" &&
        cmake --build "$build" --parallel "$jobs" &&
        (cd "$build" && ctest --output-on-failure --parallel "$jobs" --timeout 300)
}

# In a subshell: Wine's variables stay inside.
windows() (
    bash "$root/scripts/setup.sh" "$root/scripts/deps/windows.list" || return 1
    install_wine32 || return 1
    wine_prefix || return 1
    local status=0 pulse_pid=""
    if start_pulse "$WINEPREFIX.pulse"; then
        export KESTRIN_REQUIRE_CAPTURE_DEVICE=1
    else
        echo "test.sh: no PulseAudio server for Wine: the wave input capture test is skipped" >&2
    fi
    rm -rf "$root/build-win32/crash-dumps" "$root/build-win64/crash-dumps"
    windows_build "$root/build-win32" mingw-w64-i686.cmake || status=1
    windows_build "$root/build-win64" mingw-w64-x86_64.cmake || status=1
    # Our reader and lldb open the 32-bit build's dumps.
    (cd "$root/build" && KESTRIN_WINDOWS_DUMPS="$root/build-win32/crash-dumps" \
        KESTRIN_WINDOWS_PROBE="$root/build-win32/bin/wincrash_probe.exe" \
        ctest --output-on-failure -R '^tst_windowsdumps$' --no-tests=error) || status=1
    wineserver -k 2>/dev/null
    if [ -n "$pulse_pid" ]; then
        kill "$pulse_pid" 2>/dev/null
        wait "$pulse_pid" 2>/dev/null
    fi
    rm -rf "$WINEPREFIX" "$WINEPREFIX.pulse"
    return $status
)

pass normal normal
if [ "${KESTRIN_SKIP_SANITIZERS:-0}" != "1" ]; then
    pass asan asan
    pass tsan tsan
else
    echo "=== test.sh: KESTRIN_SKIP_SANITIZERS=1: the ASan+UBSan and TSan passes are skipped"
fi

if [ "${KESTRIN_SKIP_WINDOWS:-0}" != "1" ]; then
    pass windows windows
else
    echo "=== test.sh: KESTRIN_SKIP_WINDOWS=1: the Windows pass is skipped"
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "=== test.sh: failed passes: ${failed[*]}" >&2
    exit 1
fi
echo "=== test.sh: every pass succeeded"

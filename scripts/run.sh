#!/usr/bin/env bash
# Installs what is missing, builds the host and our UI packages, and starts
# the host with them. With a display the window opens there; without one it
# runs under Xvfb (or offscreen when Xvfb is missing) and says so.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
host="$root/build/bin/kestrin-host"
echo "run: $host (packages from $root/build/bin, data in ${XDG_DATA_HOME:-$HOME/.local/share}/Kestrin)"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]; then
    exec "$host" "$@"
elif command -v xvfb-run >/dev/null; then
    echo "run: no display found; running under Xvfb (screen 1280x800x24)"
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$host" "$@"
else
    echo "run: no display and no Xvfb; running offscreen"
    QT_QPA_PLATFORM=offscreen exec "$host" "$@"
fi

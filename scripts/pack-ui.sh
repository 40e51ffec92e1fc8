#!/usr/bin/env bash
# Packs an unpacked UI folder into a resource package for the host.
#
#   scripts/pack-ui.sh <folder> [out.rcc]
#
# <folder> is the package's root: it must hold common/Main.qml, which becomes
# qrc:///common/Main.qml. Every file under it is packed under its path relative
# to <folder> (hidden files and .qrc files are left out). Without [out.rcc] the
# package goes where the host looks first, the data folder:
# ${XDG_DATA_HOME:-~/.local/share}/Kestrin/Rero/ui.rcc (created when missing).
# To try a folder without packing, run the host with --qml-dir=<folder>.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
fi
folder="$(cd "$1" && pwd)"
out="${2:-${XDG_DATA_HOME:-$HOME/.local/share}/Kestrin/Rero/ui.rcc}"

if [ ! -f "$folder/common/Main.qml" ]; then
    echo "pack-ui: $folder has no common/Main.qml, so the host would not find its entry point" >&2
    found="$(cd "$folder" && find . -name Main.qml -path '*common/Main.qml' -print -quit)"
    found="${found#./}"
    if [ -n "$found" ]; then
        echo "pack-ui: pack the folder that holds common/, e.g. $folder/${found%/common/Main.qml}" >&2
    fi
    exit 1
fi

rcc=""
for candidate in /usr/lib/qt5/bin/rcc "$(command -v rcc || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then rcc="$candidate"; break; fi
done
if [ -z "$rcc" ]; then
    echo "pack-ui: Qt's rcc is missing (Debian package qtbase5-dev-tools)" >&2
    exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
qrc="$work/ui.qrc"
escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g'; }
{
    echo '<!DOCTYPE RCC><RCC version="1.0">'
    echo '<qresource prefix="/">'
    (cd "$folder" && find . -type f ! -path '*/.*' ! -name '*.qrc' -print | sed 's|^\./||' | LC_ALL=C sort) |
        while IFS= read -r file; do
            alias="$(printf '%s' "$file" | escape)"
            path="$(printf '%s' "$folder/$file" | escape)"
            echo "    <file alias=\"$alias\">$path</file>"
        done
    echo '</qresource>'
    echo '</RCC>'
} > "$qrc"

mkdir -p "$(dirname "$out")"
"$rcc" -binary "$qrc" -o "$out"
echo "pack-ui: $(grep -c '<file ' "$qrc") files from $folder packed into $out"

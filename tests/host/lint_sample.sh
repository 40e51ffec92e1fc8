#!/usr/bin/env bash
# Lints the sample UI against the Kestrin module's type description, the way
# the README tells authors to: it must pass, and a copy with a misspelt
# bridge member must fail naming that member.
#   lint_sample.sh <source dir> <work dir>
set -euo pipefail
source_dir="$1"
work="$2"
qml_root="$(qmake -query QT_INSTALL_QML 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt5/qml)"
lint() { qmllint -U -I "$qml_root" -I "$source_dir/docs" "$@"; }

lint "$source_dir"/docs/sample-ui/common/*.qml

rm -rf "$work" && mkdir -p "$work/common"
cp "$source_dir"/docs/sample-ui/common/*.qml "$work/common/"
sed -i 's/Bridge\.getWritablePath()/Bridge.getWritablePaht()/' "$work/common/Main.qml"
grep -q getWritablePaht "$work/common/Main.qml"
if output="$(lint "$work"/common/*.qml 2>&1)"; then
    echo "qmllint passed a misspelt member" >&2
    exit 1
fi
grep -q 'Property "getWritablePaht" not found on type "ZTUtil"' <<<"$output" || { echo "$output" >&2; exit 1; }
echo "qmllint: sample passes, misspelt member named"
